#!/usr/bin/env bash
# Builds the program afresh in a temporary folder, installs it into a staging tree, checks the
# installed layout and the Debian package, and starts the installed program under Xvfb.
#
#   tests/install/run.sh
#
# Leaves nothing behind; KV_INSTALL_TEST_KEEP=1 keeps the temporary folder for a look.
# With KV_INSTALL_DEB=1 (CI) the Debian package is also installed on this machine with apt, the
# installed program is started once the same way, and the package is removed again.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
id=com.kestrava.zozavo.dev
log_name="Kestrava Zozavo.log"

fail() { echo "install: $*" >&2; exit 1; }

# ---- inside the X server: start the installed program, launch it twice, stop it ----
if [ "${1:-}" = --inside ]; then
  stage=$2 work=$3
  export XDG_RUNTIME_DIR=$work/runtime XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config \
         XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  unset LD_LIBRARY_PATH
  log="$XDG_STATE_HOME/$id/logs/$log_name"
  "$stage/usr/bin/kv-switch" >"$work/first.out" 2>&1 &
  first=$!
  for _ in $(seq 600); do
    grep -q ' starting$' "$log" 2>/dev/null && break
    kill -0 "$first" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q ' starting$' "$log" 2>/dev/null; then
    kill "$first" 2>/dev/null || true
    cat "$work/first.out" >&2
    fail "the installed program wrote no start line to $log"
  fi
  # A second launch hands over to the running one and ends at once, successfully.
  second=0
  timeout 30 "$stage/usr/bin/kv-switch" >"$work/second.out" 2>&1 || second=$?
  [ "$second" -eq 0 ] || { cat "$work/second.out" >&2; kill "$first"; fail "second launch ended with $second"; }
  kill -TERM "$first"
  status=0
  wait "$first" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/first.out" >&2; fail "the program ended with $status after SIGTERM"; }
  exit 0
fi

work=$(mktemp -d /tmp/kv-install-test.XXXXXX)
if [ "${KV_INSTALL_TEST_KEEP:-}" != 1 ]; then trap 'rm -rf "$work"' EXIT; fi
build=$work/build stage=$work/stage

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF \
      -DKV_CONSOLE_HOST=localhost -DKV_CONSOLE_PORT=8443 -DKV_IDENTIFIER=$id \
      -DKV_INSTALLER_KIND=deb >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure failed"; }
cmake --build "$build" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; fail "build failed"; }
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; fail "install failed"; }

# ---- the installed layout ----
expected=(
  usr/bin/kv-switch
  usr/lib/kv-switch/libkv-platform-core.so
  usr/lib/kv-switch/libkv-platform-gtk.so
  "usr/share/applications/$id.desktop"
  "usr/share/metainfo/$id.metainfo.xml"
)
for size in 16 24 32 48 64 128 256 512; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
done
for f in "${expected[@]}"; do [ -f "$stage/$f" ] || fail "missing $f"; done
for size in 16 24 32 48 64 128 256 512; do
  got=$(identify -format '%wx%h' "$stage/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
  [ "$got" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $got"
done
# Nothing goes into the public library folders.
[ -z "$(find "$stage/usr/lib" -maxdepth 1 -type f)" ] || fail "files directly in usr/lib"

desktop=$stage/usr/share/applications/$id.desktop
desktop-file-validate "$desktop" || fail "$id.desktop does not validate"
for line in "Name=Kestrava Zozavo" "Exec=kv-switch" "Icon=$id" "StartupWMClass=$id"; do
  grep -qxF "$line" "$desktop" || fail "$id.desktop lacks $line"
done
appstreamcli validate --no-net "$stage/usr/share/metainfo/$id.metainfo.xml" >"$work/appstream.log" 2>&1 \
  || { cat "$work/appstream.log" >&2; fail "the AppStream metadata does not validate"; }

# ---- the Debian package ----
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$build"/kv-switch_*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = kv-switch ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$(sed -n 's/.*project(kv_switch VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")" ] \
  || fail "package version"
grep -q 'libwebkit2gtk-4.1-0' <<<"$(dpkg-deb -f "$deb" Depends)" || fail "computed dependencies lack WebKitGTK"
contents=$(dpkg-deb -c "$deb")
grep -q "\./usr/lib/kv-switch/libkv-platform-gtk.so$" <<<"$contents" || fail "the package lacks the GTK backend"

# ---- the installed program starts, answers a second launch and stops on SIGTERM ----
xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside "$stage" "$work"

# ---- the package installs with apt, and the program it installed starts ----
if [ "${KV_INSTALL_DEB:-}" = 1 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  dpkg -s kv-switch >/dev/null 2>&1 && fail "kv-switch is already installed on this machine; not touching it"
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "apt could not install $deb"; }
  removed=0
  remove_package() {
    [ "$removed" = 1 ] && return
    removed=1
    $SUDO apt-get -o DPkg::Lock::Timeout=600 purge -y kv-switch >>"$work/apt.log" 2>&1 || true
  }
  trap 'remove_package; [ "${KV_INSTALL_TEST_KEEP:-}" = 1 ] || rm -rf "$work"' EXIT
  [ -x /usr/bin/kv-switch ] || fail "the package installed no /usr/bin/kv-switch"
  mkdir -p "$work/installed"
  xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside / "$work/installed"
  remove_package
  [ ! -e /usr/bin/kv-switch ] || fail "removing the package left /usr/bin/kv-switch"
fi
echo "install: ok"
