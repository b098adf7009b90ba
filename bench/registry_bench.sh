#!/usr/bin/env bash
# Times registry edits (one registerSource, one registerCharacter, one scanned
# page) on the largest document the studio accepts, against rebuilding and
# re-checking the whole archive, and checks both give the same archive.
# Usage: bench/registry_bench.sh [build-dir]   (TOV_BENCH_DOC=path to reuse a document)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
doc=${TOV_BENCH_DOC:-/tmp/tov-bench-max.json}
. "$root/bench/studio_server.sh"
ensure_bench_doc "$doc"
echo "document: $doc ($(stat -c %s "$doc") bytes)"
cat "$doc" > /dev/null  # warm the page cache
# The program runs with these allocator settings (it re-executes itself with them).
GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=4294967296 "$build/bench/registry_bench" "$doc"
