#!/usr/bin/env bash
# Tray benchmark: tools/bench/tray.sh BUILD_DIR [--runs N]
# Prints, side by side from one run, a second launch to the first instance's hidden window
# mapped again and the tray's Activate to the window mapped again, as medians with their goals.
# Runs in its own Xvfb + openbox + session bus unless KV_BENCH_USE_DISPLAY=1 asks for the
# current display and bus.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../lib/session.sh"
build=$(cd "${1:?usage: tray.sh BUILD_DIR [--runs N]}" && pwd)
shift
if [ "${KV_BENCH_INNER:-}" = 1 ] || [ "${KV_BENCH_USE_DISPLAY:-}" = 1 ]; then
  wm=""
  if [ "${KV_BENCH_INNER:-}" = 1 ]; then
    start_window_manager || exit 1
  fi
  status=0
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/tray.py" "$build" "$@" || status=$?
  if [ -n "$wm" ]; then kill "$wm" 2>/dev/null || true; fi
  exit "$status"
fi
KV_BENCH_INNER=1 exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$build" "$@"
