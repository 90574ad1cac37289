#!/usr/bin/env bash
# Start-up benchmark: tools/bench/startup.sh BUILD_DIR [--runs N] [--second N]
# Prints, side by side from one run, kv-switch's cold start to its connecting screen painted
# against a bare GTK + WebKitGTK window on the same page, and the second launch's
# spawn-to-exit time, with ratios. Runs in its own Xvfb + openbox + session bus unless
# KV_BENCH_USE_DISPLAY=1 asks for the current display.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../lib/session.sh"
build=$(cd "${1:?usage: startup.sh BUILD_DIR [--runs N] [--second N]}" && pwd)
shift
if [ "${KV_BENCH_INNER:-}" = 1 ] || [ "${KV_BENCH_USE_DISPLAY:-}" = 1 ]; then
  wm=""
  if [ "${KV_BENCH_INNER:-}" = 1 ]; then
    start_window_manager || exit 1
  fi
  status=0
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/startup.py" "$build" "$@" || status=$?
  if [ -n "$wm" ]; then kill "$wm" 2>/dev/null || true; fi
  exit "$status"
fi
KV_BENCH_INNER=1 exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$build" "$@"
