#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the shell against the bundled console stand-in and runs it:
#
#   bash tools/run-demo.sh            (on a desktop session; DISPLAY must be set)
#
# Installs the packages, builds the dev preset (console at https://localhost:8443), creates a
# throw-away test CA and trusts it system-wide, starts the stand-in and runs kv-switch. The CA is
# removed from the system store and the stand-in stopped when kv-switch ends.
# Set KV_DEMO_SKIP_DEPS=1 to skip the package installation.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ "${KV_DEMO_SKIP_DEPS:-}" != 1 ]; then
  bash .ci/deps.sh
fi
cmake --preset dev
cmake --build --preset dev --target kv-switch

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no display; run this from a desktop session" >&2
  exit 1
fi

state=$(mktemp -d /tmp/kv-demo.XXXXXX)
ca_name="kestrava-standin-demo-$$"
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  bash "$root/tools/standin/trust-ca.sh" remove "$ca_name" || true
  rm -rf "$state"
}
trap cleanup EXIT

bash tools/standin/make-certs.sh "$state" >/dev/null
bash tools/standin/trust-ca.sh add "$state/ca.pem" "$ca_name"
python3 tools/standin/standin.py --port 8443 --other-port 8444 --http-port 8445 --state-dir "$state" &
standin_pid=$!
for _ in $(seq 100); do
  [ -f "$state/standin.pid" ] && break
  kill -0 "$standin_pid" 2>/dev/null || { echo "run-demo: the stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
echo "run-demo: stand-in at https://localhost:8443 (requests logged to $state/requests.jsonl)"
status=0
"$root/build/dev/src/kv-switch" "$@" || status=$?
exit "$status"
