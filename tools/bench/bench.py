#!/usr/bin/python3
"""The benchmark proper; started by tools/bench/bench.sh inside its own X server, window manager
and session bus. Three programs in one interleaved run, in turn within every round (the order
rotating from round to round), against the same local console site (console_site.py):

  shell     kv-switch, which shows its connecting screen and probes the site first;
  chromium  Chromium in app mode on the sign-in page;
  bare      a bare GTK window with two WebKitGTK views (bare_window.c) on the sign-in page.

Sections (all by default):
  start  cold starts, each with fresh HOME and XDG folders: spawn to the sign-in page's request,
         to its load beacon and to its sign-in button on screen (read from the X server every
         2 ms); the process tree's CPU time until then; memory 3 s after the load, as PSS and as
         distinct physical pages; then the shell's second launch, spawn to exit.
  nav    300 same-origin navigations, each started from the previous page's load event: the
         time from the first navigation's request to the last page's beacon, and the memory
         before and after.
  idle   the process tree's CPU time on a still overview page: a settling window (the first
         SETTLE seconds after its load), a steady-state window (the STEADY seconds after), and a
         steady window of the same length that starts CHECK_AFTER seconds after spawn, past
         kv-switch's first update check (20 s after its start, inside the first steady window);
         and the wake-ups (context switches) of every thread in both steady windows, the web
         processes numbered in the order they started.
  guard  a console page that holds more memory at a steady RATE MB a second (--grow-rates,
         kv-switch only, and the other build with --guard-baseline): the renderer's resident
         size read from /proc every 20 ms, the time from its passing the 2 GiB limit to its size
         falling (its end begun) and to its process's end (the enforcement delay: a process
         that lets go of 2 GB takes a while to be gone), the peak resident size, and the time
         from that end to the page's load again (below zero when the new page loaded first).
  busy   a wallboard of 200 rows updated ten times a second, for BUSY seconds after a settling
         window: the process tree's CPU time, and its memory at the end; where the time went,
         per process and per thread, with wake-ups.
  shift  kv-switch only, a compressed shift: SHIFT_PAGES console navigations over SHIFT seconds,
         every fourth page raising an alert, with the notification daemon (notifyd.py) counting
         them; PSS and distinct pages of the tree (and of each process) at the start, every
         SAMPLE seconds and at the end, and each alert the pages raised accounted one by one:
         shown (its own text at the daemon, in the order raised), held back by the shell's
         repeat rule or by its burst limit (beyond 5 in 10 s; the "held back N" lines, read from
         its log as it grows and across its restarts), or lost (shift_account.py); the shell's
         "N more console alerts" at each burst's end counted as told, their N summing to the
         burst lines'.
  tray   kv-switch only, with a scripted tray host (the e2e suite's watcher.py) and a notification
         daemon (notifyd.py): a console page that polls every second and raises an alert every
         ALERT_PERIOD seconds, TRAY seconds with the window shown and TRAY seconds with it closed
         to the tray (the order turning from run to run): the tree's CPU time and wake-ups in
         each, per process and per thread too, and each alert's delay from the moment the site
         made it due to its arrival at the notification daemon.

Medians with min and max, and paired ratios (round by round) of the shell against each of the
others; the machine's load average and busy share over each section.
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
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import console_site  # noqa: E402
import shift_account  # noqa: E402

START_QUERY = "next=/dashboard/vizizo"
SCREEN_W, SCREEN_H = 1920, 1080
PAGE = os.sysconf("SC_PAGE_SIZE")
TICKS = os.sysconf("SC_CLK_TCK")
# The shell's alert rules (src/console/notifications.hpp): a repeat within 600 s is not shown
# again; at most 5 alerts within 10 s.
ALERT_REPEAT_WINDOW = 600.0
ALERT_BURST_WINDOW = 10.0


# ---- the X server's pixels ----

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Looks for the sign-in button's colour on the screen's middle column: every window is
    centred, and so is the button in its page."""

    TOP, HEIGHT = 200, 700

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
            sys.exit("bench: cannot open the X display")
        self.root = self.x.XDefaultRootWindow(self.dpy)
        r, g, b = console_site.BUTTON
        self.want = bytes([b, g, r])

    def button(self) -> bool:
        img = self.x.XGetImage(self.dpy, self.root, SCREEN_W // 2, self.TOP, 1, self.HEIGHT, 0xFFFFFFFF, 2)
        if not img:
            return False
        c = img.contents
        raw = ctypes.string_at(c.data, c.bytes_per_line * c.height)
        self.x.XFree(ctypes.cast(c.data, ctypes.c_void_p))
        self.x.XFree(ctypes.cast(img, ctypes.c_void_p))
        step = c.bytes_per_line
        return any(raw[i:i + 3] == self.want for i in range(0, len(raw), step))


# ---- processes ----

def stat_fields(pid: int) -> list[str] | None:
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return text[text.rindex(")") + 2:].split()


def tree(root: int) -> list[int]:
    """The root and every process below it, or in its session (sandbox helpers start their own)."""
    parents, sessions = {}, {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            f = stat_fields(int(entry))
            if f:
                parents[int(entry)], sessions[int(entry)] = int(f[1]), int(f[3])
    out, frontier = {root}, [root]
    while frontier:
        p = frontier.pop()
        for child, parent in parents.items():
            if parent == p and child not in out:
                out.add(child)
                frontier.append(child)
    out |= {p for p, s in sessions.items() if s == root}
    return sorted(p for p in out if p in parents)


def cpu_seconds(pids: list[int]) -> float:
    """CPU time of every thread of these processes, from the scheduler's nanosecond account."""
    total = 0
    for pid in pids:
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                total += int(Path(f"/proc/{pid}/task/{tid}/schedstat").read_text().split()[0])
        except OSError:
            pass
    return total / 1e9


def wakeups(pids: list[int]) -> dict[tuple[int, str, int, str], int]:
    """Voluntary context switches (sleeps, each ended by a wake-up) so far per thread: (pid, process name, tid, thread name) -> count."""
    out = {}
    for pid in pids:
        try:
            pname = Path(f"/proc/{pid}/comm").read_text().strip()
            for tid in os.listdir(f"/proc/{pid}/task"):
                status = Path(f"/proc/{pid}/task/{tid}/status").read_text()
                n = sum(int(l.split()[1]) for l in status.splitlines()
                        if l.startswith("voluntary_ctxt_switches:"))
                tname = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
                out[(pid, pname, int(tid), tname)] = n
        except OSError:
            pass
    return out


def memory(pids: list[int], pages_tool: Path) -> tuple[float, float]:
    """(PSS in MB, distinct present pages in MB) of the processes."""
    pss = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    pss += int(line.split()[1])
        except OSError:
            pass
    out = subprocess.run([str(pages_tool), *map(str, pids)], capture_output=True, text=True, check=True)
    return pss / 1024, int(out.stdout) * PAGE / 2**20


def stop(proc: subprocess.Popen) -> None:
    members = tree(proc.pid)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
    for pid in members:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
    deadline = time.monotonic() + 5
    while any(stat_fields(p) for p in members) and time.monotonic() < deadline:
        time.sleep(0.02)


# ---- the machine ----

class Load:
    """The machine's load average and busy share over a stretch of the run."""

    def __init__(self) -> None:
        self.samples: list[float] = []
        self.begin = self._jiffies()

    @staticmethod
    def _jiffies() -> tuple[int, int]:
        f = [int(v) for v in Path("/proc/stat").read_text().split("\n")[0].split()[1:]]
        return sum(f), f[3] + f[4]  # total, idle + iowait

    def sample(self) -> None:
        self.samples.append(float(Path("/proc/loadavg").read_text().split()[0]))

    def line(self) -> str:
        total, idle = self._jiffies()
        busy = 1 - (idle - self.begin[1]) / max(total - self.begin[0], 1)
        s = self.samples or [0.0]
        return (f"machine: {os.cpu_count()} processors, load average (1 min) median {statistics.median(s):.1f} "
                f"(min {min(s):.1f}, max {max(s):.1f}), busy {busy * 100:.0f} % of all processors "
                f"over the section, this benchmark included")


# ---- the three programs ----

class Programs:
    def __init__(self, args, site_origin: str, work: Path, nss: Path) -> None:
        self.args = args
        self.origin = site_origin
        self.work = work
        self.nss = nss
        self.serial = 0

    def fresh_env(self) -> tuple[dict, Path]:
        self.serial += 1
        folder = self.work / f"run{self.serial}"
        env = dict(os.environ)
        for var, name in {"HOME": "home", "XDG_CONFIG_HOME": "config", "XDG_STATE_HOME": "state",
                          "XDG_DATA_HOME": "data", "XDG_CACHE_HOME": "cache", "XDG_RUNTIME_DIR": "run"}.items():
            (folder / name).mkdir(mode=0o700, parents=True, exist_ok=True)
            env[var] = str(folder / name)
        return env, folder

    def argv(self, name: str, folder: Path) -> list[str]:
        url = f"{self.origin}/desktop/login?{START_QUERY}"
        if name == "shell":
            return [str(self.args.program)]
        if name == "before":
            return [str(self.args.baseline)]
        if name == "bare":
            return [str(self.args.bare), url]
        shutil.copytree(self.nss / ".pki", folder / "home" / ".pki")
        argv = [self.args.chromium, f"--app={url}", f"--user-data-dir={folder / 'profile'}",
                "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--password-store=basic",
                "--window-size=1440,900", "--window-position=240,90"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")  # Chromium refuses to run as root otherwise
        return argv

    def spawn(self, name: str) -> tuple[subprocess.Popen, float]:
        env, folder = self.fresh_env()
        argv = self.argv(name, folder)
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, env=env, cwd=env["HOME"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        return proc, t0


def wait_for(predicate, timeout: float, what: str, proc: subprocess.Popen, step: float = 0.002):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline or proc.poll() is not None:
            stop(proc)
            raise SystemExit(f"bench: timed out waiting for {what} (exit {proc.returncode})")
        time.sleep(step)


NAMES = ["shell", "chromium", "bare"]
LABELS = {"shell": "kv-switch", "chromium": "chromium --app", "bare": "bare two-view WebKitGTK",
          "before": "kv-switch, other build"}


def order(round_no: int) -> list[str]:
    k = round_no % len(NAMES)
    return NAMES[k:] + NAMES[:k]


def start_run(name, programs: Programs, site: console_site.Site, screen: Screen, pages_tool: Path) -> dict:
    deadline = time.monotonic() + 10
    while screen.button():  # the previous window must be gone
        if time.monotonic() > deadline:
            raise SystemExit("bench: the sign-in button is still on screen before the run")
        time.sleep(0.05)
    site.reset("start")
    proc, t0 = programs.spawn(name)
    button = None
    while button is None or site.first("signin", method="BEACON") is None:
        if button is None and screen.button():
            button = time.monotonic()
        if proc.poll() is not None or time.monotonic() - t0 > 60:
            stop(proc)
            raise SystemExit(f"bench: {name} never showed its sign-in page (exit {proc.returncode})")
        time.sleep(0.002)
    load = site.first("signin", method="BEACON")
    cpu_to_load = cpu_seconds(tree(proc.pid))
    time.sleep(max(0.0, load + 3 - time.monotonic()))
    members = tree(proc.pid)
    pss, distinct = memory(members, pages_tool)
    r = {
        "request": site.first("/desktop/login", START_QUERY) - t0,
        "load": load - t0,
        "button": button - t0,
        "cpu": cpu_to_load,
        "pss": pss,
        "distinct": distinct,
        "processes": len(members),
    }
    if name in ("shell", "before"):
        health = site.first("/api/v1/health")
        probe = site.first("/desktop/login", "")
        r["health"] = (health - t0) if health else float("nan")
        r["probe_signin"] = (probe - t0) if probe else float("nan")
    stop(proc)
    return r


def second_launches(programs: Programs, site, screen, n: int) -> list[float]:
    site.reset("start")
    env, _ = programs.fresh_env()
    first = subprocess.Popen([str(programs.args.program)], env=env, cwd=env["HOME"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    wait_for(lambda: site.first("signin", method="BEACON"), 60, "the first instance", first)
    out = []
    for _ in range(n):
        t0 = time.monotonic()
        code = subprocess.run([str(programs.args.program)], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=30).returncode
        out.append(time.monotonic() - t0)
        if code != 0:
            print(f"bench: a second launch exited with {code}", file=sys.stderr)
    stop(first)
    return out


def nav_run(name, programs, site, count: int, pages_tool: Path) -> dict:
    site.reset("nav", count)
    proc, _ = programs.spawn(name)
    load = wait_for(lambda: site.first("signin", method="BEACON"), 60, f"{name}'s sign-in page", proc)
    # The page moves on 3 s after its load; memory is read in between.
    time.sleep(max(0.0, load + 2 - time.monotonic()))
    before = memory(tree(proc.pid), pages_tool)
    begin = wait_for(lambda: site.first("/console/nav/1"), 30, "the first navigation", proc)
    done = wait_for(lambda: site.first("done", method="BEACON"), 600, f"{name}'s last navigation", proc, 0.01)
    time.sleep(3)
    after = memory(tree(proc.pid), pages_tool)
    stop(proc)
    return {"nav": done - begin, "pss_before": before[0], "pss_after": after[0],
            "distinct_before": before[1], "distinct_after": after[1]}


def idle_run(name, programs, site, settle: float, steady: float, check_after: float) -> dict:
    """CPU time in three windows of a still page: settling (the first SETTLE s after the load),
    steady (the STEADY s after that) and steady after the check (STEADY s from CHECK_AFTER s after
    spawn, past kv-switch's first update check, which comes 20 s after its start and falls inside
    the steady window). Wake-ups per thread in both steady windows."""
    site.reset("idle")
    proc, t0 = programs.spawn(name)
    load = wait_for(lambda: site.first("overview", method="BEACON"), 60, f"{name}'s overview page", proc)
    marks = {"settled": load + settle, "steady_end": load + settle + steady,
             "checked": t0 + check_after, "checked_end": t0 + check_after + steady}
    # Threads that end inside a window (a garbage collection's helpers) take their CPU time
    # with them: every thread's account is read each half second and its last reading kept.
    seen: dict[tuple[int, str], int] = {}
    threads = Threads(proc.pid)
    marked: dict[str, dict] = {}

    def look() -> list[int]:
        threads.look()
        members = tree(proc.pid)
        for pid in members:
            try:
                for tid in os.listdir(f"/proc/{pid}/task"):
                    seen[(pid, tid)] = int(Path(f"/proc/{pid}/task/{tid}/schedstat").read_text().split()[0])
            except OSError:
                pass
        return members

    look()
    c0 = sum(seen.values()) / 1e9
    cpu, wake = {}, {}
    for mark, at in sorted(marks.items(), key=lambda kv: kv[1]):
        while time.monotonic() < at:
            time.sleep(min(0.5, max(0.0, at - time.monotonic())))
            look()
        members = look()
        cpu[mark], wake[mark] = sum(seen.values()) / 1e9, wakeups(members)
        marked[mark] = dict(threads.last)
    stop(proc)

    def between(a: str, b: str) -> dict:
        return {k: n - wake[a].get(k, 0) for k, n in wake[b].items()}
    return {"settle": cpu["settled"] - c0, "steady": cpu["steady_end"] - cpu["settled"],
            "after_check": cpu["checked_end"] - cpu["checked"], "load_after_spawn": load - t0,
            "wakeups": between("settled", "steady_end"), "wakeups_after_check": between("checked", "checked_end"),
            "split_after_check": threads.between(marked["checked"], marked["checked_end"])}


LIMIT = 2 * 2**30


def resident(pid: int) -> int | None:
    try:
        return int(Path(f"/proc/{pid}/statm").read_text().split()[1]) * PAGE
    except (OSError, IndexError, ValueError):
        return None


def alive(pid: int) -> bool:
    f = stat_fields(pid)
    return bool(f) and f[0] not in ("Z", "X")


def guard_run(name, programs, site, rate: int) -> dict:
    """One run of a page growing at RATE MB/s: when its renderer passed the limit, when that
    process ended, its peak, and when the page loaded again."""
    site.reset("grow", rate)
    proc, _ = programs.spawn(name)
    wait_for(lambda: site.first("growing", method="BEACON"), 60, f"{name}'s growing page", proc)
    peak: dict[int, int] = {}
    passed: dict[int, float] = {}
    falling: dict[int, float] = {}  # when a renderer past the limit began to let go (its end under way)
    samples: dict[int, list[tuple[float, int]]] = {}
    ended = None
    deadline = time.monotonic() + 6 * 2**30 / (rate * 2**20) + 60

    def renderers() -> list[int]:
        out = []
        for pid in tree(proc.pid):
            try:
                if Path(f"/proc/{pid}/comm").read_text().startswith("WebKitWebProc"):
                    out.append(pid)
            except OSError:
                pass
        return out
    # The process list is read again every half second; each renderer's size every 20 ms.
    watched, listed = renderers(), time.monotonic()
    grown = 0
    while ended is None and time.monotonic() < deadline:
        now = time.monotonic()
        if now - listed >= 0.5:
            watched, listed = sorted(set(watched) | set(renderers())), now
        for pid in watched:
            size = resident(pid)
            if pid in passed and pid not in falling and (size is None or size < peak[pid] * 0.9):
                falling[pid] = now
            if size is None:
                continue
            peak[pid] = max(peak.get(pid, 0), size)
            samples.setdefault(pid, []).append((now, size))
            if size > LIMIT and pid not in passed:
                passed[pid] = now
        for pid in passed:
            if not alive(pid):
                ended, grown = time.monotonic(), pid
                break
        time.sleep(0.02)
    if ended is None:
        stop(proc)
        raise SystemExit(f"bench: {name}'s renderer was never ended (peak {max(peak.values(), default=0) / 2**30:.2f} GiB)")
    regrown = wait_for(lambda: site.first("regrown", method="BEACON"), 60, f"{name}'s page loaded again", proc)
    stop(proc)
    # The growth actually seen, between a quarter and three quarters of the limit.
    seen = [(t, b) for t, b in samples[grown] if LIMIT / 4 <= b <= LIMIT * 3 / 4]
    rate_seen = (seen[-1][1] - seen[0][1]) / (seen[-1][0] - seen[0][0]) / 2**20 if len(seen) > 1 and seen[-1][0] > seen[0][0] else float("nan")
    return {"delay": ended - passed[grown], "peak": peak[grown] / 2**30, "reload": regrown - ended, "rate": rate_seen,
            "kill": falling.get(grown, ended) - passed[grown]}


def busy_run(name, programs, site, settle: float, seconds: float, pages_tool: Path) -> dict:
    site.reset("busy")
    proc, _ = programs.spawn(name)
    begin = wait_for(lambda: site.first("busy", method="BEACON"), 60, f"{name}'s wallboard", proc)
    time.sleep(max(0.0, begin + settle - time.monotonic()))
    threads = Threads(proc.pid)
    first = threads.mark()
    threads.watch(seconds, 1.0)
    split = threads.between(first, threads.mark())
    members = tree(proc.pid)
    pss, distinct = memory(members, pages_tool)
    stop(proc)
    return {"cpu": sum(c for c, _ in split.values()), "pss": pss, "distinct": distinct, "split": split}


def tray_run(program: Path, run_no: int, programs, site, settle: float, seconds: float, period: int) -> dict:
    root = Path(__file__).resolve().parents[2]
    env, folder = programs.fresh_env()
    identifier = "com.kestrava.zozavo.bench"
    (folder / "config" / identifier).mkdir(parents=True, exist_ok=True)
    (folder / "config" / identifier / "tray-hint-shown").write_text("1")  # no hint on the first close
    helpers = []
    try:
        for script in (root / "tests" / "e2e" / "watcher.py", Path(__file__).resolve().parent / "notifyd.py"):
            helper = subprocess.Popen(["/usr/bin/python3", str(script)], stdout=subprocess.PIPE, text=True,
                                      start_new_session=True)
            helpers.append(helper)
            if helper.stdout.readline().strip() != "ready":
                raise SystemExit(f"bench: {script.name} did not start")
        watcher, daemon = helpers
        arrivals: list[tuple[float, int]] = []

        def read_daemon() -> None:
            for line in daemon.stdout:
                parts = line.split(" ", 2)
                if parts[0] == "notify" and "\talert " in parts[2]:
                    arrivals.append((float(parts[1]), int(parts[2].rsplit("alert ", 1)[1])))
        threading.Thread(target=read_daemon, daemon=True).start()

        site.reset("alerts", period)
        proc = subprocess.Popen([str(program)], env=env, cwd=env["HOME"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for(lambda: site.first("/console/alerts"), 60, "the alerts page", proc)
        wid = wait_for(lambda: (subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid), "--name",
                                                "^Kestrava Zozavo$"], capture_output=True, text=True).stdout.split()
                                or [None])[0], 30, "the main window", proc, 0.1)
        if not watcher.stdout.readline().startswith("registered"):
            raise SystemExit("bench: the tray icon never registered")
        time.sleep(settle)
        phases = ["shown", "hidden"] if run_no % 2 == 0 else ["hidden", "shown"]
        out: dict = {}
        for phase in phases:
            if phase == "hidden":
                subprocess.run(["wmctrl", "-i", "-c", str(wid)], check=False)
            elif "IsViewable" not in subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True,
                                                    text=True).stdout:
                # Back from the tray as a click on its icon brings it.
                bus = ["gdbus", "call", "--session", "--dest", f"org.kde.StatusNotifierItem-{proc.pid}-1",
                       "--object-path", "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate", "0", "0"]
                subprocess.run(bus, capture_output=True, check=False)
            time.sleep(2)
            threads = Threads(proc.pid)
            first, begin = threads.mark(), time.monotonic()
            threads.watch(seconds, 1.0)
            split, end = threads.between(first, threads.mark()), time.monotonic()
            with site.lock:
                start = site.alerts_start
            delays = [at - (start + n * period) for at, n in list(arrivals) if begin <= start + n * period <= end - 2]
            due = [n for n in range(1, int((end - start) // period) + 1) if begin <= start + n * period <= end - 2]
            got = {n for _, n in arrivals}
            out[phase] = {"cpu": sum(c for c, _ in split.values()), "wakeups": sum(w for _, w in split.values()),
                          "delays": delays, "missing": [n for n in due if n not in got], "split": split}
        stop(proc)
        out["first"] = phases[0]
        return out
    finally:
        for helper in helpers:
            if helper.poll() is None:
                os.killpg(helper.pid, signal.SIGTERM)
                helper.wait(10)


def shift_run(programs, site, pages: int, seconds: float, sample: float, pages_tool: Path,
              record: Path | None) -> dict:
    """The compressed shift. Each alert the pages raise ("alert N" beacons) is accounted as shown
    (its own text at the daemon), held back (the shell's repeat rule, or its burst limit, read
    from its log as it grows) or lost (shift_account.py); the shell's summaries at the bursts'
    ends are counted as told. `record` keeps the daemon's lines, every
    byte read from the shell's log, the alerts raised, and each process's memory at each reading."""
    env, folder = programs.fresh_env()
    daemon = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).resolve().parent / "notifyd.py")],
                              stdout=subprocess.PIPE, text=True, start_new_session=True)
    proc = None
    stop_follow = threading.Event()
    follower = None
    if record:
        record.mkdir(parents=True, exist_ok=True)
    try:
        if daemon.stdout.readline().strip() != "ready":
            raise SystemExit("bench: notifyd.py did not start")
        shown: list[tuple[float, str]] = []
        daemon_record = (record / "daemon.txt").open("w") if record else None

        def read_daemon() -> None:
            for line in daemon.stdout:
                if daemon_record:
                    daemon_record.write(line)
                    daemon_record.flush()
                if line.startswith("notify "):
                    at, text = line.rstrip("\n").split(" ", 2)[1:]
                    shown.append((float(at), text))
        threading.Thread(target=read_daemon, daemon=True).start()
        shell_log = shift_account.ShellLog()
        follower = shift_account.LogFollower(lambda: next((folder / "state").glob("*/logs/*.log"), None),
                                             shell_log.line, record / "shell.log" if record else None)
        threading.Thread(target=follower.run, args=(stop_follow,), daemon=True).start()
        site.shift_seconds = seconds
        site.reset("shift", pages)
        proc = subprocess.Popen([str(programs.args.program)], env=env, cwd=env["HOME"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for(lambda: site.first("/console/shift/1"), 60, "the first page of the shift", proc)
        begin = time.monotonic()
        time.sleep(5)

        def raised() -> dict[int, tuple[float, str]]:
            out = {}
            for at, what in site.beacons("alert "):
                n = int(what[6:])
                out.setdefault(n, (at, f"Trunk down\talert {n}"))
            return out

        def tally(final: bool) -> shift_account.Accounting:
            return shift_account.account(raised(), list(shown), list(shell_log.held), ALERT_REPEAT_WINDOW, final)

        def processes(members: list[int], label: str) -> list[dict]:
            out = []
            for pid in members:
                try:
                    comm = Path(f"/proc/{pid}/comm").read_text().strip()
                    rollup = Path(f"/proc/{pid}/smaps_rollup").read_text()
                except OSError:
                    continue
                pss, distinct = memory([pid], pages_tool)
                out.append({"pid": pid, "comm": comm, "pss": pss, "distinct": distinct})
                if record:
                    (record / f"rollup-{label.replace(' ', '')}-{pid}.txt").write_text(rollup)
                    if label in ("start", "end"):
                        try:
                            shutil.copyfile(f"/proc/{pid}/smaps", record / f"smaps-{label}-{pid}.txt")
                        except OSError:
                            pass
            return out

        def point(label: str, final: bool = False) -> dict:
            members = tree(proc.pid)
            pss, distinct = memory(members, pages_tool)
            with site.lock:
                last = site.shift_last
            return {"label": label, "at": time.monotonic() - begin, "pages": last, "pss": pss, "distinct": distinct,
                    "tally": tally(final), "admitted": shell_log.admitted, "restarts": follower.restarts,
                    "processes": processes(members, label), "load": os.getloadavg()[0]}

        def progress(p: dict) -> None:
            t = p["tally"]
            print(f"bench: shift {p['label']}: {p['pages']} pages, PSS {p['pss']:.0f} MB, distinct {p['distinct']:.0f} MB, "
                  f"alerts raised {t.raised} = shown {t.shown} + repeat {len(t.repeat)} + burst {t.burst} + pending "
                  f"{t.pending}; told {t.told_sum}; log restarts {p['restarts']}; load {p['load']:.1f}; "
                  + ", ".join(f"{q['comm']}[{q['pid']}] {q['pss']:.0f}/{q['distinct']:.0f}" for q in p["processes"]),
                  file=sys.stderr, flush=True)
        points = [point("start")]
        progress(points[-1])
        next_at = begin + sample
        while site.first("done", method="BEACON") is None:
            if proc.poll() is not None:
                raise SystemExit(f"bench: kv-switch ended during the shift ({proc.returncode})")
            if time.monotonic() >= next_at:
                at = next_at - begin
                points.append(point(f"{at / 60:.0f} min" if sample % 60 == 0 else f"{at:.0f} s"))
                progress(points[-1])
                next_at += sample
            if time.monotonic() - begin > seconds * 1.5 + 600:
                raise SystemExit("bench: the shift never ended")
            time.sleep(1)
        # The last burst's line comes when its window is over (10 s after its first alert).
        deadline = time.monotonic() + ALERT_BURST_WINDOW + 10
        while time.monotonic() < deadline and tally(False).pending != 0:
            time.sleep(0.5)
        time.sleep(1)
        points.append(point("end", final=True))
        if record:
            # Each alert: its number, when raised and when shown (bench clock), or "-".
            got = {text: at for at, text in reversed(shown)}
            (record / "alerts.txt").write_text("".join(
                f"{n}\t{at:.3f}\t{got[text]:.3f}\n" if text in got else f"{n}\t{at:.3f}\t-\n"
                for n, (at, text) in sorted(raised().items())))
            (record / "held.txt").write_text("".join(f"{at:.3f}\t{n}\n" for at, n in shell_log.held))
        return {"points": points, "begin": begin, "served": sum(1 for _, m, p, _ in list(site.events)
                                                 if m == "GET" and p.startswith("/console/shift/")
                                                 and p[15:].isdigit() and int(p[15:]) % 4 == 0)}
    finally:
        stop_follow.set()
        if proc is not None:
            stop(proc)
        if follower is not None:
            follower.close()
        if daemon.poll() is None:
            os.killpg(daemon.pid, signal.SIGTERM)
            daemon.wait(10)


def numbers(ns: list[int], at_most: int = 40) -> str:
    text = " ".join(map(str, ns[:at_most]))
    return text + (f" ... ({len(ns)} in all)" if len(ns) > at_most else "")


def thread_label(pid_rank: dict[int, int], pid: int, pname: str, tname: str) -> tuple[str, str]:
    """A thread's process and thread names; a program's web processes are told apart by the order
    in which they started (kv-switch's first is the title bar's, its second the console's)."""
    if pname.startswith("WebKitWebProc"):
        pname = f"web process {pid_rank[pid]}"
    return pname, tname


def print_wakeups(title: str, runs: list[dict], key: str) -> None:
    print(f"  {title} (median over runs, busiest threads):")
    merged: dict[tuple[str, str], list[int]] = {}
    for r in runs:
        web = sorted({pid for (pid, pname, _, _) in r[key] if pname.startswith("WebKitWebProc")})
        rank = {pid: i + 1 for i, pid in enumerate(web)}
        per: dict[tuple[str, str], int] = {}
        for (pid, pname, tid, tname), n in r[key].items():
            label = thread_label(rank, pid, pname, tname)
            per[label] = per.get(label, 0) + n
        for k, n in per.items():
            merged.setdefault(k, []).append(n)
    ranked = sorted(merged.items(), key=lambda kv: -statistics.median(kv[1]))
    for (pname, tname), ns in ranked[:10]:
        print(f"    {pname:<18} {tname:<18} {statistics.median(ns):7.0f}")
    total = [sum(r[key].values()) for r in runs]
    print(f"    {'all threads':<37} {statistics.median(total):7.0f}")


# ---- where a tree's time goes: per process and per thread ----

class Threads:
    """Every thread of a process tree: its CPU time (the scheduler's nanosecond account) and its
    wake-ups (voluntary context switches), read again on each look() so that a thread that ends
    inside a window keeps what it used there. mark() notes the readings at a moment;
    between(a, b) gives what each thread used from mark a to mark b, keyed by (process label,
    thread name), threads of one name summed."""

    def __init__(self, root: int) -> None:
        self.root = root
        self.last: dict[tuple[int, int], tuple[int, int]] = {}  # (pid, tid) -> (cpu ns, wake-ups)
        self.names: dict[tuple[int, int], tuple[int, str, str]] = {}  # -> (pid, process name, thread name)
        self.started: dict[int, int] = {}  # pid -> start time (clock ticks after boot)
        self.console: set[int] = set()  # kv-switch's console renderers (they map its reporting module)
        self.plain: set[int] = set()  # web processes without it
        self.kind: dict[int, str] = {}  # Chromium's processes by their type
        self.first_seen: dict[int, float] = {}

    def look(self) -> list[int]:
        members = tree(self.root)
        for pid in members:
            try:
                if pid not in self.started:
                    f = stat_fields(pid)
                    if not f:
                        continue
                    self.started[pid] = int(f[19])
                pname = Path(f"/proc/{pid}/comm").read_text().strip()
                if pname == "chromium" and pid not in self.kind:
                    # Chromium's processes share one name; each but the browser says its type.
                    # (a process that set its title has its arguments in one string, split by spaces)
                    args = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").split()
                    kind = next((a.split(b"=", 1)[1].decode(errors="replace") for a in args
                                 if a.startswith(b"--type=")), "browser")
                    self.kind[pid] = f"chromium {kind}"
                # A renderer maps the module before its first page: looked at until a page shows.
                if pname.startswith("WebKitWebProc") and pid not in self.console and pid not in self.plain:
                    if "libkv-renderer-report" in Path(f"/proc/{pid}/maps").read_text():
                        self.console.add(pid)
                    elif time.monotonic() - self.first_seen.setdefault(pid, time.monotonic()) > 10:
                        self.plain.add(pid)
                for tid in os.listdir(f"/proc/{pid}/task"):
                    task = Path(f"/proc/{pid}/task/{tid}")
                    cpu = int((task / "schedstat").read_text().split()[0])
                    wake = next(int(l.split()[1]) for l in (task / "status").read_text().splitlines()
                                if l.startswith("voluntary_ctxt_switches:"))
                    key = (pid, int(tid))
                    self.last[key] = (cpu, wake)
                    if key not in self.names:
                        self.names[key] = (pid, pname, (task / "comm").read_text().strip())
            except (OSError, StopIteration, ValueError):
                pass
        return members

    def mark(self) -> dict[tuple[int, int], tuple[int, int]]:
        self.look()
        return dict(self.last)

    def label(self, pid: int, pname: str) -> str:
        """kv-switch's processes by their part: its console's renderer (the one that maps its
        reporting module), its other web process (the title bar's: one unless a page opened
        another), the network process; other programs' web processes numbered by their start."""
        if pname.startswith("WebKitWebProc"):
            if pid in self.console:
                return "web: console"
            web = sorted((p for p, name, _ in self.names.values() if name.startswith("WebKitWebProc")
                          and p not in self.console), key=lambda p: self.started.get(p, 0))
            rank = sorted(set(web), key=web.index).index(pid) + 1
            return f"web: title bar{'' if rank == 1 else f' {rank}'}" if self.console else f"web {rank}"
        if pname.startswith("WebKitNetwork"):
            return "network"
        return self.kind.get(pid, pname)

    def between(self, a: dict, b: dict) -> dict[tuple[str, str], tuple[float, int]]:
        out: dict[tuple[str, str], tuple[float, int]] = {}
        for key, (cpu, wake) in b.items():
            cpu0, wake0 = a.get(key, (0, 0))
            pid, pname, tname = self.names[key]
            k = (self.label(pid, pname), tname)
            c, w = out.get(k, (0.0, 0))
            out[k] = (c + (cpu - cpu0) / 1e9, w + wake - wake0)
        return out

    def watch(self, seconds: float, step: float = 0.5) -> None:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(min(step, max(0.0, end - time.monotonic())))
            self.look()


def print_split(title: str, columns: dict[str, list[dict]], threads: int = 14) -> None:
    """Side by side, one column per program or phase (medians over its runs): CPU seconds and
    wake-ups of each process, then of the busiest threads (by CPU in any column)."""
    names = list(columns)
    print(f"  {title} (median over runs; CPU s / wake-ups):")

    def med(runs: list[dict], key, by_process: bool) -> tuple[float, float]:
        per_run = []
        for r in runs:
            c = w = 0
            for (plabel, tname), (cpu, wake) in r.items():
                if (plabel == key) if by_process else ((plabel, tname) == key):
                    c, w = c + cpu, w + wake
            per_run.append((c, w))
        return (statistics.median(x for x, _ in per_run) if per_run else 0.0,
                statistics.median(y for _, y in per_run) if per_run else 0.0)

    head = "".join(f" {n[:22]:>22}" for n in names)
    print(f"    {'process':<36}{head}")
    processes = sorted({k[0] for runs in columns.values() for r in runs for k in r})
    rows = [(p, [med(columns[n], p, True) for n in names]) for p in processes]
    for p, vals in sorted(rows, key=lambda pv: -max(v[0] for v in pv[1])):
        print(f"    {p:<36}" + "".join(f" {c:12.3f} / {w:7.0f}" for c, w in vals))
    totals = []
    for n in names:
        per_run = [(sum(c for c, _ in r.values()), sum(w for _, w in r.values())) for r in columns[n]]
        totals.append((statistics.median(c for c, _ in per_run), statistics.median(w for _, w in per_run))
                      if per_run else (0.0, 0.0))
    print(f"    {'the whole tree':<36}" + "".join(f" {c:12.3f} / {w:7.0f}" for c, w in totals))
    print(f"    {'thread (process: thread)':<36}{head}")
    keys = sorted({k for runs in columns.values() for r in runs for k in r})
    rows = [(k, [med(columns[n], k, False) for n in names]) for k in keys]
    ranked = sorted(rows, key=lambda kv: -max(v[0] for v in kv[1]))
    for (plabel, tname), vals in ranked[:threads]:
        print(f"    {(plabel + ': ' + tname)[:36]:<36}" + "".join(f" {c:12.3f} / {w:7.0f}" for c, w in vals))


# ---- printing ----

def row(label: str, values: list[float], unit: str, scale: float = 1.0, width: int = 26) -> str:
    v = [x * scale for x in values if x == x]
    if not v:
        return f"    {label:<{width}} (none)"
    fmt = (lambda x: f"{x:.0f}") if unit in ("ms", "MB", "MB/s", "n") else (lambda x: f"{x:.3f}")
    unit = "" if unit == "n" else unit  # a count
    return (f"    {label:<{width}} {fmt(statistics.median(v)):>8} {unit:<4} "
            f"(min {fmt(min(v))}, max {fmt(max(v))})")


def ratios(label: str, a: list[float], b: list[float]) -> str:
    r = [x / y for x, y in zip(a, b) if y]
    if not r:
        return f"    {label}: (none)"
    return f"    {label:<36} {statistics.median(r):6.2f}   (min {min(r):.2f}, max {max(r):.2f})"


def figure(title: str, results: dict, key: str, unit: str, scale: float = 1.0, paired: bool = True) -> None:
    print(f"  {title}")
    for name in NAMES:
        if name in results:
            print(row(LABELS[name], [r[key] for r in results[name]], unit, scale))
    if paired and "shell" in results:
        for other in ("chromium", "bare", "before"):
            if other in results:
                print(ratios(f"ratio kv-switch / {LABELS[other]}", [r[key] for r in results["shell"]],
                             [r[key] for r in results[other]]))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", type=Path, required=True)
    ap.add_argument("--bare", type=Path, required=True)
    ap.add_argument("--pages-tool", type=Path, required=True)
    ap.add_argument("--chromium", required=True)
    ap.add_argument("--state", type=Path, required=True, help="the site's certificates (make-certs.sh)")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--baseline", type=lambda p: Path(p).resolve(), help="another kv-switch build (same console port) to run in "
                    "the same rotation, e.g. the one before a change")
    ap.add_argument("--sections", default="start,nav,idle", help="start,nav,idle,guard,busy")
    ap.add_argument("--grow-rates", default="100,500", help="the guard section's growth rates, MB/s")
    ap.add_argument("--guard-runs", type=int, default=3)
    ap.add_argument("--guard-baseline", action="store_true", help="the guard section runs the other build too "
                    "(one that has the guard)")
    ap.add_argument("--busy-runs", type=int, default=1)
    ap.add_argument("--tray-runs", type=int, default=1)
    ap.add_argument("--shift-pages", type=int, default=20000)
    ap.add_argument("--shift", type=float, default=3600.0, help="the shift section's length, s")
    ap.add_argument("--shift-sample", type=float, default=600.0, help="the shift section's memory readings, s apart")
    ap.add_argument("--shift-record", type=lambda p: Path(p).resolve(), help="a folder for the shift's records: the "
                    "daemon's lines, the shell's log as read, each process's memory at each reading")
    ap.add_argument("--tray", type=float, default=300.0, help="the tray section's window shown and hidden, s each")
    ap.add_argument("--alert-period", type=int, default=10, help="the tray section's alerts come this often, s")
    ap.add_argument("--tray-settle", type=float, default=40.0, help="the tray section's wait after the alerts "
                    "page, s: neither phase then holds kv-switch's update check (20 s after its start) or "
                    "the page's first seconds")
    ap.add_argument("--busy", type=float, default=300.0, help="the busy section's measured window, s")
    ap.add_argument("--programs", default=",".join(NAMES))
    ap.add_argument("--runs", type=int, default=9, help="counted cold starts of each program")
    ap.add_argument("--second", type=int, default=20, help="second launches of the shell")
    ap.add_argument("--nav-runs", type=int, default=3)
    ap.add_argument("--navigations", type=int, default=300)
    ap.add_argument("--idle-runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=10.0, help="settling window after the load, s")
    ap.add_argument("--steady", type=float, default=60.0, help="steady-state window after that, s")
    ap.add_argument("--check-after", type=float, default=25.0, help="the steady window after kv-switch's first "
                    "update check (20 s after its start) begins this long after spawn, s")
    args = ap.parse_args()
    sections = args.sections.split(",")
    NAMES[:] = [n for n in NAMES if n in args.programs.split(",")] + (["before"] if args.baseline else [])

    work = Path(tempfile.mkdtemp(prefix="kv-bench-"))
    # Chromium on Linux trusts what its NSS database says, not the system store.
    nss = work / "nss"
    db = nss / ".pki" / "nssdb"
    db.mkdir(parents=True)
    subprocess.run(["certutil", "-d", f"sql:{db}", "-N", "--empty-password"], check=True)
    subprocess.run(["certutil", "-d", f"sql:{db}", "-A", "-n", "kv-bench", "-t", "C,,", "-i",
                    str(args.state / "ca.pem")], check=True)
    site = console_site.Site(args.state, args.port)
    programs = Programs(args, f"https://localhost:{args.port}", work, nss)
    screen = Screen()
    print(f"console site: sign-in page {len(console_site.signin_page('start', 0)) // 1024} KB HTML, "
          f"{len(console_site.STYLE) // 1024} KB CSS, {len(console_site.SCRIPT) // 1024} KB JS; "
          f"overview and navigation pages {len(console_site.overview_page()) // 1024} KB HTML")
    try:
        if "start" in sections:
            load = Load()
            results: dict[str, list[dict]] = {n: [] for n in NAMES}
            for i in range(args.runs + 1):  # the first round warms the caches and is not counted
                for name in order(i):
                    load.sample()
                    r = start_run(name, programs, site, screen, args.pages_tool)
                    if i:
                        results[name].append(r)
            second = second_launches(programs, site, screen, args.second) if "shell" in NAMES else []
            print(f"\nstart-up, {args.runs} cold starts of each, interleaved (medians):")
            figure("spawn -> sign-in page request", results, "request", "ms", 1000)
            figure("spawn -> sign-in page load event (beacon)", results, "load", "ms", 1000)
            figure("spawn -> sign-in button on screen", results, "button", "ms", 1000)
            figure("process-tree CPU, spawn -> load event", results, "cpu", "s")
            figure("memory 3 s after the load: PSS of the process tree", results, "pss", "MB")
            figure("memory 3 s after the load: distinct pages of the process tree", results, "distinct", "MB")
            print("  processes in the tree: " + ", ".join(
                f"{LABELS[n]} {statistics.median(r['processes'] for r in results[n]):.0f}" for n in NAMES))
            if "shell" in results:
                print("  kv-switch's probe, from spawn:")
                if "before" in results:
                    print(row("health request, other build", [r["health"] for r in results["before"]], "ms", 1000))
                print(row("health request", [r["health"] for r in results["shell"]], "ms", 1000))
                print(row("probe's sign-in request", [r["probe_signin"] for r in results["shell"]], "ms", 1000))
                print(row("sign-in page request", [r["request"] for r in results["shell"]], "ms", 1000))
            if second:
                print(f"  kv-switch's second launch, spawn to exit ({len(second)} launches):")
                print(row("second launch", second, "ms", 1000))
            print("  " + load.line())

        if "nav" in sections:
            load = Load()
            results = {n: [] for n in NAMES}
            for i in range(args.nav_runs):
                for name in order(i):
                    load.sample()
                    results[name].append(nav_run(name, programs, site, args.navigations, args.pages_tool))
            for rs in results.values():
                for r in rs:
                    r["growth"] = r["pss_after"] / r["pss_before"] - 1
                    r["dgrowth"] = r["distinct_after"] / r["distinct_before"] - 1
            print(f"\nnavigation, {args.navigations} same-origin navigations, {args.nav_runs} runs of each:")
            figure("first request -> last page's load event", results, "nav", "ms", 1000)
            figure("PSS before", results, "pss_before", "MB")
            figure("PSS after", results, "pss_after", "MB")
            figure("PSS growth (after / before - 1)", results, "growth", "", paired=False)
            figure("distinct pages after", results, "distinct_after", "MB")
            figure("distinct pages growth", results, "dgrowth", "", paired=False)
            print("  " + load.line())

        if "idle" in sections:
            load = Load()
            results = {n: [] for n in NAMES}
            for i in range(args.idle_runs):
                for name in order(i):
                    load.sample()
                    results[name].append(idle_run(name, programs, site, args.settle, args.steady, args.check_after))
            print(f"\nidle on the overview page, {args.idle_runs} runs of each (process-tree CPU seconds):")
            figure(f"settling: the first {args.settle:.0f} s after the load", results, "settle", "s")
            figure(f"steady state: the {args.steady:.0f} s after that", results, "steady", "s")
            figure(f"steady state after kv-switch's first update check: the {args.steady:.0f} s from "
                   f"{args.check_after:.0f} s after spawn", results, "after_check", "s")
            if "shell" in results:
                load_at = statistics.median(r["load_after_spawn"] for r in results["shell"])
                inside = load_at + args.settle <= 20 <= load_at + args.settle + args.steady
                print(f"  (kv-switch checks for an update 20 s after its start and then every 6 hours; its load came "
                      f"{load_at:.1f} s after spawn, so the first check falls "
                      f"{'inside' if inside else 'outside'} the first steady window)")
            for name in NAMES:
                print_wakeups(f"wake-ups in the steady window, {LABELS[name]}", results[name], "wakeups")
                print_wakeups(f"wake-ups in the steady window after the first update check, {LABELS[name]}",
                              results[name], "wakeups_after_check")
            print_split(f"where the time goes in the steady window from {args.check_after:.0f} s after spawn",
                        {LABELS[n]: [r["split_after_check"] for r in results[n]] for n in NAMES}, 10)
            print("  " + load.line())
        if "guard" in sections and "shell" in NAMES:
            load = Load()
            # A build without the guard would grow to the page's 6 GB: the other build takes part
            # only when asked (one with the guard, e.g. before a change to it).
            guarded = ["shell"] + (["before"] if args.baseline and args.guard_baseline else [])
            print(f"\nmemory guard, a page growing at a steady rate, {args.guard_runs} runs per rate "
                  f"(limit {LIMIT / 2**30:.0f} GiB):")
            for rate in map(int, args.grow_rates.split(",")):
                results = {n: [] for n in guarded}
                for i in range(args.guard_runs):
                    for name in guarded[i % len(guarded):] + guarded[:i % len(guarded)]:
                        load.sample()
                        results[name].append(guard_run(name, programs, site, rate))
                print(f"  {rate} MB/s:")
                for name in guarded:
                    rs = results[name]
                    print(row(f"{LABELS[name]}: growth seen", [r["rate"] for r in rs], "MB/s", 1.0, 40))
                    print(row(f"{LABELS[name]}: limit passed -> size falls", [r["kill"] for r in rs], "ms", 1000, 40))
                    print(row(f"{LABELS[name]}: limit passed -> ended", [r["delay"] for r in rs], "ms", 1000, 40))
                    print(row(f"{LABELS[name]}: peak resident size", [r["peak"] for r in rs], "GiB", 1.0, 40))
                    print(row(f"{LABELS[name]}: ended -> page loaded again", [r["reload"] for r in rs], "ms", 1000, 40))
                load.sample()
            print("  " + load.line())

        if "busy" in sections:
            load = Load()
            results = {n: [] for n in NAMES}
            for i in range(args.busy_runs):
                for name in order(i):
                    load.sample()
                    results[name].append(busy_run(name, programs, site, args.settle, args.busy, args.pages_tool))
                    load.sample()
            print(f"\nbusy wallboard, 200 rows updated 10 times a second, {args.busy:.0f} s after {args.settle:.0f} s "
                  f"settling, {args.busy_runs} runs of each:")
            figure("process-tree CPU over the window", results, "cpu", "s")
            figure("PSS at the end", results, "pss", "MB")
            figure("distinct pages at the end", results, "distinct", "MB")
            print_split("where the time goes", {LABELS[n]: [r["split"] for r in results[n]] for n in NAMES})
            print("  " + load.line())
        if "shift" in sections and "shell" in NAMES:
            load = Load()
            print(f"\ncompressed shift: {args.shift_pages} console navigations over {args.shift:.0f} s, an alert on "
                  f"every fourth page ({args.shift_pages // 4}), kv-switch with its renderer guard:", flush=True)
            load.sample()
            r = shift_run(programs, site, args.shift_pages, args.shift, args.shift_sample, args.pages_tool,
                          args.shift_record)
            load.sample()
            first, last = r["points"][0], r["points"][-1]
            print(f"    {'when':<8} {'s':>6} {'pages':>6} {'PSS MB':>8} {'distinct MB':>12} {'load':>5} {'raised':>7} "
                  f"{'shown':>6} {'repeat':>7} {'burst':>6} {'pending':>8} {'log restarts':>13}")
            for p in r["points"]:
                t = p["tally"]
                print(f"    {p['label']:<8} {p['at']:6.0f} {p['pages']:6d} {p['pss']:8.0f} {p['distinct']:12.0f} "
                      f"{p['load']:5.1f} {t.raised:7d} {t.shown:6d} {len(t.repeat):7d} {t.burst:6d} {t.pending:8d} "
                      f"{p['restarts']:13d}")
            print("    each process, PSS / distinct MB:")
            for p in (first, last):
                print(f"      {p['label']:<6} " + ", ".join(f"{q['comm']}[{q['pid']}] {q['pss']:.0f} / {q['distinct']:.0f}"
                                                     for q in p["processes"]))
            print(f"    growth start -> end: PSS {last['pss'] / first['pss'] - 1:+.1%}, distinct pages "
                  f"{last['distinct'] / first['distinct'] - 1:+.1%}")
            t = last["tally"]
            ok = t.shown + len(t.repeat) + t.burst == t.raised and not t.lost and not t.lost_in and t.told_all
            print(f"    alerts: pages served with an alert {r['served']}, raised {t.raised} = shown {t.shown} + held back "
                  f"by the repeat rule {len(t.repeat)} + by the burst limit {t.burst} (the log's \"held back\" lines): "
                  f"{'holds' if t.pending == 0 else f'does NOT hold ({t.pending:+d})'}")
            print(f"    the shell let {last['admitted']} through (its log's \"page alert\" lines), the daemon got {t.shown}; "
                  f"the log restarted {last['restarts']} times")
            print(f"    told (the shell's \"N more console alerts\" at each burst's end): {len(t.told)} summaries "
                  f"counting {t.told_sum}, the burst lines {t.burst}: "
                  f"{'holds' if t.told_all else f'does NOT hold ({t.told_sum - t.burst:+d})'}")
            print(f"    lost (neither shown nor held back): {numbers(t.lost) if t.lost else 'none'}")
            for count, group in t.lost_in:
                print(f"    lost: {count} of alerts {numbers(group)} (a burst line counted fewer than were not shown)")
            for at, count in t.surplus:
                print(f"    a burst line read {at - r['begin']:.1f} s into the shift counted {count} more than were seen held back")
            print(f"    at the daemon twice: {numbers(t.duplicates) if t.duplicates else 'none'}; texts no page raised: "
                  f"{len(t.unknown)}; shown out of the order raised: {numbers(t.out_of_order) if t.out_of_order else 'none'}")
            print(f"    verdict: {'every alert accounted' if ok else 'NOT every alert accounted'}")
            print("  " + load.line())

        if "tray" in sections and "shell" in NAMES:
            load = Load()
            trayed = [n for n in NAMES if n in ("shell", "before")]
            paths = {"shell": args.program, "before": args.baseline}
            results = {n: [] for n in trayed}
            for i in range(args.tray_runs):
                for name in trayed[i % len(trayed):] + trayed[:i % len(trayed)]:
                    load.sample()
                    results[name].append(tray_run(paths[name], i, programs, site, args.tray_settle, args.tray,
                                                  args.alert_period))
                    load.sample()
            print(f"\nhidden in the tray against shown, {args.tray:.0f} s each, a page polling every second "
                  f"and raising an alert every {args.alert_period} s, {args.tray_runs} runs of each "
                  f"(after {args.tray_settle:.0f} s settling; the first phase turns from run to run):")
            for name in trayed:
                runs = results[name]
                print(f"  {LABELS[name]}:")
                for phase in ("shown", "hidden"):
                    print(row(f"{phase}: process-tree CPU", [r[phase]["cpu"] for r in runs], "s", 1.0, 36))
                    print(row(f"{phase}: wake-ups, all threads", [r[phase]["wakeups"] for r in runs], "n", 1.0, 36))
                    delays = [d for r in runs for d in r[phase]["delays"]]
                    print(row(f"{phase}: alert due -> at the daemon", delays, "ms", 1000, 36))
                    print(f"    {phase}: {len(delays)} alerts at the daemon, "
                          f"{sum(len(r[phase]['missing']) for r in runs)} missing")
                print(ratios("ratio hidden / shown, CPU", [r["hidden"]["cpu"] for r in runs],
                             [r["shown"]["cpu"] for r in runs]))
                print(ratios("ratio hidden / shown, wake-ups", [r["hidden"]["wakeups"] for r in runs],
                             [r["shown"]["wakeups"] for r in runs]))
                for n, r in enumerate(runs, 1):
                    print(f"    run {n}, {r['first']} first: hidden / shown CPU {r['hidden']['cpu'] / r['shown']['cpu']:.2f}, "
                          f"wake-ups {r['hidden']['wakeups'] / r['shown']['wakeups']:.2f}")
                print_split(f"where the time goes, {LABELS[name]}",
                            {phase: [r[phase]["split"] for r in runs] for phase in ("shown", "hidden")})
            print("  " + load.line())
    finally:
        site.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
