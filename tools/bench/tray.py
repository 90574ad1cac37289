#!/usr/bin/python3
"""Tray benchmark, side by side in one run (see tray.sh, which provides the X server and bus):

- a second launch while the first instance's window is hidden in the tray: from spawning the
  second process to the first instance's window mapped again (goal: under 100 ms median);
- the tray's Activate, as a tray host sends it on a click: from the D-Bus call to the window
  mapped again (goal: under 50 ms median).

Between runs the window is closed to the tray again (the window manager's close). The tray host
is the scripted watcher of the e2e suite; "mapped" is the MapNotify the X server sends for the
window, watched through Xlib. The program runs in fresh HOME and XDG folders.
"""
from __future__ import annotations

import argparse
import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
STRUCTURE_NOTIFY = 1 << 17
MAP_NOTIFY, UNMAP_NOTIFY = 19, 18


class Window:
    """MapNotify / UnmapNotify of one X window, through Xlib."""

    def __init__(self, wid: int) -> None:
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.x.XPending.argtypes = [ctypes.c_void_p]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(None)
        if not self.dpy:
            sys.exit("tray: cannot open the X display")
        self.x.XSelectInput(self.dpy, wid, STRUCTURE_NOTIFY)
        self.x.XFlush(self.dpy)
        self.event = ctypes.create_string_buffer(192)  # sizeof(XEvent)

    def wait(self, kind: int, timeout: float = 10) -> float:
        """The moment (time.perf_counter) the event of `kind` arrived."""
        deadline = time.perf_counter() + timeout
        while time.perf_counter() < deadline:
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, self.event)
                if ctypes.c_int.from_buffer(self.event).value == kind:
                    return time.perf_counter()
            time.sleep(0.0002)
        raise SystemExit(f"tray: no {'MapNotify' if kind == MAP_NOTIFY else 'UnmapNotify'} within {timeout} s")


def run(args: list[str], **kw) -> str:
    return subprocess.run(args, capture_output=True, text=True, timeout=30, **kw).stdout


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=15)
    opts = ap.parse_args()
    program = Path(opts.build) / "bin" / "kv-switch"
    if not os.access(program, os.X_OK):
        sys.exit(f"tray: {program} has not been built")

    root = Path(tempfile.mkdtemp(prefix="kv-bench-"))
    env = dict(os.environ)
    for name in ("HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        (root / name).mkdir(mode=0o700)
        env[name] = str(root / name)
    # The hint is shown on the first close only; marked as shown, no close waits for a notification.
    identifier = next(l.split("=", 1)[1] for l in (Path(opts.build) / "CMakeCache.txt").read_text().splitlines()
                      if l.startswith("KV_IDENTIFIER:"))
    (root / "XDG_CONFIG_HOME" / identifier).mkdir()
    (root / "XDG_CONFIG_HOME" / identifier / "tray-hint-shown").write_text("1")

    watcher = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests" / "e2e" / "watcher.py")],
                               stdout=subprocess.PIPE, text=True, start_new_session=True)
    first = None
    try:
        if watcher.stdout.readline().strip() != "ready":
            sys.exit("tray: the scripted watcher did not start")
        first = subprocess.Popen([str(program)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        wid = None
        deadline = time.monotonic() + 30
        while wid is None and time.monotonic() < deadline:
            out = run(["xdotool", "search", "--onlyvisible", "--pid", str(first.pid), "--name", "^Kestrava Zozavo$"])
            wid = int(out.split()[0]) if out.split() else None
            time.sleep(0.1)
        if wid is None:
            sys.exit("tray: the main window never appeared")
        if watcher.stdout.readline().split()[0] != "registered":
            sys.exit("tray: the tray icon never registered")
        time.sleep(2)  # let the console page settle
        window = Window(wid)
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        item = f"org.kde.StatusNotifierItem-{first.pid}-1"

        def hide() -> None:
            run(["wmctrl", "-i", "-c", str(wid)])
            window.wait(UNMAP_NOTIFY)
            time.sleep(0.3)

        second_launch, second_exit, activate = [], [], []
        for _ in range(opts.runs):
            hide()
            started = time.perf_counter()
            second = subprocess.Popen([str(program)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            mapped = window.wait(MAP_NOTIFY)
            second.wait(10)
            second_exit.append((time.perf_counter() - started) * 1000)
            second_launch.append((mapped - started) * 1000)

            hide()
            started = time.perf_counter()
            bus.call_sync(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                          GLib.Variant("(ii)", (0, 0)), None, Gio.DBusCallFlags.NONE, 5000, None)
            mapped = window.wait(MAP_NOTIFY)
            activate.append((mapped - started) * 1000)
    finally:
        for proc in (first, watcher):
            if proc is not None and proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
        shutil.rmtree(root, ignore_errors=True)

    def row(name: str, values: list[float], goal: float | None) -> str:
        med = statistics.median(values)
        vs = f"{med / goal:5.2f} of the goal ({goal:.0f} ms)" if goal else ""
        return f"{name:<44} median {med:7.1f} ms  min {min(values):7.1f}  max {max(values):7.1f}  {vs}"

    print(f"tray benchmark, {opts.runs} runs each, interleaved")
    print(row("second launch -> first window mapped", second_launch, 100))
    print(row("tray Activate -> window mapped", activate, 50))
    print(row("second launch -> second process ended", second_exit, None))
    print(f"second launch / tray Activate (medians): {statistics.median(second_launch) / statistics.median(activate):.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
