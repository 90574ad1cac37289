"""Shortcut latency in the real program; started by tools/bench/keys.sh, which prepares the
display, the stand-in and the variables the e2e harness reads."""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
from harness import (STANDIN_DIR, Program, Session, content_rect, standin_control,  # noqa: E402
                     wait_until, x)

LIVE = "/dashboard/vizizo/live"


class RequestLog:
    """Follows the stand-in's JSON-lines request log from its current end."""

    def __init__(self, path: Path) -> None:
        self.file = path.open("r", encoding="utf-8")
        self.file.seek(0, 2)
        self.partial = ""

    def new(self) -> list[dict]:
        out = []
        chunk = self.file.read()
        if chunk:
            self.partial += chunk
            *lines, self.partial = self.partial.split("\n")
            out = [json.loads(l) for l in lines if l.strip()]
        return out


def page_loaded(session: Session, path: str) -> bool:
    return any(l.endswith(f"[INFO] page loaded: {path}") for l in session.log_lines())


def percentile(values: list[float], p: float) -> float:
    s = sorted(values)
    k = (len(s) - 1) * p
    lo = int(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--presses", type=int, default=50)
    ap.add_argument("--key-delay", type=int, help="xdotool's delay between key events, ms "
                    "(default: xdotool's own, 12)")
    args = ap.parse_args()

    standin_control(reset=True, focus="q")
    session = Session("bench-keys")
    program = Program(session, [], "bench")
    try:
        wid = program.wait_window()
        wait_until(lambda: page_loaded(session, "/desktop/login"), 30, "the sign-in page")
        r = content_rect(wid)
        x("xdotool", "mousemove", str(r.x + r.width - 40), str(r.y + r.height - 40), "click", "1")
        x("xdotool", "key", "Return")
        wait_until(lambda: page_loaded(session, "/dashboard/vizizo"), 20, "the overview page")
        time.sleep(1)  # let the first page settle before timing

        press = ["xdotool", "key", "ctrl+l"]
        if args.key_delay is not None:
            press[2:2] = ["--delay", str(args.key_delay)]
        log = RequestLog(STANDIN_DIR / "requests.jsonl")
        latencies, key_calls = [], []
        for i in range(args.presses):
            log.new()
            t0 = time.monotonic()
            subprocess.run(press, check=True)
            t1 = time.monotonic()
            seen = None
            while seen is None:
                if any(e["method"] == "GET" and e["path"] == LIVE for e in log.new()):
                    seen = time.monotonic()
                elif time.monotonic() - t0 > 10:
                    print(f"keys: press {i + 1}: no request for {LIVE} within 10 s", file=sys.stderr)
                    return 1
                else:
                    time.sleep(0.0005)
            latencies.append((seen - t0) * 1000)
            key_calls.append((t1 - t0) * 1000)
            # The page finishes loading (and takes the focus back) before the next press.
            time.sleep(0.4)
    finally:
        if program.proc.poll() is None:
            program.terminate()
        program.kill_group()

    print(f"Ctrl+L ({' '.join(press)}) to the request for {LIVE}, {len(latencies)} presses")
    print(f"  median {statistics.median(latencies):6.1f} ms   p90 {percentile(latencies, 0.9):6.1f} ms"
          f"   min {min(latencies):6.1f} ms   max {max(latencies):6.1f} ms   (goal: median under 50 ms)")
    print(f"  of which the xdotool process itself: median {statistics.median(key_calls):.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
