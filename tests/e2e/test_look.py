"""How the shell looks next to the desktop's own apps: the bar's close button after the window
comes back from the tray, and the native menus and dialogs in the dark look whatever the GTK theme."""

from __future__ import annotations

import time
import unittest

from harness import (BAR_COLOUR, IDENTIFIER, PRODUCT, ProgramTestCase, Rect, Screenshot, Session, active_window, close_to, content_rect,
                     hexrgb, standin_control, wait_until, windows_of, x, x_geometry)
from test_console import on_overview
from test_titlebar import key, popups
from tray_hosts import Panel, notifications_clear

CLOSE_RED = (0xC4, 0x2B, 0x1C)
GOLD = (0xC8, 0xA2, 0x4B)  # the mark's colour
# How the desktop's theme is set: forced through the environment, or in the user's settings file
# (a light theme without a dark variant; GTK carries it within itself).
THEMES = {
    "GTK_THEME=Adwaita": ({"GTK_THEME": "Adwaita"}, None),
    "settings.ini HighContrast": ({}, "[Settings]\ngtk-theme-name=HighContrast\n"),
    "no theme set": ({}, None),
}


def luminance(c: tuple[int, int, int]) -> float:
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]


def column_median(rect, dx: int) -> tuple[int, int, int]:
    """The median colour of the column `dx` pixels in from the right edge of `rect`, edges left out."""
    shot = Screenshot()
    px = rect.x + rect.width - dx
    col = sorted((shot.pixel(px, py) for py in range(rect.y + 4, rect.y + rect.height - 4)), key=luminance)
    return col[len(col) // 2]


def dialog_windows(pid: int) -> list[int]:
    found = []
    for wid in x("xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", ".*", check=False).split():
        if "_NET_WM_WINDOW_TYPE_DIALOG" in x("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE", check=False):
            found.append(int(wid))
    return found


class Look(ProgramTestCase):
    standin_settings = {"health": "up"}

    def setUp(self) -> None:
        super().setUp()
        self.panel: Panel | None = None
        notifications_clear()

    def tearDown(self) -> None:
        super().tearDown()  # the program first, so it never sees its tray go
        if self.panel is not None:
            self.panel.stop()

    def start_with_tray(self):
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.panel = Panel(self.session, self.artifacts / "panel.log").start()
        # The tray hint was shown in an earlier run: its notification would cover the bar's buttons.
        (self.session.config / IDENTIFIER).mkdir(parents=True, exist_ok=True)
        (self.session.config / IDENTIFIER / "tray-hint-shown").write_text("1")
        program = self.launch()
        wid = program.wait_window()
        self.wait_log("the tray host shows the tray icon", 20)
        wait_until(lambda: any(l.endswith("[INFO] page loaded: /desktop/login") for l in self.session.log_lines()),
                   30, f"the sign-in page. {program.describe()}")
        return program, wid

    def test_the_close_button_drops_its_hover_colour_once_the_window_is_back(self):
        program, wid = self.start_with_tray()
        r = content_rect(wid)
        # The close button is the bar's right-most 46 pixels; a probe inside it, off its cross.
        button = (r.x + r.width - 23, r.y + 18)
        probe = (r.x + r.width - 6, r.y + 4)
        x("xdotool", "mousemove", str(button[0]), str(button[1]))
        wait_until(lambda: close_to(Screenshot().pixel(*probe), CLOSE_RED, 6), 10, "the close button's hover colour")
        self.screenshot("close-hovered")
        x("xdotool", "click", "1")
        wait_until(lambda: not windows_of(program.pid), 10, "the window closed to the tray")
        # Back from the tray icon: the pointer is on the panel now, far from the button.
        px, py = self.panel.icon_point()
        x("xdotool", "mousemove", str(px), str(py), "click", "1")
        wid = wait_until(lambda: (windows_of(program.pid) or [None])[0], 10, "the window back from the tray")
        wait_until(lambda: active_window() == wid, 10, "the window back and active")
        r = content_rect(wid)
        probe = (r.x + r.width - 6, r.y + 4)

        def plain():
            return close_to(Screenshot().pixel(*probe), BAR_COLOUR, 6)
        try:
            wait_until(plain, 5, "the close button without its hover colour")
        finally:
            self.screenshot("close-after-coming-back")
        # The hover comes back as soon as the pointer does (elsewhere on the button: the pointer's
        # old position is the one the engine replays).
        x("xdotool", "mousemove", str(r.x + r.width - 30), str(r.y + 14))
        wait_until(lambda: close_to(Screenshot().pixel(*probe), CLOSE_RED, 6), 10,
                   "the hover colour with the pointer on the button again")

    def test_menus_and_dialogs_are_dark_whatever_the_gtk_theme(self):
        for name, (env, settings) in THEMES.items():
            with self.subTest(name):
                session = Session(f"{self.id()}-{name.split()[0]}")
                session.extra_env.update(env)
                if settings:
                    (session.config / "gtk-3.0").mkdir()
                    (session.config / "gtk-3.0" / "settings.ini").write_text(settings)
                program = self.launch(session=session)
                wid = program.wait_window()
                wait_until(lambda: any(l.endswith("[INFO] page loaded: /desktop/login") for l in session.log_lines()),
                           30, f"the sign-in page. {program.describe()}")
                tag = name.split()[0].replace("=", "-")
                # F10 opens File; the menu's background beside its entries is dark.
                key("F10")
                menu = wait_until(lambda: (popups() or [None])[0], 5, "the File menu")
                time.sleep(0.3)
                self.screenshot(f"dark-menu-{tag}")
                colour = column_median(menu, 5)
                self.assertLess(luminance(colour), 80, f"{name}: the menu is light ({hexrgb(colour)})")
                # The window's own frame, drawn by the toolkit around the content, is dark too.
                gx, gy, gw, gh = x_geometry(wid)
                shot = Screenshot()
                frame = [shot.pixel(gx + dx, gy + gh // 2) for dx in range(5)]
                self.assertTrue(all(luminance(c) < 80 for c in frame),
                                f"{name}: the window's frame is light ({[hexrgb(c) for c in frame]})")
                # Help (Left wraps around), About at its end: the About box is dark as well.
                key("Left", "Up", "Return")
                about = wait_until(lambda: windows_of(program.pid, f"About {PRODUCT}"), 10, "the About box")[0]
                time.sleep(0.5)
                self.screenshot(f"dark-about-{tag}")
                gx, gy, gw, gh = x_geometry(about)
                colour = column_median(Rect(gx, gy, gw, gh), 8)
                self.assertLess(luminance(colour), 80, f"{name}: the About box is light ({hexrgb(colour)})")
                program.terminate()
                program.kill_group()

    def test_the_engines_own_menu_of_a_text_field_is_dark_too(self):
        self.session.extra_env.update(GTK_THEME="Adwaita")
        program = self.launch()
        program.wait_window()
        wait_until(lambda: any(l.endswith("[INFO] page loaded: /desktop/login") for l in self.session.log_lines()),
                   30, f"the sign-in page. {program.describe()}")
        # The sign-in page's user field has the keyboard; Shift+F10 opens its editing menu there.
        time.sleep(0.5)
        key("shift+F10")
        menu = wait_until(lambda: (popups() or [None])[0], 10, "the text field's editing menu")
        time.sleep(0.3)
        self.screenshot("engine-menu")
        colour = column_median(menu, 5)
        self.assertLess(luminance(colour), 80, f"the engine's menu is light ({hexrgb(colour)})")
        key("Escape")

    def test_the_print_dialog_the_toolkit_builds_is_dark_too(self):
        self.session.extra_env.update(GTK_THEME="Adwaita")
        program = self.launch()
        program.wait_window()
        wait_until(lambda: any(l.endswith("[INFO] page loaded: /desktop/login") for l in self.session.log_lines()),
                   30, f"the sign-in page. {program.describe()}")
        key("ctrl+p")
        dialog = wait_until(lambda: (windows_of(program.pid, "Print") or [None])[0], 15, 'the "Print" dialog')
        time.sleep(0.5)
        self.screenshot("print-dialog")
        gx, gy, gw, gh = x_geometry(dialog)
        colour = column_median(Rect(gx, gy, gw, gh), 8)
        self.assertLess(luminance(colour), 80, f"the print dialog is light ({hexrgb(colour)})")
        key("Escape")

    def test_a_message_dialog_shows_its_text_without_a_picture_in_the_dark_look(self):
        self.session.extra_env.update(GTK_THEME="Adwaita")
        standin_control(page_script=on_overview('kvDownload("look.csv", "");'))
        program = self.launch()
        program.wait_window()
        dialog = wait_until(lambda: (dialog_windows(program.pid) or [None])[0], 30, "the saved-file dialog")
        time.sleep(0.5)
        self.screenshot("message-dialog")
        gx, gy, gw, gh = x_geometry(dialog)
        background = column_median(Rect(gx, gy, gw, gh), 8)
        self.assertLess(luminance(background), 80, f"the dialog is light ({hexrgb(background)})")
        # The text stands alone: in the message area above the buttons, the columns that hold
        # anything but the background are the text's, with no gap wider than a word space. A
        # picture beside the text stands apart from it by its margin.
        shot = Screenshot()
        drawn = [px for px in range(gx + 2, gx + gw - 2)
                 if any(not close_to(shot.pixel(px, py), background, 12) for py in range(gy + 4, gy + gh - 48))]
        self.assertTrue(drawn, "no text in the dialog")
        gaps = [b - a for a, b in zip(drawn, drawn[1:])]
        self.assertLessEqual(max(gaps, default=0), 12, f"something stands apart from the text: columns {drawn[0]-gx}..{drawn[-1]-gx}, gaps {sorted(gaps)[-3:]}")

    def test_the_about_logo_is_sharp_at_scale_2(self):
        self.session.extra_env.update(GDK_SCALE="2")
        program = self.launch()
        program.wait_window()
        wait_until(lambda: any(l.endswith("[INFO] page loaded: /desktop/login") for l in self.session.log_lines()),
                   30, f"the sign-in page. {program.describe()}")
        key("F10")
        wait_until(lambda: popups(), 5, "the File menu")
        key("Left", "Up", "Return")
        about = wait_until(lambda: windows_of(program.pid, f"About {PRODUCT}"), 10, "the About box")[0]
        time.sleep(0.5)
        self.screenshot("about-at-scale-2")
        gx, gy, gw, gh = x_geometry(about)
        shot = Screenshot()
        # The logo's two rings, 64 device pixels across at the top of the box: drawn from the large
        # logo their cores are the mark's full gold; the small icon blown up to that size has
        # soft rings that hardly reach it.
        full_gold = sum(1 for px in range(gx + gw // 2 - 60, gx + gw // 2 + 60) for py in range(gy, gy + min(gh, 200))
                        if close_to(shot.pixel(px, py), GOLD, 10))
        print(f"full-gold pixels of the logo at scale 2: {full_gold}")
        self.assertGreater(full_gold, 150, "the logo is blurred at scale 2")


if __name__ == "__main__":
    unittest.main()
