#!/usr/bin/env bash
# Cross-builds the libraries the studio links (OpenSSL, RE2, simdjson,
# utf8proc, GoogleTest; cpp-httplib as a header) for 64-bit Windows from
# Debian's own source packages, as static libraries under $DEPS/prefix.
# Each library is built once: a stamp file marks it done, so a second run
# rebuilds nothing. The sources come through a private apt configuration
# under $DEPS/apt; the machine's own apt sources are never changed.
#
# Usage: windows-deps.sh DEPS_FOLDER
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="$(mkdir -p "$1" && cd "$1" && pwd)"
PREFIX="$DEPS/prefix"
SRC="$DEPS/src"
STAMPS="$DEPS/stamps"
TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"
HOST=x86_64-w64-mingw32
JOBS="${TOV_JOBS:-2}"
mkdir -p "$PREFIX/include" "$PREFIX/lib/pkgconfig" "$SRC" "$STAMPS"

log() { echo "windows-deps: $*"; }

# Runs a build step with its output in $DEPS/logs/$1.log, shown only when
# the step fails.
LOGS="$DEPS/logs"
mkdir -p "$LOGS"
quietly() {
  local name="$1"
  shift
  if ! "$@" >>"$LOGS/$name.log" 2>&1; then
    tail -n 40 "$LOGS/$name.log" >&2
    echo "windows-deps: $name failed (whole log: $LOGS/$name.log)" >&2
    exit 1
  fi
}

# --- private apt configuration with source entries -------------------------

APT="$DEPS/apt"
APT_OPTIONS=(
  -o Dir::Etc::sourcelist="$APT/sources.list"
  -o Dir::Etc::sourceparts="$APT/sources.list.d"
  -o Dir::State::Lists="$APT/lists"
  -o Dir::Cache="$APT/cache"
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o APT::Get::List-Cleanup=false
  -o APT::Sandbox::User=root
)
apt_private() { apt-get -q "${APT_OPTIONS[@]}" "$@"; }

# The source entries mirror the machine's own binary entries ("deb" becomes
# "deb-src"), so the same archive and suites serve the sources.
write_private_sources() {
  mkdir -p "$APT/sources.list.d" "$APT/lists/partial" "$APT/cache/archives/partial"
  : > "$APT/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >> "$APT/sources.list"
  fi
  rm -f "$APT/sources.list.d/"*.sources
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Only Debian's own archive: other vendors' lists carry no sources.
    grep -q 'debian-archive-keyring' "$f" || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" > "$APT/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    grep -q 'debian' "$f" || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$APT/sources.list"
  done
}

apt_ready() {
  [ -f "$STAMPS/apt-update" ] && return
  write_private_sources
  log "reading the source package lists"
  apt_private update
  touch "$STAMPS/apt-update"
}

# Unpacks source package $1 into $SRC/$1 (a fixed name for the later steps).
# The version of the installed Linux development package $2 is tried first,
# so both builds use the same library; then the versions the archive lists,
# newest first, since a mirror may list a version whose files it lacks.
fetch_source() {
  local pkg="$1" devpkg="$2"
  [ -d "$SRC/$pkg" ] && return
  apt_ready
  local installed versions v work="$SRC/.fetch-$pkg"
  installed="$(dpkg-query -W -f='${source:Version}' "$devpkg" 2>/dev/null || true)"
  versions="$(apt-cache "${APT_OPTIONS[@]}" showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq)"
  for v in $installed $versions; do
    rm -rf "$work" && mkdir -p "$work"
    log "fetching the source of $pkg $v"
    if (cd "$work" && apt_private source "$pkg=$v" >"$work.log" 2>&1); then
      mv "$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)" "$SRC/$pkg"
      rm -rf "$work" "$work.log"
      return
    fi
  done
  cat "$work.log" >&2
  echo "windows-deps: cannot fetch the source of $pkg" >&2
  exit 1
}

# --- the libraries ---------------------------------------------------------

# Describes a library in $PREFIX for pkg-config: write_pc NAME CFLAGS LIBS.
write_pc() {
  cat > "$PREFIX/lib/pkgconfig/$1.pc" <<EOF
prefix=$PREFIX
Name: $1
Description: $1, built for Windows
Version: 0
Cflags: -I$PREFIX/include $2
Libs: $3
EOF
}

build_openssl() {
  [ -f "$STAMPS/openssl" ] && return
  fetch_source openssl libssl-dev
  log "building OpenSSL (a few minutes)"
  (
    cd "$SRC/openssl"
    quietly openssl ./Configure mingw64 --cross-compile-prefix=$HOST- no-shared no-tests \
      --prefix="$PREFIX" --libdir=lib
    quietly openssl make -j"$JOBS" build_libs
    quietly openssl make install_dev
  )
  touch "$STAMPS/openssl"
}

build_re2() {
  [ -f "$STAMPS/re2" ] && return
  fetch_source re2 libre2-dev
  log "building RE2"
  (
    cd "$SRC/re2"
    # The repacked source drops the generated Unicode tables; the package's
    # patches point their generator at the system's Unicode data.
    quietly re2 make REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_groups.cc re2/unicode_casefold.cc
    quietly re2 cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$PREFIX" -DRE2_BUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF
    quietly re2 cmake --build build-mingw -j"$JOBS"
    quietly re2 cmake --install build-mingw
  )
  write_pc re2 "" "-L$PREFIX/lib -lre2"
  touch "$STAMPS/re2"
}

# A library that is one source file and one header:
# build_one_file NAME SOURCE_PACKAGE DEV_PACKAGE FOLDER SOURCE HEADER PC_NAME DEFINES COMPILER FLAGS...
build_one_file() {
  local name=$1 pkg=$2 dev=$3 folder=$4 source=$5 header=$6 pc=$7 defines=$8 compiler=$9
  shift 9
  [ -f "$STAMPS/$name" ] && return
  fetch_source "$pkg" "$dev"
  log "building $name"
  (
    cd "$SRC/$pkg/$folder"
    quietly "$name" "$compiler" "$@" $defines -c "$source" -o "$name.o"
    quietly "$name" $HOST-ar rcs "$PREFIX/lib/lib$name.a" "$name.o"
    cp "$header" "$PREFIX/include/"
  )
  write_pc "$pc" "$defines" "-L$PREFIX/lib -l$name"
  touch "$STAMPS/$name"
}

build_simdjson() {
  build_one_file simdjson simdjson libsimdjson-dev singleheader simdjson.cpp simdjson.h simdjson \
    "-DSIMDJSON_THREADS_ENABLED=1" $HOST-g++-posix -std=c++17 -O3 -DNDEBUG
}

build_utf8proc() {
  build_one_file utf8proc utf8proc libutf8proc-dev . utf8proc.c utf8proc.h libutf8proc \
    "-DUTF8PROC_STATIC" $HOST-gcc-posix -O2
}

# The header-only form of cpp-httplib, as its source package has it.
build_httplib() {
  [ -f "$STAMPS/httplib" ] && return
  fetch_source cpp-httplib libcpp-httplib-dev
  cp "$SRC/cpp-httplib/httplib.h" "$PREFIX/include/"
  write_pc cpp-httplib "-DCPPHTTPLIB_OPENSSL_SUPPORT" "-lws2_32 -lcrypt32"
  touch "$STAMPS/httplib"
}

# GoogleTest from the sources that libgtest-dev installs.
build_googletest() {
  [ -f "$STAMPS/googletest" ] && return
  log "building GoogleTest"
  quietly googletest cmake -S /usr/src/googletest -B "$SRC/googletest-build" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_disable_pthreads=OFF
  quietly googletest cmake --build "$SRC/googletest-build" -j"$JOBS"
  quietly googletest cmake --install "$SRC/googletest-build"
  touch "$STAMPS/googletest"
}

build_openssl
build_re2
build_simdjson
build_utf8proc
build_httplib
build_googletest
log "libraries ready in $PREFIX"
