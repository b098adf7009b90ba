#!/usr/bin/env bash
# Prints the visible-browser figures: start-up until the first usable page
# target, one capture of a stable page, and the teardown (median of N runs,
# default 5). Starts its own Xvfb and fixture site; needs /usr/bin/chromium.
# Usage: bash bench/browser_bench.sh [build folder] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
flock /tmp/tov-build.lock cmake --build "$build" --target browser_bench >/dev/null
"$build/bench/browser_bench" "${2:-5}"
