# Shared by the e2e runner and the benchmarks; source it, do not run it.

# Starts openbox in the current X server and waits until it manages the screen. Sets wm to its
# pid. Fails when it does not come up within 10 s. $1: where its output goes (default /dev/null).
start_window_manager() {
  openbox --sm-disable >"${1:-/dev/null}" 2>&1 &
  wm=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
  echo "openbox did not start" >&2
  return 1
}

# The value of a CMake cache entry of the build tree whose cache file is $cache.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -n1; }
