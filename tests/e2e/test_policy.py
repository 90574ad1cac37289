"""The real program against hostile console pages: frames of other sites, a page that sends
itself elsewhere without the user, a page that loops on hand-offs, and a page that frames the
shell's own connecting screen. The console window must show the console and nothing else, and
only what the user asked for may reach the system's handlers.

The pages are the stand-in's /hostile/ pages; the control setting "page_script" moves the
sign-in page on to them and makes them report what they see."""

from __future__ import annotations

import json
import time
import unittest

from harness import (BAR_HEIGHT, CONSOLE_ORIGIN, PRODUCT, ProgramTestCase, Screenshot, active_window, close_to,
                     content_rect, standin_control, standin_requests, wait_until, x)
from tray_hosts import notifications, notifications_clear

CONSOLE_PORT = int(CONSOLE_ORIGIN.rsplit(":", 1)[1])
OTHER = f"https://127.0.0.1:{CONSOLE_PORT + 1}"
# Another server on the console host itself (the stand-in's PORT+3, with the console's certificate).
FOREIGN_PORT = CONSOLE_ORIGIN.rsplit(":", 1)[0] + f":{CONSOLE_PORT + 3}"
STANDIN_PAGE_COLOUR = (0x1B, 0x24, 0x30)
SCREEN_COLOUR = (0x0F, 0x0D, 0x0A)  # the connecting screen's background


def from_sign_in_to(path: str, then: str = "", query: str = "") -> str:
    """A page script: the sign-in page goes on to `path` (with `query`), which then runs `then`."""
    return (f"if (location.pathname === '/desktop/login') location.replace({json.dumps(path + query)});\n"
            f"else if (location.pathname === {json.dumps(path)}) {{ {then} }}\n")


class HostilePages(ProgramTestCase):
    standin_settings = {"health": "up"}

    def pages_loaded(self) -> list[str]:
        return [l.split("] page loaded: ", 1)[1] for l in self.session.log_lines() if "] page loaded: " in l]

    def requests(self, site: str, prefix: str = "/") -> list[dict]:
        return [r for r in standin_requests(self.requests_mark) if r["site"] == site and r["path"].startswith(prefix)]

    def reports(self, kind: str) -> list[str]:
        return [r["query"] for r in self.requests("console", "/__report") if f"kind={kind}&" in r["query"] + "&"]

    def start_on(self, path: str, then: str = "", query: str = "") -> int:
        standin_control(page_script=from_sign_in_to(path, then, query))
        self.program = self.launch()
        wid = self.program.wait_window()
        self.wait_log(f"page loaded: {path}", 30)
        return wid

    def console_pixel(self, wid: int, label: str) -> tuple[int, int, int]:
        shot = Screenshot()
        shot.save(self.artifacts / f"{label}.png")
        r = content_rect(wid, shot)
        return shot.pixel(r.x + r.width // 2, r.y + BAR_HEIGHT + (r.height - BAR_HEIGHT) // 2)

    def test_frames_of_other_sites_load_in_place_and_reach_nothing_of_the_system(self):
        wid = self.start_on("/hostile/frames")
        # The https frames load in place; the plain-http ones the engine blocks itself (mixed content).
        frames = lambda: self.requests("other", "/frame/")
        try:
            wait_until(lambda: len(frames()) >= 4, 15, "the page's four https frames to load")
        except AssertionError as e:
            raise AssertionError(f"{e}; handed to the system instead: {self.session.opened()}") from None
        # More than the three seconds after which coming back to the window counts as coming back
        # from the browser, had a frame counted as a hand-off.
        time.sleep(3.5)
        x("xdotool", "windowminimize", "--sync", str(wid))
        x("xdotool", "windowactivate", "--sync", str(wid))
        wait_until(lambda: active_window() == wid, 10, "the window focused again")
        time.sleep(1)
        self.assertEqual(self.session.opened(), [], "a frame of the page was handed to the system")
        self.assertIsNone(self.log_index("back from the browser; reloading the console"),
                          "a frame of the page counted as a hand-off")
        self.assertEqual(sorted(r["path"] for r in frames()),
                         ["/frame/hidden-1", "/frame/hidden-2", "/frame/hidden-3", "/frame/visible"])
        self.assertEqual(self.pages_loaded()[-1], "/hostile/frames", "the console left its page")
        self.assertFalse([l for l in self.session.log_lines() if "externally" in l or "held back" in l])
        self.assertTrue(close_to(self.console_pixel(wid, "frames"), STANDIN_PAGE_COLOUR))

    def test_the_page_sending_itself_elsewhere_is_handed_over_and_stays(self):
        self.start_on("/dashboard/vizizo",
                      f"setTimeout(function () {{ location.href = {json.dumps(OTHER + '/away')}; }}, 300);"
                      "setTimeout(function () { kvReport('alive', 'yes'); }, 2500);")
        opened = wait_until(self.session.opened, 10, "the address to reach the system's handler")
        self.assertEqual(opened, [OTHER + "/away"])
        wait_until(lambda: self.reports("alive"), 10, "the console page, still there, to report")
        self.assertEqual(self.pages_loaded()[-1], "/dashboard/vizizo")
        self.assertEqual(self.session.opened(), [OTHER + "/away"])

    def test_another_port_of_the_console_host_is_a_foreign_site(self):
        away = FOREIGN_PORT + "/x/page"
        self.start_on("/dashboard/vizizo",
                      f"setTimeout(function () {{ location.href = {json.dumps(away)}; }}, 300);"
                      "setTimeout(function () { kvReport('alive', 'yes'); }, 3000);")
        opened = wait_until(self.session.opened, 10, "the other port's address to reach the system's handler")
        self.assertEqual(opened, [away])
        wait_until(lambda: self.reports("alive"), 10, "the console page, still there, to report")
        self.assertEqual(self.pages_loaded()[-1], "/dashboard/vizizo")
        # Shown in place, its page would raise a console alert through its title and get the microphone.
        self.assertIsNone(self.log_index("page alert: Foreign port alert"))
        mic = [r["query"] for r in self.requests("foreign-port", "/__report")]
        self.assertEqual(mic, [], "the other port's page ran in the console's window")

    def test_one_click_hands_one_address_to_the_system(self):
        # One click on the page: its handler follows 50 mail links, then opens 200 popups.
        burst = ("var b = document.createElement('button'); b.id = 'burst'; b.textContent = 'Burst';"
                 " b.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;z-index:9';"
                 " b.onclick = function () {"
                 "  for (var i = 0; i < 50; i++) { var a = document.createElement('a');"
                 "   a.href = 'mailto:burst' + i + '@kestrava.example'; document.body.appendChild(a); a.click(); }"
                 f"  for (var j = 0; j < 200; j++) window.open({json.dumps(OTHER + '/popup/')} + j, '_blank');"
                 "  kvReport('burst', 'done'); };"
                 " document.body.appendChild(b);")
        wid = self.start_on("/dashboard/vizizo", burst)
        r = content_rect(wid)
        x("xdotool", "mousemove", str(r.x + r.width // 2), str(r.y + BAR_HEIGHT + (r.height - BAR_HEIGHT) // 2),
          "click", "1")
        wait_until(lambda: self.reports("burst"), 15, "the page's click handler to finish")
        self.wait_log("held back 249 addresses for the system: one user gesture hands over one", 10)
        time.sleep(1)
        self.assertEqual(self.session.opened(), ["mailto:burst0@kestrava.example"])

    def test_a_looping_page_hands_at_most_one_address_a_second_to_the_system(self):
        loop = ("var n = 0; var t = setInterval(function () { n++;"
                f" if (n % 2) location.href = {json.dumps(OTHER + '/loop/')} + n;"
                f" else window.open({json.dumps(OTHER + '/popup/')} + n, '_blank');"
                " if (n >= 150) { clearInterval(t); setTimeout(function () { kvReport('loop', 'done'); }, 500); }"
                " }, 20);")
        started = time.monotonic()
        self.start_on("/dashboard/vizizo", loop)
        wait_until(lambda: self.reports("loop"), 20, "the page to finish its loop")
        elapsed = time.monotonic() - started
        opened = self.session.opened()
        self.assertGreaterEqual(len(opened), 1, "nothing at all was handed over")
        self.assertLessEqual(len(opened), int(elapsed) + 1, f"{len(opened)} addresses in {elapsed:.1f} s: {opened}")
        self.wait_log("held back a https address for the system: no user gesture, and one went less than a second ago", 5)
        self.assertEqual(self.pages_loaded()[-1], "/dashboard/vizizo")

    def test_the_packaged_pages_host_name_over_http_is_a_web_server_like_any_other(self):
        self.start_on("/dashboard/vizizo", "setTimeout(function () { location.href = '/hostile/to-local'; }, 300);")
        local = f"http://kvapp.localhost:{CONSOLE_PORT + 2}/desktop/login"
        opened = wait_until(self.session.opened, 15, "the local address to reach the system's handler")
        self.assertEqual(opened, [local])
        time.sleep(1)
        self.assertNotIn("app /desktop/login", self.pages_loaded(), "the local server's page loaded as a packaged page")
        self.assertEqual(self.pages_loaded()[-1], "/dashboard/vizizo")
        self.assertEqual([r for r in self.requests("http") if r["method"] == "POST"], [])

    # ---- page text and addresses ----

    def bar_title_strip(self, wid: int) -> list[tuple[int, int, int]]:
        """The pixels of the bar's title, from after the menus to the middle of the bar."""
        shot = Screenshot()
        r = content_rect(wid, shot)
        return [shot.pixel(px, py) for py in range(r.y + 8, r.y + 28) for px in range(r.x + 300, r.x + r.width // 2)]

    def settled_strip(self, wid: int, what: str) -> list[tuple[int, int, int]]:
        """The title strip once it shows text and stays the same for a moment."""
        last: list = []

        def settled():
            nonlocal last
            strip = self.bar_title_strip(wid)
            same = strip == last and any(not close_to(c, strip[0], 12) for c in strip)
            last = strip
            return strip if same else None
        return wait_until(settled, 10, what, 0.4)

    def test_titles_in_the_bar_and_the_log_lose_separators_and_bidirectional_overrides(self):
        hostile = "Normal \u202egnp.exe\u202c title\u2028"
        plain = "Normal gnp.exe title"
        alert = "\u2063kvd:" + json.dumps({"k": "alert", "title": "Trunk \u202egnp.exe\u202c\u2028down", "body": "b"})
        mark = "function kvMark(k) { fetch('/__report?kind=' + k + '&result=1', {method: 'POST'}); }"
        steps = (f"{mark} document.title = {json.dumps(hostile)}; kvMark('hostile');"
                 f" setTimeout(function () {{ document.title = {json.dumps(plain)}; kvMark('plain'); }}, 3000);"
                 f" setTimeout(function () {{ document.title = {json.dumps(alert)}; kvMark('alert'); }}, 6000);")
        wid = self.start_on("/dashboard/vizizo", steps)
        wait_until(lambda: self.reports("hostile"), 10, "the page's first title")
        shown_hostile = self.settled_strip(wid, "the bar showing the first title")
        self.screenshot("bar-hostile-title")
        wait_until(lambda: self.reports("plain"), 10, "the page's plain title")
        time.sleep(0.5)
        shown_plain = self.settled_strip(wid, "the bar showing the plain title")
        self.screenshot("bar-plain-title")
        self.assertTrue(shown_hostile == shown_plain,
                        "the bar draws the title with the override differently from the plain title "
                        f"(screenshots in {self.artifacts})")
        wait_until(lambda: self.reports("alert"), 10, "the page's console message")
        self.wait_log("page alert: Trunk gnp.exedown", 10)
        raw = self.session.log_path.read_bytes()
        for char in ("\u202e", "\u202c", "\u2028"):
            self.assertNotIn(char.encode(), raw, f"U+{ord(char):04X} reached the log")

    def test_the_log_holds_no_address_beyond_its_scheme_or_a_console_path(self):
        # No handler for phone addresses in this session, so handing one over fails and is logged.
        mimeapps = self.session.config / "mimeapps.list"
        mimeapps.write_text("".join(l + "\n" for l in mimeapps.read_text().splitlines() if "x-scheme-handler/tel" not in l))
        secret_tel = "tel:+15550100;ext=99?token=SECRET-TEL-42"
        self.start_on("/dashboard/vizizo", query="?token=SECRET-QUERY-42",
                      then=f"setTimeout(function () {{ location.href = {json.dumps(secret_tel)}; }}, 300);")
        self.wait_log("could not open tel externally: no handler could open it: Operation not supported", 10)
        failed = [l for l in self.session.log_lines() if "] could not open tel externally: " in l]
        self.assertEqual(len(failed), 1, "\n".join(self.session.log_lines()[-10:]))
        self.assertNotIn("SECRET", self.session.log_path.read_text(errors="replace"))

    def test_the_connecting_screen_cannot_be_framed_by_a_console_page(self):
        wid = self.start_on("/hostile/framed-screen")
        time.sleep(3)  # the connecting screen draws its background at once when it loads
        pixel = self.console_pixel(wid, "framed-screen")
        self.assertFalse(close_to(pixel, SCREEN_COLOUR, 4), f"the connecting screen shows inside the page ({pixel})")
        self.assertEqual(self.pages_loaded()[-1], "/hostile/framed-screen")


class LinksNothingOpens(ProgramTestCase):
    """Phone and mail links in a session where no program takes them."""
    standin_settings = {"health": "up"}

    def test_the_user_is_told_once_per_scheme_and_the_log_keeps_every_line(self):
        notifications_clear()
        mimeapps = self.session.config / "mimeapps.list"
        mimeapps.write_text("".join(l + "\n" for l in mimeapps.read_text().splitlines()
                                    if "x-scheme-handler/tel" not in l and "x-scheme-handler/mailto" not in l))
        # Three hand-offs, more than a second apart: two phone numbers and a mail address.
        addresses = ["tel:+15550100", "tel:+15550199", "mailto:noc@kestrava.example"]
        then = " ".join(f"setTimeout(function () {{ location.href = {json.dumps(a)}; }}, {300 + 1500 * i});"
                        for i, a in enumerate(addresses))
        standin_control(page_script=from_sign_in_to("/dashboard/vizizo", then))
        program = self.launch()
        program.wait_window()
        failed = lambda scheme: [l for l in self.session.log_lines() if f"] could not open {scheme} externally: " in l]
        wait_until(lambda: len(failed("tel")) == 2 and len(failed("mailto")) == 1, 30,
                   "a log line for each address nothing opened")
        time.sleep(1)
        self.assertEqual(notifications(), [(PRODUCT, "No application on this computer opens tel: links."),
                                           (PRODUCT, "No application on this computer opens mailto: links.")])
        self.assertEqual(self.session.opened(), [])


if __name__ == "__main__":
    unittest.main()
