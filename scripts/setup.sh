#!/usr/bin/env bash
# Prepares a Debian 12 machine to build and test the studio (installing
# packages through sudo unless run as root), then configures and builds it
# into build/ as the calling user. Safe to run again: installs only
# missing packages and rebuilds only what changed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libcpp-httplib-dev libsimdjson-dev libre2-dev libutf8proc-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium xvfb x11-utils curl python3 openssl nodejs npm
  libx11-dev fonts-noto-cjk
)

. "$ROOT/scripts/packages.sh"
install_missing setup "${PACKAGES[@]}"

# A build folder copied from elsewhere (another clone, another path) carries
# a cache that CMake refuses to reuse; start that one afresh.
if [ -f "$BUILD/CMakeCache.txt" ] &&
   ! grep -qxF "CMAKE_CACHEFILE_DIR:INTERNAL=$BUILD" "$BUILD/CMakeCache.txt"; then
  echo "setup: discarding a build cache made for another folder"
  rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles"
fi

# Playwright for the UI tests, at the version pinned in tests/ui's lockfile.
# It drives the system's Chromium, so no browser is downloaded.
UI_TESTS="$ROOT/tests/ui"
pinned="$(node -p "require('$UI_TESTS/package-lock.json').packages['node_modules/playwright-core'].version")"
installed="$(node -p "try { require('$UI_TESTS/node_modules/playwright-core/package.json').version } catch (e) { '' }")"
if [ "$installed" != "$pinned" ]; then
  echo "setup: installing playwright-core $pinned for the UI tests"
  (cd "$UI_TESTS" && npm ci --no-audit --no-fund)
fi

# TOLVANE_WERROR (ON or OFF) in the environment sets the build setting of
# that name; unset, the build folder keeps what it has.
SETTINGS=()
if [ -n "${TOLVANE_WERROR:-}" ]; then
  SETTINGS+=("-DTOLVANE_WERROR=$TOLVANE_WERROR")
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja "${SETTINGS[@]}"
cmake --build "$BUILD"
