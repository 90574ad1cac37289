#!/usr/bin/env bash
# Update benchmark: tools/bench/update.sh BUILD_DIR [--runs N] [--sizes MB,MB,...]
# Side by side in one run: verification time of a 100 MB package by the update client against
# Debian's `minisign -V` on the same file (pre-hashed and legacy signatures), and the peak
# resident memory of the client's download-and-verify step for packages of several sizes
# (streamed, so it should stay flat). Needs the build's tests/kv_update_bench and minisign.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: update.sh BUILD_DIR [--runs N] [--sizes MB,...]}" && pwd)
shift
command -v minisign >/dev/null || { echo "update: minisign is missing (bash .ci/deps.sh installs it)" >&2; exit 1; }
exec python3 "$here/update.py" "$build" "$@"
