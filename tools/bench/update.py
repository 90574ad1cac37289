#!/usr/bin/env python3
"""Update benchmark: verification time against minisign -V, and peak memory of download-and-verify.

    update.py BUILD_DIR [--runs N] [--sizes MB,MB,...]

1. A 100 MB package signed by minisign (pre-hashed, its default, and legacy): the time of
   `minisign -V` and of the update client's verification of the same file, each as a process of
   its own (start-up included for both), median of N runs, side by side.
2. Packages of each size served over loopback HTTP: the peak resident memory of the client's
   download-and-verify step (streamed into the private download folder, verified, handed over).
"""

from __future__ import annotations

import argparse
import base64
import http.server
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from functools import partial
from pathlib import Path


def run(args: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return (time.perf_counter() - start) * 1000


def b64(path: Path) -> str:
    return base64.b64encode(path.read_bytes()).decode()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sizes", default="10,100,300")
    args = ap.parse_args()
    bench = Path(args.build) / "tests" / "kv_update_bench"
    if not bench.is_file():
        print(f"update: {bench} has not been built", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="kv-bench-update-") as tmp:
        work = Path(tmp)
        pub, sec = work / "key.pub", work / "key.sec"
        subprocess.run(["minisign", "-G", "-W", "-p", str(pub), "-s", str(sec)], check=True, capture_output=True)
        pubkey = b64(pub)
        packages = {}
        for mb in sorted({100, *map(int, args.sizes.split(","))}):
            package = work / f"package-{mb}.deb"
            with package.open("wb") as out, open("/dev/urandom", "rb") as random:
                for _ in range(mb):
                    out.write(random.read(1 << 20))
            sig = work / f"package-{mb}.minisig"
            subprocess.run(["minisign", "-S", "-s", str(sec), "-m", str(package), "-x", str(sig)], check=True,
                           capture_output=True)
            packages[mb] = (package, sig)
        package, sig = packages[100]
        legacy = work / "package-100.legacy.minisig"
        subprocess.run(["minisign", "-S", "-l", "-s", str(sec), "-m", str(package), "-x", str(legacy)], check=True,
                       capture_output=True)

        print(f"verification of a 100 MB package, median of {args.runs} runs (ms, process start included)")
        print(f"{'signature':<12}{'minisign -V':>14}{'kv client':>12}{'ratio':>8}")
        for name, signature in (("pre-hashed", sig), ("legacy", legacy)):
            ours, theirs = [], []
            for _ in range(args.runs):
                theirs.append(run(["minisign", "-V", "-q", "-p", str(pub), "-x", str(signature), "-m", str(package)]))
                ours.append(run([str(bench), "verify", pubkey, b64(signature), str(package)]))
            m_theirs, m_ours = statistics.median(theirs), statistics.median(ours)
            print(f"{name:<12}{m_theirs:>14.1f}{m_ours:>12.1f}{m_ours / m_theirs:>8.2f}")

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *_):
                pass

        handler = partial(Quiet, directory=str(work))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        port = server.server_address[1]
        print("\ndownload and verify over loopback HTTP (pre-hashed signatures)")
        print(f"{'package MB':>10}{'peak RSS MB':>13}{'time ms':>10}")
        for mb in sorted(packages):
            package, signature = packages[mb]
            out = subprocess.run([str(bench), "download", pubkey, b64(signature),
                                  f"http://127.0.0.1:{port}/{package.name}", str(work / "updates")],
                                 check=True, capture_output=True, text=True).stdout
            values = dict(line.split() for line in out.splitlines())
            print(f"{mb:>10}{int(values['peak_rss_kb']) / 1024:>13.1f}{float(values['download_ms']):>10.0f}")
        server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
