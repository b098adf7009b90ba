#!/usr/bin/env bash
# Measures the export download and the verified full backup at the largest
# document the studio accepts, beside sha256sum of the same file in the same
# run. Peak memory is the server's resident peak during each operation
# (VmHWM reset just before it), next to its resident size before it.
# Each operation runs `repeats` times (default 5) and the median of its ratios
# to sha256sum closes its lines.
# Usage: bench/backup_bench.sh [build-dir] [repeats]   (TOV_BENCH_DOC=path to reuse a document)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
repeats=${2:-5}
bin=$build/app/TolvaneArchiveStudio
work=$(mktemp -d /tmp/tov-backup-bench-XXXXXX)
doc=${TOV_BENCH_DOC:-/tmp/tov-bench-max.json}
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

. "$root/bench/studio_server.sh"
ensure_bench_doc "$doc"
size=$(stat -c %s "$doc")
echo "document: $doc ($size bytes, $((size / 1048576)) MiB)"

seconds() { python3 -c 'import time; print(f"{time.time():.3f}")'; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }
kib() { awk "/$2/ {print \$2}" "/proc/$1/status"; }

cat "$doc" > /dev/null  # warm the page cache so every reader starts alike
# sha256sum's wall and CPU seconds ("wall cpu"); run beside each operation,
# since other work on the machine changes both.
sha_run() { /usr/bin/time -f '%e %U %S' sha256sum "$doc" 2>&1 >/dev/null | awk '{printf "%.2f %.2f", $1, $2 + $3}'; }
read -r sha_wall sha_cpu <<< "$(sha_run)"
echo "sha256sum:                 $sha_wall s wall, $sha_cpu s CPU"

# A copy taken under the build lock, so a rebuild meanwhile does not disturb the run.
flock /tmp/tov-build.lock cp "$bin" "$work/studio"
start_server() { start_studio "$work/studio" "$work/data" "$work"; }

start_server
code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Tov-Token: $token" -F "file=@$doc" "${url}api/import")
[ "$code" = 200 ] || { echo "import failed: $code"; exit 1; }
kill "$pid"; wait "$pid" 2>/dev/null || true
start_server  # the archive as start-up loads it
until curl -s -o /dev/null -H "X-Tov-Token: $token" "${url}api/stats"; do sleep 0.05; done
sleep 3  # let the page-list index finish building

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# measure NAME CURL-ARGS...: wall and CPU time against sha256sum run right
# before and after it, resident size before, and the peak during it.
measure() {
  local name=$1; shift
  local w1 c1 w2 c2
  read -r w1 c1 <<< "$(sha_run)"
  local before; before=$(kib "$pid" VmRSS)
  echo 5 > "/proc/$pid/clear_refs"  # VmHWM := current RSS
  local ticks0; ticks0=$(cpu_ticks "$pid")
  local t0 t1; t0=$(seconds)
  curl -s -H "X-Tov-Token: $token" "$@" > "$work/answer"
  t1=$(seconds)
  local cpu; cpu=$(python3 -c "print(f'{($(cpu_ticks "$pid") - $ticks0) / $(getconf CLK_TCK):.2f}')")
  local peak; peak=$(kib "$pid" VmHWM)
  read -r w2 c2 <<< "$(sha_run)"
  local wall; wall=$(elapsed "$t0" "$t1")
  python3 - "$name" "$wall" "$cpu" "$w1" "$w2" "$c1" "$c2" "$before" "$peak" "$size" "$work/ratios" <<'PY'
import sys
name, wall, cpu, w1, w2, c1, c2, before, peak, size = sys.argv[1], *map(float, sys.argv[2:11])
sha_wall, sha_cpu = (w1 + w2) / 2, (c1 + c2) / 2
with open(sys.argv[11], "a") as f:
    f.write(f"{name}\t{wall / sha_wall:.3f}\n")
print(f"{name + ':':28s} {wall:.2f} s wall = {wall / sha_wall:.1f}x sha256sum ({sha_wall:.2f} s around it); "
      f"server CPU {cpu:.2f} s = {cpu / sha_cpu:.1f}x sha256sum's {sha_cpu:.2f} s")
print(f"{'':28s} resident {before / 1024:.0f} MiB before, peak {peak / 1024:.0f} MiB = {peak * 1024 / size:.2f}x the "
      f"document ({(peak - before) * 1024 / size:.2f}x above the loaded archive)")
PY
}

median() {
  python3 - "$1" "$work/ratios" <<'PY'
import statistics, sys
r = [float(l.split("\t")[1]) for l in open(sys.argv[2]) if l.split("\t")[0] == sys.argv[1]]
print(f"{sys.argv[1]}: median {statistics.median(r):.2f}x sha256sum (min {min(r):.2f}, max {max(r):.2f}, n={len(r)})")
PY
}

for _ in $(seq 1 "$repeats"); do
  measure "GET /api/export" -o "$work/export.json" "${url}api/export"
  echo "  export: $(stat -c %s "$work/export.json") bytes"
  rm -f "$work/export.json"
done
for _ in $(seq 1 "$repeats"); do
  measure "POST /api/backup/local-save" -X POST "${url}api/backup/local-save"
  python3 - "$work/answer" <<'PY'
import json, sys
a = json.load(open(sys.argv[1]))
if "error" in a:
    print("  backup failed:", a["error"])
else:
    print(f"  backup: {a['bytes']} bytes, queue={a['queue']} completed={a['completed']} records={a['records']} verified={a['verified']}")
PY
  rm -f "$work"/data/verified-backups/*.json
done
median "GET /api/export"
median "POST /api/backup/local-save"
