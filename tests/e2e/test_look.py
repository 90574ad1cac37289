"""How the shell looks next to the desktop's own apps: the bar's close button after the window
comes back from the tray, and the native menus and dialogs in the dark look whatever the GTK theme."""

from __future__ import annotations

import time
import unittest

from harness import (BAR_COLOUR, IDENTIFIER, PRODUCT, ProgramTestCase, Rect, Screenshot, Session, active_window, close_to, content_rect,
                     hexrgb, standin_control, wait_until, windows_of, x, x_geometry)
from test_console import on_overview
from test_titlebar import key, popups
from test_update import ATSPI_ROLE_ALERT, ATSPI_ROLE_DIALOG, fresh_accessibility_bus
from tray_hosts import Panel, notifications_clear

CLOSE_RED = (0xC4, 0x2B, 0x1C)
ATSPI_ROLE_ICON, ATSPI_ROLE_IMAGE = 26, 27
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


def dialog_roles(pid: int) -> list[int]:
    """The roles of everything inside the program's dialogs, as the accessibility bus shows them."""
    from tray_hosts import Gio, GLib, bus
    address = bus().call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                              GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 3000, None).unpack()[0]
    a11y = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)

    def call(name, path, interface, method, args=None, reply=None):
        return a11y.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                              Gio.DBusCallFlags.NONE, 2000, None).unpack()

    def children(name, path):
        return call(name, path, "org.a11y.atspi.Accessible", "GetChildren", None, "(a(so))")[0]

    def role(name, path):
        return call(name, path, "org.a11y.atspi.Accessible", "GetRole", None, "(u)")[0]

    roles: list[int] = []
    try:
        for name, path in children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"):
            if call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0] != pid:
                continue
            stack = [c for c in children(name, path) if role(*c) in (ATSPI_ROLE_ALERT, ATSPI_ROLE_DIALOG)]
            while stack:
                node = stack.pop()
                roles.append(role(*node))
                stack.extend(children(*node))
    except GLib.Error:
        pass
    a11y.close_sync(None)
    return roles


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
        # The hover comes back as soon as the pointer does.
        x("xdotool", "mousemove", str(r.x + r.width - 23), str(r.y + 18))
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

    def test_a_message_dialog_shows_its_text_without_a_picture_in_the_dark_look(self):
        fresh_accessibility_bus()
        self.session.extra_env.update(GTK_THEME="Adwaita")
        standin_control(page_script=on_overview('kvDownload("look.csv", "");'))
        program = self.launch()
        program.wait_window()
        dialog = wait_until(lambda: (dialog_windows(program.pid) or [None])[0], 30, "the saved-file dialog")
        time.sleep(0.5)
        self.screenshot("message-dialog")
        roles = wait_until(lambda: dialog_roles(program.pid) or None, 10, "the dialog on the accessibility bus")
        self.assertNotIn(ATSPI_ROLE_ICON, roles, roles)
        self.assertNotIn(ATSPI_ROLE_IMAGE, roles, roles)
        gx, gy, gw, gh = x_geometry(dialog)
        colour = column_median(Rect(gx, gy, gw, gh), 8)
        self.assertLess(luminance(colour), 80, f"the dialog is light ({hexrgb(colour)})")


if __name__ == "__main__":
    unittest.main()
