#!/usr/bin/env bash
# Imports the largest accepted document again and again into one running
# studio and prints its resident memory after each import and its peak
# during it, then the start-up load; each import's time is printed beside a
# sha256sum over the same file run right before it, and the median of those
# ratios at the end. Processor time (user + system, all threads) is printed
# too: on a busy machine it varies far less than the elapsed time.
# Usage: bench/import_memory_bench.sh [build-dir] [imports]
#   TOV_BENCH_DOC=path reuses a document (generated when missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
imports=${2:-20}
bin=$build/app/TolvaneArchiveStudio
work=$(mktemp -d /tmp/tov-bench-XXXXXX)
doc=${TOV_BENCH_DOC:-/tmp/tov-bench-max.json}
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/studio_server.sh"
ensure_bench_doc "$doc"
echo "document: $doc ($(stat -c %s "$doc") bytes)"

now() { date +%s.%N; }
secs() { python3 -c "print(f'{$2 - $1:.2f}')"; }
# Resident memory of the studio in MiB: total, anonymous (heap) and file-backed (the mapped snapshot).
rss() { awk '/^VmRSS/ {t=$2} /^RssAnon/ {a=$2} /^RssFile/ {f=$2} END {printf "%4.0f MiB (heap %4.0f, file %4.0f)", t/1024, a/1024, f/1024}' "/proc/$pid/status"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$pid/status"; }
size=$(stat -c %s "$doc")
tick=$(getconf CLK_TCK)
# Processor seconds the studio has used so far (all threads).
cpu() { awk -v t="$tick" '{printf "%.2f", ($14 + $15) / t}' "/proc/$pid/stat"; }

cat "$doc" > /dev/null  # warm the page cache so every reader starts alike
TIMEFORMAT='%R %U %S'
read -r sha shau shas < <({ time sha256sum "$doc" > /dev/null; } 2>&1)
shacpu=$(python3 -c "print(f'{$shau + $shas:.2f}')")
echo "sha256sum: $sha s (processor $shacpu s)"

# A copy taken under the build lock, so a rebuild meanwhile does not disturb the run.
flock /tmp/tov-build.lock cp "$bin" "$work/studio"
start_server() { start_studio "$work/studio" "$work/data" "$work"; }
stop_server() { stop_studio; }

# Resident memory is read once the new archive's indexes are built: these
# answers wait for (or build) the search, text, recheck and difference
# indexes the studio keeps beside the archive, as an operator's first look
# at each screen would.
settle() {
  local path
  for path in "api/library/index?text=x" api/recheck/counts api/review/differences; do
    curl -s -o /dev/null -H "X-Tov-Token: $token" "${url}$path"
  done
}

start_server
echo "idle: $(rss)"
first= last= worst=0 ratios= peaks=
for i in $(seq 1 "$imports"); do
  read -r sha_i _ _ < <({ time sha256sum "$doc" > /dev/null; } 2>&1)
  echo 5 > "/proc/$pid/clear_refs"  # VmHWM := current RSS
  c0=$(cpu)
  t0=$(now)
  code=$(curl -s -o "$work/import.json" -w '%{http_code}' -H "X-Tov-Token: $token" -F "file=@$doc" "${url}api/import")
  t1=$(now)
  [ "$code" = 200 ] || { echo "import $i: status $code: $(cat "$work/import.json")" >&2; exit 1; }
  took=$(secs "$t0" "$t1")
  used=$(secs "$c0" "$(cpu)")
  worst=$(python3 -c "print(max($worst, $took))")
  peak=$(peak_kib)
  settle
  kib=$(rss_kib)
  [ -n "$first" ] || first=$kib
  last=$kib
  ratio=$(python3 -c "print(f'{$took / $sha_i:.2f}')")
  ratios="$ratios $ratio"
  peaks="$peaks $peak"
  printf 'import %2d: %5s s (%sx sha256sum %s s), processor %5s s  RSS %s, peak %4.0f MiB\n' "$i" "$took" \
    "$ratio" "$sha_i" "$used" "$(rss)" "$(python3 -c "print($peak / 1024)")"
  # Earlier snapshots stay in the data folder by design; only the active one
  # matters here, so the others go to spare the disk.
  active=$(sed -n 's/.*"active":"\([^"]*\)".*/\1/p' "$work/data/active.json")
  find "$work/data" -maxdepth 1 -name 'snapshot-*.json' ! -name "$active.json" -delete
done
python3 -c "print(f'RSS after import $imports / after import 1: {$last / $first:.2f}x; slowest import {$worst} s')"
python3 -c "
import statistics
r = [float(x) for x in '$ratios'.split()]
p = [float(x) * 1024 for x in '$peaks'.split()]
print(f'import / sha256sum: median {statistics.median(r):.2f}x (min {min(r):.2f}, max {max(r):.2f}, n={len(r)})')
print(f'peak during an import: median {statistics.median(p) / $size:.2f}x the document (max {max(p) / $size:.2f}x)')"
stop_server

for run in 1 2 3; do
  t0=$(now)
  start_server
  until curl -s -o "$work/stats.json" -H "X-Tov-Token: $token" "${url}api/stats" && [ -s "$work/stats.json" ]; do sleep 0.01; done
  t1=$(now)
  took=$(secs "$t0" "$t1")
  printf 'start-up load %d: %5s s (%.1fx sha256sum) to the first /api/stats answer, processor %s s, RSS %s, load peak %.2fx the document\n' \
    "$run" "$took" "$(python3 -c "print($took / $sha)")" "$(cpu)" "$(rss)" "$(python3 -c "print($(peak_kib) * 1024 / $size)")"
  stop_server
done
