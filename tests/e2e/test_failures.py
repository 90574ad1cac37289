"""The real program against a console that fails on the way: connections refused, reset, closed
or left hanging, a host that does not resolve, gateway errors that do not go away, and a renderer
that grows without bound; and the rest of the window when the title bar's renderer ends, the print
dialog is open or the window manager changes the window's state."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import time
import unittest
import urllib.request
from pathlib import Path

from harness import (BAR_HEIGHT, CONSOLE_ORIGIN, ProgramTestCase, Rect, Screenshot, Session, close_to, content_rect,
                     net_wm_state, standin_control, standin_requests, wait_still, wait_until, x)
from test_console import holds, session_processes, web_processes

CONSOLE_PORT = int(CONSOLE_ORIGIN.rsplit(":", 1)[1])
STANDIN_PAGE_COLOUR = (0x1B, 0x24, 0x30)
BRASS = (0xC8, 0xA2, 0x4B)
LIVE = "/dashboard/vizizo/live"
OVERVIEW = "/dashboard/vizizo"
TO_OVERVIEW = "if (location.pathname === '/desktop/login') location.replace('/dashboard/vizizo');\n"


def plain_control(**change) -> dict:
    """The stand-in's control API through its plain-HTTP listener, which stays up while the
    console listener refuses connections."""
    req = urllib.request.Request(f"http://127.0.0.1:{CONSOLE_PORT + 2}/__control",
                                 data=json.dumps(change).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as resp:
        return json.loads(resp.read())


class FailureCase(ProgramTestCase):
    """What the cases share; no cases of its own."""

    standin_settings = {"health": "up"}

    def tearDown(self) -> None:
        plain_control(reset=True)
        super().tearDown()

    def requested(self, path: str, since: int | None = None) -> list[dict]:
        return [r for r in standin_requests(self.requests_mark if since is None else since)
                if r["site"] == "console" and r["method"] == "GET" and r["path"] == path]

    def start_on_overview(self, focus: str | None = None, script: str = "") -> int:
        standin_control(page_script=TO_OVERVIEW + script, focus=focus)
        self.program = self.launch()
        wid = self.program.wait_window()
        self.wait_log(f"page loaded: {OVERVIEW}", 30)
        return wid

    def click_blank(self, wid: int) -> None:
        r = content_rect(wid)
        x("xdotool", "mousemove", str(r.x + r.width - 40), str(r.y + r.height - 40), "click", "1")

    def follow_focused_link(self, wid: int) -> None:
        self.click_blank(wid)
        x("xdotool", "key", "Return")

    def fresh_session(self, tag: str) -> None:
        """A new session for the next run of a case that starts the program more than once."""
        old = self.session
        self.addCleanup(shutil.rmtree, old.root, True)
        self.session = Session(f"{self.id()}-{tag}")
        plain_control(reset=True, **self.standin_settings)
        self.requests_mark = standin_control()["seq"]

    def console_area(self, wid: int, shot: Screenshot):
        r = content_rect(wid, shot)
        r.y += BAR_HEIGHT
        r.height -= BAR_HEIGHT
        return r

    def connecting_screen_shown(self, wid: int, warmth: int = 20) -> bool:
        """The product mark's rings in the middle of the console area: the connecting screen, not
        the engine's error page or a console page. (The rings may still be fading in: a pending
        navigation holds the old page's painting back, so only their gold hue is looked for.)"""
        shot = Screenshot()
        r = self.console_area(wid, shot)
        cx, cy = r.x + r.width // 2, r.y + r.height // 2
        gold = 0
        for py in range(cy - 150, cy + 20, 2):
            for px in range(cx - 80, cx + 80, 2):
                red, green, blue = shot.pixel(px, py)
                gold += red - blue >= warmth and red > green
        return gold > 40

    def assert_connecting_screen(self, wid: int, label: str, faint: bool = False) -> None:
        # faint: the screen goes straight back to a page that still hangs, and that pending
        # navigation can freeze its fade-in at the first, faint frames of the rings.
        warmth = 8 if faint else 20
        try:
            wait_until(lambda: self.connecting_screen_shown(wid, warmth), 10, "the connecting screen on screen", 0.3)
        finally:
            self.screenshot(label)



class Failures(FailureCase):
    """The console when its pages fail on the way."""

    # ---- a console page that cannot be reached ----

    def test_unreachable_console_page_shows_connecting_screen_and_comes_back(self):
        # Each from a key press on a console page's link, so the failure comes from a
        # navigation the page started.
        cases = {
            "refused": (lambda: plain_control(listening=False), lambda: plain_control(listening=True)),
            "reset": (lambda: standin_control(page_fault={LIVE: "reset"}),
                      lambda: standin_control(page_fault={LIVE: None})),
            "closed": (lambda: standin_control(page_fault={LIVE: "close"}),
                       lambda: standin_control(page_fault={LIVE: None})),
            "timeout": (lambda: standin_control(page_fault={LIVE: "hang"}),
                        lambda: standin_control(page_fault={LIVE: None})),
        }
        for name, (breaks, mends) in cases.items():
            with self.subTest(failure=name):
                self.fresh_session(name)
                wid = self.start_on_overview(focus="to-dashboard-vizizo-live")
                breaks()
                self.follow_focused_link(wid)
                failed = self.wait_log(f"console page failed to load ({LIVE}); showing the connecting screen",
                                       45 if name == "timeout" else 15)
                self.wait_log("page loaded: app /index.html", 10, failed)
                self.assert_connecting_screen(wid, f"{name}-connecting", faint=name == "timeout")
                lines = self.session.log_lines()[failed:]
                self.assertFalse([l for l in lines if l.endswith(f"page loaded: {OVERVIEW}")],
                                 "the page before the failed one was reported loaded again")
                mark = standin_control()["seq"] if name != "refused" else None
                mends()
                mark = mark if mark is not None else standin_control()["seq"]
                wait_until(lambda: self.requested(LIVE, mark), 60, "the connecting screen to return to the failed page")
                self.wait_log(f"page loaded: {LIVE}", 10, failed)
                self.program.terminate()


    def test_a_malformed_answer_is_a_failed_load(self):
        wid = self.start_on_overview(focus="to-dashboard-vizizo-live")
        standin_control(page_fault={LIVE: "malformed"})
        self.follow_focused_link(wid)
        failed = self.wait_log(f"console page failed to load ({LIVE}); showing the connecting screen", 15)
        self.wait_log("page loaded: app /index.html", 10, failed)
        self.assert_connecting_screen(wid, "malformed-connecting")
        mark = standin_control()["seq"]
        standin_control(page_fault={LIVE: None})
        wait_until(lambda: self.requested(LIVE, mark), 60, "the connecting screen to return to the failed page")
        self.wait_log(f"page loaded: {LIVE}", 10, failed)

    def retry_button_shown(self, wid: int) -> bool:
        """A row of brass as long as the retry button's padding in the middle of the console area."""
        shot = Screenshot()
        r = self.console_area(wid, shot)
        for py in range(r.y + r.height // 2 - 60, r.y + r.height // 2 + 160):
            run = 0
            for px in range(r.x + r.width // 2 - 200, r.x + r.width // 2 + 200):
                run = run + 1 if close_to(shot.pixel(px, py), BRASS, 6) else 0
                if run >= 80:
                    return True
        return False

    def assert_offline_state(self, wid: int, label: str, timeout: float = 10) -> None:
        try:
            wait_until(lambda: self.retry_button_shown(wid), timeout, "the retry button of the offline state", 0.3)
        finally:
            self.screenshot(label)

    # ---- the start address failing after a passing probe ----

    def test_start_address_failing_after_a_passing_probe_ends_offline_then_comes_back(self):
        start = "/desktop/login?next=/dashboard/vizizo"
        for fault in ("reset", "hang"):
            with self.subTest(fault=fault):
                self.fresh_session(fault)
                # The probe asks for the bare sign-in path, which still answers.
                standin_control(page_fault={start: fault})
                self.program = self.launch()
                wid = self.program.wait_window()
                self.wait_log("connection check: site up", 20)
                self.assert_offline_state(wid, f"{fault}-offline", 40)
                mark = standin_control()["seq"]
                standin_control(page_fault={start: None})
                wait_until(lambda: [r for r in self.requested("/desktop/login", mark) if r["query"]], 40,
                           "the retry to reach the sign-in page")
                self.wait_log("page loaded: /desktop/login", 10)
                self.program.terminate()

    # ---- a console page that keeps answering with a gateway error ----

    def test_gateway_error_that_stays_waits_between_returns(self):
        wid = self.start_on_overview(focus="to-dashboard-vizizo-live")
        standin_control(page_status={LIVE: 503})
        mark = standin_control()["seq"]
        self.follow_focused_link(wid)
        first = self.wait_log(f"console page failed to load ({LIVE}); showing the connecting screen", 15)
        self.wait_log(f"console page failed again soon after returning to it ({LIVE}); trying again in 10 s", 15, first)
        self.assert_offline_state(wid, "gateway-offline")
        self.wait_log(f"console page failed again soon after returning to it ({LIVE}); trying again in 20 s", 20, first)
        # The first wait of 10 s passed between the second and third attempt; nothing in between.
        self.assertEqual(len(self.requested(LIVE, mark)), 3, self.requested(LIVE, mark))
        self.assertLess(len(self.session.log_lines()[first:]), 20, "\n".join(self.session.log_lines()[first:]))
        self.assert_offline_state(wid, "gateway-offline-again")
        # "Try again" goes back at once once the page answers.
        standin_control(page_status={LIVE: None})
        mark = standin_control()["seq"]
        x("xdotool", "key", "Return")  # the retry button has the keyboard focus
        wait_until(lambda: self.requested(LIVE, mark), 10, "Try again to return to the page at once")
        self.wait_log(f"page loaded: {LIVE}", 10, first)



def gold_pixels(shot: Screenshot, left: int, top: int, width: int, height: int) -> int:
    """Pixels of the product mark's gold hue (also while it fades) in a rectangle."""
    count = 0
    for py in range(top, top + height):
        for px in range(left, left + width):
            red, green, blue = shot.pixel(px, py)
            count += red - blue >= 40 and red > green
    return count


class WindowFailures(FailureCase):
    """The rest of the window: the title bar's renderer, the print dialog, the window manager."""

    def bar_mark_shown(self, wid: int) -> bool:
        shot = Screenshot()
        r = content_rect(wid, shot)
        return gold_pixels(shot, r.x + 4, r.y + 4, 40, 28) > 10

    def test_title_bar_renderer_killed_is_reloaded(self):
        # The engine keeps showing a dead renderer's last frame, but nothing in it answers any
        # more; the bar's own web process (the one holding its text) tells whether it lives.
        wid = self.start_on_overview()
        wait_until(lambda: self.bar_mark_shown(wid), 10, "the title bar's mark")

        def bar_process():
            for pid in web_processes(self.program.pid):
                if holds(pid, b"Find in page"):
                    return pid
            return None
        first = wait_until(bar_process, 15, "the title bar's web process", 0.2)
        os.kill(first, signal.SIGKILL)
        ended = self.wait_log("title bar web process ended; reloading", 10)
        second = wait_until(lambda: (p := bar_process()) not in (None, first) and p, 15,
                            "a new web process for the reloaded title bar", 0.2)

        # Again soon after: reloaded once the guard's 20 s are over, not at once.
        os.kill(second, signal.SIGKILL)
        self.wait_log("title bar web process ended; again soon after, reloading in 20 s", 10, ended)
        time.sleep(3)
        self.assertIsNone(bar_process(), "the title bar was reloaded at once after a second failure")
        wait_until(lambda: (p := bar_process()) not in (None, first, second) and p, 35,
                   "the title bar reloaded after the guard's wait", 0.5)
        self.assertTrue(self.bar_mark_shown(wid))
        self.screenshot("bar-back")

    def test_print_dialog_leaves_the_main_loop_running(self):
        wid = self.start_on_overview()
        self.click_blank(wid)
        x("xdotool", "key", "ctrl+p")
        wait_until(lambda: x("xdotool", "search", "--onlyvisible", "--pid", str(self.program.pid), "--name", "^Print$",
                             check=False).split(), 15, "the print dialog")
        self.screenshot("print-dialog")
        # A second launch is handed over and ends, and SIGTERM's orderly exit runs, all while
        # the dialog is open.
        second = self.launch()
        self.assertEqual(second.wait_exit(15), 0, second.describe())
        self.assertEqual(self.program.terminate(15), 0)

    def test_full_screen_left_through_the_window_manager_brings_the_bar_back(self):
        wid = self.start_on_overview()
        wait_until(lambda: self.bar_mark_shown(wid), 10, "the title bar's mark")
        self.click_blank(wid)
        x("xdotool", "key", "F11")
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in net_wm_state(wid), 10, "full screen")
        wait_until(lambda: not self.bar_mark_shown(wid), 10, "the bar hidden in full screen")
        x("wmctrl", "-i", "-r", str(wid), "-b", "remove,fullscreen")
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" not in net_wm_state(wid), 10, "full screen left")
        try:
            wait_until(lambda: self.bar_mark_shown(wid), 10, "the bar back after the window manager left full screen")
        finally:
            self.screenshot("after-wm-left-full-screen")
        # The shell's own toggle agrees: F11 now enters full screen again instead of leaving it.
        self.click_blank(wid)
        x("xdotool", "key", "F11")
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in net_wm_state(wid), 10, "full screen again")

    def test_right_click_on_the_title_bar_opens_no_page_menu(self):
        wid = self.start_on_overview()
        wait_until(lambda: self.bar_mark_shown(wid), 10, "the title bar's mark")
        r = content_rect(wid)
        px, py = r.x + r.width // 2, r.y + BAR_HEIGHT // 2
        x("xdotool", "mousemove", str(px), str(py))
        # Once the bar's hover look has settled.
        before = wait_still(Rect(r.x, r.y, r.width, BAR_HEIGHT + 200), 10, "the bar under the pointer to settle")
        x("xdotool", "click", "3")
        time.sleep(1.5)
        after = self.screenshot("after-right-click")
        changed = sum(1 for yy in range(py + 4, py + 160, 3) for xx in range(px + 4, px + 200, 3)
                      if not close_to(before.pixel(xx, yy), after.pixel(xx, yy), 12))
        x("xdotool", "key", "Escape")
        self.assertLess(changed, 20, f"a menu opened under the pointer (screenshot in {self.artifacts})")

    def test_renderer_over_its_memory_limit_is_ended_and_reloaded(self):
        # Once per session the overview grows by 1 GiB a tick, up to 3 GiB, and holds it.
        grow = ("if (location.pathname === '/dashboard/vizizo' && !localStorage.getItem('grown')) {"
                " localStorage.setItem('grown', '1'); window.kvHeld = [];"
                " (function grow() { for (var i = 0; i < 8 && window.kvHeld.length < 24; i++) {"
                " var a = new Float64Array(16 * 1024 * 1024); a.fill(1); window.kvHeld.push(a); }"
                " if (window.kvHeld.length < 24) setTimeout(grow, 100); })(); }")
        self.start_on_overview(script=grow)
        mark = standin_control()["seq"]
        # The shell's own reading of the renderer's resident size ends it, not the engine's look.
        over = re.compile(r"\] console web process uses (\d+) MiB, over its limit of 2048 MiB; ending it$")
        line = wait_until(lambda: next((m for m in map(over.search, self.session.log_lines()) if m), None), 60,
                          "the renderer found over its memory limit")
        self.assertGreater(int(line.group(1)), 2048)
        ended = self.wait_log("console web process ended; reloading", 15)
        wait_until(lambda: self.requested(OVERVIEW, mark), 15, "the overview reloaded")
        # The reloaded page holds its memory no more.
        self.assertEqual(self.logged("console web process ended; reloading"), 1)
        self.assertIsNone(self.log_index("console web process ended; again soon after, showing the connecting screen",
                                         ended))

    def reports(self, kind: str, since: int) -> list[dict]:
        return [r for r in standin_requests(since) if r["site"] == "console" and r["path"] == "/__report"
                and f"kind={kind}&" in r["query"] + "&"]

    def test_a_hung_console_renderer_is_ended_and_the_page_reloaded(self):
        # On the test's cue the overview loops forever; the cue is taken back at once, so the page
        # loaded again runs normally.
        hang = ("kvOnCue('hang', function () { kvReport('hanging', 'yes');"
                " setTimeout(function () { for (;;) {} }, 300); });")
        wid = self.start_on_overview(script=hang)
        renderer = wait_until(lambda: next((p for p in web_processes(self.program.pid)
                                            if holds(p, b"needle-dashboard-vizizo")), None), 15,
                              "the console's web process")
        # The pointer rests on the page before it hangs: input queued behind a motion the page never
        # answers would never be sent.
        r = content_rect(wid)
        x("xdotool", "mousemove", str(r.x + r.width - 40), str(r.y + r.height - 40))
        time.sleep(0.5)
        mark = standin_control()["seq"]
        standin_control(cue="hang")
        wait_until(lambda: self.reports("hanging", mark), 10, "the page to start its endless loop")
        standin_control(cue=None)
        mark = standin_control()["seq"]

        def click_and_look():
            # The engine finds a renderer unresponsive when input it sends goes unanswered.
            x("xdotool", "click", "1")
            x("xdotool", "key", "shift")
            return self.log_index("console web process ended; reloading")
        wait_until(click_and_look, 30, 'the log line "console web process ended; reloading"', 1)
        wait_until(lambda: not Path(f"/proc/{renderer}").exists(), 15, "the hung web process to end")
        wait_until(lambda: self.requested(OVERVIEW, mark), 15, "the overview reloaded")
        # F5 reloads the page again: the window answers.
        mark = standin_control()["seq"]
        self.click_blank(wid)
        x("xdotool", "key", "F5")
        wait_until(lambda: self.requested(OVERVIEW, mark), 15, "the overview reloaded by F5")

    def test_a_hung_title_bar_renderer_is_ended_and_reloaded(self):
        wid = self.start_on_overview()
        wait_until(lambda: self.bar_mark_shown(wid), 10, "the title bar's mark")
        bar = wait_until(lambda: next((p for p in web_processes(self.program.pid) if holds(p, b"Find in page")), None),
                         15, "the title bar's web process", 0.2)
        # The keyboard in the bar's find field, so that key presses go to the bar's renderer.
        r = content_rect(wid)
        strip = Rect(r.x, r.y, r.width, BAR_HEIGHT)
        before = Screenshot().region(strip)
        x("xdotool", "key", "ctrl+f")
        wait_until(lambda: Screenshot().region(strip) != before, 10, "the find field drawn in the bar")
        os.kill(bar, signal.SIGSTOP)  # a renderer that no longer answers, as a page looping forever
        self.addCleanup(lambda: Path(f"/proc/{bar}").exists() and os.kill(bar, signal.SIGKILL))

        def type_in_bar():
            # The engine finds a renderer unresponsive when input it sends goes unanswered.
            x("xdotool", "key", "a")
            return self.log_index("title bar web process ended; reloading")
        wait_until(type_in_bar, 30, "the title bar's renderer to be found unresponsive", 1)
        wait_until(lambda: not Path(f"/proc/{bar}").exists(), 15, "the stopped web process to end")
        wait_until(lambda: (p := next((p for p in web_processes(self.program.pid) if holds(p, b"Find in page")), None))
                   not in (None, bar) and p, 15, "a new web process for the reloaded title bar", 0.2)
        wait_until(lambda: self.bar_mark_shown(wid), 10, "the title bar's mark again")

    def bar_title_strip(self, wid: int) -> list[tuple[int, int, int]]:
        """The pixels of the bar's title, from after the menus to the middle of the bar."""
        shot = Screenshot()
        r = content_rect(wid, shot)
        return [shot.pixel(px, py) for py in range(r.y + 8, r.y + 28) for px in range(r.x + 300, r.x + r.width // 2)]

    def test_a_reloaded_title_bar_shows_the_console_page_title_again(self):
        wid = self.start_on_overview()
        wait_until(lambda: self.bar_mark_shown(wid), 10, "the title bar's mark")
        has_text = lambda strip: any(not close_to(c, strip[0], 12) for c in strip)
        wait_until(lambda: has_text(self.bar_title_strip(wid)), 10, "the page's title in the bar")
        time.sleep(1)
        shown = self.bar_title_strip(wid)
        self.screenshot("bar-title-before")

        def bar_process():
            return next((p for p in web_processes(self.program.pid) if holds(p, b"Find in page")), None)
        first = wait_until(bar_process, 15, "the title bar's web process", 0.2)
        os.kill(first, signal.SIGKILL)
        self.wait_log("title bar web process ended; reloading", 10)
        wait_until(lambda: (p := bar_process()) not in (None, first) and p, 15,
                   "a new web process for the reloaded title bar", 0.2)
        wait_until(lambda: self.bar_mark_shown(wid), 10, "the reloaded title bar's mark")
        try:
            wait_until(lambda: self.bar_title_strip(wid) == shown, 10, "the same title in the reloaded bar", 0.3)
        finally:
            self.screenshot("bar-title-after")

    def test_the_shell_reads_the_console_renderers_size_and_no_renderer_reads_its_memory_map(self):
        # The engine's own look reads the renderer's whole memory map: hundreds of reads at once.
        # The shell reads the console renderer's statm instead, through a descriptor it holds.
        self.start_on_overview()
        renderers = wait_until(lambda: len(web_processes(self.program.pid)) == 2 and web_processes(self.program.pid),
                               15, "the two web processes")
        console = wait_until(lambda: next((p for p in renderers if holds(p, b"needle-dashboard-vizizo")), None), 15,
                             "the console's web process")
        bar = next(p for p in renderers if p != console)
        network = [p for p in session_processes(self.program.pid) if p[1].startswith("WebKitNetwork")]
        self.assertEqual(len(network), 1, f"network processes: {network}")

        def held() -> set[str]:
            out = set()
            for fd in Path(f"/proc/{self.program.pid}/fd").iterdir():
                try:
                    out.add(os.readlink(fd))
                except OSError:
                    pass
            return out
        wait_until(lambda: f"/proc/{console}/statm" in held(), 15, "the shell holding the console renderer's statm")
        self.assertNotIn(f"/proc/{bar}/statm", held())

        def reads(pid: int) -> int:
            io = Path(f"/proc/{pid}/io").read_text().splitlines()
            return int(next(line for line in io if line.startswith("syscr:")).split()[1])
        before = {pid: reads(pid) for pid in (console, bar)}
        time.sleep(32)
        grown = {pid: reads(pid) - before[pid] for pid in (console, bar)}
        self.assertLess(grown[console], 200, f"the console renderer's reads in 32 s: {grown}")
        self.assertLess(grown[bar], 200, f"the title bar renderer's reads in 32 s: {grown}")


if __name__ == "__main__":
    unittest.main()
