#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the shell against the bundled console stand-in and runs it:
#
#   bash tools/run-demo.sh [--port PORT] [kv-switch options]   (on a desktop session)
#
# Installs the packages, builds the dev preset (console at https://localhost:8443), creates a
# throw-away test CA and trusts it system-wide, starts the stand-in and runs kv-switch. The CA is
# removed from the system store and the stand-in stopped when kv-switch ends.
# The stand-in takes PORT and the three after it (8443-8446 by default). When those are taken and
# no --port was given, it picks free ones; a port other than 8443 is compiled into a build tree
# of its own, build/demo-PORT, since the console's address is part of the build.
# Set KV_DEMO_SKIP_DEPS=1 to skip the package installation.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

port=""
if [ "${1:-}" = --port ]; then port=${2:?--port needs a number}; shift 2; fi
case "$port" in ""|[0-9]*) ;; *) echo "run-demo: --port takes a number" >&2; exit 2 ;; esac

# The first of four consecutive free loopback ports, trying $1 first.
free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
def free(p):
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.1", p))
        return True
    except OSError:
        return False
first = int(sys.argv[1])
for base in [first] + list(range(20443, 60000, 4)):
    if base + 3 < 65536 and all(free(base + i) for i in range(4)):
        print(base)
        break
else:
    sys.exit("no four free ports")
PY
}
if [ -z "$port" ]; then
  port=$(free_ports 8443)
  [ "$port" = 8443 ] || echo "run-demo: 8443-8446 are taken; the stand-in uses $port-$((port + 3))"
elif [ "$(free_ports "$port")" != "$port" ]; then
  echo "run-demo: ports $port-$((port + 3)) are not all free" >&2
  exit 1
fi

if [ "${KV_DEMO_SKIP_DEPS:-}" != 1 ]; then
  bash .ci/deps.sh
fi
if [ "$port" = 8443 ]; then
  cmake --preset dev
  cmake --build --preset dev --target kv-switch
  build=$root/build/dev
else
  build=$root/build/demo-$port
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_BUILD_TESTS=OFF \
    -DKV_CONSOLE_HOST=localhost -DKV_CONSOLE_PORT="$port" -DKV_IDENTIFIER=com.kestrava.zozavo.dev \
    -DKV_TEST_SETTINGS=ON
  cmake --build "$build" --target kv-switch
fi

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
python3 tools/standin/standin.py --port "$port" --other-port $((port + 1)) --http-port $((port + 2)) \
  --foreign-port $((port + 3)) --state-dir "$state" &
standin_pid=$!
for _ in $(seq 100); do
  [ -f "$state/standin.pid" ] && break
  kill -0 "$standin_pid" 2>/dev/null || { echo "run-demo: the stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
echo "run-demo: stand-in at https://localhost:$port (requests logged to $state/requests.jsonl)"
status=0
"$build/bin/kv-switch" "$@" || status=$?
exit "$status"
