#!/usr/bin/env bash
# Builds the studio for 64-bit Windows on this Debian 12 machine (as root)
# and runs the Windows tests under Wine. Installs the cross toolchain and
# Wine when missing, builds the libraries for Windows once (cached in
# build/windows-deps), cross-builds into build-windows/ and runs CTest there
# with wine as the emulator. Exits non-zero when a test fails.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-windows"
# The libraries built for Windows are kept here unless TOV_WINDOWS_DEPS names
# another folder (one that outlives a clean build folder).
DEPS="${TOV_WINDOWS_DEPS:-$ROOT/build/windows-deps}"
JOBS="${TOV_JOBS:-2}"

PACKAGES=(
  cmake ninja-build pkg-config dpkg-dev python3 perl make
  g++-mingw-w64-x86-64-posix wine wine64 unicode-data
  libgtest-dev xvfb
)
. "$ROOT/scripts/packages.sh"
install_missing test-windows "${PACKAGES[@]}"

TOV_JOBS="$JOBS" bash "$ROOT/scripts/windows-deps.sh" "$DEPS"

# Wine keeps its Windows folder tree inside the build folder, and writes no
# debugging noise into the test output.
export WINEPREFIX="$BUILD/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# Windows open on a private X server, started before Wine so that Wine's
# display driver finds it. Xvfb picks a free display number and writes it to
# a file.
XVFB_PID=""
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$BUILD"
DISPLAY_FILE="$BUILD/xvfb-display"
rm -f "$DISPLAY_FILE"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$DISPLAY_FILE" 2>/dev/null &
XVFB_PID=$!
for _ in $(seq 1 100); do
  [ -s "$DISPLAY_FILE" ] && break
  sleep 0.1
done
export DISPLAY=":$(tr -d '[:space:]' < "$DISPLAY_FILE")"

# A compiler cache, when the machine has one, shortens later builds.
LAUNCHER=()
command -v ccache >/dev/null && LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$ROOT" -B "$BUILD" -G Ninja "${LAUNCHER[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DTOLVANE_WINDOWS_DEPS="$DEPS/prefix" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$ROOT/scripts/wine-run.sh" \
  -DTOLVANE_BUILD_BENCH=OFF
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: preparing the Wine prefix"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi
# One Wine server for the whole run: one that is just ending between two test
# programs would refuse the next one's connection. Its helper programs start
# here, with no output of ours to hold open. One left running for this prefix
# (an earlier run that was killed) serves as well.
wineserver -p 2>/dev/null || true
wine wineboot >/dev/null 2>&1 || true

# The programs, and the tests of the modules that need no real browser.
TEST_MODULES=(core platform archive extract registry reports diag backup update app)
targets=(TolvaneArchiveStudio TolvaneUpdater tov_app_process_test)
for m in "${TEST_MODULES[@]}"; do targets+=("tov_${m}_test"); done
cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]}"

# Wine's desktop process starts with the first program that uses windows and
# ends a few seconds after the last one. Started by a test, it holds that
# test's output open until it ends (that test then lasts most of the run); on
# a new prefix its first start also sets up the display while tests start
# beside it. So a window is shown before the first test and kept open until
# the cleanup: one desktop, ready, for the whole run.
SHOWN="$BUILD/desktop-shown"
rm -f "$SHOWN"
wine "$BUILD/platform/tov_test_child.exe" desktop "$(winepath -w "$SHOWN" 2>/dev/null)" >/dev/null 2>&1 &
for _ in $(seq 1 600); do
  [ -s "$SHOWN" ] && break
  sleep 0.1
done
[ -s "$SHOWN" ] || echo "test-windows: the desktop window did not show within a minute; testing without it"

labels="$(IFS='|'; echo "${TEST_MODULES[*]}")"
ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS" -L "^($labels)\$"
echo "test-windows: the Windows programs are $BUILD/app/TolvaneArchiveStudio.exe and $BUILD/updater/TolvaneUpdater.exe"
