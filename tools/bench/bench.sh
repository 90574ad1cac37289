#!/usr/bin/env bash
# The benchmark: tools/bench/bench.sh [--port PORT] [bench.py options]
#
# Builds kv-switch in Release against a local console (build/bench, console https://localhost:
# PORT, default 8443) and the bare two-view WebKitGTK window, then measures, side by side in one
# interleaved run, kv-switch against Chromium in app mode and the bare window: start-up to the
# sign-in page on screen, memory, 300 same-origin navigations and idle CPU (bench.py says how).
# Options after --port go to bench.py, e.g. --sections start --runs 5, --programs shell,bare,
# --steady 30. Runs in namespaces of its own (tools/lib/session.sh) with its own Xvfb + openbox +
# session bus; trusts the site's throw-away authority inside them only.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib/session.sh"
export PYTHONDONTWRITEBYTECODE=1

if [ "${KV_BENCH_INNER:-}" = 1 ]; then
  start_window_manager || exit 1
  status=0
  /usr/bin/python3 "$here/bench.py" "$@" || status=$?
  kill "$wm" 2>/dev/null || true
  exit "$status"
fi
enter_private_namespace "$0" "$@"

port=8443
if [ "${1:-}" = --port ]; then port=${2:?}; shift 2; fi
chromium=$(command -v chromium || command -v chromium-browser || true)
for tool in "$chromium" cmake ninja cc pkg-config certutil xvfb-run dbus-run-session openbox xprop; do
  [ -n "$tool" ] && command -v "$tool" >/dev/null || { echo "bench: ${tool:-chromium} is missing (bash .ci/deps.sh)" >&2; exit 1; }
done

# KV_BENCH_BUILD: another build folder, for a second run beside one that uses build/bench.
build=${KV_BENCH_BUILD:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF \
  -DKV_CONSOLE_HOST=localhost -DKV_CONSOLE_PORT="$port" -DKV_IDENTIFIER=com.kestrava.zozavo.bench >/dev/null
ninja -C "$build" kv-switch >/dev/null
mkdir -p "$build/bench"
cc -O2 -o "$build/bench/bare_window" "$here/bare_window.c" $(pkg-config --cflags --libs webkit2gtk-4.1)
cc -O2 -o "$build/bench/pages" "$here/pages.c"

state=$(mktemp -d /tmp/kv-bench.XXXXXX)
cleanup() {
  untrust_ca_inside
  rm -rf "$state"
}
trap cleanup EXIT
bash "$root/tools/standin/make-certs.sh" "$state" >/dev/null
trust_ca_inside "$state/ca.pem" "$state"

echo "kv-switch $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?') (Release), $("$chromium" --version 2>/dev/null | head -n1)," \
  "WebKitGTK $(pkg-config --modversion webkit2gtk-4.1); $(date -u '+%Y-%m-%d %H:%M UTC')"
# Its errors pass a filter in the same pipeline, so this script waits for the filter's last
# lines (a failure's reason): the namespace ends with this script and takes what runs with it.
exec 4>&1
set +e
KV_BENCH_INNER=1 dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" \
  --program "$build/bin/kv-switch" --bare "$build/bench/bare_window" --pages-tool "$build/bench/pages" \
  --chromium "$chromium" --state "$state" --port "$port" "$@" 2>&1 1>&4 4>&- |
  grep --line-buffered -v '^dbus-daemon\|SpiRegistry' >&2
status=${PIPESTATUS[0]}
set -e
exit "$status"
