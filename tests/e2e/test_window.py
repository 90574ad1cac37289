"""The main window in the real program: title, size, centring, the two webviews' layout by
screenshot pixels, the start line, a second launch, the minimised start and the window-state
file written at SIGTERM and restored on the next start."""

from __future__ import annotations

import json
import re
import unittest

from harness import (BAR_COLOUR, BAR_HEIGHT, CONSOLE_COLOUR, HAIRLINE_COLOUR, PRODUCT, SCREEN,
                     STATE_FIELDS, VERSION, WINDOW_TITLE, ProgramTestCase, Rect, Screenshot,
                     active_window, close_to, content_rect, hexrgb, is_maximized, is_viewable, minimise,
                     maximize, net_wm_state, resize_content, wait_until, window_name, x)

START_LINE = re.compile(r"^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[kv_vizizo_lib\]\[INFO\] "
                        + re.escape(f"{PRODUCT} {VERSION} starting") + r"( minimised)?$")


def layout_points(r: Rect) -> list[tuple[str, int, int, tuple[int, int, int]]]:
    """Where the bar and the connecting screen must show in a window with content `r`."""
    bar_y, console_y = r.y + 4, r.y + BAR_HEIGHT
    return [
        ("bar, left", r.x + 4, bar_y, BAR_COLOUR),
        ("bar, middle", r.x + r.width // 2, bar_y, BAR_COLOUR),
        ("bar, just above its hairline", r.x + r.width // 3, r.y + BAR_HEIGHT - 3, BAR_COLOUR),
        ("console, first row, left", r.x + 4, console_y, CONSOLE_COLOUR),
        ("console, first row, right", r.x + r.width - 5, console_y + 1, CONSOLE_COLOUR),
        ("console, upper middle", r.x + r.width // 2, console_y + 40, CONSOLE_COLOUR),
        ("console, bottom left", r.x + 4, r.y + r.height - 5, CONSOLE_COLOUR),
        ("console, bottom right", r.x + r.width - 5, r.y + r.height - 5, CONSOLE_COLOUR),
    ]


def wait_rect(wid: int, wanted, what: str, timeout: float = 15) -> Rect:
    """Waits until the window's content rectangle satisfies `wanted`; fails with the last one."""
    last: list[Rect] = []

    def check():
        r = content_rect(wid)
        last[:] = [r]
        return r if wanted(r) else None

    try:
        return wait_until(check, timeout, what, 0.2)
    except AssertionError as e:
        raise AssertionError(f"{e}; the window's content is {last[0] if last else 'unknown'}") from None


class MainWindow(ProgramTestCase):
    # The site is down, so the console webview stays on the connecting screen.
    standin_settings = {"health": "503"}

    def start_and_wait(self, *args: str) -> tuple[object, int]:
        program = self.launch(*args)
        return program, program.wait_window()

    def assert_layout(self, wid: int, label: str) -> Rect:
        """Waits until the bar and the connecting screen are painted where they belong."""
        seen: dict[str, str] = {}

        def painted():
            shot = Screenshot()
            r = content_rect(wid, shot)
            bad = {}
            for what, px, py, colour in layout_points(r):
                got = shot.pixel(px, py)
                if not close_to(got, colour):
                    bad[what] = f"({px}, {py}) {hexrgb(got)} instead of {hexrgb(colour)}"
            seen.clear()
            seen.update(bad)
            seen["window content"] = f"{r}"
            return None if bad else r

        try:
            r = wait_until(painted, 30, f"the {label} layout", 0.3)
        except AssertionError as e:
            self.screenshot(label)
            self.fail(f"{e}: " + "; ".join(f"{k}: {v}" for k, v in seen.items()))
        self.screenshot(label)
        return r

    def test_title_size_and_centring(self):
        _, wid = self.start_and_wait()
        self.assertEqual(window_name(wid), WINDOW_TITLE)
        r = wait_rect(wid, lambda r: (r.width, r.height) == (1440, 900), "a 1440x900 window")
        self.assertAlmostEqual(r.x, (SCREEN[0] - 1440) // 2, delta=2, msg=f"not centred: {r}")
        self.assertAlmostEqual(r.y, (SCREEN[1] - 900) // 2, delta=2, msg=f"not centred: {r}")

    def test_bar_over_connecting_screen(self):
        _, wid = self.start_and_wait()
        r = self.assert_layout(wid, "initial")
        # The bar's hairline sits on its bottom row; the row below is already the console.
        shot = Screenshot()
        line = shot.pixel(r.x + r.width // 3, r.y + BAR_HEIGHT - 1)
        self.assertTrue(close_to(line, HAIRLINE_COLOUR) or close_to(line, BAR_COLOUR),
                        f"bottom row of the bar is {hexrgb(line)}")

    def test_layout_at_minimum_size(self):
        _, wid = self.start_and_wait()
        self.assert_layout(wid, "initial")
        # Asking for less than the minimum leaves the window at the minimum.
        resize_content(wid, 800, 400)
        wait_rect(wid, lambda r: (r.width, r.height) == (1024, 560), "the minimum size 1024x560")
        self.assert_layout(wid, "minimum")

    def test_layout_when_maximized(self):
        _, wid = self.start_and_wait()
        self.assert_layout(wid, "initial")
        maximize(wid)
        wait_until(lambda: is_maximized(wid), 10, "the window to be maximised")
        wait_rect(wid, lambda r: r == Rect(0, 0, *SCREEN), "a maximised window covering the screen")
        self.assert_layout(wid, "maximized")

    def test_start_line(self):
        self.start_and_wait()
        lines = wait_until(self.session.start_lines, 10, "the start line")
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], START_LINE)
        self.assertFalse(lines[0].endswith(" minimised"), lines[0])

    def test_second_launch_presents_the_first_window(self):
        _, wid = self.start_and_wait()
        wait_until(self.session.start_lines, 10, "the start line")
        # At start the window takes the focus for the console; minimised before that, it would
        # come forward again.
        wait_until(lambda: active_window() == wid, 10, "the window to take the focus at start")
        minimise(wid)

        second = self.launch("--some-ignored-argument")
        self.assertEqual(second.wait_exit(10), 0, second.describe())
        wait_until(lambda: is_viewable(wid) and active_window() == wid, 10,
                   "the first window to come forward")
        self.assertEqual(len(self.session.start_lines()), 1, self.session.log_lines())
        self.assertEqual(second.output(), "")

    def test_minimized_start_without_tray(self):
        # This session has no tray host, so the window is shown after all at the end of setup.
        program = self.launch("--minimized")
        lines = wait_until(self.session.start_lines, 20, "the start line")
        self.assertRegex(lines[0], START_LINE)
        self.assertTrue(lines[0].endswith(f"{PRODUCT} {VERSION} starting minimised"), lines[0])
        wid = program.wait_window()
        self.assert_layout(wid, "minimized start")

    def read_state_file(self) -> dict:
        path = self.session.window_state_path
        self.assertTrue(path.is_file(), f"no window-state file at {path}")
        text = path.read_text(encoding="utf-8")
        data = json.loads(text)
        self.assertEqual(list(data), ["main"], text)
        self.assertEqual(list(data["main"]), STATE_FIELDS, text)
        # Two-space indentation throughout.
        self.assertEqual(text.rstrip("\n"), json.dumps(data, indent=2), text)
        return data["main"]

    def test_state_file_written_at_sigterm(self):
        program, wid = self.start_and_wait()
        self.assert_layout(wid, "initial")
        self.assertFalse(self.session.window_state_path.exists())
        self.assertEqual(program.terminate(), 0, program.describe())
        state = self.read_state_file()
        self.assertEqual((state["width"], state["height"]), (1440, 900), state)
        self.assertEqual((state["maximized"], state["fullscreen"], state["decorated"]),
                         (False, False, False), state)

    def test_moved_window_comes_back_in_place(self):
        program, wid = self.start_and_wait()
        self.assert_layout(wid, "initial")
        x("xdotool", "windowmove", str(wid), "100", "60")
        before = wait_rect(wid, lambda r: r.x < 200, "the window to move")
        self.assertEqual(program.terminate(), 0, program.describe())
        self.read_state_file()

        again = self.launch()
        wid2 = again.wait_window()
        wait_rect(wid2, lambda r: r == before, f"the window back at {before}")

    def test_maximized_window_restored_maximized(self):
        program, wid = self.start_and_wait()
        self.assert_layout(wid, "initial")
        maximize(wid)
        wait_until(lambda: is_maximized(wid), 10, "the window to be maximised")
        self.assertEqual(program.terminate(), 0, program.describe())
        state = self.read_state_file()
        self.assertIs(state["maximized"], True, state)
        self.assertIs(state["visible"], True, state)

        again = self.launch()
        wid2 = again.wait_window()
        wait_until(lambda: is_maximized(wid2), 15, "the window restored maximised")
        wait_rect(wid2, lambda r: r == Rect(0, 0, *SCREEN), "the restored window covering the screen")
        self.assert_layout(wid2, "restored maximized")

    def test_full_screen_window_restored_in_full_screen(self):
        program, wid = self.start_and_wait()
        self.assert_layout(wid, "initial")
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        x("xdotool", "key", "--delay", "60", "F11")
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in net_wm_state(wid), 10, "full screen")
        self.assertEqual(program.terminate(), 0, program.describe())
        state = self.read_state_file()
        self.assertIs(state["fullscreen"], True, state)

        again = self.launch()
        wid2 = again.wait_window()
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in net_wm_state(wid2), 15, "the window restored in full screen")
        # The bar stays hidden: the connecting screen reaches the top edge of the screen.
        def console_at_top():
            shot = Screenshot()
            points = [(10, 3), (SCREEN[0] // 2, 18), (SCREEN[0] - 10, BAR_HEIGHT - 4)]
            return all(close_to(shot.pixel(px, py), CONSOLE_COLOUR) for px, py in points)
        try:
            wait_until(console_at_top, 15, "the connecting screen in the top 36 pixels")
        finally:
            self.screenshot("restored full screen")


if __name__ == "__main__":
    unittest.main()
