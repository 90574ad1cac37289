"""Tray hosts for the e2e suites, on the session bus of the run:

- `Panel`: xfce4-panel with its default panel, whose status tray is a real StatusNotifierItem
  host and is itself the StatusNotifierWatcher. Started after the window manager, with its own
  settings daemon (xfconfd) in the case's folders, so nothing of it outlives the case.
- `ScriptedWatcher`: tests/e2e/watcher.py, for what a panel cannot show: it registers items (or
  refuses them) and vanishes on command.

And readers for the item itself: its properties and the menu it exports (dbusmenu), through Gio.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from harness import Screenshot, Session, is_viewable, wait_until, x, x_geometry  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
XFCONFD = Path("/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd")
HERE = Path(__file__).resolve().parent

_bus: Gio.DBusConnection | None = None


def bus() -> Gio.DBusConnection:
    global _bus
    if _bus is None:
        _bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return _bus


def call(name: str, path: str, interface: str, method: str, args: GLib.Variant | None = None,
         reply: str | None = None, timeout_ms: int = 5000):
    result = bus().call_sync(name, path, interface, method, args,
                             GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NO_AUTO_START,
                             timeout_ms, None)
    return result.unpack() if result is not None else None


def name_owner(name: str) -> str | None:
    try:
        return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                    GLib.Variant("(s)", (name,)), "(s)")[0]
    except GLib.Error:
        return None


def pid_of(name: str) -> int:
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0]


def wait_name(name: str, present: bool, timeout: float, what: str) -> None:
    wait_until(lambda: (name_owner(name) is not None) == present, timeout, what)


def _end_group(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        pass


class Panel:
    """xfce4-panel of one case."""

    def __init__(self, session: Session, log: Path) -> None:
        self.session = session
        self.log = log
        self.xfconfd: subprocess.Popen | None = None
        self.panel: subprocess.Popen | None = None

    def start(self, timeout: float = 30) -> "Panel":
        env = self.session.env()
        with self.log.open("ab") as log:
            self._start(env, log, timeout)
        return self

    def _start(self, env: dict, log, timeout: float) -> None:
        # The panel's settings come from xfconfd; one of the case's own keeps them in its folders
        # (a bus-activated one would write into the user's).
        if self.xfconfd is None or self.xfconfd.poll() is not None:
            wait_name("org.xfce.Xfconf", False, 10, "an earlier settings daemon to leave the bus")
            self.xfconfd = subprocess.Popen([str(XFCONFD)], env=env, stdout=log, stderr=subprocess.STDOUT,
                                            start_new_session=True)
            wait_name("org.xfce.Xfconf", True, 10, "xfconfd on the bus")
        wait_name(WATCHER, False, 10, "no other StatusNotifierWatcher on the bus")
        self.panel = subprocess.Popen(["xfce4-panel"], env=env, stdout=log, stderr=subprocess.STDOUT,
                                      start_new_session=True)
        wait_name(WATCHER, True, timeout, "xfce4-panel's status tray (the StatusNotifierWatcher)")

    def kill(self) -> None:
        """Ends the panel at once, as a crash would; its status tray leaves the bus with it."""
        if self.panel is not None:
            os.killpg(self.panel.pid, signal.SIGKILL)
            self.panel.wait(5)
            self.panel = None
        wait_name(WATCHER, False, 10, "the status tray to leave the bus")

    def stop(self) -> None:
        if self.panel is not None:
            _end_group(self.panel)
            self.panel = None
        if self.xfconfd is not None:
            _end_group(self.xfconfd)
            self.xfconfd = None

    def _windows(self) -> list[tuple[int, int, int, int]]:
        """What the status tray has on screen (the plugin runs in a process of its own)."""
        owner = name_owner(WATCHER)
        if owner is None:
            raise AssertionError("no status tray on the bus")
        out = x("xdotool", "search", "--pid", str(pid_of(owner)), check=False)
        rects = [x_geometry(int(w)) for w in out.split() if is_viewable(int(w))]
        return [r for r in rects if r[2] > 1 and r[3] > 1]

    def tray_rect(self) -> tuple[int, int, int, int]:
        """The status tray's own window in the panel (at the top of the screen): x, y, w, h."""
        rects = self._windows()
        if not rects:
            raise AssertionError("the status tray has no window on screen")
        return min(rects, key=lambda r: (r[1], -r[2] * r[3]))

    def popups(self) -> list[tuple[int, int, int, int]]:
        """What the status tray shows below the panel: its menu or a tooltip."""
        tray = self.tray_rect()
        return [r for r in self._windows() if r != tray]

    def menu_rect(self) -> tuple[int, int, int, int] | None:
        """The tray menu the status tray pops up, while it is open."""
        rects = [r for r in self.popups() if r[3] > 64]
        return rects[0] if rects else None

    def icon_point(self, timeout: float = 15) -> tuple[int, int]:
        """The middle of what the status tray draws (the only icon in it), once it is drawn."""
        def drawn():
            try:
                rx, ry, rw, rh = self.tray_rect()
            except AssertionError:
                return None  # the watcher is on the bus before its window is on screen
            shot = Screenshot()
            background = shot.pixel(rx, ry)
            xs, ys = [], []
            for py in range(ry, ry + rh):
                for px in range(rx, rx + rw):
                    if any(abs(a - b) > 48 for a, b in zip(shot.pixel(px, py), background)):
                        xs.append(px)
                        ys.append(py)
            if len(xs) < 20:
                return None
            return ((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)
        return wait_until(drawn, timeout, "the tray icon drawn in the status tray", 0.3)

    def icon_drawn(self) -> bool:
        try:
            self.icon_point(timeout=0.5)
            return True
        except AssertionError:
            return False


class ScriptedWatcher:
    """tests/e2e/watcher.py as a process; `stop()` makes it vanish from the bus."""

    def __init__(self, out: Path, refuse: bool = False) -> None:
        self.out = out
        wait_name(WATCHER, False, 10, "no other StatusNotifierWatcher on the bus")
        args = [sys.executable, str(HERE / "watcher.py")] + (["--refuse"] if refuse else [])
        with out.open("wb") as sink:
            self.proc = subprocess.Popen(args, stdout=sink, stderr=subprocess.STDOUT, start_new_session=True)
        wait_until(lambda: "ready" in self.lines(), 10, "the scripted watcher on the bus")

    def lines(self) -> list[str]:
        try:
            return self.out.read_text().splitlines()
        except FileNotFoundError:
            return []

    def registered(self) -> list[str]:
        return [l.split(" ", 1)[1] for l in self.lines() if l.startswith("registered ")]

    def stop(self) -> None:
        _end_group(self.proc)
        wait_name(WATCHER, False, 10, "the scripted watcher to leave the bus")


# ---- the item, as a host sees it ----

def item_name(pid: int) -> str:
    return f"org.kde.StatusNotifierItem-{pid}-1"


def item_properties(pid: int) -> dict:
    return call(item_name(pid), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")[0]


def item_call(pid: int, method: str, *args: int) -> None:
    call(item_name(pid), "/StatusNotifierItem", ITEM_INTERFACE, method, GLib.Variant("(ii)", args))


def menu_layout(pid: int) -> list[dict]:
    """The exported menu's top-level entries: their id and properties."""
    path = item_properties(pid)["Menu"]
    _, layout = call(item_name(pid), path, MENU_INTERFACE, "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    _, _, children = layout
    return [{"id": child[0], **child[1]} for child in children]


def menu_click(pid: int, entry_id: int) -> None:
    path = item_properties(pid)["Menu"]
    call(item_name(pid), path, MENU_INTERFACE, "Event",
         GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)))


class ItemSignals:
    """Collects the signals of every item on the bus (NewToolTip, ...) from its creation on."""

    def __init__(self) -> None:
        self.seen: list[str] = []
        self.id = bus().signal_subscribe(None, ITEM_INTERFACE, None, "/StatusNotifierItem", None,
                                         Gio.DBusSignalFlags.NONE,
                                         lambda *a: self.seen.append(a[4]))

    def names(self) -> list[str]:
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return self.seen

    def close(self) -> None:
        bus().signal_unsubscribe(self.id)


# ---- notifications, as the desktop's daemon (dunst) keeps them ----

def _dunstctl(*args: str) -> str:
    return subprocess.run(["dunstctl", *args], capture_output=True, text=True, timeout=10).stdout


_seen_up_to = 0


def _history() -> list[dict]:
    _dunstctl("close-all")  # what is on screen goes to the history
    out = _dunstctl("history")
    return json.loads(out)["data"][0] if out.strip() else []


def notifications_clear() -> None:
    """Forgets every notification so far: `notifications()` lists only later ones."""
    global _seen_up_to
    # The bus starts dunst on the first notification; it needs the X display to show anything.
    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "UpdateActivationEnvironment",
         GLib.Variant("(a{ss})", ({k: os.environ[k] for k in ("DISPLAY", "XAUTHORITY") if k in os.environ},)))
    _seen_up_to = max([n["id"]["data"] for n in _history()], default=_seen_up_to)


def notifications(fields: tuple[str, ...] = ("summary", "body")) -> list[tuple[str, ...]]:
    """Those fields (summary, body, appname, ...) of every notification since the last clear,
    oldest first."""
    later = sorted((n for n in _history() if n["id"]["data"] > _seen_up_to), key=lambda n: n["id"]["data"])
    return [tuple(n[f]["data"] for f in fields) for n in later]


def wait_settled(seconds: float = 1.0) -> None:
    time.sleep(seconds)
