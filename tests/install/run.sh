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
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# apt-get update of one sources file only: the machine's other lists stay as they are.
apt_update() {
  $SUDO apt-get -o DPkg::Lock::Timeout=600 -o Dir::Etc::sourcelist="$1" -o Dir::Etc::sourceparts=- \
    -o APT::Get::List-Cleanup=0 update
}

# ---- inside the X server: start a program, launch it twice, stop it ----
# --inside PROGRAM WORK LIBDIR: the running program's framework libraries must be those in LIBDIR.
if [ "${1:-}" = --inside ]; then
  program=$2 work=$3 libdir=$4
  export XDG_RUNTIME_DIR=$work/runtime XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config \
         XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  unset LD_LIBRARY_PATH
  log="$XDG_STATE_HOME/$id/logs/$log_name"
  "$program" >"$work/first.out" 2>&1 &
  first=$!
  for _ in $(seq 600); do
    grep -q ' starting$' "$log" 2>/dev/null && break
    kill -0 "$first" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q ' starting$' "$log" 2>/dev/null; then
    kill "$first" 2>/dev/null || true
    cat "$work/first.out" >&2
    fail "$program wrote no start line to $log"
  fi
  # The program runs on the libraries beside it, the backend module included (opened by then).
  for lib in libkv-platform-core.so libkv-platform-gtk.so; do
    mapped=$(awk -v lib="$lib" '$6 ~ "/" lib "$" {print $6}' "/proc/$first/maps" | sort -u)
    [ "$mapped" = "$libdir/$lib" ] || { kill "$first"; fail "$program runs on '${mapped:-no $lib}', not $libdir/$lib"; }
  done
  # The console's web process loads the module that reports it, from the folder beside them.
  module=$libdir/web-process/libkv-renderer-report.so
  loaded=""
  for _ in $(seq 300); do
    for child in $(pgrep -P "$first" 2>/dev/null); do
      [ "$(cat "/proc/$child/comm" 2>/dev/null)" = WebKitWebProces ] || continue
      awk -v m="$module" '$6 == m {found=1} END {exit !found}' "/proc/$child/maps" 2>/dev/null && loaded=$child
    done
    [ -n "$loaded" ] && break
    sleep 0.1
  done
  [ -n "$loaded" ] || { kill "$first"; fail "no web process of $program loaded $module"; }
  # A second launch hands over to the running one and ends at once, successfully.
  second=0
  timeout 30 "$program" >"$work/second.out" 2>&1 || second=$?
  [ "$second" -eq 0 ] || { cat "$work/second.out" >&2; kill "$first"; fail "second launch ended with $second"; }
  kill -TERM "$first"
  status=0
  wait "$first" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/first.out" >&2; fail "the program ended with $status after SIGTERM"; }
  exit 0
fi

# ---- inside the X server: the installed program runs while apt upgrades it ----
# --upgrade WORK NEWER REPO DEB SOURCES: the program from the repository stands its updater down;
# NEWER is published and apt upgrades to it; the program asks to restart and restarts into it.
if [ "${1:-}" = --upgrade ]; then
  work=$2 newer=$3 repo=$4 newer_deb=$5 sources=$6
  export XDG_RUNTIME_DIR=$work/runtime XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config \
         XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  unset LD_LIBRARY_PATH
  log="$XDG_STATE_HOME/$id/logs/$log_name"
  running=$(dpkg-query -W -f '${Version}' kv-switch)
  /usr/bin/kv-switch >"$work/program.out" 2>&1 &
  program=$!
  stop() { kill -TERM "$program" 2>/dev/null || true; wait "$program" 2>/dev/null || true; }
  wait_log() {  # TEXT SECONDS
    for _ in $(seq $(($2 * 10))); do
      grep -qF "$1" "$log" 2>/dev/null && return 0
      kill -0 "$program" 2>/dev/null || break
      sleep 0.1
    done
    cat "$work/program.out" "$log" >&2 2>/dev/null
    stop
    fail "no log line \"$1\""
  }
  # The first check comes 20 s after start, and finds that apt owns the updates.
  wait_log "Kestrava Zozavo $running starting" 60
  wait_log "not checking for updates: an apt repository provides kv-switch" 60
  "$root/tools/release/apt-repo.sh" "$repo" "$newer_deb" >"$work/publish.log" 2>&1 \
    || { cat "$work/publish.log" >&2; stop; fail "could not publish $newer"; }
  apt_update "$sources" >"$work/apt-update-2.log" 2>&1 || { cat "$work/apt-update-2.log" >&2; stop; fail "apt-get update failed"; }
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends kv-switch >"$work/apt-upgrade.log" 2>&1 \
    || { cat "$work/apt-upgrade.log" >&2; stop; fail "apt could not upgrade kv-switch"; }
  [ "$(dpkg-query -W -f '${Version}' kv-switch)" = "$newer" ] || { stop; fail "apt did not upgrade to $newer"; }
  wait_log "version $newer was installed under the running $running; asking to restart" 30
  question=""
  for _ in $(seq 100); do
    for w in $(xdotool search --all --onlyvisible --pid "$program" --name '^Kestrava Zozavo$' 2>/dev/null); do
      xprop -id "$w" WM_TRANSIENT_FOR | grep -q '#' && question=$w
    done
    [ -n "$question" ] && break
    sleep 0.1
  done
  [ -n "$question" ] || { stop; fail "the restart question is not on screen"; }
  xdotool windowactivate --sync "$question" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers Return  # Restart
  wait_log "Kestrava Zozavo $newer starting" 60
  kill -TERM "$program"
  status=0
  wait "$program" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/program.out" >&2; fail "the restarted program ended with $status after SIGTERM"; }
  exit 0
fi

work=$(mktemp -d /tmp/kv-install-test.XXXXXX)
if [ "${KV_INSTALL_TEST_KEEP:-}" != 1 ]; then trap 'rm -rf "$work"' EXIT; fi
# Killed or interrupted, the EXIT trap still runs (purging what was installed).
trap 'exit 143' TERM INT HUP
build=$work/build stage=$work/stage

# As the package preset builds (Debian's build flags), against the local console.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF \
      -DKV_DEBIAN_BUILD_FLAGS=ON -DKV_CONSOLE_HOST=localhost -DKV_CONSOLE_PORT=8443 -DKV_IDENTIFIER=$id \
      -DKV_INSTALLER_KIND=deb >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure failed"; }
cmake --build "$build" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; fail "build failed"; }
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; fail "install failed"; }

# ---- the build tree is laid out as installed, with run paths relative to each file ----
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p'; }
check_runpath() {  # FILE EXPECTED
  local got
  got=$(runpath "$1")
  [ "$got" = "$2" ] || fail "$1 has the run path '$got', not '$2'"
  ! readelf -d "$1" | grep -q '(RPATH)' || fail "$1 has an RPATH besides its RUNPATH"
}
check_tree() {  # ROOT PRIVATE_LIBDIR (relative to ROOT)
  check_runpath "$1/bin/kv-switch" '$ORIGIN/../lib/kv-switch'
  check_runpath "$1/$2/libkv-platform-core.so" '$ORIGIN'
  check_runpath "$1/$2/libkv-platform-gtk.so" '$ORIGIN'
  # The web-process module needs none of our libraries: no run path at all.
  [ -z "$(runpath "$1/$2/web-process/libkv-renderer-report.so")" ] || fail "the web-process module has a run path"
  ! readelf -d "$1/$2/web-process/libkv-renderer-report.so" | grep -q '(RPATH)' || fail "the web-process module has an RPATH"
}
check_tree "$build" lib/kv-switch
# A copy of the tree runs on its own libraries, not on the build's.
copy=$work/copied-tree
mkdir -p "$copy" && cp -a "$build/bin" "$build/lib" "$copy/"

# ---- the installed layout ----
check_tree "$stage/usr" lib/kv-switch
expected=(
  usr/bin/kv-switch
  usr/lib/kv-switch/libkv-platform-core.so
  usr/lib/kv-switch/libkv-platform-gtk.so
  usr/lib/kv-switch/web-process/libkv-renderer-report.so
  usr/lib/kv-switch/version
  "usr/share/applications/$id.desktop"
  "usr/share/metainfo/$id.metainfo.xml"
  "usr/share/icons/hicolor/scalable/apps/$id.svg"
  usr/share/man/man1/kv-switch.1.gz
  usr/share/doc/kv-switch/copyright
  usr/share/doc/kv-switch/changelog.gz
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
for line in "Name=Kestrava Zozavo" "Exec=kv-switch" "Icon=$id" "StartupWMClass=$id" \
            "Keywords=telephony;switch;operator;console;calls;trunks;routing;"; do
  grep -qxF "$line" "$desktop" || fail "$id.desktop lacks $line"
done
appstreamcli validate --no-net "$stage/usr/share/metainfo/$id.metainfo.xml" >"$work/appstream.log" 2>&1 \
  || { cat "$work/appstream.log" >&2; fail "the AppStream metadata does not validate"; }
# Complete metadata, not merely valid: a home page, the project's licence, the release.
metainfo=$stage/usr/share/metainfo/$id.metainfo.xml
for element in '<url type="homepage">' '<project_license>' '<release version="'; do
  grep -qF "$element" "$metainfo" || fail "the AppStream metadata lacks $element"
done
version=$(sed -n 's/.*project(kv_switch VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
grep -qF "<release version=\"$version\"" "$metainfo" || fail "the AppStream release list lacks $version"
[ "$(gzip -dc "$stage/usr/share/doc/kv-switch/changelog.gz" | sed -n '1s/^kv-switch (\([^)]*\)).*/\1/p')" = "$version" ] \
  || fail "the changelog's latest entry is not $version"
man --warnings -l "$stage/usr/share/man/man1/kv-switch.1.gz" >/dev/null 2>"$work/man.log" || fail "the manual page does not format"
[ ! -s "$work/man.log" ] || { cat "$work/man.log" >&2; fail "the manual page has warnings"; }

# ---- the Debian package ----
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$build"/kv-switch_*.deb)
ddeb=$(ls "$build"/kv-switch-dbgsym_*.ddeb)
[ "$(dpkg-deb -f "$deb" Package)" = kv-switch ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Maintainer)" = "Kestrava Packaging <packaging@kestrava.example>" ] || fail "package maintainer"
# Debian's own checks, every error and warning counted; this package overrides no tag.
lintian --fail-on error,warning,override --display-level '>=warning' "$deb" "$ddeb" >"$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }
# The packaged files are stripped and hardened; their debug symbols are in the -dbgsym package.
unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
check_tree "$unpacked/usr" lib/kv-switch
elves=()
while IFS= read -r -d '' f; do
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = 177ELF ]; then elves+=("$f"); fi
done < <(find "$unpacked" -type f -print0)
[ "${#elves[@]}" -eq 4 ] || fail "the package has ${#elves[@]} ELF files, not 4: ${elves[*]}"
# Control-flow protection cannot show in a linked file on Debian 12: its C library's start files
# carry no IBT/SHSTK marking, so the linker drops it from every program and library (Debian's own
# included). hardening-check leaves it out; every object file of ours must carry it instead.
hardening() { hardening-check --nocfprotection "$1" >"$work/hardening.log" 2>&1 || { cat "$work/hardening.log" >&2; fail "$1 lacks hardening"; }; }
for f in "${elves[@]}"; do
  file -b "$f" | grep -q ', stripped' || fail "${f#"$unpacked"} is not stripped"
  hardening "$f"
done
[ "$(dpkg --print-architecture)" != amd64 ] || while IFS= read -r -d '' o; do
  readelf -n "$o" | grep -q 'x86 feature: IBT, SHSTK' || fail "$o was compiled without control-flow protection"
done < <(find "$build" -name '*.o' -print0)
[ "$(dpkg-deb -f "$ddeb" Package)" = kv-switch-dbgsym ] || fail "the debug package's name"
[ "$(dpkg-deb -c "$ddeb" | grep -c '/usr/lib/debug/\.build-id/.*\.debug$')" -eq 4 ] || fail "the debug package lacks symbols"
for script in postinst postrm preinst prerm; do
  ! dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx "\./$script" || fail "the package has a $script script"
done
grep -q 'libwebkit2gtk-4.1-0' <<<"$(dpkg-deb -f "$deb" Depends)" || fail "computed dependencies lack WebKitGTK"
contents=$(dpkg-deb -c "$deb")
grep -q "\./usr/lib/kv-switch/libkv-platform-gtk.so$" <<<"$contents" || fail "the package lacks the GTK backend"
grep -q "\./usr/lib/kv-switch/web-process/libkv-renderer-report.so$" <<<"$contents" || fail "the package lacks the web-process module"

# ---- the installed program starts, answers a second launch and stops on SIGTERM ----
xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside "$stage/usr/bin/kv-switch" "$work/staged" "$stage/usr/lib/kv-switch"
# ---- the copied build tree runs on its own libraries ----
mkdir -p "$work/copied"
xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside "$copy/bin/kv-switch" "$work/copied" "$copy/lib/kv-switch"
# ---- a backend module of another version is never loaded ----
# The copy's module as a newer installation would leave it under a program that is starting.
other=$(tr '0-8' '1-9' <<<"$version")
printf '%s\0' "$other" >"$work/other-version"
objcopy --update-section .kv_module_version="$work/other-version" "$copy/lib/kv-switch/libkv-platform-gtk.so"
mkdir -p "$work/other/runtime" && chmod 700 "$work/other/runtime"
status=0
env XDG_RUNTIME_DIR="$work/other/runtime" XDG_STATE_HOME="$work/other" XDG_CONFIG_HOME="$work/other" \
  XDG_DATA_HOME="$work/other" XDG_CACHE_HOME="$work/other" \
  xvfb-run -a -s "-screen 0 1280x800x24" "$copy/bin/kv-switch" >"$work/other.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "the program started with a backend module of version $other"
grep -qF "libkv-platform-gtk.so is version $other, this program $version" "$work/other.out" \
  || { cat "$work/other.out" >&2; fail "the program did not say why it refused the module"; }
! grep -q 'GLib\|Gtk-' "$work/other.out" || { cat "$work/other.out" >&2; fail "the refused module ran"; }

# ---- the package installs with apt, and the program it installed starts ----
if [ "${KV_INSTALL_DEB:-}" = 1 ]; then
  dpkg -s kv-switch >/dev/null 2>&1 && fail "kv-switch is already installed on this machine; not touching it"
  removed=0
  remove_package() {
    [ "$removed" = 1 ] && return
    removed=1
    $SUDO apt-get -o DPkg::Lock::Timeout=600 purge -y kv-switch >>"$work/apt.log" 2>&1 || true
  }
  trap 'remove_package; [ "${KV_INSTALL_TEST_KEEP:-}" = 1 ] || rm -rf "$work"' EXIT
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "apt could not install $deb"; }
  [ -x /usr/bin/kv-switch ] || fail "the package installed no /usr/bin/kv-switch"
  mkdir -p "$work/installed"
  xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside /usr/bin/kv-switch "$work/installed" /usr/lib/kv-switch
  # Every ELF file the package installed is hardened.
  while IFS= read -r f; do
    [ -f "$f" ] && [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = 177ELF ] || continue
    hardening "$f"
  done < <(dpkg -L kv-switch)
  remove_package
  [ ! -e /usr/bin/kv-switch ] || fail "removing the package left /usr/bin/kv-switch"

  # ---- a fleet's way: a signed apt repository, and an upgrade under the running program ----
  newer=$(tr '0-8' '1-9' <<<"$version")
  cmake -S "$root" -B "$build" -DKV_VERSION="$newer" >>"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure $newer failed"; }
  cmake --build "$build" >>"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; fail "build $newer failed"; }
  (cd "$build" && cpack -G DEB >>"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack $newer failed"; }
  newer_deb=$build/kv-switch_${newer}_$(dpkg --print-architecture).deb
  [ -f "$newer_deb" ] || fail "no package of version $newer"
  # A throw-away signing key, as CI makes one; the repository script takes it from the environment.
  export GNUPGHOME=$work/gnupg
  mkdir -m 700 "$GNUPGHOME"
  gpg --batch --passphrase '' --quick-gen-key "Kestrava test archive <archive@kestrava.example>" ed25519 sign 1d 2>/dev/null
  KV_APT_SIGNING_KEY=$(gpg --batch --armor --export-secret-keys)
  export KV_APT_SIGNING_KEY
  gpgconf --kill all
  repo=$work/repo
  "$root/tools/release/apt-repo.sh" "$repo" "$deb" >"$work/publish.log" 2>&1 || { cat "$work/publish.log" >&2; fail "apt-repo.sh failed"; }
  [ -s "$repo/kestrava-archive-keyring.gpg" ] || fail "the repository has no kestrava-archive-keyring.gpg"
  gpgv --keyring "$repo/kestrava-archive-keyring.gpg" "$repo/dists/stable/InRelease" >/dev/null 2>&1 \
    || fail "the repository's index is not signed by its keyring"
  chmod 755 "$work"  # apt fetches as its own user
  sources=/etc/apt/sources.list.d/kv-install-test-$$.sources
  lists_pattern="/var/lib/apt/lists/*$(basename "$work")*"
  remove_repository() {
    remove_package
    $SUDO rm -f "$sources" $lists_pattern
  }
  trap 'remove_repository; [ "${KV_INSTALL_TEST_KEEP:-}" = 1 ] || rm -rf "$work"' EXIT
  removed=0
  printf 'Types: deb\nURIs: file:%s\nSuites: stable\nComponents: main\nSigned-By: %s\n' \
    "$repo" "$repo/kestrava-archive-keyring.gpg" | $SUDO tee "$sources" >/dev/null
  apt_update "$sources" >"$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log" >&2; fail "apt-get update failed"; }
  ! grep -qi 'not signed\|NO_PUBKEY\|unsigned\|W:' "$work/apt-update.log" || { cat "$work/apt-update.log" >&2; fail "apt does not trust the repository"; }
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends kv-switch >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "apt could not install kv-switch from the repository"; }
  [ "$(dpkg-query -W -f '${Version}' kv-switch)" = "$version" ] || fail "apt installed another version than $version"
  apt-cache policy kv-switch | grep -qF "file:$repo" || fail "apt does not name the repository for kv-switch"
  mkdir -p "$work/upgrade"
  xvfb-run -a -s "-screen 0 1280x800x24" "$0" --upgrade "$work/upgrade" "$newer" "$repo" "$newer_deb" "$sources"
  remove_repository
  [ ! -e /usr/bin/kv-switch ] || fail "removing the package left /usr/bin/kv-switch"
fi
echo "install: ok"
