#!/usr/bin/env bash
# Builds the studio and prints every benchmark figure: extraction per page
# (Google Benchmark) and the archive store at the largest accepted document.
# Usage: bash bench/run.sh   (TOV_BENCH_DOC=path reuses a generated document)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
echo "== extraction and record capture (µs per page) =="
"$root/build/bench/extract_bench" --benchmark_time_unit=us
echo
echo "== archive store at 350 MiB =="
bash "$root/bench/archive_bench.sh" "$root/build"
echo
echo "== export and verified full backup at 350 MiB =="
bash "$root/bench/backup_bench.sh" "$root/build"
echo
echo "== recheck counts at 350 MiB with 10,000 audits of each kind =="
bash "$root/bench/recheck_counts_bench.sh" "$root/build"
echo
echo "== registry edits at 350 MiB =="
bash "$root/bench/registry_bench.sh" "$root/build"
echo
echo "== visible browser: start-up and one stable capture (ms) =="
bash "$root/bench/browser_bench.sh" "$root/build"
