"""The real program with a real tray: xfce4-panel's status tray as the host (clicked on screen
with xdotool), and a scripted watcher for what a panel cannot show (the item's properties, its
exported menu, a watcher that refuses or vanishes). Closing to the tray and its hint (dunst keeps
the notifications), the tray coming and going, second launches, start at login, and the reload
after coming back from the system browser."""

from __future__ import annotations

import os
import re
import shutil
import sys
import time
from pathlib import Path

from harness import (CONSOLE_ORIGIN, IDENTIFIER, PRODUCT, PROGRAM, ProgramTestCase, Rect, active_window, content_rect, is_viewable,
                     standin_control, standin_requests, wait_until, windows_of, x)
from tray_hosts import (Gio, GLib, ItemSignals, Panel, ScriptedWatcher, item_call, item_properties, menu_click, menu_layout,
                        notifications, notifications_clear)

ROOT = Path(__file__).resolve().parents[2]
HINT = (PRODUCT, f"{PRODUCT} is still running in the tray. Use Quit in the tray menu to close it.")
MENU = [
    ("standard", "Open Zozavo"), ("separator", ""), ("standard", "Live calls"), ("standard", "Call records"),
    ("standard", "NOC"), ("standard", "Billing"), ("separator", ""), ("standard", "Reload"), ("standard", "Help"),
    ("standard", "Sign out"), ("separator", ""), ("standard", f"About {PRODUCT}"), ("checkmark", "Start at login"),
    ("standard", f"Quit {PRODUCT}"),
]


class TrayCase(ProgramTestCase):
    standin_settings = {"health": "up"}

    def setUp(self) -> None:
        super().setUp()
        self.panel: Panel | None = None
        self.watcher: ScriptedWatcher | None = None
        notifications_clear()

    def tearDown(self) -> None:
        super().tearDown()  # the program first, so it never sees its tray go at the end
        if self.watcher is not None:
            self.watcher.stop()
        if self.panel is not None:
            self.panel.stop()

    def start_panel(self) -> Panel:
        self.artifacts.mkdir(parents=True, exist_ok=True)
        if self.panel is None:
            self.panel = Panel(self.session, self.artifacts / "panel.log")
        return self.panel.start()

    def start_watcher(self, refuse: bool = False) -> ScriptedWatcher:
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.watcher = ScriptedWatcher(self.artifacts / "watcher.out", refuse)
        return self.watcher

    def start_shown(self, *args: str):
        program = self.launch(*args)
        wid = program.wait_window()
        self.wait_log("the tray host shows the tray icon", 20)
        return program, wid

    def hidden(self, program) -> bool:
        return not windows_of(program.pid)

    def close(self, wid: int) -> None:
        """The window's close command, as the window manager sends it (Alt+F4)."""
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        x("wmctrl", "-i", "-c", str(wid))

    def click_blank(self, wid: int) -> None:
        """Clicks an empty spot of the console page, which gives it the keyboard focus."""
        r = content_rect(wid)
        x("xdotool", "mousemove", str(r.x + r.width - 40), str(r.y + r.height - 40), "click", "1")

    def click_icon(self, button: str = "1") -> None:
        px, py = self.panel.icon_point()
        x("xdotool", "mousemove", str(px), str(py), "click", button)

    def came_forward(self, program) -> int:
        def shown():
            wins = windows_of(program.pid)
            return wins[0] if wins and active_window() == wins[0] else None
        return wait_until(shown, 10, "the main window shown and active")

    def open_menu_entry(self, downs: int, shot: str | None = None) -> None:
        """Opens the tray menu with a secondary click and picks the entry `downs` steps down."""
        def menu_open():
            if self.panel.menu_rect() is None:
                self.click_icon("3")
                try:
                    return wait_until(self.panel.menu_rect, 2, "the menu after the click")
                except AssertionError:
                    return None  # the click came before the icon took clicks: click again
            return self.panel.menu_rect()
        rect = wait_until(menu_open, 10, "the tray menu to open on the secondary click", 0.5)
        if shot:
            self.screenshot_still(shot, Rect(*rect))
        for _ in range(downs):
            x("xdotool", "key", "Down")
        x("xdotool", "key", "Return")

    # ---- the item as a host reads it ----

    def test_item_properties_and_exported_menu(self):
        # Installed the way the package installs it, the icon is also announced by name.
        icons = self.session.data / "icons" / "hicolor" / "32x32" / "apps"
        icons.mkdir(parents=True)
        shutil.copy(ROOT / "icons" / "32x32.png", icons / f"{IDENTIFIER}.png")
        shutil.copy("/usr/share/icons/hicolor/index.theme", self.session.data / "icons" / "hicolor")
        # Every console page sends a tray message, which must reach the tooltip as text.
        standin_control(page_script='document.title = "\\u2063kvd:" + JSON.stringify({k: "tray", tip: "3 <b>calls</b>"});')
        # An autostart entry written by hand under the program's name: the mark shows it as on.
        autostart = self.session.config / "autostart"
        autostart.mkdir()
        (autostart / f"{IDENTIFIER}.desktop").write_text("[Desktop Entry]\nType=Application\nName=Mine\nExec=/bin/true\n")
        watcher = self.start_watcher()
        signals = ItemSignals()
        program, wid = self.start_shown()
        self.assertEqual(watcher.registered(), [f"org.kde.StatusNotifierItem-{program.pid}-1"])

        # The window carries the identifier as its class, as the installed desktop entry names it.
        self.assertIn(f'"{IDENTIFIER}", "{IDENTIFIER}"', x("xprop", "-id", str(wid), "WM_CLASS"))

        props = item_properties(program.pid)
        self.assertEqual(props["Id"], "main")
        self.assertEqual(props["Category"], "ApplicationStatus")
        self.assertEqual(props["Status"], "Active")
        self.assertEqual(props["IconName"], IDENTIFIER)
        self.assertFalse(props["ItemIsMenu"], "the primary click must not open the menu")
        self.assertEqual(props["ToolTip"][2], PRODUCT)
        sizes = sorted(w for w, h, data in props["IconPixmap"])
        self.assertEqual(sizes, [16, 22, 24, 32, 48])
        for w, h, data in props["IconPixmap"]:
            self.assertEqual(len(data), w * h * 4)
            self.assertGreater(max(data[0::4]), 0x80, f"the {w} px icon is all but transparent")

        layout = menu_layout(program.pid)
        got = [(e.get("toggle-type", e.get("type", "standard")), e.get("label", "")) for e in layout]
        self.assertEqual(got, MENU)
        self.assertTrue(all(e.get("enabled", True) for e in layout))
        self.assertEqual(layout[12].get("toggle-state"), 1)

        # The tray message from the console page changes the tooltip, and the host hears of it.
        wait_until(lambda: item_properties(program.pid)["ToolTip"][3], 30, "the tooltip from the console")
        self.assertEqual(item_properties(program.pid)["ToolTip"][2:], (PRODUCT, "3 &lt;b&gt;calls&lt;/b&gt;"))
        wait_until(lambda: "NewToolTip" in signals.names(), 5, "the NewToolTip signal")
        signals.close()

    def test_watcher_that_refuses_leaves_no_tray_and_close_quits(self):
        watcher = self.start_watcher(refuse=True)
        program = self.launch()
        wid = program.wait_window()
        wait_until(lambda: any(l.startswith("refused ") for l in watcher.lines()), 20, "the refused registration")
        self.close(wid)
        self.assertEqual(program.wait_exit(15), 0, program.describe())
        self.assertEqual(self.logged("no tray available; closing the window quits"), 1)
        self.assertFalse((self.session.config / IDENTIFIER / "tray-hint-shown").exists())

    def test_without_any_watcher_close_quits_with_code_0(self):
        program = self.launch()
        wid = program.wait_window()
        self.wait_log("no tray host (StatusNotifierWatcher) on the session bus", 20)
        self.close(wid)
        self.assertEqual(program.wait_exit(15), 0, program.describe())
        self.assertEqual(self.logged("no tray available; closing the window quits"), 1)
        self.assertEqual(notifications(), [])

    def test_a_tray_message_sent_while_no_host_shows_the_icon_reaches_the_host_that_comes(self):
        standin_control(page_script='document.title = "\\u2063kvd:" + JSON.stringify({k: "tray", tip: "5 calls waiting"});')
        program = self.launch()
        program.wait_window()
        wait_until(lambda: any(l.endswith("page loaded: /desktop/login") for l in self.session.log_lines()), 30,
                   "the sign-in page, which sends the tray message")
        time.sleep(1)
        watcher = self.start_watcher()
        wait_until(lambda: watcher.registered(), 20, "the item registered with the watcher that came")
        wait_until(lambda: item_properties(program.pid)["ToolTip"][3] == "5 calls waiting", 10,
                   "the kept tray message in the tooltip")

    def test_watcher_gone_while_hidden_shows_the_window_and_a_new_one_gets_the_item(self):
        watcher = self.start_watcher()
        program, wid = self.start_shown()
        self.close(wid)
        wait_until(lambda: self.hidden(program), 10, "the window hidden to the tray")
        watcher.stop()
        self.came_forward(program)
        self.assertEqual(self.logged("the tray icon is gone; showing the window"), 1)
        # A watcher that comes back gets the item again, and closing hides once more.
        again = self.start_watcher()
        wait_until(lambda: again.registered(), 10, "the item registered with the new watcher")
        self.wait_log("the tray host shows the tray icon", count=2)
        self.close(windows_of(program.pid)[0])
        wait_until(lambda: self.hidden(program), 10, "the window hidden again")
        self.assertIsNone(program.proc.poll())

    # ---- xfce4-panel's status tray ----

    def test_close_hides_with_one_hint_and_the_icon_brings_the_window_back(self):
        self.start_panel()
        program, wid = self.start_shown()
        self.panel.icon_point()
        self.screenshot("icon-in-the-panel")
        self.close(wid)
        wait_until(lambda: self.hidden(program), 10, "the window hidden to the tray")
        marker = self.session.config / IDENTIFIER / "tray-hint-shown"
        self.assertEqual(marker.read_text(), "1")
        wait_until(lambda: notifications() == [HINT], 10, "the hint notification")

        started = time.monotonic()
        self.click_icon()
        wid = self.came_forward(program)
        self.assertLess(time.monotonic() - started, 10)
        self.close(wid)
        wait_until(lambda: self.hidden(program), 10, "the window hidden again")
        time.sleep(1)
        self.assertEqual(notifications(), [HINT], "the hint is shown only once")
        self.assertIsNone(program.proc.poll())

    def test_tray_menu_live_calls_navigates_and_brings_the_window_forward(self):
        self.start_panel()
        program, wid = self.start_shown()
        wait_until(lambda: any(l.endswith("page loaded: /desktop/login") for l in self.session.log_lines()), 30,
                   "the sign-in page")
        self.close(wid)
        wait_until(lambda: self.hidden(program), 10, "the window hidden to the tray")
        mark = standin_control()["seq"]
        self.open_menu_entry(2, shot="tray-menu")
        self.came_forward(program)
        wait_until(lambda: [r for r in standin_requests(mark)
                            if r["path"] == "/dashboard/vizizo/live" and r["method"] == "GET"], 10,
                   "the console to load the live calls page")

    def test_start_at_login_from_the_tray_menu_writes_and_removes_the_entry(self):
        self.start_panel()
        program, wid = self.start_shown()
        entry = self.session.config / "autostart" / f"{IDENTIFIER}.desktop"
        self.open_menu_entry(10)
        wait_until(entry.is_file, 10, "the autostart entry")
        # The desktop reads the entry back into the program and its one argument.
        info = Gio.DesktopAppInfo.new_from_filename(str(entry))
        self.assertIsNotNone(info, entry.read_text())
        ok, argv = GLib.shell_parse_argv(info.get_commandline().replace("%%", "%"))
        self.assertEqual(argv, [str(Path(program.proc.args[0]).resolve()), "--minimized"])
        wait_until(lambda: menu_layout(program.pid)[12].get("toggle-state") == 1, 5, "the check mark set")
        self.open_menu_entry(10, shot="tray-menu-start-at-login-on")
        wait_until(lambda: not entry.exists(), 10, "the autostart entry removed")
        wait_until(lambda: menu_layout(program.pid)[12].get("toggle-state") == 0, 5, "the check mark cleared")

    # ---- start at login with what is on disk ----

    def copy_program(self, folder: str) -> Path:
        """A copy of the program in a folder of this case, as a package would install it."""
        where = self.session.root / folder
        where.mkdir(parents=True)
        copy = where / "kv-switch"
        shutil.copy2(PROGRAM, copy)
        # Its libraries beside it as installed: the program finds them at $ORIGIN/../lib/kv-switch.
        shutil.copytree(PROGRAM.parent.parent / "lib", where.parent / "lib", symlinks=True, dirs_exist_ok=True)
        return copy.resolve()

    def start_with_watcher(self, program: Path | None = None):
        self.start_watcher()
        launched = self.launch(program=program)
        wid = launched.wait_window()
        self.wait_log("the tray host shows the tray icon", 20)
        return launched, wid

    def autostart_mark(self, program) -> int:
        return next(e for e in menu_layout(program.pid) if e.get("label") == "Start at login").get("toggle-state")

    def click_autostart(self, program) -> None:
        menu_click(program.pid, next(e["id"] for e in menu_layout(program.pid) if e.get("label") == "Start at login"))

    def entry_argv(self, entry: Path) -> list[str]:
        """The command the desktop starts for the entry, field codes expanded; fails when GLib refuses it."""
        info = Gio.DesktopAppInfo.new_from_filename(str(entry))
        self.assertIsNotNone(info, f"GLib refuses the entry:\n{entry.read_text()}")
        ok, argv = GLib.shell_parse_argv(info.get_commandline().replace("%%", "%"))
        return argv

    def test_start_at_login_after_an_upgrade_names_the_installed_program(self):
        installed = self.copy_program("usr/bin")
        program, wid = self.start_with_watcher(installed)
        # The package replaces the file under the running program.
        fresh = installed.with_name("kv-switch.dpkg-new")
        shutil.copy2(PROGRAM, fresh)
        os.replace(fresh, installed)
        self.assertTrue(os.readlink(f"/proc/{program.pid}/exe").endswith(" (deleted)"))
        entry = self.session.config / "autostart" / f"{IDENTIFIER}.desktop"
        self.click_autostart(program)
        wait_until(entry.is_file, 10, "the autostart entry")
        self.assertEqual(self.entry_argv(entry), [str(installed), "--minimized"])
        wait_until(lambda: self.autostart_mark(program) == 1, 5, "the check mark set")

    def test_start_at_login_with_a_percent_in_the_program_path_writes_an_entry_the_desktop_reads(self):
        installed = self.copy_program("opt/100%done")
        program, wid = self.start_with_watcher(installed)
        entry = self.session.config / "autostart" / f"{IDENTIFIER}.desktop"
        self.click_autostart(program)
        wait_until(entry.is_file, 10, "the autostart entry")
        self.assertEqual(self.entry_argv(entry), ["/usr/bin/env", str(installed), "--minimized"])
        wait_until(lambda: self.autostart_mark(program) == 1, 5, "the check mark set")

    def test_start_at_login_leaves_the_users_own_entries_as_they_are(self):
        entry = self.session.config / "autostart" / f"{IDENTIFIER}.desktop"
        entry.parent.mkdir()
        mine = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/bin/true\n"
        dotfile = self.session.root / "dotfiles" / "kv.desktop"
        dotfile.parent.mkdir()
        dotfile.write_text(mine)
        entry.symlink_to(dotfile)
        program, wid = self.start_with_watcher()
        # A link into the user's dotfiles that starts: shown ticked; unticking leaves the link.
        self.assertEqual(self.autostart_mark(program), 1)
        self.click_autostart(program)
        self.wait_log(f"could not change start at login: the start-at-login entry is a link written by hand "
                         f"({entry}) and switched on; it is left as it is")
        self.assertTrue(entry.is_symlink())
        self.assertEqual(dotfile.read_text(), mine)
        wait_until(lambda: self.autostart_mark(program) == 1, 5, "the check mark kept")
        # Switched off by hand: shown unticked; ticking neither writes over it nor, later, removes it.
        entry.unlink()
        entry.write_text(mine + "Hidden=true\n")
        self.click_autostart(program)
        self.wait_log(f"could not change start at login: the start-at-login entry is written by hand "
                         f"({entry}) and switched off; it is left as it is")
        self.assertEqual(entry.read_text(), mine + "Hidden=true\n")
        wait_until(lambda: self.autostart_mark(program) == 0, 5, "the check mark clear")
        self.click_autostart(program)
        self.wait_log("could not change start at login: the start-at-login entry is written by hand "
                         f"({entry}) and switched off; it is left as it is", count=2)
        self.assertEqual(entry.read_text(), mine + "Hidden=true\n")

    def test_start_at_login_fixed_by_the_managed_settings_is_an_insensitive_item_with_its_state(self):
        entry = self.session.config / "autostart" / f"{IDENTIFIER}.desktop"
        for fixed, state in (("on", 1), ("off", 0)):
            with self.subTest(fixed=fixed):
                if fixed == "off":
                    self.assertTrue(entry.is_file(), "left by the run fixed on")
                self.session.write_managed(f'{{"start_at_login": "{fixed}"}}')
                self.start_watcher()
                program = self.launch()
                # Applied before the tray is built (this session's log holds the earlier run too).
                self.wait_log(f"start at login is {fixed}, as the managed settings fix it", 20)
                self.wait_log("the tray host shows the tray icon", 20, count=1 if fixed == "on" else 2)
                self.assertEqual(entry.is_file(), fixed == "on")
                self.assertEqual(self.logged(f"start at login is {fixed}, as the managed settings fix it"), 1)
                item = menu_layout(program.pid)[12]
                self.assertEqual(item.get("label"), "Start at login")
                self.assertFalse(item.get("enabled", True), "the user cannot change a fixed state")
                self.assertEqual(item.get("toggle-state"), state)
                program.terminate()
                self.watcher.stop()

    def test_tray_message_shows_in_the_panel_tooltip(self):
        standin_control(page_script='document.title = "\\u2063kvd:" + JSON.stringify({k: "tray", tip: "3 calls waiting"});')
        self.start_panel()
        program, wid = self.start_shown()
        wait_until(lambda: item_properties(program.pid)["ToolTip"][3] == "3 calls waiting", 30,
                   "the tooltip from the console")
        px, py = self.panel.icon_point()
        x("xdotool", "mousemove", str(px - 3), str(py))
        x("xdotool", "mousemove", str(px), str(py))
        tip = wait_until(lambda: [r for r in self.panel.popups() if r[3] > 10], 10, "the panel's tooltip")[0]
        self.screenshot_still("tray-tooltip", Rect(*tip))
        self.assertGreater(tip[2], 60, f"a tooltip too narrow for two lines of text: {tip}")

    def test_a_page_that_changes_the_tray_status_in_a_loop_sends_a_few_changes_and_the_last(self):
        # One change per task, as fast as tasks run (a message channel has no timer clamping).
        standin_control(page_script=(
            'let n = 0; const ch = new MessageChannel();'
            'ch.port1.onmessage = () => { document.title = "\\u2063kvd:" + JSON.stringify({k: "tray", tip: "calls " + n});'
            ' if (++n < 5000) ch.port2.postMessage(0); };'
            'ch.port2.postMessage(0);'))
        signals = ItemSignals()
        self.addCleanup(signals.close)
        program, wid = self.start_with_watcher()
        wait_until(lambda: item_properties(program.pid)["ToolTip"][3] == "calls 4999", 30, "the last tooltip")
        sent = signals.names().count("NewToolTip")
        self.assertEqual(item_properties(program.pid)["ToolTip"][3], "calls 4999")
        self.assertLess(sent, 100, f"{sent} tooltip changes sent for 5000")
        print(f"\n  5000 changes sent {sent} NewToolTip signals", file=sys.stderr)

    def test_second_launch_brings_the_hidden_window_forward(self):
        self.start_panel()
        program, wid = self.start_shown()
        self.close(wid)
        wait_until(lambda: self.hidden(program), 10, "the window hidden to the tray")
        second = self.launch("--minimized")
        self.assertEqual(second.wait_exit(10), 0, second.describe())
        self.came_forward(program)
        self.assertEqual(len(self.session.start_lines()), 1)

    def test_panel_killed_while_hidden_brings_the_window_back(self):
        self.start_panel()
        program, wid = self.start_shown()
        self.close(wid)
        wait_until(lambda: self.hidden(program), 10, "the window hidden to the tray")
        self.panel.kill()
        self.came_forward(program)
        self.assertEqual(self.logged("the tray icon is gone; showing the window"), 1)
        # Restarted, the panel shows the icon again.
        self.start_panel()
        self.wait_log("the tray host shows the tray icon", count=2)
        self.panel.icon_point()

    def test_panel_started_after_the_program_gets_the_icon(self):
        program = self.launch()
        wid = program.wait_window()
        wait_until(lambda: self.session.start_lines(), 20, "the start line")
        self.start_panel()
        self.wait_log("the tray host shows the tray icon", 20)
        self.panel.icon_point()
        self.close(wid)
        wait_until(lambda: self.hidden(program), 10, "the window hidden to the tray")
        self.click_icon()
        self.came_forward(program)

    def test_minimized_start_with_a_tray_stays_hidden_until_the_icon_is_clicked(self):
        self.start_panel()
        program = self.launch("--minimized")
        self.wait_log("the tray host shows the tray icon", 20)
        self.assertTrue(any(l.endswith(" starting minimised") for l in self.session.start_lines()))
        self.panel.icon_point()
        time.sleep(1)
        self.assertTrue(self.hidden(program), "the window was shown")
        self.click_icon()
        self.came_forward(program)

    # ---- back from the browser ----

    def test_https_link_then_refocus_after_three_seconds_reloads_once(self):
        standin_control(focus="link-other")
        program = self.launch()
        wid = program.wait_window()
        page = lambda path: any(l.endswith(f"[INFO] page loaded: {path}") for l in self.session.log_lines())
        wait_until(lambda: page("/desktop/login"), 30, "the sign-in page")
        self.click_blank(wid)
        x("xdotool", "key", "Return")  # signs in with the prefilled form
        wait_until(lambda: page("/dashboard/vizizo"), 20, "the overview after signing in")
        self.click_blank(wid)
        x("xdotool", "key", "Return")  # the focused link to the other site
        wait_until(self.session.opened, 10, "the link handed to the system browser")
        mark = standin_control()["seq"]

        def refocus():
            x("xdotool", "windowminimize", "--sync", str(wid))
            x("xdotool", "windowactivate", "--sync", str(wid))
            wait_until(lambda: active_window() == wid, 10, "the window focused again")

        def overview_loads():
            return len([r for r in standin_requests(mark) if r["path"] == "/dashboard/vizizo" and r["method"] == "GET"])

        time.sleep(3.5)
        refocus()
        self.wait_log("back from the browser; reloading the console")
        wait_until(lambda: overview_loads() == 1, 10, "the console reloaded")
        time.sleep(4)
        refocus()
        time.sleep(2)
        self.assertEqual(overview_loads(), 1, "reloaded more than once")
        self.assertEqual(self.logged("back from the browser; reloading the console"), 1)
