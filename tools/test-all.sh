#!/usr/bin/env bash
# Runs every test on a Debian 12 machine: installs the packages, builds the dev preset (console
# at the local stand-in, https://localhost:8443) and runs unit, page, e2e, install and fuzzing
# smoke tests through CTest (the full test preset).
# The e2e suite trusts its throw-away test CA inside namespaces of its own, never system-wide.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [ "${KV_DEPS_INSTALLED:-}" != 1 ]; then
  bash .ci/deps.sh
fi
cmake --preset dev
cmake --build --preset dev
# The full test preset on every core: the e2e suite files run side by side, each counted as two
# processors, so a two-core machine runs them one after another.
ctest --preset full --parallel "$(nproc)"
