#!/usr/bin/env bash
# Shortcut latency: tools/bench/keys.sh BUILD_DIR [--presses N] [--key-delay MS]
# Signs in to the console stand-in in the real program, then presses Ctrl+L (xdotool) N times
# (default 50) with the focus in a console form field and prints the time from each press to
# the stand-in's request for the live calls page: median and 90th percentile. Press and
# observation are timed by one process (monotonic clock) that also polls the stand-in's request
# log; nothing is subtracted. Runs in namespaces of its own with its own Xvfb + openbox + session
# bus, like the e2e suites, and trusts the stand-in's throw-away authority inside them only.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib/session.sh"
export PYTHONDONTWRITEBYTECODE=1
py=/usr/bin/python3
[ -x "$py" ] || py=python3

if [ "${KV_BENCH_INNER:-}" = 1 ]; then
  shift
  start_window_manager || exit 1
  status=0
  "$py" "$here/keys.py" "$@" || status=$?
  kill "$wm" 2>/dev/null || true
  exit "$status"
fi
enter_private_namespace "$0" "$@"

build=$(cd "${1:?usage: keys.sh BUILD_DIR [--presses N]}" && pwd)
cache=$build/CMakeCache.txt
[ -x "$build/bin/kv-switch" ] || { echo "keys: $build/bin/kv-switch has not been built" >&2; exit 1; }
host=$(cache_value KV_CONSOLE_HOST)
port=$(cache_value KV_CONSOLE_PORT)
port=${port:-443}
[ "$host" = localhost ] || { echo "keys: the build's console host is '$host', not localhost" >&2; exit 1; }

state=$(mktemp -d /tmp/kv-bench-keys.XXXXXX)
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  untrust_ca_inside
  rm -rf "$state"
}
trap cleanup EXIT
bash "$root/tools/standin/make-certs.sh" "$state" >/dev/null
trust_ca_inside "$state/ca.pem" "$state"
"$py" "$root/tools/standin/standin.py" --port "$port" --other-port $((port + 1)) \
  --http-port $((port + 2)) --state-dir "$state" --health up >"$state/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do
  grep -q '^standin ready' "$state/standin.log" && break
  kill -0 "$standin_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^standin ready' "$state/standin.log" || { echo "keys: the stand-in did not start: $(cat "$state/standin.log")" >&2; exit 1; }

mkdir -p "$build/bench"
# The e2e harness runs the program; it reads these.
export KV_E2E_PROGRAM="$build/bin/kv-switch" KV_E2E_IDENTIFIER=$(cache_value KV_IDENTIFIER)
export KV_E2E_VERSION=$(cache_value KV_VERSION) KV_E2E_CONSOLE="https://$host:$port"
export KV_E2E_STANDIN_DIR="$state" KV_E2E_ARTIFACTS="$build/bench"
# Its errors pass a filter in the same pipeline, so this script waits for the filter's last
# lines (a failure's reason): the namespace ends with this script and takes what runs with it.
exec 4>&1
set +e
KV_BENCH_INNER=1 dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$build" "${@:2}" 2>&1 1>&4 4>&- |
  grep --line-buffered -v '^dbus-daemon\|SpiRegistry' >&2
status=${PIPESTATUS[0]}
set -e
exit "$status"
