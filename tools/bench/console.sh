#!/usr/bin/env bash
# Console benchmark: tools/bench/console.sh BUILD_DIR [--runs N]
#
# Prints, side by side from one run against the console stand-in on the build's console port:
#   - launch to the sign-in page's request at the stand-in, kv-switch (which shows its connecting
#     screen and probes the site first) against Chromium in app mode opening the sign-in page
#     directly, medians over N runs each (default 5), and their ratio;
#   - the probe: from the connecting screen's load (its "page loaded: app /index.html" log line,
#     seen by polling the log every millisecond) to the health request, and from the health
#     request to the page's own sign-in request, split at the probe's own sign-in request (stand-in time stamps).
# The build must be configured with KV_CONSOLE_HOST=localhost. The stand-in's throw-away
# authority is trusted system-wide for kv-switch and in a fresh NSS database (~/.pki/nssdb of
# Chromium's own HOME) for Chromium; it is removed again at the end. Needs root (or sudo).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib/session.sh"

if [ "${KV_BENCH_INNER:-}" = 1 ]; then
  start_window_manager || exit 1
  status=0
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$@" <<'PY' || status=$?
import json, os, shutil, signal, statistics, subprocess, sys, tempfile, time, urllib.request, ssl
from pathlib import Path

program, chromium, state, runs = sys.argv[1], sys.argv[2], Path(sys.argv[3]), int(sys.argv[4])
origin = os.environ["KV_BENCH_CONSOLE"]
identifier = os.environ["KV_BENCH_IDENTIFIER"]
start_query = "next=/dashboard/vizizo"
tls = ssl.create_default_context(cafile=str(state / "ca.pem"))


def standin(path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(origin + path, data=data, method="POST" if data else "GET",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=tls, timeout=10) as r:
        return json.loads(r.read())


def fresh_env(folder: Path) -> dict:
    e = dict(os.environ)
    for k in [k for k in e if k.startswith("KV_BENCH_")]:
        del e[k]
    dirs = {"HOME": "home", "XDG_CONFIG_HOME": "config", "XDG_STATE_HOME": "state",
            "XDG_DATA_HOME": "data", "XDG_CACHE_HOME": "cache", "XDG_RUNTIME_DIR": "run"}
    for var, name in dirs.items():
        (folder / name).mkdir(mode=0o700, parents=True, exist_ok=True)
        e[var] = str(folder / name)
    return e


def wait_sign_in_page(mark, deadline):
    while time.monotonic() < deadline:
        for r in standin(f"/__requests?since={mark}"):
            if r["site"] == "console" and r["path"] == "/desktop/login" and r["query"] == start_query:
                return r
        time.sleep(0.005)
    raise SystemExit("bench: the sign-in page was never requested")


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def run_shell():
    folder = Path(tempfile.mkdtemp(prefix="kv-bench-"))
    env = fresh_env(folder)
    log = Path(env["XDG_STATE_HOME"]) / identifier / "logs" / "Kestrava Zozavo.log"
    standin("/__control", {"reset": True})
    mark = standin("/__control")["seq"]
    t0 = time.time()
    proc = subprocess.Popen([program], env=env, cwd=env["HOME"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    # The connecting screen's load, as the moment its log line shows up.
    index_at = None
    deadline = time.monotonic() + 30
    while index_at is None and time.monotonic() < deadline:
        try:
            if "] page loaded: app /index.html" in log.read_text(errors="replace"):
                index_at = time.time()
        except FileNotFoundError:
            pass
        time.sleep(0.001)
    page = wait_sign_in_page(mark, time.monotonic() + 30)
    reqs = [r for r in standin(f"/__requests?since={mark}") if r["site"] == "console"]
    health = next(r for r in reqs if r["path"] == "/api/v1/health")
    # The probe asks for the sign-in endpoint without a query; the page's own request has one.
    probe_login = next(r for r in reqs if r["path"] == "/desktop/login" and not r["query"])
    stop(proc)
    shutil.rmtree(folder, ignore_errors=True)
    if index_at is None:
        raise SystemExit("bench: no connecting-screen log line")
    return (page["time"] - t0, health["time"] - index_at, probe_login["time"] - health["time"],
            page["time"] - probe_login["time"])


def run_chromium(nssdb_home: Path):
    folder = Path(tempfile.mkdtemp(prefix="kv-bench-chromium-"))
    env = fresh_env(folder)
    shutil.copytree(nssdb_home / ".pki", Path(env["HOME"]) / ".pki")
    args = [chromium, f"--app={origin}/desktop/login?{start_query}", f"--user-data-dir={folder / 'profile'}",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium refuses to run as root otherwise
    standin("/__control", {"reset": True})
    mark = standin("/__control")["seq"]
    t0 = time.time()
    proc = subprocess.Popen(args, env=env, cwd=env["HOME"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    page = wait_sign_in_page(mark, time.monotonic() + 60)
    stop(proc)
    shutil.rmtree(folder, ignore_errors=True)
    return page["time"] - t0


# Chromium on Linux trusts what its NSS database says, not the system store.
nss_home = Path(tempfile.mkdtemp(prefix="kv-bench-nss-"))
db = nss_home / ".pki" / "nssdb"
db.mkdir(parents=True)
subprocess.run(["certutil", "-d", f"sql:{db}", "-N", "--empty-password"], check=True)
subprocess.run(["certutil", "-d", f"sql:{db}", "-A", "-n", "kv-standin", "-t", "C,,", "-i",
                str(state / "ca.pem")], check=True)

# One untimed start of each, so both find their libraries in the page cache.
run_shell()
run_chromium(nss_home)
shell, to_health, to_login, to_page, chrome = [], [], [], [], []
for _ in range(runs):
    a, b, c, d = run_shell()
    shell.append(a); to_health.append(b); to_login.append(c); to_page.append(d)
    chrome.append(run_chromium(nss_home))
shutil.rmtree(nss_home, ignore_errors=True)

ms = lambda v: f"{statistics.median(v) * 1000:8.1f} ms"
spread = lambda v: f"(min {min(v) * 1000:.1f}, max {max(v) * 1000:.1f})"
print(f"launch to sign-in page request, median of {runs}:")
print(f"  kv-switch (connecting screen + probe) {ms(shell)} {spread(shell)}")
print(f"  chromium --app (page directly)        {ms(chrome)} {spread(chrome)}")
print(f"  ratio kv-switch / chromium            {statistics.median(shell) / statistics.median(chrome):8.2f}   (goal <= 0.80)")
print("probe, median:")
print(f"  connecting screen loaded -> health request  {ms(to_health)} {spread(to_health)}")
print(f"  health request -> probe's sign-in request   {ms(to_login)} {spread(to_login)}")
print(f"  probe's sign-in -> page's sign-in request   {ms(to_page)} {spread(to_page)}")
total = [a + b + c for a, b, c in zip(to_health, to_login, to_page)]
print(f"  connecting screen loaded -> verdict acted on {ms(total)} {spread(total)}   (goal < 30 ms)")
PY
  kill "$wm" 2>/dev/null || true
  exit "$status"
fi

build=$(cd "${1:?usage: console.sh BUILD_DIR [--runs N]}" && pwd)
shift
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=${2:?}; shift 2 ;;
    *) echo "usage: console.sh BUILD_DIR [--runs N]" >&2; exit 2 ;;
  esac
done
cache=$build/CMakeCache.txt
program=$build/src/kv-switch
[ -x "$program" ] || { echo "bench: $program has not been built" >&2; exit 1; }
host=$(cache_value KV_CONSOLE_HOST)
port=$(cache_value KV_CONSOLE_PORT)
port=${port:-443}
[ "$host" = localhost ] || { echo "bench: configure the build with -DKV_CONSOLE_HOST=localhost" >&2; exit 1; }
chromium=$(command -v chromium || command -v chromium-browser || true)
for tool in "$chromium" certutil xvfb-run dbus-run-session openbox xprop; do
  [ -n "$tool" ] && command -v "$tool" >/dev/null || { echo "bench: ${tool:-chromium} is missing (bash .ci/deps.sh)" >&2; exit 1; }
done

state=$(mktemp -d /tmp/kv-bench-standin.XXXXXX)
ca_name="kestrava-standin-bench-$$"
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  "$root/tools/standin/trust-ca.sh" remove "$ca_name" 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT
bash "$root/tools/standin/make-certs.sh" "$state" >/dev/null
"$root/tools/standin/trust-ca.sh" add "$state/ca.pem" "$ca_name" 2>/dev/null
/usr/bin/python3 "$root/tools/standin/standin.py" --port "$port" --other-port $((port + 1)) \
  --http-port $((port + 2)) --state-dir "$state" --health up >"$state/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do
  grep -q '^standin ready' "$state/standin.log" && break
  sleep 0.1
done
grep -q '^standin ready' "$state/standin.log" || { echo "bench: the stand-in did not start: $(cat "$state/standin.log")" >&2; exit 1; }

export KV_BENCH_INNER=1 KV_BENCH_CONSOLE="https://$host:$port" KV_BENCH_IDENTIFIER=$(cache_value KV_IDENTIFIER)
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$program" "$chromium" "$state" "$runs"
