#!/usr/bin/env bash
# Runs the page tests against the pages of one build: tests/pages/run.sh <build-dir>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"

if [ ! -d "$here/node_modules/playwright-core" ] || [ ! -d "$here/node_modules/eslint" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund)
fi

# The scripts that run inside pages are linted first; any lint error fails the run.
root="$(cd "$here/../.." && pwd)"
(cd "$root" && "$here/node_modules/.bin/eslint" --config "$here/eslint.config.js" \
  dist/index.html dist/titlebar.html \
  src/console/scripts/*.js src/titlebar/scripts/*.js platform/gtk/scripts/*.js)

# The pages and their policy exactly as this build serves them.
helper="$build/tests/pages/kv_served_pages"
cmake --build "$build" --target kv_served_pages
served="$build/tests/pages/served"
rm -rf "$served"
"$helper" "$served"

mkdir -p "$here/out"
cd "$here"
# Only the tests beside this script: webkit/ holds the same pages' tests for the real engine.
KV_SERVED_PAGES="$served" node --test --test-concurrency=1 --test-reporter=spec ./*.test.js
