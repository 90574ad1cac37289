"""The real program against the console stand-in: the connecting screen and its probe, the offline
state and the way back, gateway errors and crashed renderers sent to the connecting screen, links
handed to the system or dropped, print popups and the microphone permission.

The console has no bridge, so the cases steer it with scripts the stand-in adds to its own pages
(the control setting "page_script"); each script looks at location.pathname and does one thing."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import time
import unittest
from pathlib import Path
from urllib.parse import parse_qs

from harness import (BAR_HEIGHT, CONSOLE_ORIGIN, IDENTIFIER, VERSION, ProgramTestCase, Screenshot, Session, close_to,
                     content_rect, standin_control, standin_requests, wait_until, windows_of, x, x_geometry)
from test_titlebar import popups


def frame_of(wid: int) -> tuple[int, int, int, int]:
    """The window manager's frame around a window: left, right, top, bottom."""
    out = x("xprop", "-id", str(wid), "_NET_FRAME_EXTENTS", check=False)
    m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", out)
    return tuple(int(v) for v in m.groups()) if m else (0, 0, 0, 0)  # type: ignore[return-value]

STANDIN_PAGE_COLOUR = (0x1B, 0x24, 0x30)  # the stand-in's own page background
BRASS = (0xC8, 0xA2, 0x4B)  # the connecting screen's retry button
TOKEN = f"ROVivozuZeriroz/{VERSION}"
CONSOLE_PORT = CONSOLE_ORIGIN.rsplit(":", 1)[1]


class ConsoleStandIn(ProgramTestCase):
    standin_settings = {"health": "up"}

    def console_requests(self) -> list[dict]:
        return [r for r in standin_requests(self.requests_mark) if r["site"] == "console"]

    def test_site_up_reaches_sign_in_page(self):
        program = self.launch()
        wid = program.wait_window()

        def signed_in_page_requested():
            return [r for r in self.console_requests()
                    if r["method"] == "GET" and r["path"] == "/desktop/login"
                    and r["query"] == "next=/dashboard/vizizo"]
        page = wait_until(signed_in_page_requested, 30, "the console webview to request the sign-in page")[0]
        self.assertIn(TOKEN, page["headers"].get("User-Agent", ""), page)

        probe = [r for r in self.console_requests() if r["path"] == "/api/v1/health"]
        self.assertTrue(probe, "the probe never asked the health endpoint")
        self.assertIn(TOKEN, probe[0]["headers"].get("User-Agent", ""), probe[0])
        self.assertLess(probe[0]["seq"], page["seq"], "the sign-in page was loaded before the probe")

        def page_shown():
            shot = Screenshot()
            r = content_rect(wid, shot)
            got = shot.pixel(r.x + 8, r.y + BAR_HEIGHT + 8)
            return got if close_to(got, STANDIN_PAGE_COLOUR) else None
        try:
            wait_until(page_shown, 20, "the sign-in page on screen")
        finally:
            self.screenshot("sign-in")
        # One connecting screen, then the sign-in page, each reported once under its own address
        # (the screen's own finish may come after the console went on from it); no blank page.
        wait_until(lambda: self.page_loaded("/desktop/login"), 10, "the sign-in page's load in the log")
        loads = [l.split("] page loaded: ", 1)[1] for l in self.session.log_lines() if "] page loaded: " in l]
        self.assertEqual(sorted(loads), ["/desktop/login", "app /index.html"], loads)


    def click_blank(self, wid: int) -> None:
        """Clicks an empty spot of the console page, which gives it the keyboard focus."""
        r = content_rect(wid)
        x("xdotool", "mousemove", str(r.x + r.width - 40), str(r.y + r.height - 40), "click", "1")

    def page_loaded(self, path: str) -> bool:
        return any(l.endswith(f"[INFO] page loaded: {path}") for l in self.session.log_lines())

    def test_link_to_another_site_goes_to_the_system_handler(self):
        # Every dashboard page comes up with its link to the other site focused.
        standin_control(focus="link-other")
        program = self.launch()
        wid = program.wait_window()
        wait_until(lambda: self.page_loaded("/desktop/login"), 30, "the sign-in page")
        self.click_blank(wid)
        x("xdotool", "key", "Return")  # signs in with the prefilled form
        wait_until(lambda: self.page_loaded("/dashboard/vizizo"), 20, "the overview page after signing in")
        self.click_blank(wid)
        x("xdotool", "key", "Return")  # follows the focused link
        opened = wait_until(self.session.opened, 10, "the system handler to be called")
        self.assertEqual(opened, [f"https://127.0.0.1:{int(CONSOLE_PORT) + 1}/landing"])
        # The shell switches WebKit's DMA-BUF renderer off for itself on this GPU-less display;
        # the program it hands the address to runs as the user set it up.
        self.assertTrue(any("WebKit's DMA-BUF renderer switched off" in l for l in self.session.log_lines()))
        self.assertEqual(self.session.opened_dmabuf_switch(), ["unset"])
        self.assertEqual([r for r in standin_requests(self.requests_mark) if r["site"] == "other"], [],
                         "the console webview loaded the other site itself")

# Sent on from the sign-in page straight to a dashboard page; the stand-in asks for no sign-in.
TO_OVERVIEW = "if (location.pathname === '/desktop/login') location.replace('/dashboard/vizizo');\n"


def js(text: str) -> str:
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def on_overview(action: str) -> str:
    """A page script: from the sign-in page to the overview, which then runs `action`."""
    return TO_OVERVIEW + f"else if (location.pathname === '/dashboard/vizizo') {{ {action} }}\n"


def brass_run(shot: Screenshot, area, length: int = 80) -> bool:
    """A row of at least `length` brass pixels in `area`: the retry button's padding. Neither the
    mark's thin rings nor the progress bar's fading segment draws a run that long."""
    for py in range(area.y, area.y + area.height):
        run = 0
        for px in range(area.x, area.x + area.width):
            run = run + 1 if close_to(shot.pixel(px, py), BRASS, 6) else 0
            if run >= length:
                return True
    return False


def session_processes(pid: int) -> list[tuple[int, str]]:
    """The processes of the program's session (it leads its own), with their names."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == pid:  # field 6: session id
            found.append((int(entry.name), comm))
    return found


def web_processes(pid: int) -> list[int]:
    """The program's WebKitWebProcess children."""
    return [p for p, comm in session_processes(pid) if comm.startswith("WebKitWebProces")]


def holds(pid: int, needle: bytes) -> bool:
    """Whether the process's writable memory holds `needle` (the text of the page it shows)."""
    try:
        maps = Path(f"/proc/{pid}/maps").read_text().splitlines()
        mem = open(f"/proc/{pid}/mem", "rb", buffering=0)
    except OSError:
        return False
    with mem:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("rw") or (len(fields) > 5 and fields[5].startswith("/")):
                continue
            start, end = (int(v, 16) for v in fields[0].split("-"))
            if end - start > 1 << 30:
                continue
            offset = start
            while offset < end:
                size = min(16 << 20, end - offset)
                try:
                    mem.seek(offset)
                    chunk = mem.read(size + len(needle))
                except (OSError, ValueError, OverflowError):
                    break
                if needle in chunk:
                    return True
                offset += size
    return False


class ConsolePolicies(ProgramTestCase):
    standin_settings = {"health": "up"}

    def console_requests(self, since: int | None = None) -> list[dict]:
        return [r for r in standin_requests(self.requests_mark if since is None else since)
                if r["site"] == "console"]

    def requested(self, path: str, since: int | None = None) -> list[dict]:
        return [r for r in self.console_requests(since) if r["method"] == "GET" and r["path"] == path]

    def reports(self, kind: str) -> list[str]:
        out = []
        for r in self.console_requests():
            if r["path"] == "/__report":
                q = parse_qs(r["query"])
                if q.get("kind") == [kind]:
                    out.append(q.get("result", [""])[0])
        return out

    def last_page_loaded(self) -> str | None:
        pages = [l.split("] page loaded: ", 1)[1] for l in self.session.log_lines() if "] page loaded: " in l]
        return pages[-1] if pages else None

    def fresh_session(self, tag: str) -> None:
        """A new session for the next run of a case that starts the program more than once."""
        old = self.session
        self.addCleanup(shutil.rmtree, old.root, True)
        self.session = Session(f"{self.id()}-{tag}")
        standin_control(reset=True, **self.standin_settings)
        self.requests_mark = standin_control()["seq"]

    def start_on(self, script: str, page: str = "/dashboard/vizizo") -> int:
        """Launches with `script` in every stand-in page; returns the window once `page` loaded."""
        standin_control(page_script=script)
        program = self.launch()
        self.program = program
        wid = program.wait_window()
        self.wait_log(f"page loaded: {page}", 30)
        return wid

    def console_area(self, wid: int, shot: Screenshot | None = None):
        r = content_rect(wid, shot)
        r.y += BAR_HEIGHT
        r.height -= BAR_HEIGHT
        return r

    def assert_console_page_shown(self, wid: int, label: str) -> None:
        # A page's load can finish a frame before it is painted: look again for a few seconds.
        seen = []

        def painted() -> bool:
            shot = Screenshot()
            r = self.console_area(wid, shot)
            seen.append(shot.pixel(r.x + 8, r.y + 8))
            return close_to(seen[-1], STANDIN_PAGE_COLOUR)

        try:
            wait_until(painted, 5, "the console page on screen", 0.2)
        finally:
            self.screenshot(label)

    def assert_offline_state(self, wid: int, label: str) -> None:
        """The retry button is on screen, in the middle of the console area."""
        def shown():
            shot = Screenshot()
            r = self.console_area(wid, shot)
            r.x, r.width = r.x + r.width // 2 - 200, 400
            r.y, r.height = r.y + r.height // 2 - 60, 220
            return brass_run(shot, r)
        try:
            wait_until(shown, 10, "the retry button of the offline state", 0.3)
        finally:
            self.screenshot(label)

    # ---- the probe and the offline state ----

    def test_site_down_shows_offline_state_then_continues(self):
        for mode in ("503", "hang"):
            with self.subTest(health=mode):
                self.fresh_session(mode)
                standin_control(health=mode)
                program = self.launch()
                wid = program.wait_window()
                self.wait_log("connection check: site unreachable", 20)
                self.assertIsNone(self.log_index("connection check: site up"))
                self.assertEqual(self.requested("/desktop/login"), [], "the console loaded although the site is down")
                self.assert_offline_state(wid, f"offline-{mode}")

                standin_control(health="up")
                mark = standin_control()["seq"]
                login = wait_until(lambda: [r for r in self.requested("/desktop/login", mark)
                                            if r["query"] == "next=/dashboard/vizizo"],
                                   25, "the connecting screen to retry and continue to the sign-in page")
                self.assertTrue(self.requested("/api/v1/health", mark), "no probe after the site came back")
                self.assertLess(self.requested("/api/v1/health", mark)[0]["seq"], login[0]["seq"])
                self.wait_log("page loaded: /desktop/login", 10)
                program.terminate()

    def test_console_page_answering_503_goes_to_connecting_screen_and_back(self):
        # The overview waits until the test takes the site down, then opens the trunks page.
        wait_for_down = ("setInterval(function () { fetch('/__control').then(function (r) { return r.json(); })"
                         ".then(function (s) { if (s.health !== 'up' && !window.kvGone) { window.kvGone = true;"
                         " location.assign('/dashboard/vizizo/trunks'); } }); }, 100);")
        wid = self.start_on(on_overview(wait_for_down))
        trunks = "/dashboard/vizizo/trunks"
        standin_control(health="503", page_status={trunks: 503})
        failed = self.wait_log(f"console page failed to load ({trunks}); showing the connecting screen", 15)
        self.wait_log("page loaded: app /index.html", 10, failed)
        self.wait_log("connection check: site unreachable", 15, failed)
        self.assertEqual(len(self.requested(trunks)), 1)
        self.assert_offline_state(wid, "offline-after-503")

        standin_control(health="up", page_status={trunks: None})
        mark = standin_control()["seq"]
        wait_until(lambda: self.requested(trunks, mark), 25, "the connecting screen to return to the trunks page")
        self.wait_log(f"page loaded: {trunks}", 10, failed)
        # (The probe asks for the sign-in endpoint without a query; the page itself would carry one.)
        self.assertEqual([r for r in self.requested("/desktop/login", mark) if r["query"]], [],
                         "went to the sign-in page instead of `next`")
        self.assert_console_page_shown(wid, "back-on-trunks")

    def test_console_left_on_a_blank_page_goes_to_the_start_address(self):
        # The sign-in page sends the console to a blank page, once per session of the view.
        blank_once = ("if (location.pathname === '/desktop/login' && !sessionStorage.getItem('kvBlanked')) {"
                      " sessionStorage.setItem('kvBlanked', '1'); location.href = 'about:blank'; }")
        standin_control(page_script=blank_once)
        self.program = self.launch()
        wid = self.program.wait_window()
        first = self.wait_log("page loaded: /desktop/login", 30)
        blank = self.wait_log("page loaded: about:", 10, first)
        went = self.wait_log("console webview left on a blank page; going to the start address through the "
                             "connecting screen", 5, blank - 1)
        self.wait_log("page loaded: app /index.html", 10, went)
        self.wait_log("page loaded: /desktop/login", 20, went)
        self.assert_console_page_shown(wid, "start-after-blank")

    # ---- fonts ----

    def test_font_aliases_reach_the_web_processes_only(self):
        # The machine lacks Segoe UI, Roboto and the like; the web processes get a configuration
        # that names them, built on the user's own, and the system handler gets the user's.
        for users_file in (False, True):
            with self.subTest(users_file=users_file):
                self.fresh_session("own" if users_file else "system")
                include = "/etc/fonts/fonts.conf"
                if users_file:
                    mine = self.session.root / "my-fonts.conf"
                    mine.write_text('<?xml version="1.0"?>\n<fontconfig><include>/etc/fonts/fonts.conf</include>'
                                    '</fontconfig>\n')
                    self.session.extra_env["FONTCONFIG_FILE"] = include = str(mine)
                standin_control(focus="link-other")
                self.program = self.launch()
                wid = self.program.wait_window()
                self.wait_log("page loaded: /desktop/login", 30)
                self.assertTrue([l for l in self.session.log_lines() if "Segoe UI" in l and "lacks" in l],
                                "no font aliases were logged")
                ours = self.session.runtime / f"{IDENTIFIER}.fonts.conf"
                config = ours.read_text()
                self.assertIn(f"<include ignore_missing=\"yes\">{include}</include>", config)
                self.assertIn("<family>Segoe UI</family>", config)
                seen = {}
                for pid in web_processes(self.program.pid):
                    fields = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
                    seen[pid] = [f.decode() for f in fields if f.startswith(b"FONTCONFIG_FILE=")]
                self.assertTrue(seen, "no web process found")
                self.assertEqual(set(map(tuple, seen.values())), {(f"FONTCONFIG_FILE={ours}",)}, seen)
                # A program started for the user runs with the user's own setting.
                r = content_rect(wid)
                x("xdotool", "mousemove", str(r.x + r.width - 40), str(r.y + r.height - 40), "click", "1")
                x("xdotool", "key", "Return")  # signs in
                self.wait_log("page loaded: /dashboard/vizizo", 20)
                x("xdotool", "mousemove", str(r.x + r.width - 40), str(r.y + r.height - 40), "click", "1")
                x("xdotool", "key", "Return")  # follows the focused link to the other site
                wait_until(self.session.opened, 10, "the system handler to be called")
                self.assertEqual(self.session.opened_fontconfig_file(), [include if users_file else "unset"])
                self.program.terminate()

    # ---- crashed renderers ----

    def console_web_process(self, exclude: set[int]) -> int:
        needle = b"needle-dashboard-vizizo"

        def find():
            for pid in web_processes(self.program.pid):
                if pid not in exclude and holds(pid, needle):
                    return pid
            return None
        return wait_until(find, 15, "the console's web process (the one holding the overview's text)", 0.2)

    def test_renderer_killed_reloads_then_killed_again_shows_connecting_screen(self):
        self.start_on(TO_OVERVIEW)
        overview = "/dashboard/vizizo"
        first = self.console_web_process(set())
        mark = standin_control()["seq"]
        os.kill(first, signal.SIGKILL)
        killed_at = time.monotonic()
        ended = self.wait_log("console web process ended; reloading", 10)
        wait_until(lambda: self.requested(overview, mark), 10, "the overview to be reloaded")
        self.wait_log(f"page loaded: {overview}", 10, ended)

        second = self.console_web_process({first})
        mark = standin_control()["seq"]
        os.kill(second, signal.SIGKILL)
        elapsed = time.monotonic() - killed_at
        try:
            again = self.wait_log("console web process ended; again soon after, showing the connecting screen", 10, ended)
        except AssertionError as e:
            raise AssertionError(f"{e}\n(the second renderer ended {elapsed:.1f} s after the first)") from None
        failed = self.wait_log(f"console page failed to load ({overview}); showing the connecting screen", 5, again)
        self.wait_log("page loaded: app /index.html", 10, failed)
        self.wait_log(f"page loaded: {overview}", 15, failed)
        self.assertTrue(self.requested(overview, mark), "the connecting screen did not return to the overview")

    # ---- links and popups ----

    def test_mail_and_phone_links_go_to_the_system_handler_ftp_and_file_go_nowhere(self):
        cases = [("link-mailto", ["mailto:noc@kestrava.example?subject=Trunk%20alarm"]),
                 ("link-tel", ["tel:+15550100"]),
                 ("link-ftp", []),
                 ("link-file", [])]
        for link, expected in cases:
            with self.subTest(link=link):
                self.fresh_session(link)
                click = f"document.getElementById({js(link)}).click(); kvReport('clicked', {js(link)});"
                wid = self.start_on(on_overview(click))
                wait_until(lambda: self.reports("clicked"), 10, "the overview to follow the link")
                if expected:
                    self.assertEqual(wait_until(self.session.opened, 10, "the system handler"), expected)
                else:
                    time.sleep(3)  # time for a wrong hand-off or load to show
                    self.assertEqual(self.session.opened(), [], "something was handed to the system")
                self.assertEqual(self.last_page_loaded(), "/dashboard/vizizo", "the console left its page")
                self.assertEqual([r["path"] for r in self.console_requests() if r["path"] not in
                                  ("/desktop/login", "/dashboard/vizizo", "/__report", "/api/v1/health")], [])
                self.assert_console_page_shown(wid, f"after-{link}")
                self.program.terminate()

    def test_print_popup_opens_a_window_titled_from_its_page(self):
        # The button's handler is attached once the document is parsed.
        self.start_on(on_overview("document.addEventListener('DOMContentLoaded', function () {"
                                  " document.getElementById('popup-print').click(); });"))
        title = "Call records — print"
        wait_until(lambda: self.requested("/dashboard/vizizo/cdrs/print"), 10, "the print page to be requested")
        wins = wait_until(lambda: windows_of(self.program.pid, title), 15, f'a window titled "{title}"')
        main = windows_of(self.program.pid)
        self.assertTrue(main, "the main window lost its title")
        self.assertNotIn(wins[0], main)
        self.assertEqual(self.last_page_loaded(), "/dashboard/vizizo", "the console webview itself left its page")
        self.screenshot("print-window")

    def open_print_window(self) -> tuple[str, int]:
        """The overview's print link clicked as the page loads: the print window's title and id."""
        self.start_on(on_overview("document.addEventListener('DOMContentLoaded', function () {"
                                  " document.getElementById('popup-print').click(); });"))
        title = "Call records — print"
        return title, wait_until(lambda: windows_of(self.program.pid, title), 15, f'a window titled "{title}"')[0]

    def print_dialog_closes_leaving_both_windows(self, title: str, shot: str) -> None:
        try:
            dialog = wait_until(lambda: windows_of(self.program.pid, "Print"), 15, 'the "Print" dialog')[0]
        finally:
            self.screenshot(shot)
        # The dialog runs without holding up the program: the window list still answers, and
        # closing it leaves both windows as they were.
        self.assertTrue(windows_of(self.program.pid, title), "the print window went away")
        x("xdotool", "windowactivate", "--sync", str(dialog))
        x("xdotool", "key", "Escape")
        wait_until(lambda: not windows_of(self.program.pid, "Print"), 10, "the print dialog to close")
        self.assertTrue(windows_of(self.program.pid, title), "the print window went away with the dialog")
        self.assertTrue(windows_of(self.program.pid), "the main window went away")

    def test_ctrl_p_in_a_print_window_opens_the_print_dialog_for_it(self):
        title, print_window = self.open_print_window()
        # It opens centred on the main window and wholly on the 1920 x 1080 screen, frame and all.
        main = windows_of(self.program.pid)[0]
        mx, my, mw, mh = x_geometry(main)

        def placed():
            px, py, pw, ph = x_geometry(print_window)
            return (px, py, pw, ph) if pw > 1 and abs((px + pw / 2) - (mx + mw / 2)) <= 40 else None
        px, py, pw, ph = wait_until(placed, 10, "the print window centred on the main window")
        frame = frame_of(print_window)
        self.assertGreaterEqual(py - frame[2], 0, (px, py, pw, ph, frame))
        self.assertLessEqual(py + ph + frame[3], 1080, (px, py, pw, ph, frame))
        x("xdotool", "windowactivate", "--sync", str(print_window))
        wait_until(lambda: x("xdotool", "getactivewindow", check=False).strip() == str(print_window), 10,
                   "the print window to have the focus")
        x("xdotool", "key", "ctrl+p")
        self.print_dialog_closes_leaving_both_windows(title, "print-window-dialog")

    def test_print_in_a_print_windows_page_menu_opens_the_print_dialog_for_it(self):
        title, print_window = self.open_print_window()
        px, py, pw, ph = wait_until(lambda: x_geometry(print_window) if x_geometry(print_window)[2] > 1 else None, 10,
                                    "the print window placed")
        x("xdotool", "windowactivate", "--sync", str(print_window))
        # A right click on the page, away from any text field or link: the menu holds our entry alone.
        x("xdotool", "mousemove", str(px + pw // 2), str(py + ph - 40))
        time.sleep(0.3)
        x("xdotool", "click", "3")
        try:
            menu = wait_until(lambda: popups(), 10, "the print window's page menu")[0]
        finally:
            self.screenshot("print-window-page-menu")
        self.assertLess(menu.height, 60, f"the page menu holds more than one entry: {menu}")
        x("xdotool", "mousemove", str(menu.x + menu.width // 2), str(menu.y + menu.height // 2))
        time.sleep(0.3)
        x("xdotool", "click", "1")
        self.print_dialog_closes_leaving_both_windows(title, "print-window-page-menu-dialog")

    # ---- permissions ----

    def sound_server(self) -> None:
        """A sound server with a silent source in the session, so the engine has a microphone."""
        proc = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "-L", "module-native-protocol-unix", "-L", "module-null-source",
                                 "-L", "module-null-sink"], env=self.session.env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        socket = self.session.runtime / "pulse" / "native"
        wait_until(socket.exists, 10, "the sound server")

    def test_microphone_granted_on_a_console_page(self):
        self.sound_server()
        self.start_on(on_overview("kvAsk.mic();"))
        result = wait_until(lambda: self.reports("mic"), 15, "the page's microphone result")[0]
        self.assertEqual(result, "granted", "the console page was refused the microphone")


if __name__ == "__main__":
    unittest.main()
