"""The real program on Wayland: weston with its X11 backend runs as a window of the suite's X
server, and kv-switch talks to it with GDK_BACKEND=wayland. What differs from X11 is the window
system, so these cases look at what the window system decides: where the window and its menus
are, what moving, maximising, full screen and closing to the tray do, and that the keys reach the
console.

Input is real: xdotool moves the X pointer and presses keys through XTEST into weston's window,
and weston hands them to the Wayland window the way it hands a user's. weston only passes keys on
while its X window has the X keyboard focus, and only to the Wayland window clicked last, so every
case focuses weston's window, clicks into the program's window and proves with a key the page
reports that the keyboard arrived before it relies on a key. Where things are is read from
screenshots of weston's window: nothing else knows where a Wayland window is."""

from __future__ import annotations

import re
import shutil
import subprocess
import unittest
from pathlib import Path
from urllib.parse import parse_qs

from harness import (BAR_COLOUR, BAR_HEIGHT, IDENTIFIER, ProgramTestCase, Rect, Screenshot, active_window,
                     close_to, is_viewable, standin_control, standin_requests, wait_until, x, x_geometry)
from test_titlebar import HOVER_COLOUR, LABELS, MARK_WIDTH, REPORTER, STANDIN_PAGE_COLOUR, bands
from tray_hosts import ScriptedWatcher, item_call

SOCKET = "kv-wayland"
OUTPUT = (1600, 1000)  # weston's output, an X window of that size
BUTTON_WIDTH = 46  # each of the bar's window buttons: minimise, maximise, close

# The page reports each key released in it, so a case knows its keys reached the program; a
# shortcut's press goes to the window, its release still reaches the page. F2 makes the page go
# back in its own history.
KEYS_REPORTER = REPORTER + r"""
document.addEventListener('keyup', function (e) { kvReport('keyup', (e.altKey ? 'Alt+' : '') + e.key); });
document.addEventListener('keydown', function (e) { if (e.key === 'F2') history.back(); });
"""


class Weston:
    """weston with its X11 backend and desktop shell, one output of OUTPUT's size."""

    def __init__(self, env: dict[str, str], runtime: Path, log: Path) -> None:
        weston = shutil.which("weston")
        if weston is None:
            raise AssertionError("weston is missing (bash .ci/deps.sh installs it)")
        self.log = log
        env = dict(env)
        env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen(
            # The CPU renderer: no GL driver needed, and the same pixels on every machine.
            [weston, "--backend=x11-backend.so", "--use-pixman", f"--socket={SOCKET}", f"--width={OUTPUT[0]}",
             f"--height={OUTPUT[1]}", "--idle-time=0", "--no-config", f"--log={log}"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
            start_new_session=True)
        wait_until(lambda: self.proc.poll() is not None or (runtime / SOCKET).exists(), 20, "weston's socket")
        if self.proc.poll() is not None:
            raise AssertionError(f"weston ended with {self.proc.returncode}: {self.text()}")
        self.window = wait_until(self._output_window, 20, "weston's output window")

    def _output_window(self) -> int | None:
        # weston names its window but gives it no pid; the suite's X server has no other weston.
        tree = x("xwininfo", "-root", "-tree", check=False)
        for m in re.finditer(r"^\s*(0x[0-9a-f]+) \"Weston Compositor[^\"]*\"", tree, re.M):
            wid = int(m.group(1), 16)
            if x_geometry(wid)[2:] == OUTPUT and is_viewable(wid):
                return wid
        return None

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def text(self) -> str:
        try:
            return self.log.read_text(errors="replace")[-3000:]
        except FileNotFoundError:
            return ""

    # ---- input: output coordinates in, X pointer and XTEST keys out ----

    def origin(self) -> tuple[int, int]:
        gx, gy, _, _ = x_geometry(self.window)
        return gx, gy

    def focus(self) -> None:
        """Gives weston's X window the X keyboard focus; weston passes keys on only while it has it."""
        def focused():
            if active_window() == self.window:
                return True
            x("xdotool", "windowactivate", "--sync", str(self.window), check=False)
            return False
        wait_until(focused, 10, "weston's window to have the keyboard focus", 0.3)

    def move(self, px: int, py: int, enter: bool = True) -> None:
        """Puts the pointer at (px, py) of the output. weston's X11 backend takes the pointer's
        position from the X event that enters its window and follows it by the differences of the
        motions after that; a pointer that was already in the window when weston started, or
        that was warped while weston looked away, would be off. So the pointer leaves the window
        first and enters it at the point; `enter` False only moves (while a button is held)."""
        ox, oy = self.origin()
        leave = ["mousemove", "0", "0"] if enter else []
        x("xdotool", *leave, "mousemove", "--sync", str(ox + px), str(oy + py))

    def click(self, px: int, py: int, button: str = "1") -> None:
        self.move(px, py)
        x("xdotool", "click", button)

    def key(self, *keys: str) -> None:
        x("xdotool", "key", "--delay", "60", *keys)

    # ---- what is on weston's output ----

    def shot(self) -> "Output":
        return Output(Screenshot(), self.origin())


class Output:
    """A screenshot read in weston's output coordinates."""

    def __init__(self, shot: Screenshot, origin: tuple[int, int]) -> None:
        self.screen, self.origin = shot, origin

    def pixel(self, px: int, py: int) -> tuple[int, int, int]:
        return self.screen.pixel(self.origin[0] + px, self.origin[1] + py)

    def save(self, path: Path) -> Path:
        return self.screen.save(path)

    def window(self) -> Rect | None:
        """The program's window: the topmost band of the bar's colour, its width along the bar's
        upper rows (above the mark, the titles and the buttons) and along the page's first row, and
        its height down the page's left column."""
        for py in range(0, OUTPUT[1] - BAR_HEIGHT, 2):
            row = [self.pixel(px, py) for px in range(0, OUTPUT[0], 4)]
            runs = [b for b in bands(row, lambda c: close_to(c, BAR_COLOUR, 2)) if b[1] - b[0] >= 50]
            if not runs:
                continue
            x0 = (runs[0][0] + runs[0][1]) // 2 * 4
            top = py
            while top > 0 and close_to(self.pixel(x0, top - 1), BAR_COLOUR, 2):
                top -= 1
            upper = top + 4

            def reach(px: int, py: int, step: int, colour) -> int:
                while 0 <= px + step < OUTPUT[0] and close_to(self.pixel(px + step, py), colour, 2):
                    px += step
                return px
            left = reach(x0, upper, -1, BAR_COLOUR)
            # A hovered window button or its tooltip may cover the bar's right end; the page's
            # rows go on to the window's edge.
            right = max([reach(x0, upper, 1, BAR_COLOUR)] +
                        [reach(x0, py, 1, self.pixel(x0, py)) for py in (top + BAR_HEIGHT + 3, top + BAR_HEIGHT + 80)])
            bottom = top + BAR_HEIGHT
            page = self.pixel(left + 2, bottom + 3)
            while bottom < OUTPUT[1] and close_to(self.pixel(left + 2, bottom), page, 2):
                bottom += 1
            return Rect(left, top, right - left + 1, bottom - top)
        return None


class Wayland(ProgramTestCase):
    standin_settings = {"health": "up"}

    def setUp(self) -> None:
        super().setUp()
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.weston = Weston(self.session.env(), self.session.runtime, self.artifacts / "weston.log")
        self.watcher: ScriptedWatcher | None = None
        self.session.extra_env.update(GDK_BACKEND="wayland", WAYLAND_DISPLAY=SOCKET)

    def tearDown(self) -> None:
        try:
            super().tearDown()
        finally:
            try:
                self.weston.stop()
            finally:
                if self.watcher is not None:
                    self.watcher.stop()

    # ---- the stand-in's record of what the page saw ----

    def mark(self) -> int:
        return standin_control()["seq"]

    def requests(self, after: int) -> list[dict]:
        return [r for r in standin_requests(after) if r["site"] == "console"]

    def gets(self, path: str, after: int) -> list[dict]:
        return [r for r in self.requests(after) if r["method"] == "GET" and r["path"] == path]

    def reports(self, kind: str, after: int) -> list[str]:
        out = []
        for r in self.requests(after):
            if r["path"] == "/__report":
                q = parse_qs(r["query"])
                if q.get("kind", [""])[0] == kind:
                    out.append(q.get("result", [""])[0])
        return out

    def wait_report(self, kind: str, after: int, wanted, what: str, timeout: float = 15, count: int = 1) -> None:
        """Waits for `count` reports of `kind` after `after` that satisfy `wanted` (or equal it)."""
        test = wanted if callable(wanted) else (lambda v: v == wanted)
        try:
            wait_until(lambda: len([v for v in self.reports(kind, after) if test(v)]) >= count, timeout, what)
        except AssertionError as e:
            raise AssertionError(f"{e}; the page reported {kind}: {self.reports(kind, after)}") from None

    # ---- the program on weston ----

    def log_has(self, line: str) -> bool:
        return any(l.endswith(line) for l in self.session.log_lines())

    def start(self, script: str | None = KEYS_REPORTER, *args: str):
        standin_control(page_script=script)
        program = self.launch(*args)
        wait_until(lambda: self.log_has("[INFO] page loaded: /desktop/login"), 40,
                   f"the sign-in page on Wayland. {program.describe()}\n--- weston ---\n{self.weston.text()}")
        # The sign-in page painted, and the window where it was a moment ago: it has settled.
        last: list[Rect | None] = [None]

        def settled(r: Rect) -> bool:
            painted = close_to(self.weston.shot().pixel(r.x + r.width // 2, r.y + r.height // 2), STANDIN_PAGE_COLOUR)
            same, last[0] = r == last[0], r
            return painted and same
        return program, self.wait_window(settled, "the program's window settled on weston's output, the sign-in page in it")

    def wait_window(self, wanted, what: str, timeout: float = 15) -> Rect:
        seen: list[Rect | None] = [None]

        def found():
            shot = self.weston.shot()
            seen[0] = r = shot.window()
            return r if r is not None and wanted(r) else None
        try:
            return wait_until(found, timeout, what, 0.3)
        except AssertionError as e:
            self.weston.shot().save(self.artifacts / f"timed-out-{re.sub(r'[^A-Za-z0-9]+', '-', what[:40])}.png")
            raise AssertionError(f"{e}; the window last seen: {seen[0]}") from None

    def screenshot_output(self, label: str) -> Output:
        shot = self.weston.shot()
        shot.save(self.artifacts / f"{label}.png")
        return shot

    def keyboard_to_the_page(self, r: Rect) -> None:
        """weston's window focused, a click on an empty spot of the page (the page then focuses its
        field), and a key the page reports: from here on the program has the keyboard."""
        self.weston.focus()
        mark = self.mark()
        self.weston.click(r.x + r.width - 60, r.y + r.height - 60)
        self.weston.key("shift")
        try:
            self.wait_report("keyup", mark, "Shift", "the page to see a key pressed in weston's window", 10)
        except AssertionError:
            self.screenshot_output("keyboard-not-in-the-page")
            raise

    def label_rects(self, r: Rect) -> dict[str, Rect]:
        """Each menu title's rectangle, from its hover background, in output coordinates."""
        self.weston.move(r.x + r.width // 2, r.y + r.height // 2)
        shot = self.weston.shot()
        mid = r.y + BAR_HEIGHT // 2
        row = [shot.pixel(px, mid) for px in range(r.x + MARK_WIDTH, r.x + 420)]
        words: list[tuple[int, int]] = []
        for b in bands(row, lambda c: not close_to(c, BAR_COLOUR, 12)):
            if words and b[0] - words[-1][1] < 10:
                words[-1] = (words[-1][0], b[1])
            else:
                words.append(b)
        self.assertGreaterEqual(len(words), 5, f"label texts in the bar: {words}")
        rects = {}
        for name, (first, last) in zip(LABELS, words):
            cx = r.x + MARK_WIDTH + (first + last) // 2
            self.weston.move(cx, mid)

            def hovered():
                s = self.weston.shot()
                line = [s.pixel(px, r.y + 8) for px in range(cx - 60, cx + 60)]
                # The run under the pointer only: the title left a moment ago may still show its own.
                runs = [b for b in bands(line, lambda c: close_to(c, HOVER_COLOUR, 2)) if b[0] <= 60 <= b[1]]
                if not runs:
                    return None
                left, right = cx - 60 + runs[0][0], cx - 60 + runs[0][1]
                # weston draws its pointer into the picture, under and right of its tip at cx.
                col = [s.pixel(left + 6, py) for py in range(r.y, r.y + BAR_HEIGHT)]
                vert = bands(col, lambda c: close_to(c, HOVER_COLOUR, 2))
                return Rect(left, r.y + vert[0][0], right - left + 1, vert[-1][1] - vert[0][0] + 1) if vert else None
            rects[name] = wait_until(hovered, 10, f"the hover background of {name}", 0.2)
        return rects

    def popup_below(self, r: Rect, before: Output, column: int | None = None) -> Rect | None:
        """The rectangle that changed below the bar since `before`: an open popup menu, the one
        across `column` when given. Runs of changed pixels narrower than 40 pixels (the pointer
        weston draws) are left out."""
        after = self.weston.shot()

        def differs(px: int, py: int) -> bool:
            return not close_to(after.pixel(px, py), before.pixel(px, py), 6)
        xs = range(r.x, min(r.x + 700, OUTPUT[0]))
        wide: dict[int, tuple[int, int]] = {}
        for py in range(r.y + BAR_HEIGHT, min(r.y + BAR_HEIGHT + 500, OUTPUT[1])):
            runs = [b for b in bands([(int(differs(px, py)),) * 3 for px in xs], lambda c: c[0] == 1)
                    if b[1] - b[0] >= 40]
            if runs:
                wide[py] = (r.x + min(b[0] for b in runs), r.x + max(b[1] for b in runs))
        if len(wide) < 40:
            return None
        # That takes in the popup's shadow, which a compositor draws, and the page's field that
        # lost its focus ring; the popup itself is its background colour (the commonest of what
        # changed) inside a one-pixel border.
        top, bottom = min(wide), max(wide)
        left, right = min(v[0] for v in wide.values()), max(v[1] for v in wide.values())
        counts: dict[tuple[int, int, int], int] = {}
        for py in range(top, bottom + 1, 3):
            for px in range(left, right + 1, 3):
                if differs(px, py):
                    c = after.pixel(px, py)
                    counts[c] = counts.get(c, 0) + 1
        background = max(counts, key=counts.get)
        runs_of: dict[int, list[tuple[int, int]]] = {}
        for py in range(top, bottom + 1):
            runs = [(left + b[0], left + b[1]) for b in
                    bands([(int(close_to(after.pixel(px, py), background, 2) and differs(px, py)),) * 3
                           for px in range(left, right + 1)], lambda c: c[0] == 1) if b[1] - b[0] >= 40]
            if runs:
                runs_of[py] = runs
        # Its sides from its first rows across `column` (it opens right under the bar; the page's
        # field below it, whose focus ring comes and goes with the menus, may be as dark as it),
        # its top and bottom from every row within them.
        rows_across = sorted(py for py, runs in runs_of.items()
                             if any(column is None or b[0] <= column <= b[1] for b in runs))
        if not rows_across:
            return None
        across = [b for py in rows_across if py < rows_across[0] + 10 for b in runs_of[py]
                  if column is None or b[0] <= column <= b[1]]
        left, right = min(b[0] for b in across) - 1, max(b[1] for b in across) + 1
        rows = [py for py, runs in runs_of.items() if any(left <= b[0] and b[1] <= right for b in runs)]
        top, bottom = min(rows) - 1, max(rows) + 1
        return Rect(left, top, right - left + 1, bottom - top + 1)

    def entry_lines(self, popup: Rect, shot: Output) -> list[tuple[int, int, int]]:
        """The entries' text lines of an open popup, top to bottom: first and last row within the
        popup and the brightest text there (a sum of RGB; an insensitive entry's is dimmed)."""
        def brightest(py: int) -> int:
            return max(sum(shot.pixel(px, py)) for px in range(popup.x + 4, popup.x + popup.width // 2))
        lines = bands([(brightest(py),) * 3 for py in range(popup.y, popup.y + popup.height)],
                      lambda c: c[0] > 3 * 0x70)
        return [(a, b, max(brightest(popup.y + py) for py in range(a, b + 1))) for a, b in lines if b - a >= 4]

    def open_menu(self, r: Rect, label: Rect, name: str) -> Rect:
        before = self.weston.shot()
        self.weston.click(label.x + label.width // 2, label.y + label.height // 2)
        try:
            return wait_until(lambda: self.popup_below(r, before, label.x + label.width // 2), 10,
                              f"the {name} popup to open", 0.3)
        finally:
            self.screenshot_output(f"menu-{name}")

    def close_menu(self, r: Rect, closed: Output) -> None:
        self.weston.key("Escape")
        wait_until(lambda: self.popup_below(r, closed) is None, 10, "the popup to close", 0.3)

    # ---- cases ----

    def test_start_reaches_sign_in_and_always_on_top_is_said_unavailable_once(self):
        program, r = self.start()
        said = [l for l in self.session.log_lines() if "always on top is unavailable" in l]
        self.assertEqual(len(said), 1, said)
        self.assertTrue(said[0].endswith("[INFO] always on top is unavailable: this window system does not let "
                                         "an application keep its window above others"), said[0])
        self.screenshot_output("sign-in")
        self.assertTrue(close_to(self.weston.shot().pixel(r.x + r.width // 2, r.y + r.height // 2),
                                 STANDIN_PAGE_COLOUR), "the sign-in page is not in the window")

    def test_each_menu_opens_under_its_title(self):
        _, r = self.start()
        self.weston.focus()
        labels = self.label_rects(r)
        self.weston.move(r.x + r.width // 2, r.y + r.height // 2)
        closed = self.weston.shot()
        for name in LABELS:
            with self.subTest(name):
                label = labels[name]
                popup = self.open_menu(r, label, name)
                try:
                    # Top-left corner at the title's left edge, 4 pixels under its bottom edge, as on X11.
                    self.assertAlmostEqual(popup.x, label.x, delta=2, msg=f"{name}: popup {popup}, title {label}")
                    self.assertAlmostEqual(popup.y, label.y + label.height + 4, delta=2,
                                           msg=f"{name}: popup {popup}, title {label}")
                finally:
                    self.close_menu(r, closed)

    def test_always_on_top_is_insensitive_and_a_click_on_it_changes_nothing(self):
        _, r = self.start()
        marker = self.session.config / IDENTIFIER / "always-on-top"
        self.weston.focus()
        label = self.label_rects(r)["View"]
        self.weston.move(r.x + r.width // 2, r.y + r.height // 2)
        closed = self.weston.shot()
        popup = self.open_menu(r, label, "View")
        # The pointer away from the entries: weston draws it into the picture.
        self.weston.move(r.x + r.width - 30, r.y + r.height - 30, enter=False)
        shot = self.screenshot_output("view-menu")
        # Reload, Zoom in, Zoom out, Actual size, Full screen, Always on top: sensitive text is
        # light, the insensitive entry's is dimmed.
        lines = self.entry_lines(popup, shot)
        self.assertEqual(len(lines), 6, f"text lines in the View popup {popup}: {lines}")
        level = [v for _, _, v in lines]
        self.assertTrue(all(v > level[5] + 60 for v in level[:5]),
                        f"Always on top is not dimmed: brightness per entry {level}")
        top, bottom, _ = lines[5]
        self.weston.click(popup.x + popup.width // 3, popup.y + (top + bottom) // 2)
        self.weston.key("Escape")
        wait_until(lambda: self.popup_below(r, closed) is None, 10, "the popup to close", 0.3)
        # A click that reached a sensitive item would have stored the choice at once.
        self.assertFalse(marker.exists(), "the click on Always on top stored it")
        self.assertEqual(len([l for l in self.session.log_lines() if "always on top" in l.lower()]), 1,
                         self.session.log_lines()[-10:])

    def test_drag_on_the_bar_moves_the_window(self):
        _, r = self.start()
        self.weston.focus()
        grab = (r.x + r.width - 3 * BUTTON_WIDTH - 80, r.y + BAR_HEIGHT // 2)
        dx, dy = 70, 90
        self.weston.move(*grab)
        x("xdotool", "mousedown", "1")
        try:
            # The move starts when the program has asked weston for it; from then on the window
            # follows the held pointer. Nudge the pointer until it does.
            nudged = [0]
            last: list[Rect | None] = [None]

            def following():
                w = self.weston.shot().window()
                if w is not None and w.x != r.x and w == last[0]:
                    return w
                last[0] = w
                if w is None or w.x == r.x:
                    nudged[0] += 2
                    self.weston.move(grab[0] + nudged[0], grab[1], enter=False)
                return None
            start = wait_until(following, 15, "the window to follow the pointer held on its bar", 0.2)
            for i in range(1, 6):
                self.weston.move(grab[0] + nudged[0] + dx * i // 5, grab[1] + dy * i // 5, enter=False)
        finally:
            x("xdotool", "mouseup", "1")
        moved = self.wait_window(lambda w: (w.x, w.y) == (start.x + dx, start.y + dy),
                                 f"the window moved by {dx},{dy} from {start}")
        self.screenshot_output("moved")
        self.assertEqual((moved.width, moved.height), (r.width, min(r.height, OUTPUT[1] - moved.y)))

    def test_maximise_and_restore(self):
        _, r = self.start()
        self.weston.focus()
        self.weston.click(r.x + r.width - 2 * BUTTON_WIDTH + BUTTON_WIDTH // 2, r.y + BAR_HEIGHT // 2)
        # Maximised: the whole output but weston's own panel at its top.
        m = self.wait_window(lambda w: (w.x, w.width) == (0, OUTPUT[0]) and w.y + w.height == OUTPUT[1]
                             and 0 < w.y <= 60, "the window maximised on weston's output")
        self.screenshot_output("maximised")
        # A double click on the bar's empty part restores it.
        self.weston.move(m.x + m.width - 3 * BUTTON_WIDTH - 80, m.y + BAR_HEIGHT // 2)
        x("xdotool", "click", "--repeat", "2", "--delay", "80", "1")
        self.wait_window(lambda w: (w.width, w.height) == (r.width, r.height), f"the window restored to {r}")
        self.screenshot_output("restored")

    def test_full_screen_in_and_out(self):
        _, r = self.start()
        self.keyboard_to_the_page(r)

        def page_everywhere():
            shot = self.weston.shot()
            points = [(3, 3), (OUTPUT[0] // 2, BAR_HEIGHT // 2), (OUTPUT[0] - 4, OUTPUT[1] - 4), (3, OUTPUT[1] - 4)]
            return all(close_to(shot.pixel(px, py), STANDIN_PAGE_COLOUR) for px, py in points)
        self.weston.key("F11")
        try:
            wait_until(page_everywhere, 15, "the page over the whole output, weston's panel included", 0.3)
        finally:
            self.screenshot_output("full-screen")
        self.weston.key("F11")
        self.wait_window(lambda w: (w.width, w.height) == (r.width, r.height), f"the window back as {r}")
        self.screenshot_output("full-screen-left")

    def test_close_to_the_tray_and_back(self):
        self.watcher = ScriptedWatcher(self.artifacts / "watcher.out")
        program, r = self.start()
        self.wait_log("the tray host shows the tray icon", 20)
        self.weston.focus()
        self.weston.click(r.x + r.width - BUTTON_WIDTH // 2, r.y + BAR_HEIGHT // 2)
        self.weston.move(OUTPUT[0] - 5, OUTPUT[1] - 5)
        wait_until(lambda: self.weston.shot().window() is None, 10, "the window gone from weston's output", 0.3)
        self.screenshot_output("in-the-tray")
        self.assertIsNone(program.proc.poll(), "closing the window ended the program")
        item_call(program.pid, "Activate", 0, 0)
        back = self.wait_window(lambda w: (w.width, w.height) == (r.width, r.height), "the window back from the tray")
        # And it takes the keyboard again.
        self.keyboard_to_the_page(back)

    def test_back_from_the_first_page_stays_on_it(self):
        program, r = self.start()
        def press(keys: str, released) -> None:
            """A key press, and the page's report of its release: a shortcut's press goes to the
            window, its release to the page (Left's plain, as Alt is released first)."""
            mark = self.mark()
            self.weston.key(keys)
            self.wait_report("keyup", mark, released, f"the page to see {keys} pressed")

        def go_menu_back() -> None:
            labels = self.label_rects(r)
            self.weston.move(r.x + r.width // 2, r.y + r.height // 2)
            closed = self.weston.shot()
            popup = self.open_menu(r, labels["Go"], "Go")
            self.weston.move(r.x + r.width - 30, r.y + r.height - 30, enter=False)
            lines = self.entry_lines(popup, self.weston.shot())
            self.assertGreaterEqual(len(lines), 2, f"text lines in the Go popup {popup}: {lines}")
            # Back is the first entry; a click on an entry closes the menu.
            self.weston.click(popup.x + popup.width // 3, popup.y + (lines[0][0] + lines[0][1]) // 2)
            wait_until(lambda: self.popup_below(r, closed) is None, 10, "the Go menu to close on Back", 0.3)

        alt_left = lambda: press("alt+Left", lambda v: v.endswith("ArrowLeft"))  # noqa: E731
        ways = {
            "Alt+Left": alt_left,
            "Alt+Left twice": lambda: (alt_left(), alt_left()),
            "Go > Back": go_menu_back,
            "mouse back button": lambda: self.weston.click(r.x + r.width // 2, r.y + r.height - 60, "8"),
            "history.back()": lambda: press("F2", "F2"),
        }
        for name, go_back in ways.items():
            with self.subTest(name):
                # The keyboard in the page again, as after a menu it may stay with the bar.
                self.keyboard_to_the_page(r)
                go_back()
                # Reload afterwards fetches the sign-in page again: the view is still on it.
                mark = self.mark()
                self.weston.key("ctrl+r")
                wait_until(lambda: self.gets("/desktop/login", mark), 15, f"Reload after {name} to fetch the sign-in page")
                self.wait_report("shown", mark, "/desktop/login", f"the sign-in page shown after {name}")
        self.screenshot_output("after-back")
        lines = self.session.log_lines()
        self.assertEqual([l for l in lines if l.endswith("page loaded: about:")], [], "the blank start page was shown")
        self.assertEqual(len([l for l in lines if l.endswith("page loaded: app /index.html")]), 1,
                         "the connecting screen was shown again")


    def test_mouse_back_and_forward_buttons_between_console_pages(self):
        program, r = self.start()
        self.keyboard_to_the_page(r)
        self.weston.key("Return")  # the sign-in form comes filled in
        wait_until(lambda: self.log_has("[INFO] page loaded: /dashboard/vizizo"), 20,
                   f"the overview page after signing in. {program.describe()}")
        mark = self.mark()
        self.weston.key("ctrl+l")
        self.wait_report("shown", mark, "/dashboard/vizizo/live", "the live calls page shown")
        for button, path, what in [("8", "/dashboard/vizizo", "the back button back to the overview"),
                                   ("9", "/dashboard/vizizo/live", "the forward button forward to the live calls page")]:
            mark = self.mark()
            self.weston.click(r.x + r.width // 2, r.y + r.height - 60, button)
            self.wait_report("shown", mark, path, what)


if __name__ == "__main__":
    unittest.main()
