#!/usr/bin/env bash
# Times registry edits (registerSource, registerCharacter, a scanned page;
# five of each, with how long each holds the write lock) on the largest
# document the studio accepts, beside sha256sum of the document, against
# rebuilding and re-checking the whole archive, and checks both give the
# same archive.
# Usage: bench/registry_bench.sh [build-dir]   (TOV_BENCH_DOC=path to reuse a document)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
doc=${TOV_BENCH_DOC:-/tmp/tov-bench-max.json}
. "$root/bench/studio_server.sh"
. "$root/bench/sha_reference.sh"
ensure_bench_doc "$doc"
echo "document: $doc ($(stat -c %s "$doc") bytes)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
sha256_reference "$doc"  # also warms the page cache
# The program runs with these allocator settings (it re-executes itself with them).
GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=4294967296 "$build/bench/registry_bench" "$doc"
sha256_reference "$doc"
