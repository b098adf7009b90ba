#!/usr/bin/env bash
# Builds the studio when needed and runs every test; exits non-zero when a
# test fails.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# CI keeps the build warning-free: there a warning fails the build.
if [ -n "${CI:-}" ]; then
  export TOLVANE_WERROR=ON
fi
bash "$ROOT/scripts/setup.sh"
ctest --test-dir "$ROOT/build" --output-on-failure -j2
