"""Helpers for the end-to-end suites: the real kv-switch under Xvfb + openbox + a session bus,
against the console stand-in. Started by tests/e2e/run.sh, which exports the KV_E2E_* variables.

Every case gets a fresh HOME and XDG folders, so the log, the data folder and the window-state
file are its own. Nothing here skips: a missing program, a window that never appears or a
stand-in that does not answer fails the case with what was seen.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.request
from dataclasses import dataclass
from pathlib import Path

WINDOW_TITLE = "Kestrava Zozavo"
PRODUCT = "Kestrava Zozavo"
BAR_HEIGHT = 36
BAR_COLOUR = (0x15, 0x12, 0x0E)
HAIRLINE_COLOUR = (0x2A, 0x25, 0x1D)
CONSOLE_COLOUR = (0x0F, 0x0D, 0x0A)
SCREEN = (1920, 1080)
STATE_FIELDS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible",
                "decorated", "fullscreen"]


def env(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: run the suites through tests/e2e/run.sh BUILD_DIR")
    return value


PROGRAM = Path(env("KV_E2E_PROGRAM"))
IDENTIFIER = env("KV_E2E_IDENTIFIER")
VERSION = env("KV_E2E_VERSION")
CONSOLE_ORIGIN = env("KV_E2E_CONSOLE")
STANDIN_DIR = Path(env("KV_E2E_STANDIN_DIR"))
ARTIFACTS = Path(env("KV_E2E_ARTIFACTS"))


def wait_until(predicate, timeout: float, what: str, interval: float = 0.1):
    """Polls `predicate` until it returns something truthy; fails with `what` otherwise."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = predicate()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


# ---- X11 ----

def x(*args: str, check: bool = True) -> str:
    out = subprocess.run(list(args), capture_output=True, text=True, timeout=30)
    if check and out.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({out.returncode}): {out.stderr.strip()}")
    return out.stdout


@dataclass
class Rect:
    x: int
    y: int
    width: int
    height: int


def windows_of(pid: int, title: str = WINDOW_TITLE, visible_only: bool = True) -> list[int]:
    args = ["xdotool", "search", "--all", "--pid", str(pid), "--name", f"^{re.escape(title)}$"]
    if visible_only:
        args.insert(2, "--onlyvisible")
    out = x(*args, check=False)
    return [int(w) for w in out.split()]


def window_name(wid: int) -> str:
    return x("xdotool", "getwindowname", str(wid)).rstrip("\n")


def frame_extents(wid: int, shot: "Screenshot | None" = None) -> tuple[int, int, int, int]:
    """What GTK draws around a window's content: left, right, top, bottom.

    With a compositor GTK announces its client-side shadow in _GTK_FRAME_EXTENTS. Without one
    (as under Xvfb) it draws a solid resize border instead and announces nothing; that border
    is measured from the window's top-left corner inwards to the first pixel of the bar.
    """
    out = x("xprop", "-id", str(wid), "_GTK_FRAME_EXTENTS", check=False)
    m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", out)
    if m and any(int(v) for v in m.groups()):
        return tuple(int(v) for v in m.groups())  # type: ignore[return-value]
    wx, wy, _, _ = x_geometry(wid)
    shot = shot or Screenshot()
    for i in range(17):
        if 0 <= wx + i < shot.width and 0 <= wy + i < shot.height and \
                close_to(shot.pixel(wx + i, wy + i), BAR_COLOUR):
            return (i, i, i, i)
    return (0, 0, 0, 0)


def x_geometry(wid: int) -> tuple[int, int, int, int]:
    """The X window's rectangle in root coordinates: x, y, width, height."""
    info = x("xwininfo", "-id", str(wid))
    def field(name: str) -> int:
        m = re.search(rf"{name}:\s*(-?\d+)", info)
        if not m:
            raise AssertionError(f"xwininfo gave no {name}: {info}")
        return int(m.group(1))
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
            field("Height"))


def content_rect(wid: int, shot: "Screenshot | None" = None) -> Rect:
    """The window's content (its inner area, without what GTK draws around it), root coordinates."""
    wx, wy, ww, wh = x_geometry(wid)
    left, right, top, bottom = frame_extents(wid, shot)
    return Rect(wx + left, wy + top, ww - left - right, wh - top - bottom)


def is_viewable(wid: int) -> bool:
    return "IsViewable" in x("xwininfo", "-id", str(wid), check=False)


def minimise(wid: int, timeout: float = 20) -> None:
    """Minimises the window, asking again while it is still shown: on a busy machine the window
    manager may take the request late, or the program's own start-up may bring the window back."""
    deadline = time.monotonic() + timeout
    while True:
        x("xdotool", "windowminimize", str(wid), check=False)
        try:
            wait_until(lambda: not is_viewable(wid), min(3.0, max(0.1, deadline - time.monotonic())),
                       "the window to be minimised")
            return
        except AssertionError:
            if time.monotonic() >= deadline:
                raise


def net_wm_state(wid: int) -> set[str]:
    out = x("xprop", "-id", str(wid), "_NET_WM_STATE", check=False)
    return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", out))


def is_maximized(wid: int) -> bool:
    return {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= net_wm_state(wid)


def active_window() -> int | None:
    out = x("xdotool", "getactivewindow", check=False).strip()
    return int(out) if out.isdigit() else None


def maximize(wid: int) -> None:
    x("wmctrl", "-i", "-r", str(wid), "-b", "add,maximized_vert,maximized_horz")


def resize_content(wid: int, width: int, height: int) -> None:
    left, right, top, bottom = frame_extents(wid)
    x("xdotool", "windowsize", str(wid), str(width + left + right), str(height + top + bottom))


class Screenshot:
    """The whole root window, read once; pixels as (r, g, b)."""

    def __init__(self) -> None:
        data = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"],
                              capture_output=True, timeout=30, check=True).stdout
        # Binary PPM: "P6" width height maxval, each separated by white space, then RGB bytes.
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        if not header:
            raise AssertionError("import did not produce a PPM image")
        self.width, self.height = int(header.group(1)), int(header.group(2))
        self.pixels = data[header.end():]
        self.raw = data

    def pixel(self, px: int, py: int) -> tuple[int, int, int]:
        if not (0 <= px < self.width and 0 <= py < self.height):
            raise AssertionError(f"pixel ({px}, {py}) is off the {self.width}x{self.height} screen")
        i = (py * self.width + px) * 3
        return tuple(self.pixels[i:i + 3])  # type: ignore[return-value]

    def region(self, rect: "Rect") -> bytes:
        """The pixels inside `rect` (clipped to the screen), row by row."""
        left, right = max(rect.x, 0), min(rect.x + rect.width, self.width)
        top, bottom = max(rect.y, 0), min(rect.y + rect.height, self.height)
        if left >= right or top >= bottom:
            return b""
        return b"".join(self.pixels[(row * self.width + left) * 3:(row * self.width + right) * 3]
                        for row in range(top, bottom))

    def save(self, path: Path) -> Path:
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["convert", "ppm:-", str(path)], input=self.raw, check=True, timeout=30)
        return path


def wait_still(rect: Rect, timeout: float = 10, what: str = "the pixels to settle", quiet: float = 0.25) -> Screenshot:
    """Waits until two screenshots `quiet` seconds apart show the same pixels inside `rect` (a
    window or popup drawn and no longer changing); returns the later one."""
    last: list[bytes] = []

    def still():
        shot = Screenshot()
        pixels = shot.region(rect)
        same = bool(last) and bool(pixels) and pixels == last[0]
        last[:] = [pixels]
        return shot if same else None
    return wait_until(still, timeout, what, quiet)


def hexrgb(c: tuple[int, int, int]) -> str:
    return "#%02X%02X%02X" % c


def close_to(a: tuple[int, int, int], b: tuple[int, int, int], tolerance: int = 3) -> bool:
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


# ---- the console stand-in ----

_tls = ssl.create_default_context(cafile=str(STANDIN_DIR / "ca.pem"))
# The harness's own client certificate, for while the console asks for one.
_tls.load_cert_chain(STANDIN_DIR / "client-harness.pem", STANDIN_DIR / "client-harness.key")


def standin(path: str, body: dict | None = None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(CONSOLE_ORIGIN + path, data=data, method="POST" if data else "GET",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=_tls, timeout=10) as resp:
        return json.loads(resp.read())


def standin_control(**change) -> dict:
    return standin("/__control", change)


def standin_requests(since: int = 0) -> list[dict]:
    return standin(f"/__requests?since={since}")


# ---- the program ----

class Session:
    """A fresh HOME and XDG folders for one case."""

    def __init__(self, name: str) -> None:
        # Short, because the single-instance socket lives in the runtime folder.
        self.root = Path(tempfile.mkdtemp(prefix="kv-e2e-"))
        self.name = name
        self.home = self.root / "home"
        self.config = self.root / "config"
        self.state = self.root / "state"
        self.data = self.root / "data"
        self.cache = self.root / "cache"
        self.runtime = self.root / "run"
        for d in (self.home, self.config, self.state, self.data, self.cache):
            d.mkdir()
        self.runtime.mkdir(mode=0o700)
        self.extra_env: dict[str, str] = {}  # a suite's own additions to the program's environment
        self.install_recording_handler()

    # The session's default handler for web, mail and telephone addresses only writes down
    # what it was given, so a case can see what the shell handed to the system.
    HANDLED = ("x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
               "x-scheme-handler/tel")

    @property
    def opened_path(self) -> Path:
        return self.root / "opened.txt"

    @property
    def opened_switch_path(self) -> Path:
        return self.root / "opened-dmabuf-switch.txt"

    @property
    def opened_fontconfig_path(self) -> Path:
        return self.root / "opened-fontconfig-file.txt"

    def install_recording_handler(self) -> None:
        script = self.root / "record-open"
        # Also what the handler saw of WebKit's DMA-BUF switch and of FONTCONFIG_FILE, which the shell
        # may set for itself.
        script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{self.opened_path}'\n"
                          f"printf '%s\\n' \"${{WEBKIT_DISABLE_DMABUF_RENDERER-unset}}\" >> '{self.opened_switch_path}'\n"
                          f"printf '%s\\n' \"${{FONTCONFIG_FILE-unset}}\" >> '{self.opened_fontconfig_path}'\n")
        script.chmod(0o755)
        apps = self.data / "applications"
        apps.mkdir(parents=True)
        (apps / "kv-e2e-recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
            f"Exec={script} %u\nMimeType={';'.join(self.HANDLED)};\n")
        (self.config / "mimeapps.list").write_text(
            "[Default Applications]\n" + "".join(f"{m}=kv-e2e-recorder.desktop\n" for m in self.HANDLED))

    def opened(self) -> list[str]:
        try:
            return self.opened_path.read_text().splitlines()
        except FileNotFoundError:
            return []

    def opened_dmabuf_switch(self) -> list[str]:
        """WEBKIT_DISABLE_DMABUF_RENDERER as each handler run saw it ("unset" when it was not)."""
        try:
            return self.opened_switch_path.read_text().splitlines()
        except FileNotFoundError:
            return []

    def opened_fontconfig_file(self) -> list[str]:
        """FONTCONFIG_FILE as each handler run saw it ("unset" when it was not)."""
        try:
            return self.opened_fontconfig_path.read_text().splitlines()
        except FileNotFoundError:
            return []

    def env(self) -> dict[str, str]:
        e = dict(os.environ)
        for k in [k for k in e if k.startswith("KV_E2E_")]:
            del e[k]
        e.update(HOME=str(self.home), XDG_CONFIG_HOME=str(self.config),
                 XDG_STATE_HOME=str(self.state), XDG_DATA_HOME=str(self.data),
                 XDG_CACHE_HOME=str(self.cache), XDG_RUNTIME_DIR=str(self.runtime),
                 # The administrator's settings of this session (managed.json), never the machine's.
                 KV_TEST_MANAGED_SETTINGS_DIR=str(self.managed),
                 # No apt: the machine's answers change while the install test adds its repository.
                 KV_TEST_APT_CACHE=str(self.root / "no-apt-cache"))
        e.update(self.extra_env)
        return e

    @property
    def managed(self) -> Path:
        return self.root / "managed"

    def copy_of_the_program(self) -> Path:
        """The build tree's bin/ and lib/ copied into this session, as an installation of its own;
        returns the copied program."""
        tree = self.root / "installed"
        for part in ("bin", "lib"):
            shutil.copytree(PROGRAM.parent.parent / part, tree / part, symlinks=True)
        return tree / "bin" / PROGRAM.name

    def write_managed(self, text: str) -> None:
        """Deploys managed.json as an administrator would."""
        self.managed.mkdir(exist_ok=True)
        (self.managed / "managed.json").write_text(text)

    @property
    def log_path(self) -> Path:
        return self.state / IDENTIFIER / "logs" / f"{PRODUCT}.log"

    @property
    def window_state_path(self) -> Path:
        return self.config / IDENTIFIER / ".window-state.json"

    def log_lines(self) -> list[str]:
        if self.log_path.exists() and not self.log_path.is_file():
            return []  # a case planted a FIFO or a link there; reading it could block
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace").splitlines()
        except FileNotFoundError:
            return []

    def start_lines(self) -> list[str]:
        return [l for l in self.log_lines() if l.endswith(f"] {PRODUCT} {VERSION} starting")
                or l.endswith(f"] {PRODUCT} {VERSION} starting minimised")]


class Program:
    """One kv-switch process of a session."""

    def __init__(self, session: Session, args: list[str], tag: str, program: Path | None = None) -> None:
        program = program or PROGRAM
        if not program.is_file() or not os.access(program, os.X_OK):
            raise AssertionError(f"the program {program} is missing or not executable")
        self.session = session
        self.out = session.root / f"{tag}.out"
        with self.out.open("wb") as out:
            self.proc = subprocess.Popen([str(program), *args], env=session.env(),
                                         cwd=session.home, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        self.started = time.monotonic()

    @property
    def pid(self) -> int:
        return self.proc.pid

    def output(self) -> str:
        try:
            return self.out.read_text(errors="replace")[-4000:]
        except FileNotFoundError:
            return ""

    def describe(self) -> str:
        code = self.proc.poll()
        state = "still running" if code is None else f"exited with {code}"
        log = "\n".join(self.session.log_lines()[-20:])
        return f"kv-switch {state}.\n--- output ---\n{self.output()}\n--- log ---\n{log}"

    def wait_window(self, timeout: float = 30, visible: bool = True) -> int:
        def found():
            if self.proc.poll() is not None:
                raise AssertionError(f"the program ended before its window appeared. {self.describe()}")
            wins = windows_of(self.pid, visible_only=visible)
            return wins[0] if wins else None
        try:
            return wait_until(found, timeout, f'a window titled "{WINDOW_TITLE}"', 0.1)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.describe()}") from None

    def wait_exit(self, timeout: float) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"kv-switch did not end within {timeout:.0f} s. {self.describe()}") from None

    def terminate(self, timeout: float = 15) -> int:
        """SIGTERM, as a desktop session sends at logout; returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit(timeout)

    def kill_group(self) -> None:
        # The program's web processes share its process group; nothing of it outlives the case.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass


class ProgramTestCase(unittest.TestCase):
    """Base of the suites: a fresh session per case, and every program it started ended."""

    # Overridden by suites that need the stand-in's site up or down.
    standin_settings: dict = {}

    def setUp(self) -> None:
        self.session = Session(self.id())
        self.programs: list[Program] = []
        self.artifacts = ARTIFACTS / self.id().split(".", 1)[-1]
        standin_control(reset=True, **self.standin_settings)
        self.requests_mark = standin_control()["seq"]

    def tearDown(self) -> None:
        for p in self.programs:
            if p.proc.poll() is None:
                p.proc.send_signal(signal.SIGTERM)
                try:
                    p.proc.wait(10)
                except subprocess.TimeoutExpired:
                    pass
            p.kill_group()
        self.artifacts.mkdir(parents=True, exist_ok=True)
        for f in [self.session.log_path, self.session.window_state_path,
                  *self.session.root.glob("*.out")]:
            if f.is_file():  # a case may leave a FIFO or a link to a device there
                shutil.copy(f, self.artifacts / f.name.replace(" ", "_"))
        shutil.rmtree(self.session.root, ignore_errors=True)

    # ---- the log: one way to find and wait for a line ----

    def log_indices(self, text: str, after: int = -1) -> list[int]:
        """Indices of the log lines after index `after` whose message is `text`."""
        return [i for i, line in enumerate(self.session.log_lines()) if i > after and line.endswith("] " + text)]

    def log_index(self, text: str, after: int = -1) -> int | None:
        """Index of the first log line after index `after` whose message is `text`."""
        return next(iter(self.log_indices(text, after)), None)

    def logged(self, text: str) -> int:
        """How many log lines have `text` as their message."""
        return len(self.log_indices(text))

    def wait_log(self, text: str, timeout: float = 20, after: int = -1, count: int = 1) -> int:
        """Waits until `count` log lines after index `after` have `text` as their message; returns
        the first one's index. A time-out fails with the log's tail and the last program's output."""
        def found():
            indices = self.log_indices(text, after)
            return (indices[0],) if len(indices) >= count else None
        try:
            return wait_until(found, timeout, f'the log line "{text}"' + (f" {count} times" if count > 1 else ""))[0]
        except AssertionError as e:
            tail = "\n".join(self.session.log_lines()[-25:])
            output = self.programs[-1].output() if self.programs else ""
            raise AssertionError(f"{e}\n--- log ---\n{tail}\n--- output ---\n{output}") from None

    def launch(self, *args: str, session: Session | None = None, program: Path | None = None) -> Program:
        """Starts kv-switch; `program` runs another copy of the binary instead of the build's."""
        p = Program(session or self.session, list(args), f"run{len(self.programs) + 1}", program)
        self.programs.append(p)
        return p

    def screenshot(self, label: str) -> Screenshot:
        shot = Screenshot()
        shot.save(self.artifacts / f"{label}.png")
        return shot

    def screenshot_still(self, label: str, rect: "Rect | int", timeout: float = 10) -> Screenshot:
        """A screenshot once `rect` (or window `rect`) is drawn and stays the same."""
        area = Rect(*x_geometry(rect)) if isinstance(rect, int) else rect
        shot = wait_still(area, timeout, f"{label}: {area} to be drawn and settle")
        shot.save(self.artifacts / f"{label}.png")
        return shot

    def assertColour(self, shot: Screenshot, px: int, py: int, expected, what: str) -> None:
        got = shot.pixel(px, py)
        if not close_to(got, expected):
            self.fail(f"{what}: pixel ({px}, {py}) is {hexrgb(got)}, expected {hexrgb(expected)} "
                      f"(screenshot in {self.artifacts})")
