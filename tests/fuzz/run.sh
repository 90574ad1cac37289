#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the manifest reader, the signature parser, the
# package's control reader) and runs
# each for a bounded time from its seed corpus. A crash, a sanitizer report or a failed
# invariant fails the run and leaves the input in the work folder.
#
#   tests/fuzz/run.sh [SECONDS_EACH]      (default 60)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
cxx=${KV_FUZZ_CXX:-clang++-19}
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx is missing (bash .ci/deps.sh installs it)" >&2; exit 1; }
work=${KV_FUZZ_WORK:-$(mktemp -d /tmp/kv-fuzz.XXXXXX)}
mkdir -p "$work"

flags=(-std=c++23 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$root")
sources_manifest=("$root/platform/core/semver.cpp" "$root/platform/core/update_manifest.cpp")
sources_signature=("$root/platform/core/minisign.cpp" "$root/platform/core/fd.cpp")
sources_deb_control=("$root/platform/core/deb_control.cpp")
"$cxx" "${flags[@]}" "$here/fuzz_manifest.cpp" "${sources_manifest[@]}" -o "$work/fuzz_manifest"
"$cxx" "${flags[@]}" "$here/fuzz_signature.cpp" "${sources_signature[@]}" $(pkg-config --cflags --libs libsodium) \
  -o "$work/fuzz_signature"
"$cxx" "${flags[@]}" "$here/fuzz_deb_control.cpp" "${sources_deb_control[@]}" $(pkg-config --cflags --libs libarchive) \
  -o "$work/fuzz_deb_control"

status=0
for target in manifest signature deb_control; do
  corpus=$work/corpus-$target
  mkdir -p "$corpus"
  cp "$here/corpus/$target/"* "$corpus/"
  echo "fuzz: $target for $seconds s"
  (cd "$work" && "./fuzz_$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
      -print_final_stats=1 "$corpus" >"$work/$target.log" 2>&1) || { status=1; tail -40 "$work/$target.log" >&2; }
  grep -E "^(Done|stat::number_of_executed_units)" "$work/$target.log" || true
done
[ "$status" -eq 0 ] && [ -z "${KV_FUZZ_WORK:-}" ] && rm -rf "$work"
exit "$status"
