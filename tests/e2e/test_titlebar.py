"""The title bar in the real program against the console stand-in: the five labels open their
popups under them, menu entries and the window-wide shortcuts act on the console page while one
of its form fields has the focus, find in page, full screen, zoom, always on top, sign-out, and
a console page has no command bridge to try the bar's commands on, and the keyboard in the console at start."""

from __future__ import annotations

import contextlib
import json
import os
import re
import subprocess
import unittest
from pathlib import Path
from urllib.parse import parse_qs

from harness import (BAR_COLOUR, BAR_HEIGHT, IDENTIFIER, ProgramTestCase, Rect, Screenshot, Session,
                     close_to, content_rect, hexrgb, is_maximized, is_viewable, maximize,
                     net_wm_state, resize_content, standin_control, standin_requests, wait_until,
                     x, x_geometry)

STANDIN_PAGE_COLOUR = (0x1B, 0x24, 0x30)
HOVER_COLOUR = (0x22, 0x1E, 0x17)
GOLD = (0xC8, 0xA2, 0x4B)
MISS_BORDER = (0x8E, 0x3B, 0x2E)
LABELS = ["File", "Edit", "View", "Go", "Help"]
MARK_WIDTH = 38  # the product mark with its padding, left of the labels
WORD = "needle"  # every stand-in console page shows it once

# Run at the end of every stand-in page: what the page sees goes to the request log.
REPORTER = r"""
(function () {
  var size = '';
  function reportSize() {
    var s = innerWidth + 'x' + devicePixelRatio;
    if (s !== size) { size = s; kvReport('size', s); }
  }
  addEventListener('pageshow', function () { kvReport('shown', location.pathname); reportSize(); });
  setInterval(reportSize, 100);
  document.addEventListener('focusin', function (e) { kvReport('focus', e.target.id || e.target.tagName); });
  document.addEventListener('selectionchange', function () {
    var t = String(getSelection());
    if (t) kvReport('selection', t);
  });
  var token = null;
  try { token = localStorage.getItem('vorn_token'); } catch (e) {}
  kvReport('token', location.pathname + ' ' + (token || 'none'));
})();
"""

# Tries every command the bar's page may send, and the framework's two window commands.
COMMAND_ATTEMPTS = [
    ("titlebar_action", {"id": "minimize"}),
    ("titlebar_action", {"id": "toggle_maximize"}),
    ("titlebar_menu", {"menu": "file", "x": 40, "y": 35, "viewportWidth": 1440}),
    ("titlebar_find", {"query": WORD, "backwards": False, "restart": True}),
    ("titlebar_resize", {"direction": "North"}),
    ("window|start_dragging", {}),
    ("window|internal_toggle_maximize", {}),
]


def bridge_script() -> str:
    return r"""
(function () {
  if (location.pathname !== '/dashboard/vizizo') return;
  var ipc = window.__KV_IPC;
  %s.forEach(function (c) {
    var kind = 'call ' + c[0];
    if (!ipc || typeof ipc.invoke !== 'function') { kvReport(kind, 'no bridge'); return; }
    var pending;
    try { pending = ipc.invoke(c[0], c[1]); } catch (e) { kvReport(kind, 'threw: ' + e); return; }
    Promise.resolve(pending).then(function (v) { kvReport(kind, 'accepted: ' + JSON.stringify(v)); },
                                  function (e) { kvReport(kind, 'refused: ' + e); });
  });
})();
""" % json.dumps(COMMAND_ATTEMPTS)


# A hostile console page posting straight to the bridge's message channel: a 300 MB argument and
# 30 000-deep nesting, each of which cost the main process gigabytes or crashed the renderer
# while the console had a channel. Reports what the channel is and what each post did.
HOSTILE_POSTS = r"""
(function () {
  if (location.pathname !== '/dashboard/vizizo') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  kvReport('channel', handlers && handlers.kvipc ? 'present' : 'absent');
  function post(kind, make) {
    try {
      var sent = window.webkit.messageHandlers.kvipc.postMessage(make());
      Promise.resolve(sent).then(function () { kvReport(kind, 'accepted'); },
                                 function (e) { kvReport(kind, 'refused: ' + e); });
    } catch (e) { kvReport(kind, 'threw: ' + e.name); }
  }
  post('post huge', function () { return {cmd: 'titlebar_action', args: {id: 'x'.repeat(300 * 1024 * 1024)}}; });
  post('post deep', function () {
    var top = {}, v = top;
    for (var i = 0; i < 30000; i++) { v.a = {}; v = v.a; }
    return {cmd: 'titlebar_action', args: top};
  });
  kvReport('after posts', 'alive');
})();
"""


def peak_memory_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmHWM for {pid}")


# ---- X11 helpers of this suite ----

def key(*keys: str) -> None:
    x("xdotool", "key", "--delay", "60", *keys)


@contextlib.contextmanager
def display_without_window_manager():
    """A second X server of its own, where nobody hands out the keyboard focus; the program and
    xdotool use it while the block runs."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                              pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as numbers:
        number = numbers.readline().strip()
    saved = os.environ["DISPLAY"]
    os.environ["DISPLAY"] = f":{number}"
    try:
        yield
    finally:
        os.environ["DISPLAY"] = saved
        server.terminate()
        server.wait(10)


def click_at(px: int, py: int) -> None:
    x("xdotool", "mousemove", str(px), str(py), "click", "1")


def popups() -> list[Rect]:
    """Viewable override-redirect windows at the top of the stack: popup menus."""
    found = []
    for wid in re.findall(r"^\s+(0x[0-9a-f]+)", x("xwininfo", "-root", "-children"), re.M):
        info = x("xwininfo", "-id", wid, check=False)
        if "IsViewable" in info and "Override Redirect State: yes" in info:
            gx, gy, gw, gh = x_geometry(int(wid, 16))
            if gw > 20 and gh > 20:  # not GTK's 1x1 helper windows
                found.append(Rect(gx, gy, gw, gh))
    return found


def bands(row: list[tuple[int, int, int]], wanted) -> list[tuple[int, int]]:
    """Runs of consecutive indices whose colour satisfies `wanted`: (first, last)."""
    runs: list[tuple[int, int]] = []
    for i, c in enumerate(row):
        if wanted(c):
            if runs and runs[-1][1] == i - 1:
                runs[-1] = (runs[-1][0], i)
            else:
                runs.append((i, i))
    return runs


class TitleBar(ProgramTestCase):
    standin_settings = {"health": "up", "focus": "q"}

    # ---- stand-in ----

    def requests(self) -> list[dict]:
        return [r for r in standin_requests(self.requests_mark) if r["site"] == "console"]

    def gets(self, path: str, after: int = 0) -> list[dict]:
        return [r for r in self.requests()
                if r["method"] == "GET" and r["path"] == path and r["seq"] > after]

    def reports(self, kind: str, after: int = 0) -> list[tuple[int, str]]:
        out = []
        for r in self.requests():
            if r["path"] == "/__report" and r["seq"] > after:
                q = parse_qs(r["query"])
                if q.get("kind", [""])[0] == kind:
                    out.append((r["seq"], q.get("result", [""])[0]))
        return out

    def mark(self) -> int:
        return standin_control()["seq"]

    def wait_report(self, kind: str, after: int, wanted, what: str, timeout: float = 10) -> str:
        def seen():
            hits = [v for _, v in self.reports(kind, after) if wanted(v)]
            return hits[-1] if hits else None
        try:
            return wait_until(seen, timeout, what)
        except AssertionError as e:
            raise AssertionError(f"{e}; the page reported {self.reports(kind, after)}") from None

    # ---- the program ----

    def page_loaded(self, path: str) -> bool:
        return any(l.endswith(f"[INFO] page loaded: {path}") for l in self.session.log_lines())

    def click_blank(self, wid: int) -> None:
        """Clicks an empty spot of the console page; the page then focuses its chosen field."""
        r = content_rect(wid)
        click_at(r.x + r.width - 40, r.y + r.height - 40)

    def start_signed_in(self, script: str | None = REPORTER) -> tuple[object, int]:
        standin_control(page_script=script)
        program = self.launch()
        wid = program.wait_window()
        wait_until(lambda: self.page_loaded("/desktop/login"), 30,
                   f"the sign-in page. {program.describe()}")
        self.click_blank(wid)
        key("Return")  # the sign-in form comes filled in
        wait_until(lambda: self.page_loaded("/dashboard/vizizo"), 20,
                   f"the overview page after signing in. {program.describe()}")
        if script is REPORTER:
            self.wait_report("focus", 0, lambda v: v == "q", "the overview's search field to have the focus")
        return program, wid

    def labels(self, wid: int) -> dict[str, Rect]:
        """Each label's rectangle on the screen, from its hover background."""
        r = content_rect(wid)
        shot = Screenshot()
        mid = r.y + 18
        row = [shot.pixel(px, py) for px in range(r.x + MARK_WIDTH, r.x + 420) for py in [mid]]
        # Glyphs are whatever is not the bar; a label's padding and the 1-pixel gap part them.
        text = [b for b in bands(row, lambda c: not close_to(c, BAR_COLOUR, 12))]
        words: list[tuple[int, int]] = []
        for b in text:
            if words and b[0] - words[-1][1] < 10:
                words[-1] = (words[-1][0], b[1])
            else:
                words.append(b)
        if len(words) < 5:
            self.screenshot("labels")
            self.fail(f"found {len(words)} label texts in the bar, not 5: {words}")
        rects = {}
        for name, (first, last) in zip(LABELS, words):
            cx = r.x + MARK_WIDTH + (first + last) // 2
            x("xdotool", "mousemove", str(cx), str(mid))

            def hovered():
                s = Screenshot()
                line = [s.pixel(px, r.y + 8) for px in range(cx - 60, cx + 60)]
                runs = [b for b in bands(line, lambda c: close_to(c, HOVER_COLOUR, 2))
                        if b[0] <= 60 <= b[1] + 1 or b[1] - b[0] > 20]
                if not runs:
                    return None
                left, right = cx - 60 + runs[0][0], cx - 60 + runs[0][1]
                col = [s.pixel(cx, py) for py in range(r.y, r.y + BAR_HEIGHT)]
                vert = bands(col, lambda c: close_to(c, HOVER_COLOUR, 2))
                return Rect(left, r.y + vert[0][0], right - left + 1, vert[-1][1] - vert[0][0] + 1) if vert else None
            try:
                rects[name] = wait_until(hovered, 5, f"the hover background of {name}", 0.2)
            except AssertionError:
                self.screenshot(f"hover-{name}")
                raise
        x("xdotool", "mousemove", str(r.x + r.width // 2), str(r.y + r.height // 2))
        return rects

    def open_menu(self, wid: int, name: str) -> tuple[Rect, Rect]:
        label = self.labels(wid)[name]
        before = popups()
        click_at(label.x + label.width // 2, label.y + label.height // 2)
        popup = wait_until(lambda: [p for p in popups() if p not in before], 5,
                           f"the {name} popup to appear")[0]
        return label, popup

    def wait_popups_closed(self) -> None:
        wait_until(lambda: not popups(), 5, "the popup to close")

    def entry_row(self, popup: Rect, downs: int, label: str) -> bytes:
        """The pixels of the entry `downs` steps down the open popup, highlighted; closes the popup."""
        band = self.highlight_entry(popup, ["Down"] * downs, label)
        shot = Screenshot()
        row = bytes(v for py in range(popup.y + band[0] + 2, popup.y + band[1] - 1)
                    for px in range(popup.x, popup.x + popup.width) for v in shot.pixel(px, py))
        key("Escape")
        self.wait_popups_closed()
        return row

    def click_entry(self, popup: Rect, keys: list[str], label: str) -> None:
        """Highlights an entry with the keyboard, finds its highlight and clicks it."""
        band = self.highlight_entry(popup, keys, label)
        click_at(popup.x + popup.width // 2, popup.y + (band[0] + band[1]) // 2)
        self.wait_popups_closed()

    def highlight_entry(self, popup: Rect, keys: list[str], label: str) -> tuple[int, int]:
        """Highlights an entry with the keyboard; its rows within the popup."""
        plain = Screenshot()
        key(*keys)

        def highlighted():
            s = Screenshot()
            col = [s.pixel(popup.x + popup.width // 2, py) for py in range(popup.y, popup.y + popup.height)]
            base = [plain.pixel(popup.x + popup.width // 2, py) for py in range(popup.y, popup.y + popup.height)]
            # The highlighted row is the one band whose background changed, text aside.
            changed = bands([(int(not close_to(a, b, 20)),) * 3 for a, b in zip(col, base)],
                            lambda c: c[0] == 1)
            runs = [b for b in changed if b[1] - b[0] >= 10]
            return runs[0] if len(runs) == 1 else None
        band = wait_until(highlighted, 5, f"one highlighted entry for {label}", 0.2)
        self.screenshot(label)
        return band

    def bar_row(self, shot: Screenshot, r: Rect, dy: int) -> list[tuple[int, int, int]]:
        return [shot.pixel(px, r.y + dy) for px in range(r.x, r.x + r.width)]

    def field_border(self, r: Rect, help_label: Rect, colour):
        """A probe: runs of `colour` in the bar's middle row between the labels and the buttons."""
        def seen():
            row = self.bar_row(Screenshot(), r, 18)[help_label.x + help_label.width - r.x:r.width - 3 * 46]
            return bands(row, lambda c: close_to(c, colour, 6))
        return seen

    # ---- cases ----

    def test_console_has_the_keyboard_at_start(self):
        # What the sign-in form's user field holds after each change.
        typing = REPORTER + r"""
document.addEventListener('input', function (e) { kvReport('input', e.target.id + '=' + e.target.value); });
"""
        for where in ("with openbox", "without a window manager"):
            with self.subTest(where), (display_without_window_manager() if where.startswith("without")
                                       else contextlib.nullcontext()):
                standin_control(page_script=typing)
                mark = self.mark()
                session = Session(f"{self.id()}-{where.split()[0]}")
                program = self.launch(session=session)
                program.wait_window()
                wait_until(lambda: any(l.endswith("[INFO] page loaded: /desktop/login") for l in session.log_lines()),
                           30, f"the sign-in page. {program.describe()}")
                self.wait_report("focus", mark, lambda v: v == "user", "the sign-in page's field to have the focus")
                # Nothing clicked first, and the pointer away from the window.
                x("xdotool", "mousemove", "2", "2")
                x("xdotool", "type", "--delay", "40", "zq")
                self.wait_report("input", mark, lambda v: v.startswith("user=") and v.endswith("zq"), "the typed keys in the user field")
                program.terminate()
                program.kill_group()

    def test_each_label_opens_its_popup_under_it(self):
        program = self.launch()
        wid = program.wait_window()
        wait_until(lambda: self.page_loaded("/desktop/login"), 30, "the sign-in page")
        labels = self.labels(wid)
        for name in LABELS:
            label = labels[name]
            before = popups()
            self.assertEqual(before, [], f"a popup is open before clicking {name}")
            click_at(label.x + label.width // 2, label.y + label.height // 2)
            try:
                popup = wait_until(lambda: [p for p in popups() if p not in before], 5,
                                   f"the {name} popup to appear")[0]
            finally:
                self.screenshot(f"menu-{name}")
            # Top-left corner at the label's left edge, 4 pixels under its bottom edge.
            self.assertAlmostEqual(popup.x, label.x, delta=2, msg=f"{name}: popup {popup}, label {label}")
            self.assertAlmostEqual(popup.y, label.y + label.height + 4, delta=2,
                                   msg=f"{name}: popup {popup}, label {label}")
            key("Escape")
            self.wait_popups_closed()

    def wait_popup_under(self, label: Rect, what: str) -> Rect:
        """The one open popup, once it is the one under `label`."""
        def under():
            open_now = popups()
            return open_now[0] if len(open_now) == 1 and abs(open_now[0].x - label.x) <= 2 else None
        try:
            return wait_until(under, 5, what, 0.1)
        except AssertionError:
            self.screenshot(what.replace(" ", "-"))
            raise

    def test_menu_bar_keys_pointer_and_escape_back_to_the_console(self):
        typing = REPORTER + r"""
document.addEventListener('input', function (e) { kvReport('input', e.target.id + '=' + e.target.value); });
"""
        _, wid = self.start_signed_in(typing)
        labels = self.labels(wid)
        # F10 opens the first menu; Left and Right walk the row and wrap around at both ends.
        key("F10")
        self.wait_popup_under(labels["File"], "F10 to open File")
        self.screenshot("menu-bar-f10-file")
        for name in ["Edit", "View", "Go", "Help", "File"]:
            key("Right")
            self.wait_popup_under(labels[name], f"Right to open {name}")
        key("Left")
        self.wait_popup_under(labels["Help"], "Left from File to wrap to Help")
        # The title the pointer rests on opens its menu while one is open.
        view = labels["View"]
        x("xdotool", "mousemove", str(view.x + view.width // 2), str(view.y + view.height // 2))
        self.wait_popup_under(view, "the pointer on View to open it")
        self.screenshot("menu-bar-hover-view")
        # Escape closes it, and the console's field has the keyboard again.
        mark = self.mark()
        key("Escape")
        self.wait_popups_closed()
        x("xdotool", "type", "--delay", "40", "zq")
        self.wait_report("input", mark, lambda v: v.startswith("q=") and v.endswith("zq"),
                         "the keys typed after Escape in the console's field")
        # Opened with the mouse (the bar takes the click), Escape gives the keyboard back as well.
        self.open_menu(wid, "Go")
        mark = self.mark()
        key("Escape")
        self.wait_popups_closed()
        x("xdotool", "type", "--delay", "40", "xy")
        self.wait_report("input", mark, lambda v: v.startswith("q=") and v.endswith("xy"),
                         "the keys typed after Escape from a clicked menu in the console's field")
        # Without a menu open the pointer on a title opens nothing.
        x("xdotool", "mousemove", str(labels["Edit"].x + 5), str(labels["Edit"].y + 5))
        x("xdotool", "mousemove", str(view.x + view.width // 2), str(view.y + view.height // 2))
        self.assertEqual(popups(), [], "a title opened its menu without a click")

    def test_a_clicked_menu_entry_gives_the_keyboard_back_to_the_console(self):
        typing = REPORTER + r"""
document.addEventListener('input', function (e) { kvReport('input', e.target.id + '=' + e.target.value); });
"""
        _, wid = self.start_signed_in(typing)
        r = content_rect(wid)
        help_label = self.labels(wid)["Help"]
        # The bar takes the click on its title; the chosen entry closes the menu, and what is typed
        # next goes to the console's field.
        _, popup = self.open_menu(wid, "View")
        self.click_entry(popup, ["Down"] * 4, "view-actual-size")
        mark = self.mark()
        x("xdotool", "type", "--delay", "40", "zq")
        self.wait_report("input", mark, lambda v: v.startswith("q=") and v.endswith("zq"),
                         "the keys typed after View > Actual size in the console's field")
        # An entry that opens the find bar leaves the keyboard with its field.
        _, popup = self.open_menu(wid, "Edit")
        self.click_entry(popup, ["Up"], "edit-find")
        wait_until(self.field_border(r, help_label, GOLD), 5, "the find field with its focused border")
        mark = self.mark()
        x("xdotool", "type", "--delay", "60", WORD)
        self.wait_report("selection", mark, lambda v: v.lower() == WORD, f'the page to select "{WORD}" found from the bar')
        self.assertEqual([v for _, v in self.reports("input", mark)], [], "the find field's keys reached the console")
        key("Escape")

    def test_access_keys_underlined_while_alt_is_held(self):
        _, wid = self.start_signed_in()
        labels = self.labels(wid)
        first, last = labels["File"], labels["Help"]

        def titles() -> bytes:
            shot = Screenshot()
            return bytes(v for py in range(first.y, first.y + first.height)
                         for px in range(first.x, last.x + last.width) for v in shot.pixel(px, py))
        plain = titles()
        x("xdotool", "keydown", "alt")
        try:
            wait_until(lambda: titles() != plain, 5, "the titles' access keys underlined while Alt is held")
            self.screenshot("access-keys-alt-held")
        finally:
            x("xdotool", "keyup", "alt")
        wait_until(lambda: titles() == plain, 5, "the underlines gone once Alt is up")

    def test_go_trunks_navigates_to_the_trunks_page(self):
        _, wid = self.start_signed_in()
        mark = self.mark()
        _, popup = self.open_menu(wid, "Go")
        # Back, Forward, (separator), Overview, Live calls, Call records, Trunks.
        self.click_entry(popup, ["Down"] * 6, "go-trunks")
        wait_until(lambda: self.gets("/dashboard/vizizo/trunks", mark), 10,
                   "the trunks page to be requested")
        self.assertEqual(self.gets("/dashboard/vizizo/live", mark), [], "a neighbouring entry was clicked")

    def test_reload_keys_in_a_form_field(self):
        _, wid = self.start_signed_in()
        for combo in ["ctrl+r", "F5"]:
            mark = self.mark()
            key(combo)
            wait_until(lambda: self.gets("/dashboard/vizizo", mark), 10,
                       f"{combo} in the search field to fetch the page again")
            self.wait_report("focus", mark, lambda v: v == "q", "the reloaded page's field to have the focus")

    def test_live_back_and_forward(self):
        _, wid = self.start_signed_in()
        mark = self.mark()
        key("ctrl+l")
        wait_until(lambda: self.gets("/dashboard/vizizo/live", mark), 10, "Ctrl+L to request the live calls page")
        self.wait_report("shown", mark, lambda v: v == "/dashboard/vizizo/live", "the live calls page shown")
        self.click_blank(wid)
        mark = self.mark()
        key("alt+Left")
        self.wait_report("shown", mark, lambda v: v == "/dashboard/vizizo", "Alt+Left back to the overview")
        mark = self.mark()
        key("alt+Right")
        self.wait_report("shown", mark, lambda v: v == "/dashboard/vizizo/live",
                         "Alt+Right forward to the live calls page")

    def test_mouse_back_and_forward_buttons(self):
        # Every press and release the page sees, with the button it names.
        script = REPORTER + r"""
['mousedown', 'mouseup', 'click', 'auxclick'].forEach(function (kind) {
  document.addEventListener(kind, function (e) { kvReport('pointer', kind + ' ' + e.button); }, true);
});
"""
        _, wid = self.start_signed_in(script)
        mark = self.mark()
        key("ctrl+l")
        self.wait_report("shown", mark, lambda v: v == "/dashboard/vizizo/live", "the live calls page shown")
        r = content_rect(wid)
        x("xdotool", "mousemove", str(r.x + r.width // 2), str(r.y + r.height - 60))
        start = self.mark()
        steps = [("8", "/dashboard/vizizo", "the back button back to the overview"),
                 ("9", "/dashboard/vizizo/live", "the forward button forward to the live calls page"),
                 ("8", "/dashboard/vizizo", "the back button back to the overview again")]
        for button, path, what in steps:
            mark = self.mark()
            x("xdotool", "click", button)
            self.wait_report("shown", mark, lambda v: v == path, what)
        # A click the page does see is reported: the history buttons' were not.
        x("xdotool", "click", "1")
        self.wait_report("pointer", start, lambda v: v == "click 0", "the page to see a plain click")
        # Each report is a request of its own, so they may reach the stand-in in any order.
        wait_until(lambda: len(self.reports("pointer", start)) >= 3, 10, "the plain click's three reports")
        self.assertEqual(sorted(v for _, v in self.reports("pointer", start)),
                         ["click 0", "mousedown 0", "mouseup 0"], "the page saw the back or forward button")

    def test_back_from_the_first_page_stays_on_it(self):
        # F2 on the sign-in page makes the page itself go back in its history.
        script = REPORTER + r"""
document.addEventListener('keydown', function (e) { if (e.key === 'F2') history.back(); });
"""
        standin_control(page_script=script)
        program = self.launch()
        wid = program.wait_window()
        wait_until(lambda: self.page_loaded("/desktop/login"), 30, f"the sign-in page. {program.describe()}")
        r = content_rect(wid)

        def go_menu_back():
            _, popup = self.open_menu(wid, "Go")
            self.click_entry(popup, ["Down"], "go-back")

        ways = {
            "Alt+Left": lambda: key("alt+Left"),
            "Alt+Left twice": lambda: key("alt+Left", "alt+Left"),
            "Go > Back": go_menu_back,
            "mouse back button": lambda: x("xdotool", "mousemove", str(r.x + r.width // 2),
                                           str(r.y + r.height - 60), "click", "8"),
            "history.back()": lambda: key("F2"),
        }
        for name, go_back in ways.items():
            with self.subTest(name):
                self.click_blank(wid)
                mark = self.mark()
                go_back()
                # Reload afterwards fetches the sign-in page again: the view is still on it.
                key("ctrl+r")
                wait_until(lambda: self.gets("/desktop/login", mark), 10, f"Reload after {name} to fetch the sign-in page")
                self.wait_report("shown", mark, lambda v: v == "/desktop/login", f"the sign-in page shown after {name}")
        lines = self.session.log_lines()
        self.assertEqual([l for l in lines if l.endswith("page loaded: about:")], [], "the blank start page was shown")
        self.assertEqual(len([l for l in lines if l.endswith("page loaded: app /index.html")]), 1,
                         "the connecting screen was shown again")
        self.screenshot("after-back")

    def test_find_in_page(self):
        _, wid = self.start_signed_in()
        r = content_rect(wid)
        help_label = self.labels(wid)["Help"]
        mark = self.mark()
        key("ctrl+f")
        wait_until(self.field_border(r, help_label, GOLD), 5, "the find field with its focused border")
        x("xdotool", "type", "--delay", "60", WORD)
        self.wait_report("selection", mark, lambda v: v.lower() == WORD, f'the page to select "{WORD}"')
        self.screenshot("find-open")
        self.assertFalse(self.field_border(r, help_label, MISS_BORDER)(), "the field is marked as a miss after a hit")

        x("xdotool", "type", "--delay", "60", "zqx")
        wait_until(self.field_border(r, help_label, MISS_BORDER), 5, "the find field marked as a miss")
        self.screenshot("find-miss")
        key("Escape")
        wait_until(lambda: not self.field_border(r, help_label, GOLD)()
                   and not self.field_border(r, help_label, MISS_BORDER)(), 5, "the find bar to close")

    def test_full_screen_hides_the_bar_and_brings_it_back(self):
        _, wid = self.start_signed_in()

        def top_rows(colour):
            def painted():
                shot = Screenshot()
                r = content_rect(wid, shot)
                points = [(r.x + 10, r.y + 3), (r.x + r.width // 2, r.y + 18),
                          (r.x + r.width - 10, r.y + BAR_HEIGHT - 4)]
                return r if all(close_to(shot.pixel(px, py), colour) for px, py in points) else None
            return painted
        key("F11")
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in net_wm_state(wid), 10, "full screen")
        try:
            r = wait_until(top_rows(STANDIN_PAGE_COLOUR), 10, "the console page in the top 36 pixels")
        finally:
            self.screenshot("full-screen")
        self.assertEqual((r.x, r.y, r.width, r.height), (0, 0, 1920, 1080))
        key("F11")
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" not in net_wm_state(wid), 10, "full screen left")
        try:
            wait_until(top_rows(BAR_COLOUR), 10, "the bar back at the top")
        finally:
            self.screenshot("full-screen-left")

    def test_full_screen_hint_bar_at_the_top_edge_and_the_view_mark(self):
        _, wid = self.start_signed_in()

        def top_rows(colour):
            def painted():
                shot = Screenshot()
                points = [(10, 3), (960, 18), (1910, BAR_HEIGHT - 4)]
                return all(close_to(shot.pixel(px, py), colour) for px, py in points)
            return painted

        def full_screen_row(label: str) -> bytes:
            before = popups()
            key("alt+v")
            popup = wait_until(lambda: [p for p in popups() if p not in before], 5, "the View popup")[0]
            # Reload, Zoom in, Zoom out, Actual size, Full screen.
            return self.entry_row(popup, 5, label)

        windowed = full_screen_row("view-full-screen-off")
        x("xdotool", "mousemove", "960", "600")

        # The hint: a patch of the bar's colour on the page, near the top and centred, whether the
        # window has reached full screen yet or not; it goes by itself.
        def hint_shown():
            shot = Screenshot()
            for py in range(30, 400, 2):
                if all(close_to(shot.pixel(px, py), BAR_COLOUR, 4) for px in range(860, 1061, 20)) and \
                        all(close_to(shot.pixel(px, py), STANDIN_PAGE_COLOUR, 4) for px in (650, 1270)):
                    return py
            return None
        key("F11")
        try:
            wait_until(hint_shown, 10, 'the hint "Press F11 to leave full screen"')
        finally:
            self.screenshot("full-screen-hint")
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in net_wm_state(wid), 10, "full screen")
        wait_until(top_rows(STANDIN_PAGE_COLOUR), 10, "the console page in the top 36 pixels")
        wait_until(lambda: not hint_shown(), 10, "the hint to go")

        # The pointer at the top edge brings the bar over the page; away from it, the bar goes.
        x("xdotool", "mousemove", "960", "0")
        try:
            wait_until(top_rows(BAR_COLOUR), 10, "the bar over the page at the top edge")
        finally:
            self.screenshot("full-screen-bar-at-the-edge")
        x("xdotool", "mousemove", "960", "20")
        self.assertTrue(top_rows(BAR_COLOUR)(), "the bar left while the pointer was on it")
        x("xdotool", "mousemove", "960", "600")
        wait_until(top_rows(STANDIN_PAGE_COLOUR), 10, "the bar gone with the pointer below it")

        marked = full_screen_row("view-full-screen-on")
        self.assertNotEqual(windowed, marked, "the Full screen entry looks the same in and out of full screen")
        key("F11")
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" not in net_wm_state(wid), 10, "full screen left")
        self.assertEqual(full_screen_row("view-full-screen-off-again"), windowed,
                         "the Full screen entry still looks marked after leaving")

    def test_zoom_keys(self):
        self.start_signed_in()
        zoom_file = self.session.config / IDENTIFIER / "zoom"

        def width_at(mark):
            v = self.wait_report("size", mark, lambda v: True, "the page's size")
            return float(v.split("x")[0])
        base = width_at(0)
        for combo, factor, text in [("ctrl+equal", 1.1, "1.1"), ("ctrl+equal", 1.25, "1.25"),
                                    ("ctrl+minus", 1.1, "1.1"), ("ctrl+0", 1.0, "1"),
                                    ("ctrl+minus", 0.9, "0.9")]:
            mark = self.mark()
            key(combo)
            wanted = round(base / factor)
            self.wait_report("size", mark,
                             lambda v: abs(float(v.split("x")[0]) - wanted) <= 2,
                             f"{combo}: the page {wanted} CSS pixels wide (zoom {factor})")
            wait_until(lambda: zoom_file.is_file() and zoom_file.read_text() == text, 5,
                       f'{combo}: the zoom file holding "{text}"')

    def test_zoom_keys_people_press_and_the_level_shown(self):
        _, wid = self.start_signed_in()
        r = content_rect(wid)
        zoom_file = self.session.config / IDENTIFIER / "zoom"
        controls = r.x + r.width - 3 * 46

        def level_pill():
            # The level shows as a rounded patch of the hover colour just left of the window buttons.
            row = self.bar_row(Screenshot(), r, 18)[controls - r.x - 120:controls - r.x]
            return [b for b in bands(row, lambda c: close_to(c, HOVER_COLOUR, 2)) if b[1] - b[0] >= 3]

        base = float(self.wait_report("size", 0, lambda v: True, "the page's size").split("x")[0])
        for combo, factor, text in [("ctrl+plus", 1.1, "1.1"), ("ctrl+KP_Add", 1.25, "1.25"),
                                    ("ctrl+KP_Subtract", 1.1, "1.1"), ("ctrl+KP_0", 1.0, "1")]:
            wait_until(lambda: not level_pill(), 10, "the level indicator gone before the next key")
            mark = self.mark()
            key(combo)
            wanted = round(base / factor)
            self.wait_report("size", mark, lambda v: abs(float(v.split("x")[0]) - wanted) <= 2,
                             f"{combo}: the page {wanted} CSS pixels wide (zoom {factor})")
            wait_until(lambda: zoom_file.is_file() and zoom_file.read_text() == text, 5,
                       f'{combo}: the zoom file holding "{text}"')
            try:
                wait_until(level_pill, 5, f"{combo}: the zoom level shown in the bar")
            finally:
                self.screenshot(f"zoom-level-{text}")

        # The View menu shows the level beside "Actual size": the entry's row changes with the
        # level and comes back as it was with it.
        def actual_size_row(label: str) -> bytes:
            _, popup = self.open_menu(wid, "View")
            # Reload, Zoom in, Zoom out, Actual size.
            return self.entry_row(popup, 4, label)
        at_100 = actual_size_row("view-actual-size-100")
        key("ctrl+equal")
        wait_until(lambda: zoom_file.read_text() == "1.1", 5, "the zoom file holding 1.1")
        at_110 = actual_size_row("view-actual-size-110")
        key("ctrl+0")
        wait_until(lambda: zoom_file.read_text() == "1", 5, "the zoom file holding 1")
        self.assertNotEqual(at_100, at_110, "the Actual size entry looks the same at 100 % and 110 %")
        self.assertEqual(actual_size_row("view-actual-size-100-again"), at_100,
                         "the Actual size entry differs at 100 % the second time")

    def test_find_counts_the_matches(self):
        # The page holds the word three times.
        three = REPORTER + "document.body.insertAdjacentHTML('beforeend', '<p>%s and %s</p>');" % (WORD, WORD)
        _, wid = self.start_signed_in(three)
        r = content_rect(wid)
        help_label = self.labels(wid)["Help"]
        key("ctrl+f")
        gold = wait_until(self.field_border(r, help_label, GOLD), 5, "the find field with its focused border")
        # The status sits right of the field and its three buttons; the caret stays out of it.
        left = help_label.x + help_label.width + gold[-1][1] + 4 + 3 * 26

        def status() -> bytes:
            shot = Screenshot()
            return bytes(v for py in range(r.y + 10, r.y + 27) for px in range(left, left + 110)
                         for v in shot.pixel(px, py))

        def has_text(pixels: bytes) -> bool:
            return any(abs(pixels[i] - BAR_COLOUR[0]) > 30 for i in range(0, len(pixels), 3))

        empty = status()
        self.assertFalse(has_text(empty), "the status shows something before a search")
        x("xdotool", "type", "--delay", "60", WORD)
        first = wait_until(lambda: (lambda s: s if has_text(s) else None)(status()), 5, "a status after the hit")
        self.screenshot("find-first")
        # Enter walks on through the matches, each with a status of its own, and wraps around.
        seen = [first]
        while len(seen) < 10:
            key("Return")
            now = wait_until(lambda: (lambda s: s if s != seen[-1] and has_text(s) else None)(status()), 5,
                             f"the status for match {len(seen) + 1}")
            if now == first:
                break
            seen.append(now)
            self.screenshot(f"find-{len(seen)}")
        self.assertEqual(len(set(seen)), len(seen), "two matches showed the same status")
        self.assertGreaterEqual(len(seen), 3, "the page holds the word at least three times")
        self.assertLess(len(seen), 10, "the status never came back to the first match")
        key("shift+Return")
        wait_until(lambda: status() == seen[-1], 5, "the status of the last match going backwards")
        x("xdotool", "type", "--delay", "60", "zqx")
        wait_until(self.field_border(r, help_label, MISS_BORDER), 5, "the find field marked as a miss")
        miss = status()
        self.screenshot("find-no-matches")
        self.assertTrue(has_text(miss) and miss not in seen, "the miss does not say so")

    def test_always_on_top(self):
        _, wid = self.start_signed_in()
        marker = self.session.config / IDENTIFIER / "always-on-top"
        self.assertNotIn("_NET_WM_STATE_ABOVE", net_wm_state(wid))
        _, popup = self.open_menu(wid, "View")
        # Reload, Zoom in, Zoom out, Actual size, Full screen, Always on top.
        self.click_entry(popup, ["Down"] * 6, "view-on-top")
        wait_until(lambda: "_NET_WM_STATE_ABOVE" in net_wm_state(wid), 10, "the window above others")
        wait_until(lambda: marker.is_file() and marker.read_text() == "1", 5, 'the marker file holding "1"')
        _, popup = self.open_menu(wid, "View")
        self.click_entry(popup, ["Down"] * 6, "view-on-top-off")
        wait_until(lambda: "_NET_WM_STATE_ABOVE" not in net_wm_state(wid), 10, "the window no longer above")
        wait_until(lambda: not marker.exists(), 5, "the marker file removed")

    def test_sign_out(self):
        _, wid = self.start_signed_in()
        token = self.wait_report("token", 0, lambda v: v.startswith("/dashboard/vizizo ") and not v.endswith(" none"),
                                 "the signed-in page's token").split(" ", 1)[1]
        mark = self.mark()
        _, popup = self.open_menu(wid, "File")
        # Call records, Settings, Print..., Sign out.
        self.click_entry(popup, ["Down"] * 4, "file-sign-out")
        logout = wait_until(lambda: [r for r in self.requests() if r["seq"] > mark
                                     and r["path"] == "/api/v1/auth/logout"], 10, "the sign-out request")
        self.assertEqual([r["method"] for r in logout], ["POST"], logout)
        self.assertEqual(logout[0]["headers"].get("Authorization"), f"Bearer {token}", logout[0])
        login = wait_until(lambda: [r for r in self.gets("/desktop/login", logout[0]["seq"])], 10,
                           "the sign-in page after signing out")
        self.assertEqual(login[0]["query"], "next=/dashboard/vizizo")
        self.wait_report("token", logout[0]["seq"], lambda v: v.startswith("/desktop/login "),
                         "the sign-in page to report its token")
        self.assertEqual([v for _, v in self.reports("token", logout[0]["seq"])], ["/desktop/login none"],
                         "the token is still stored after signing out")

    def test_console_page_cannot_call_commands(self):
        program = self.launch()
        wid = program.wait_window()
        maximize(wid)
        wait_until(lambda: is_maximized(wid), 10, "the window to be maximised")
        standin_control(page_script=bridge_script())
        wait_until(lambda: self.page_loaded("/desktop/login"), 30, "the sign-in page")
        self.click_blank(wid)
        key("Return")
        # The console's pages get no command bridge at all: nothing to call, nothing to post on.
        for command, _ in COMMAND_ATTEMPTS:
            result = self.wait_report(f"call {command}", 0, lambda v: True, f"the page's call of {command}")
            self.assertEqual(result, "no bridge", command)
        self.screenshot("after-commands")
        self.assertTrue(is_viewable(wid), "the window was minimised")
        self.assertNotIn("_NET_WM_STATE_HIDDEN", net_wm_state(wid))
        self.assertTrue(is_maximized(wid), "the window was unmaximised")
        self.assertEqual(popups(), [], "a popup menu opened for the console page")

    def test_console_page_posting_huge_or_deep_messages_costs_nothing(self):
        program = self.launch()
        wid = program.wait_window()
        standin_control(page_script=HOSTILE_POSTS)
        wait_until(lambda: self.page_loaded("/desktop/login"), 30, "the sign-in page")
        before = peak_memory_kib(program.pid)
        self.click_blank(wid)
        key("Return")
        self.assertEqual(self.wait_report("channel", 0, lambda v: True, "the page's look for the channel"), "absent")
        for kind in ("post huge", "post deep"):
            self.assertEqual(self.wait_report(kind, 0, lambda v: True, f"the page's {kind}", timeout=30),
                             "threw: TypeError", kind)
        self.wait_report("after posts", 0, lambda v: v == "alive", "the page to go on after posting", timeout=30)
        # The main process never held the message, and the console's renderer lived on.
        grown = peak_memory_kib(program.pid) - before
        self.assertLess(grown, 100 * 1024, f"the main process's peak memory grew by {grown} KiB")
        self.assertFalse([l for l in self.session.log_lines() if "process failed" in l],
                         "a renderer was reported gone")

    def test_bar_at_two_widths_with_a_long_title_and_the_find_bar(self):
        long_title = ("Trunk group Frankfurt-2 / carrier interconnect, international wholesale, "
                      "inbound and outbound, every route of the EMEA region") * 2 + " | Kestrava Zozavo"
        _, wid = self.start_signed_in("document.title = %s;" % json.dumps(long_title))
        help_label = self.labels(wid)["Help"]
        problems = []
        for width in (1440, 1024):
            if width != 1440:
                resize_content(wid, width, 700)
                wait_until(lambda: content_rect(wid).width == width, 10, f"a window {width} wide")
            r = content_rect(wid)
            controls = r.width - 3 * 46

            def title_near_buttons():
                # The title runs up to the window buttons, clipped before them.
                row = self.bar_row(Screenshot(), r, 18)[controls - 60:controls]
                return bands(row, lambda c: not close_to(c, BAR_COLOUR, 12))
            try:
                wait_until(title_near_buttons, 10, "the long title drawn up to the window buttons")
            except AssertionError as e:
                problems.append(f"{width}: {e}")
            shot = self.screenshot(f"bar-{width}-long-title")
            if not all(close_to(c, BAR_COLOUR, 3) for c in self.bar_row(shot, r, 8)[controls:]):
                problems.append(f"{width}: the title runs into the window buttons")

            key("ctrl+f")
            wait_until(self.field_border(r, help_label, GOLD), 5, "the find field with its focused border")
            x("xdotool", "type", "--delay", "60", WORD)
            self.screenshot(f"bar-{width}-find-open")
            x("xdotool", "type", "--delay", "60", "zqx")
            wait_until(self.field_border(r, help_label, MISS_BORDER), 5, "the find field marked as a miss")
            self.screenshot(f"bar-{width}-find-miss")
            key("Escape")
            wait_until(lambda: not self.field_border(r, help_label, GOLD)()
                       and not self.field_border(r, help_label, MISS_BORDER)(), 5, "the find bar to close")
        self.assertEqual(problems, [], f"screenshots in {self.artifacts}")

if __name__ == "__main__":
    unittest.main()
