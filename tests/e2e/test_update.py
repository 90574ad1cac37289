"""Updates in the real program: the stand-in serves the manifest and the packages, a package
signed by minisign for real with a key pair made by this run, and a PackageKit stand-in on a
private bus that plays the system bus records what the program hands it.

The test build's test-only settings shorten the checker's delays, carry this run's public key
and, where a case needs it, the installer kind of the Debian package.
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from harness import (CONSOLE_ORIGIN, STANDIN_DIR, VERSION, ProgramTestCase, active_window, standin_control,
                     standin_requests, wait_until, windows_of, x, is_viewable)
from tray_hosts import ScriptedWatcher, item_call, menu_click, menu_layout

PROMPT_TITLE = "Update available"
PROGRESS_TITLE = "Kestrava Zozavo update"
FAILURE_TITLE = "Kestrava Zozavo"
HERE = Path(__file__).resolve().parent
PACKAGES = STANDIN_DIR / "updates"


def stacking() -> list[int]:
    """The managed windows, bottom to top, as the window manager stacks them."""
    out = x("xprop", "-root", "_NET_CLIENT_LIST_STACKING", check=False)
    return [int(w, 16) for w in out.split("#", 1)[-1].replace(",", " ").split()] if "#" in out else []


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class Keys:
    """A minisign key pair of this run, and packages signed with it."""

    def __init__(self) -> None:
        self.folder = Path(tempfile.mkdtemp(prefix="kv-e2e-keys-"))
        subprocess.run(["minisign", "-G", "-W", "-p", str(self.folder / "key.pub"), "-s",
                        str(self.folder / "key.sec")], check=True, capture_output=True)
        self.public = b64((self.folder / "key.pub").read_bytes())

    def sign(self, package: Path) -> str:
        signature = self.folder / "last.minisig"
        signature.unlink(missing_ok=True)
        subprocess.run(["minisign", "-S", "-s", str(self.folder / "key.sec"), "-x", str(signature), "-m",
                        str(package)], check=True, capture_output=True)
        return b64(signature.read_bytes())


def build_deb(folder: Path, version: str, payload: bytes) -> bytes:
    """A real Debian package of `version` with `payload` as its one file, built by dpkg-deb."""
    root = folder / f"pkg-{version}"
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN" / "control").write_text(
        f"Package: kv-switch\nVersion: {version}\nArchitecture: amd64\nMaintainer: Kestrava <ops@example.com>\n"
        "Description: desktop shell\n")
    (root / "opt").mkdir()
    (root / "opt" / "payload").write_bytes(payload)
    out = folder / f"kv-switch_{version}.deb"
    subprocess.run(["dpkg-deb", "-Zxz", "--root-owner-group", "--build", str(root), str(out)], check=True,
                   capture_output=True)
    return out.read_bytes()


ATSPI_ROLE_ALERT, ATSPI_ROLE_DIALOG, ATSPI_ROLE_LABEL = 2, 16, 29


def fresh_accessibility_bus() -> None:
    """Ends an accessibility bus left from an earlier case, whose socket went with that case's
    folders, so the program about to start brings up one of its own."""
    from tray_hosts import Gio, GLib, bus, wait_name
    try:
        pid = bus().call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", GLib.Variant("(s)", ("org.a11y.Bus",)),
                              GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 3000, None).unpack()[0]
    except GLib.Error:
        _private_accessibility_sockets()
        return  # none running
    os.kill(pid, signal.SIGTERM)
    wait_name("org.a11y.Bus", False, 10, "the old accessibility bus to end")
    _private_accessibility_sockets()


_a11y_runtime: str | None = None


def _private_accessibility_sockets() -> None:
    """The next accessibility bus the session bus starts keeps its socket in a folder of this
    run's own /tmp: without a runtime folder its socket is named by the display alone under the
    shared $HOME, and runs side by side took each other's bus."""
    global _a11y_runtime
    from tray_hosts import Gio, GLib, bus
    if _a11y_runtime is None:
        _a11y_runtime = tempfile.mkdtemp(prefix="kv-e2e-a11y-")
    bus().call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "UpdateActivationEnvironment", GLib.Variant("(a{ss})", ({"XDG_RUNTIME_DIR": _a11y_runtime},)),
                    None, Gio.DBusCallFlags.NONE, 3000, None)


def dialog_texts(pid: int, title: str | None = None) -> list[str]:
    """The texts of the program's dialogs (and of its window titled `title`) as the accessibility
    bus shows them (labels only). Plain D-Bus calls with short time-outs: an application that
    went away without leaving the registry must not stall or end the test."""
    from tray_hosts import Gio, GLib, bus
    try:
        address = bus().call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                  GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 3000, None).unpack()[0]
        a11y = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
    except GLib.Error:
        return []

    def call(name, path, interface, method, args=None, reply=None):
        return a11y.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                              Gio.DBusCallFlags.NONE, 2000, None).unpack()

    def prop(name, path, key):
        return call(name, path, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", ("org.a11y.atspi.Accessible", key)), "(v)")[0]

    def children(name, path):
        return call(name, path, "org.a11y.atspi.Accessible", "GetChildren", None, "(a(so))")[0]

    def role(name, path):
        return call(name, path, "org.a11y.atspi.Accessible", "GetRole", None, "(u)")[0]

    texts: list[str] = []
    # Every client of the bus, asked at its own accessible root: the registry's own list was seen
    # to keep an ended run of the program and to leave out the running one.
    try:
        names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", None,
                     "(as)")[0]
    except GLib.Error:
        return []
    apps = [(n, "/org/a11y/atspi/accessible/root") for n in names if n.startswith(":")]
    def wanted(node) -> bool:
        try:
            return role(*node) in (ATSPI_ROLE_ALERT, ATSPI_ROLE_DIALOG) or bool(title and prop(*node, "Name") == title)
        except GLib.Error:
            return False

    for name, path in apps:
        try:
            if call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0] != pid:
                continue
            stack = [c for c in children(name, path) if wanted(c)]
        except GLib.Error:
            continue
        # A window that was just destroyed may still be listed for a while and answer with an
        # error: it is passed over, not taken for the whole application.
        while stack:
            node = stack.pop()
            try:
                if role(*node) == ATSPI_ROLE_LABEL:
                    texts.append(prop(*node, "Name"))
                stack.extend(children(*node))
            except GLib.Error:
                continue
    a11y.close_sync(None)
    return texts


def accessibility_apps() -> list[tuple[str, int, str]]:
    """The applications the accessibility registry lists: bus name, process and its name (for a
    failure's message)."""
    from tray_hosts import Gio, GLib, bus
    out = []
    try:
        address = bus().call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                  GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 3000, None).unpack()[0]
        a11y = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        apps = a11y.call_sync("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
                              "GetChildren", None, GLib.VariantType("(a(so))"), Gio.DBusCallFlags.NONE, 2000,
                              None).unpack()[0]
    except GLib.Error as e:
        return [("?", 0, str(e))]
    for name, _ in apps:
        try:
            pid = a11y.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), GLib.VariantType("(u)"),
                                 Gio.DBusCallFlags.NONE, 2000, None).unpack()[0]
            comm = Path(f"/proc/{pid}/comm").read_text().strip() if Path(f"/proc/{pid}/comm").exists() else "gone"
        except GLib.Error as e:
            pid, comm = 0, str(e)
        out.append((name, pid, comm))
    a11y.close_sync(None)
    return out


def manifest(version: str, name: str, signature: str, notes: str = "fixes") -> str:
    url = f"{CONSOLE_ORIGIN}/downloads/desktop/{name}"
    return json.dumps({"version": version, "notes": notes, "pub_date": "2026-12-19T08:00:00Z",
                       "platforms": {"linux-x86_64-deb": {"url": url, "signature": signature},
                                     "linux-x86_64": {"url": url, "signature": signature},
                                     "windows-x86_64": {"url": url + ".exe", "signature": signature}}})


class Updates(ProgramTestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.keys = Keys()
        PACKAGES.mkdir(exist_ok=True)
        cls.good_bytes = build_deb(cls.keys.folder, "0.2.0", os.urandom(300_000))
        cls.good = PACKAGES / "kv-switch_0.2.0_amd64.deb"
        cls.good.write_bytes(cls.good_bytes)
        cls.good_signature = cls.keys.sign(cls.good)
        # Signed as the good one, served with one byte changed.
        corrupted = bytearray(cls.good_bytes)
        corrupted[150_000] ^= 0x01
        (PACKAGES / "kv-switch_0.2.0_corrupted.deb").write_bytes(bytes(corrupted))
        # An old release, validly signed back then.
        cls.old = PACKAGES / "kv-switch_0.0.9_amd64.deb"
        cls.old.write_bytes(build_deb(cls.keys.folder, "0.0.9", os.urandom(1000)))
        cls.old_signature = cls.keys.sign(cls.old)

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls.keys.folder, ignore_errors=True)

    def setUp(self) -> None:
        super().setUp()
        self.bus_address = f"unix:path={self.session.root}/system_bus"
        self.record = self.session.root / "packagekit.jsonl"
        self.record.touch()
        self.helpers: list[subprocess.Popen] = []
        self.watcher: ScriptedWatcher | None = None
        self.session.extra_env.update(KV_TEST_UPDATE_DELAY_MS="1000", KV_TEST_UPDATE_INTERVAL_MS="3000",
                                      KV_TEST_UPDATER_PUBKEY=self.keys.public, KV_TEST_INSTALLER_KIND="deb",
                                      DBUS_SYSTEM_BUS_ADDRESS=self.bus_address)
        self.start_private_system_bus()

    def tearDown(self) -> None:
        if self.watcher is not None:
            self.watcher.stop()
        for helper in self.helpers:
            helper.terminate()
            try:
                helper.wait(5)
            except subprocess.TimeoutExpired:
                helper.kill()
        self.artifacts.mkdir(parents=True, exist_ok=True)
        for f in (self.record, self.packagekit_out):
            if f.exists():
                shutil.copy(f, self.artifacts / f.name)
        super().tearDown()

    # ---- helpers ----

    def start_private_system_bus(self, fail: str | None = None) -> None:
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--address={self.bus_address}",
                                "--print-address=1"], stdout=subprocess.PIPE, text=True)
        self.helpers.append(bus)
        bus.stdout.readline()  # the daemon listens once it printed its address
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus_address)
        args = ["/usr/bin/python3", str(HERE / "packagekit_standin.py"), "--record", str(self.record)]
        if fail:
            args += ["--fail", fail]
        self.packagekit_out = self.session.root / "packagekit.out"
        with self.packagekit_out.open("w") as out:
            self.packagekit = subprocess.Popen(args, env=env, stdout=out, stderr=subprocess.STDOUT)
        self.helpers.insert(0, self.packagekit)
        wait_until(lambda: "packagekit ready" in self.packagekit_out.read_text(), 10, "the PackageKit stand-in")

    def serve(self, version: str, name: str = "kv-switch_0.2.0_amd64.deb", signature: str | None = None,
              **settings) -> None:
        standin_control(update={"status": 200, "manifest": manifest(version, name, signature or self.good_signature),
                                **settings})

    def handed_over(self) -> list[dict]:
        return [json.loads(line) for line in self.record.read_text().splitlines() if line]

    def dialog(self, program, title: str, timeout: float = 20) -> int:
        def shown():
            if program.proc.poll() is not None:
                raise AssertionError(f"the program ended. {program.describe()}")
            return next(iter(windows_of(program.pid, title)), None)
        return wait_until(shown, timeout, f'a dialog titled "{title}"')

    def press(self, wid: int, key: str) -> None:
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        x("xdotool", "key", "--clearmodifiers", key)

    def package_requests(self) -> list[dict]:
        return [r for r in standin_requests(self.requests_mark)
                if r["path"].startswith("/downloads/desktop/") and r["path"] != "/downloads/desktop/latest.json"]

    def download_folder(self) -> Path:
        return self.session.cache / os.environ.get("KV_E2E_IDENTIFIER", "") / "updates"

    def leftover_packages(self) -> list[Path]:
        folder = self.download_folder()
        return list(folder.iterdir()) if folder.exists() else []

    def start_in_tray(self):
        """The program with a tray host, its window closed to the tray."""
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.watcher = ScriptedWatcher(self.artifacts / "watcher.out")
        program = self.launch()
        main = program.wait_window()
        wait_until(lambda: self.watcher.registered(), 20, "the tray item registered")
        x("xdotool", "windowactivate", "--sync", str(main), check=False)
        x("wmctrl", "-i", "-c", str(main))
        wait_until(lambda: not windows_of(program.pid), 10, "the window closed to the tray")
        return program, main

    def assert_above_with_focus(self, dialog: int, main: int, what: str) -> None:
        def forward():
            order = stacking()
            return active_window() == dialog and main in order and dialog in order and \
                order.index(dialog) > order.index(main)
        try:
            wait_until(forward, 10, what)
        except AssertionError:
            self.screenshot("dialog-behind")
            names = {w: x("xdotool", "getwindowname", str(w), check=False).strip() for w in stacking()}
            raise AssertionError(f"{what}: active {active_window()}, dialog {dialog}, main {main}, "
                                 f"stacking {names}") from None
        self.screenshot("dialog-above")

    # ---- cases ----

    def test_a_prompt_that_came_while_in_the_tray_is_above_the_window_brought_back(self):
        self.serve("0.2.0")
        program, main = self.start_in_tray()
        prompt = self.dialog(program, PROMPT_TITLE)
        # The window is brought back over the tray; the prompt must not stay unseen behind it.
        item_call(program.pid, "Activate", 0, 0)
        wait_until(lambda: windows_of(program.pid) and is_viewable(main), 10, "the window shown again")
        self.assert_above_with_focus(prompt, main, "the prompt above the window, holding the focus")
        # Return typed now answers the prompt the user sees.
        x("xdotool", "key", "--clearmodifiers", "Return")
        wait_until(lambda: len(self.session.start_lines()) >= 2, 30, "the program to start again")
        self.assertEqual(len(self.handed_over()), 1)

    def test_after_an_update_a_program_started_hidden_at_login_comes_back_shown(self):
        self.serve("0.2.0")
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.watcher = ScriptedWatcher(self.artifacts / "watcher.out")
        program = self.launch("--minimized")
        prompt = self.dialog(program, PROMPT_TITLE)
        self.assertEqual(windows_of(program.pid), [], "the window stays in the tray until the update")
        self.press(prompt, "Return")
        wait_until(lambda: len(self.session.start_lines()) >= 2, 30, "the program to start again")
        self.assertTrue(self.session.start_lines()[0].endswith(" starting minimised"))
        self.assertTrue(self.session.start_lines()[1].endswith(f"] Kestrava Zozavo {VERSION} starting"),
                        self.session.start_lines())
        program.wait_window(30)
        self.assertEqual(len(self.handed_over()), 1)

    def test_the_failure_dialog_is_above_the_window_a_second_launch_brings_back(self):
        self.serve("0.2.0", "kv-switch_0.2.0_corrupted.deb")
        program, main = self.start_in_tray()
        self.press(self.dialog(program, PROMPT_TITLE), "Return")
        self.wait_log("update failed: The signature verification failed")
        failure = wait_until(lambda: [w for w in windows_of(program.pid, FAILURE_TITLE) if w != main],
                             20, "the failure dialog")[0]
        second = self.launch()
        self.assertEqual(second.wait_exit(10), 0, second.describe())
        wait_until(lambda: is_viewable(main), 10, "the window shown again")
        self.assert_above_with_focus(failure, main, "the failure dialog above the window, holding the focus")
        x("xdotool", "key", "--clearmodifiers", "Return")
        wait_until(lambda: not windows_of(program.pid, FAILURE_TITLE) or
                   windows_of(program.pid, FAILURE_TITLE) == [main], 10, "the failure dialog answered")

    def test_newer_release_prompts_modal_to_the_main_window_also_while_hidden(self):
        self.serve("0.2.0")
        program = self.launch()
        main = program.wait_window()
        # Hidden the way closing to the tray hides it: unmapped, before the first check.
        x("xdotool", "windowunmap", "--sync", str(main))
        prompt = self.dialog(program, PROMPT_TITLE)
        self.wait_log(f"update 0.2.0 available")
        self.assertIn(f"# {hex(main)}", x("xprop", "-id", str(prompt), "WM_TRANSIENT_FOR"),
                      "the prompt is modal to the main window")
        self.screenshot_still("prompt-window-hidden", prompt)
        self.assertTrue(is_viewable(prompt), "the prompt is on screen while the main window is hidden")
        manifest_request = [r for r in standin_requests(self.requests_mark) if r["path"] == "/downloads/desktop/latest.json"][0]
        self.assertEqual(manifest_request["headers"].get("Accept"), "application/json")
        self.assertTrue(manifest_request["headers"].get("User-Agent", "").startswith(f"kv-switch-updater/{VERSION}"))

    def stands_down(self, line: str) -> None:
        """A newer release is served, yet no check asks for it: the log says why, once."""
        self.serve("0.2.0")
        program = self.launch()
        program.wait_window()
        self.wait_log(f"not checking for updates: {line}")
        # Three more scheduled checks pass, each ending where the first did.
        time.sleep(10)
        self.assertEqual([r for r in standin_requests(self.requests_mark) if r["path"].endswith("latest.json")], [])
        self.assertEqual(windows_of(program.pid, PROMPT_TITLE), [])
        self.assertEqual(sum(l.endswith(f"not checking for updates: {line}") for l in self.session.log_lines()), 1)
        self.assertFalse(any("up to date" in l or "update check failed" in l for l in self.session.log_lines()))

    def test_managed_settings_with_updates_off_stand_the_updater_down(self):
        self.session.write_managed('{"updates": "off"}')
        self.stands_down("the managed settings turn them off")

    def test_an_apt_repository_providing_the_package_stands_the_updater_down(self):
        # apt as it answers on a desk of a fleet: the package comes from the company's repository.
        apt_cache = self.session.root / "apt-cache"
        apt_cache.write_text("#!/bin/sh\n[ \"$1 $2\" = 'policy kv-switch' ] || exit 1\ncat <<'EOF'\n"
                             "kv-switch:\n  Installed: 0.1.1\n  Candidate: 0.1.1\n  Version table:\n"
                             " *** 0.1.1 500\n        500 https://apt.kestrava.example/fleet stable/main amd64 Packages\n"
                             "        100 /var/lib/dpkg/status\nEOF\n")
        apt_cache.chmod(0o755)
        self.session.extra_env["KV_TEST_APT_CACHE"] = str(apt_cache)
        self.stands_down("an apt repository provides kv-switch")

    def test_a_hostile_managed_file_is_ignored_with_a_log_line_and_updates_go_on(self):
        self.session.write_managed('{"updates": "off"' + " " * 100)
        self.serve("0.2.0")
        program = self.launch()
        program.wait_window()
        self.dialog(program, PROMPT_TITLE)
        self.assertTrue(any(l.endswith(f"managed settings: ignoring the file (not JSON) in {self.session.managed}/managed.json")
                            for l in self.session.log_lines()), self.session.log_lines())

    def install_version_under(self, program_file: Path, version: str) -> None:
        """Puts another version's record in place as a package upgrade does (a new file renamed over)."""
        folder = program_file.parent.parent / "lib" / "kv-switch"
        (folder / "version.dpkg-new").write_text(f"{version}\n")
        (folder / "version.dpkg-new").rename(folder / "version")

    def test_another_version_installed_under_the_running_program_asks_to_restart(self):
        self.serve(VERSION)
        copied = self.session.copy_of_the_program()
        program = self.launch(program=copied)
        main = program.wait_window()
        self.wait_log("up to date (" + VERSION + ")")

        def question() -> int:
            return wait_until(lambda: [w for w in windows_of(program.pid, FAILURE_TITLE) if w != main],
                              20, "the restart question")[0]

        self.install_version_under(copied, "0.2.0")
        asked = question()
        self.wait_log(f"version 0.2.0 was installed under the running {VERSION}; asking to restart")
        self.assertIn(f"# {hex(main)}", x("xprop", "-id", str(asked), "WM_TRANSIENT_FOR"),
                      "the question is modal to the main window")
        self.screenshot_still("restart-question", asked)
        # Later: the program runs on, and the rest of the upgrade asks nothing more.
        self.press(asked, "Escape")
        wait_until(lambda: windows_of(program.pid, FAILURE_TITLE) == [main], 10, "the question to close")
        self.install_version_under(copied, "0.2.0")
        time.sleep(2)
        self.assertEqual(windows_of(program.pid, FAILURE_TITLE), [main])
        self.assertIsNone(program.proc.poll())
        # A newer one asks again; Restart starts the installed program anew.
        self.install_version_under(copied, "0.3.0")
        self.press(question(), "Return")
        self.wait_log("restarting into version 0.3.0")
        wait_until(lambda: len(self.session.start_lines()) >= 2, 30, "the program to start again")
        self.assertEqual(program.proc.poll(), None, "the restarted program runs")

    def test_the_prompt_shows_the_release_notes_as_plain_text(self):
        notes = "Faster call records.\r\n\n\n<b>Trunk</b> view \u202efixed\u0007.\n" + "more\n" * 30
        standin_control(update={"status": 200, "manifest": manifest("0.2.0", "kv-switch_0.2.0_amd64.deb",
                                                                     self.good_signature, notes)})
        fresh_accessibility_bus()
        program = self.launch()
        program.wait_window()
        prompt = self.dialog(program, PROMPT_TITLE)
        expected = ("Version 0.2.0 of Kestrava Zozavo is ready. You have " + VERSION + ".\n\nFaster call records."
                    "\n\n<b>Trunk</b> view fixed.\n" + "more\n" * 9 + "more\u2026\n\nInstall it now? The app closes, "
                    "updates and opens again in a few seconds. Calls on the switch are not affected.")
        texts = wait_until(lambda: dialog_texts(program.pid), 30, "the prompt's text on the accessibility bus")
        self.screenshot_still("prompt-notes", prompt)
        self.assertIn(expected, texts)

    def test_check_for_updates_in_the_tray_menu_answers_at_once(self):
        # No scheduled check in this case: every answer comes from the menu entry.
        self.session.extra_env.update(KV_TEST_UPDATE_DELAY_MS="3600000", KV_TEST_UPDATE_INTERVAL_MS="3600000")
        self.serve(VERSION)
        self.artifacts.mkdir(parents=True, exist_ok=True)
        watcher = ScriptedWatcher(self.artifacts / "watcher.out")
        self.addCleanup(watcher.stop)
        fresh_accessibility_bus()
        program = self.launch()
        main = program.wait_window()
        self.wait_log("the tray host shows the tray icon")
        entry = next((e for e in menu_layout(program.pid) if e.get("label") == "Check for updates\u2026"), None)
        self.assertIsNotNone(entry, menu_layout(program.pid))
        menu_click(program.pid, entry["id"])
        answer = wait_until(lambda: [w for w in windows_of(program.pid, FAILURE_TITLE) if w != main], 20,
                            "the answer to the check")[0]
        # The accessibility registry may take a while to list a new window when the machine is busy.
        wait_until(lambda: f"Kestrava Zozavo {VERSION} is up to date." in dialog_texts(program.pid), 30,
                   "the up-to-date answer")
        self.screenshot("check-up-to-date")
        self.press(answer, "Return")
        wait_until(lambda: answer not in windows_of(program.pid, FAILURE_TITLE), 10, "the answer to close")
        self.serve("0.2.0")
        menu_click(program.pid, entry["id"])
        self.dialog(program, PROMPT_TITLE)
        self.wait_log("update 0.2.0 available")
        self.assertEqual(sum(l.endswith("] update check asked for") for l in self.session.log_lines()), 2)

    def test_later_suppresses_the_same_release_for_the_run(self):
        self.serve("0.2.0")
        program = self.launch()
        program.wait_window()
        prompt = self.dialog(program, PROMPT_TITLE)
        self.screenshot_still("prompt", prompt)
        self.press(prompt, "Escape")
        wait_until(lambda: not windows_of(program.pid, PROMPT_TITLE), 10, "the prompt to close")
        mark = standin_control()["seq"]
        # Two more scheduled checks find the same release and stay silent.
        wait_until(lambda: len([r for r in standin_requests(mark) if r["path"].endswith("latest.json")]) >= 2,
                   20, "two more checks")
        self.assertEqual(windows_of(program.pid, PROMPT_TITLE), [])
        self.assertEqual(sum(l.endswith("update 0.2.0 available") for l in self.session.log_lines()), 1)
        # A newer release prompts again.
        self.serve("0.3.0")
        self.dialog(program, PROMPT_TITLE)
        self.wait_log("update 0.3.0 available")
        self.assertEqual(self.package_requests(), [])

    def test_install_and_restart_hands_exactly_the_verified_file_to_packagekit_and_restarts(self):
        self.serve("0.2.0")
        program = self.launch()
        program.wait_window()
        prompt = self.dialog(program, PROMPT_TITLE)
        self.press(prompt, "Return")
        self.dialog(program, PROGRESS_TITLE)
        time.sleep(1.2)
        self.screenshot("progress")
        wait_until(lambda: len(self.session.start_lines()) >= 2, 30, "the program to start again")
        handed = self.handed_over()
        self.assertEqual(len(handed), 1, handed)
        self.assertEqual(handed[0]["flags"], 0)
        self.assertTrue(handed[0]["interactive"], "the system may ask for authorisation")
        self.assertIn("interactive=true", handed[0]["hints"])
        (file,) = handed[0]["files"]
        self.assertEqual(file.get("sha256"), hashlib.sha256(self.good_bytes).hexdigest(), file)
        self.assertEqual(file["mode"], "0o600")
        self.assertEqual(file["folder_mode"], "0o700")
        self.assertEqual(Path(file["path"]).parent, self.download_folder())
        self.assertEqual(self.leftover_packages(), [])
        (download,) = self.package_requests()
        self.assertEqual(download["headers"].get("Accept"), "application/octet-stream")
        self.assertEqual(program.proc.poll(), None, "the restarted program runs")

    def test_a_corrupted_package_shows_the_failure_dialog_and_hands_nothing_over(self):
        self.serve("0.2.0", "kv-switch_0.2.0_corrupted.deb")
        program = self.launch()
        main = program.wait_window()
        prompt = self.dialog(program, PROMPT_TITLE)
        self.press(prompt, "Return")
        self.wait_log("update failed: The signature verification failed")
        failure = wait_until(lambda: [w for w in windows_of(program.pid, FAILURE_TITLE) if w != main],
                             20, "the failure dialog")[0]
        self.assertNotIn(hex(main), x("xprop", "-id", str(failure), "WM_TRANSIENT_FOR", check=False))
        self.screenshot("failure")
        self.assertEqual(self.handed_over(), [])
        self.assertEqual(self.leftover_packages(), [])
        self.assertEqual(len(self.session.start_lines()), 1)
        # The next scheduled check offers the same release again.
        self.press(failure, "Return")
        self.dialog(program, PROMPT_TITLE)

    def test_an_old_signed_package_announced_as_newer_is_refused(self):
        self.serve("9.0.0", "kv-switch_0.0.9_amd64.deb", self.old_signature)
        program = self.launch()
        main = program.wait_window()
        self.press(self.dialog(program, PROMPT_TITLE), "Return")
        self.wait_log("update failed: the package is version 0.0.9, not the announced 9.0.0; it is not installed", 30)
        wait_until(lambda: [w for w in windows_of(program.pid, FAILURE_TITLE) if w != main], 20, "the failure dialog")
        self.screenshot("downgrade-refused")
        self.assertEqual(self.handed_over(), [])
        self.assertEqual(self.leftover_packages(), [])
        self.assertEqual(len(self.session.start_lines()), 1)

    def test_a_download_cut_off_midway_fails_and_leaves_nothing(self):
        self.serve("0.2.0", package_mode="cut")
        program = self.launch()
        program.wait_window()
        self.press(self.dialog(program, PROMPT_TITLE), "Return")
        self.wait_log("update failed: Connection terminated unexpectedly", 30)
        self.assertEqual(self.handed_over(), [])
        self.assertEqual(self.leftover_packages(), [])

    def test_a_plain_build_fails_clearly_without_downloading(self):
        del self.session.extra_env["KV_TEST_INSTALLER_KIND"]
        self.serve("0.2.0")
        program = self.launch()
        main = program.wait_window()
        self.press(self.dialog(program, PROMPT_TITLE), "Return")
        self.wait_log("update failed: this build records no installer kind, so it cannot install updates; "
                      "install the new version by hand")
        wait_until(lambda: [w for w in windows_of(program.pid, FAILURE_TITLE) if w != main], 20, "the failure dialog")
        self.assertEqual(self.package_requests(), [])
        self.assertEqual(self.handed_over(), [])

    def test_a_refused_installation_ends_in_the_failure_dialog(self):
        for helper in self.helpers:
            helper.terminate()
            helper.wait(5)
        self.helpers.clear()
        self.start_private_system_bus(fail="Not authorized")
        self.serve("0.2.0")
        program = self.launch()
        main = program.wait_window()
        self.press(self.dialog(program, PROMPT_TITLE), "Return")
        self.wait_log("update failed: PackageKit could not install the package: Not authorized", 30)
        wait_until(lambda: [w for w in windows_of(program.pid, FAILURE_TITLE) if w != main], 20, "the failure dialog")
        self.assertEqual(len(self.handed_over()), 1)
        self.assertEqual(self.leftover_packages(), [])
        self.assertEqual(len(self.session.start_lines()), 1)

    def test_no_packagekit_on_the_system_ends_in_the_failure_dialog(self):
        self.packagekit.terminate()
        self.packagekit.wait(5)
        self.serve("0.2.0")
        program = self.launch()
        main = program.wait_window()
        self.press(self.dialog(program, PROMPT_TITLE), "Return")
        wait_until(lambda: any("update failed: PackageKit is not available: " in l for l in self.session.log_lines()),
                   30, "the failure")
        wait_until(lambda: [w for w in windows_of(program.pid, FAILURE_TITLE) if w != main], 20, "the failure dialog")
        self.assertEqual(self.leftover_packages(), [])

    def test_a_trickled_package_ends_in_the_failure_dialog(self):
        self.serve("0.2.0", package_mode="trickle")
        fresh_accessibility_bus()
        program = self.launch()
        main = program.wait_window()
        self.press(self.dialog(program, PROMPT_TITLE), "Return")
        # The progress window is there from the download's start, with bytes and percent.
        self.dialog(program, PROGRESS_TITLE)
        size = len(self.good_bytes) / 1048576
        wait_until(lambda: {"Downloading Kestrava Zozavo 0.2.0\u2026", f"0.0 MB of {size:.1f} MB (0 %)"}
                   <= set(dialog_texts(program.pid, PROGRESS_TITLE)), 30, "the download's progress")
        self.screenshot("progress-downloading")
        wait_until(lambda: any("update failed: the package arrives too slowly: " in l for l in self.session.log_lines()),
                   90, "the trickled download to fail")
        wait_until(lambda: [w for w in windows_of(program.pid, FAILURE_TITLE) if w != main], 20, "the failure dialog")
        self.screenshot("trickle-failure")
        wait_until(lambda: not windows_of(program.pid, PROGRESS_TITLE), 10, "the progress window to close")
        self.assertEqual(self.handed_over(), [])
        self.assertEqual(self.leftover_packages(), [])

    def test_manifests_and_packages_come_over_https_only(self):
        plain_origin = "http://localhost:%d" % (int(CONSOLE_ORIGIN.rsplit(":", 1)[1]) + 2)
        # A redirect to plain http is refused before anything is sent there.
        standin_control(update={"mode": "redirect_http"})
        program = self.launch()
        program.wait_window()
        self.wait_log("update check failed: no update endpoint gave a manifest "
                      "(last: redirected to an address that is not https)")
        self.assertEqual([r for r in standin_requests(self.requests_mark) if r.get("site") == "http"], [])
        # A release whose package is offered over plain http is no release to offer.
        standin_control(update={"mode": "normal", "status": 200,
                                "manifest": manifest("0.2.0", "kv-switch_0.2.0_amd64.deb", self.good_signature)
                                .replace(CONSOLE_ORIGIN, plain_origin)})
        self.wait_log("update check failed: the package of release 0.2.0 is not offered at an https address")
        self.assertEqual(windows_of(program.pid, PROMPT_TITLE), [])
        self.assertEqual(self.package_requests(), [])
        self.assertEqual([r for r in standin_requests(self.requests_mark) if r.get("site") == "http"], [])

    def test_failed_checks_are_warnings_and_the_checker_keeps_going(self):
        program = self.launch()
        program.wait_window()
        # Reset leaves the manifest at 404.
        self.wait_log("update check failed: no update endpoint gave a manifest (last: status 404)")
        standin_control(update={"mode": "redirect_loop"})
        self.wait_log("update check failed: no update endpoint gave a manifest (last: Too many redirects)")
        standin_control(update={"mode": "normal", "status": 200, "manifest": '{"version": '})
        wait_until(lambda: any("update check failed: failed to deserialize update response: parse error" in l
                               for l in self.session.log_lines()), 20, "the truncated manifest to fail the check")
        standin_control(update={"status": 204, "manifest": ""})
        mark = standin_control()["seq"]
        wait_until(lambda: any(r["path"].endswith("latest.json") for r in standin_requests(mark)), 20, "a check")
        standin_control(update={"status": 200, "manifest": manifest(VERSION, "x.deb", "c2ln")})
        self.wait_log(f"up to date ({VERSION})")
        self.assertEqual(windows_of(program.pid, PROMPT_TITLE), [])


if __name__ == "__main__":
    unittest.main()
