#!/usr/bin/env bash
# Runs the end-to-end suites against the real program of a build tree:
#
#   tests/e2e/run.sh BUILD_DIR [unittest arguments, e.g. test_window.MainWindow.test_start_line]
#
# Runs in namespaces of its own (tools/lib/session.sh): a private loopback, /tmp and process
# tree, so runs can go side by side and a killed run leaves nothing behind. Inside, it creates a
# test certificate authority, trusts it for the namespace only (the system's store is never
# written), starts the console stand-in on the build's console port, then runs the suites inside
# a session bus and an X server with openbox. The build must be configured against the stand-in
# (KV_CONSOLE_HOST=localhost). Needs root or unprivileged user namespaces.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib/session.sh"
export PYTHONDONTWRITEBYTECODE=1
py=/usr/bin/python3
[ -x "$py" ] || py=python3

# ---- inside the X server and the session bus ----
if [ "${KV_E2E_INNER:-}" = 1 ]; then
  shift
  start_window_manager "$KV_E2E_ARTIFACTS/openbox.log" || exit 1
  status=0
  if [ $# -gt 0 ]; then
    (cd "$here" && "$py" -m unittest -v "$@") || status=$?
  else
    (cd "$here" && "$py" -m unittest discover -v -s "$here" -p 'test_*.py') || status=$?
  fi
  kill "$wm" 2>/dev/null || true
  wait "$wm" 2>/dev/null || true
  exit "$status"
fi

build=${1:?usage: tests/e2e/run.sh BUILD_DIR [unittest arguments]}
build=$(cd "$build" && pwd)
program=$build/bin/kv-switch
cache=$build/CMakeCache.txt


fail() { echo "e2e: FAIL: $*" >&2; exit 1; }
[ -f "$cache" ] || fail "$build is not a configured build tree"
[ -x "$program" ] || fail "the program $program has not been built"
for tool in xvfb-run dbus-run-session openbox xdotool xwininfo xprop wmctrl import convert openssl unshare ip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash .ci/deps.sh installs it)"
done

host=$(cache_value KV_CONSOLE_HOST)
port=$(cache_value KV_CONSOLE_PORT)
identifier=$(cache_value KV_IDENTIFIER)
version=$(cache_value KV_VERSION)
[ "$host" = localhost ] || fail "the build's console host is '$host'; configure it with -DKV_CONSOLE_HOST=localhost"
port=${port:-443}

enter_private_namespace "$0" "$build" "${@:2}"

case "${KV_E2E_ARTIFACTS_NAME:-}" in
  */*|.*) fail "KV_E2E_ARTIFACTS_NAME must be a plain folder name, not '$KV_E2E_ARTIFACTS_NAME'" ;;
esac
# A run of one suite among several (CTest's entries) keeps its evidence in a folder of its own.
artifacts=$build/e2e-artifacts${KV_E2E_ARTIFACTS_NAME:+/$KV_E2E_ARTIFACTS_NAME}
rm -rf "$artifacts"
mkdir -p "$artifacts"
state=$(mktemp -d /tmp/kv-standin.XXXXXX)
standin_pid=""

cleanup() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  cp "$state/requests.jsonl" "$artifacts/" 2>/dev/null || true
  untrust_ca_inside
  rm -rf "$state"
}
trap cleanup EXIT

bash "$root/tools/standin/make-certs.sh" "$state" >/dev/null
trust_ca_inside "$state/ca.pem" "$state"

"$py" "$root/tools/standin/standin.py" --port "$port" --other-port $((port + 1)) \
  --http-port $((port + 2)) --state-dir "$state" --health up >"$artifacts/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do
  grep -q '^standin ready' "$artifacts/standin.log" && break
  kill -0 "$standin_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^standin ready' "$artifacts/standin.log" || fail "the stand-in did not start: $(cat "$artifacts/standin.log")"

export KV_E2E_INNER=1 KV_E2E_PROGRAM="$program" KV_E2E_IDENTIFIER="$identifier"
export KV_E2E_VERSION="$version" KV_E2E_CONSOLE="https://$host:$port" KV_E2E_STANDIN_DIR="$state"
export KV_E2E_ARTIFACTS="$artifacts"
status=0
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$build" "${@:2}" || status=$?
unset KV_E2E_INNER
echo "e2e: evidence (screenshots, logs, stand-in requests) in $artifacts"
exit "$status"
