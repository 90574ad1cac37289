#!/usr/bin/python3
"""Start-up benchmark, side by side in one run (see startup.sh, which provides the X server):

- cold start of kv-switch until its connecting screen is painted, against a bare GTK + WebKitGTK
  window loading the same index.html from a file;
- a second launch's spawn-to-exit time while the first instance runs, as a median.

"Painted" is the connecting screen's background (#0F0D0A) at two points inside the console area,
read straight from the X server every 2 ms. Every kv-switch run gets fresh HOME and XDG folders.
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

CONSOLE = 0x0F0D0A
# Inside the console area of a centred 1440x900 window on a 1920x1080 screen, below the bar,
# away from the page's centred content; the bare window covers them too.
POINTS = [(260, 300), (1660, 900)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Reads single pixels of the root window through Xlib."""

    def __init__(self) -> None:
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(None)
        if not self.dpy:
            sys.exit("startup: cannot open the X display")
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def pixel(self, px: int, py: int) -> int:
        img = self.x.XGetImage(self.dpy, self.root, px, py, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return -1
        d = img.contents.data
        value = (d[2] << 16) | (d[1] << 8) | d[0]  # 32-bit pixels, least significant byte first
        self.x.XFree(ctypes.cast(img.contents.data, ctypes.c_void_p))
        self.x.XFree(ctypes.cast(img, ctypes.c_void_p))
        return value

    def painted(self) -> bool:
        return all(self.pixel(px, py) == CONSOLE for px, py in POINTS)


def fresh_env(root: Path) -> dict[str, str]:
    env = dict(os.environ)
    for name in ("home", "config", "state", "data", "cache"):
        (root / name).mkdir(parents=True, exist_ok=True)
    (root / "run").mkdir(mode=0o700, exist_ok=True)
    env.update(HOME=str(root / "home"), XDG_CONFIG_HOME=str(root / "config"),
               XDG_STATE_HOME=str(root / "state"), XDG_DATA_HOME=str(root / "data"),
               XDG_CACHE_HOME=str(root / "cache"), XDG_RUNTIME_DIR=str(root / "run"))
    return env


def stop(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # its web processes share its group
    except ProcessLookupError:
        pass
    proc.wait()


def time_to_paint(screen: Screen, argv: list[str], env: dict[str, str], timeout: float = 30):
    """Spawns argv and returns (seconds until painted, the running process)."""
    deadline = time.monotonic() + 10
    while screen.painted():  # the previous window must be gone
        if time.monotonic() > deadline:
            sys.exit("startup: the screen still shows the console colour before the run")
        time.sleep(0.05)
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    while not screen.painted():
        if time.perf_counter() - t0 > timeout or proc.poll() is not None:
            stop(proc)
            sys.exit(f"startup: {argv[0]} never painted its page (exit {proc.returncode})")
        time.sleep(0.002)
    return time.perf_counter() - t0, proc


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("build", type=Path)
    ap.add_argument("--runs", type=int, default=5, help="cold starts of each, alternating")
    ap.add_argument("--second", type=int, default=20, help="second launches")
    args = ap.parse_args()
    program = args.build / "src" / "kv-switch"
    here = Path(__file__).resolve().parent
    page = here.parent.parent / "dist" / "index.html"
    if not os.access(program, os.X_OK):
        sys.exit(f"startup: {program} has not been built")
    screen = Screen()
    work = Path(tempfile.mkdtemp(prefix="kv-bench-"))
    bare_argv = [sys.executable, str(here / "bare_window.py"), str(page)]
    shell, bare = [], []
    try:
        for i in range(args.runs + 1):  # the first round warms the caches and is not counted
            t, p = time_to_paint(screen, [str(program)], fresh_env(work / f"cold{i}"))
            stop(p)
            (shell if i else []).append(t)
            t, p = time_to_paint(screen, bare_argv, dict(os.environ))
            stop(p)
            (bare if i else []).append(t)

        env = fresh_env(work / "second")
        _, first = time_to_paint(screen, [str(program)], env)
        second = []
        for _ in range(args.second):
            t0 = time.perf_counter()
            code = subprocess.run([str(program)], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=30).returncode
            second.append(time.perf_counter() - t0)
            if code != 0:
                print(f"startup: a second launch exited with {code}", file=sys.stderr)
        stop(first)

        # What the baseline pays for being Python: the interpreter and the bindings' import.
        imports = []
        probe = ("import gi; gi.require_version('Gtk', '3.0'); gi.require_version('WebKit2', '4.1'); "
                 "from gi.repository import Gtk, WebKit2")
        for _ in range(args.runs):
            t0 = time.perf_counter()
            subprocess.run([sys.executable, "-c", probe], check=True)
            imports.append(time.perf_counter() - t0)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    ms = lambda v: f"{v * 1000:7.1f} ms"  # noqa: E731
    shell_med, bare_med, second_med = (statistics.median(v) for v in (shell, bare, second))
    print(f"cold start to connecting screen painted (median of {args.runs}):")
    print(f"  kv-switch          {ms(shell_med)}   (min {ms(min(shell))}, max {ms(max(shell))})")
    print(f"  bare GTK+WebKitGTK {ms(bare_med)}   (min {ms(min(bare))}, max {ms(max(bare))})")
    print(f"  ratio kv-switch / bare window: {shell_med / bare_med:.2f}   (goal: at most 1.15)")
    print(f"second launch, spawn to exit (median of {args.second}):")
    print(f"  kv-switch          {ms(second_med)}   (goal: under 30 ms)")
    print(f"  ratio to the cold start: {second_med / shell_med:.3f}   (goal: under 0.05)")
    print(f"note: the bare window is a Python program; its interpreter start-up and the import of "
          f"the bindings alone take {ms(statistics.median(imports)).strip()} of its figure")
    return 0


if __name__ == "__main__":
    sys.exit(main())
