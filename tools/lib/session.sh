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

# Re-runs the calling script in namespaces of its own (call it first: enter_private_namespace
# "$0" "$@"): a private loopback network, so the stand-in's ports never clash with another run
# or a real service; a private /tmp; its own process tree, so that everything it started ends
# with it, even when it is killed; and a mount table in which trust_ca_inside can trust a test
# authority without touching the system's store. Needs root or unprivileged user namespaces.
# Returns at once when already inside.
enter_private_namespace() {
  [ "${KV_PRIVATE_NAMESPACE:-}" = 1 ] && return 0
  command -v unshare >/dev/null && command -v ip >/dev/null ||
    { echo "unshare and ip are missing (bash .ci/deps.sh installs them)" >&2; exit 1; }
  local flags=(--mount --net --pid --fork --mount-proc --kill-child)
  [ "$(id -u)" -eq 0 ] || flags+=(--user --map-root-user)
  local script=$1; shift
  KV_PRIVATE_NAMESPACE=1 exec unshare "${flags[@]}" -- bash -c '
    set -e
    ip link set lo up
    # /tmp of its own, unless the script or its first argument (a build tree) lives there.
    case "$(realpath -m -- "$0")/:$(realpath -m -- "${1:-.}")/" in
      /tmp/*|*:/tmp/*) ;;
      *) mount -t tmpfs -o mode=1777 kv-private-tmp /tmp ;;
    esac
    exec bash "$0" "$@"' "$script" "$@"
}

# Trusts the authority in $1 for this namespace only: the system bundle, which GnuTLS and
# OpenSSL read, is replaced by a copy with the authority added, bound over it in this mount
# table. Nothing on disk outside the namespace changes. $2: a folder for the copy.
trust_ca_inside() {
  [ "${KV_PRIVATE_NAMESPACE:-}" = 1 ] || { echo "trust_ca_inside: not in a private namespace" >&2; return 1; }
  local bundle=/etc/ssl/certs/ca-certificates.crt
  cat "$bundle" "$1" >"$2/trusted-bundle.crt"
  mount --bind "$2/trusted-bundle.crt" "$bundle"
}

# Undoes trust_ca_inside (the copy can then be removed).
untrust_ca_inside() {
  umount /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true
}
