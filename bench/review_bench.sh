#!/usr/bin/env bash
# Times the review routes (plan of each mode, compare candidates, one
# comparison, difference profiles) on the largest document the studio accepts
# with 10,000 branch audits and 10,000 text rechecks in its logs, then the
# largest line alignment of one comparison.
# Usage: bench/review_bench.sh [build-dir]   (TOV_BENCH_DOC=path to reuse a document)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d /tmp/tov-bench-review-XXXXXX)
doc=${TOV_BENCH_DOC:-/tmp/tov-bench-max.json}
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

. "$root/bench/studio_server.sh"
. "$root/bench/sha_reference.sh"
ensure_bench_doc "$doc"
echo "document: $doc ($(stat -c %s "$doc") bytes)"

# Copies taken under the build lock, so a rebuild meanwhile does not disturb the run.
flock /tmp/tov-build.lock cp "$build/app/TolvaneArchiveStudio" "$work/studio"
flock /tmp/tov-build.lock cp "$build/bench/review_bench" "$work/review_bench"
api() { curl -s -H "X-Tov-Token: $token" "$url$1"; }

start_studio "$work/studio" "$work/data" "$work"
curl -s -o /dev/null -H "X-Tov-Token: $token" -F "file=@$doc" "${url}api/import"
stop_studio
active=$(sed -n 's/.*"active":"\([^"]*\)".*/\1/p' "$work/data/active.json")
python3 "$root/bench/make_recheck_logs.py" "$doc" "$work/data/$active.branch.ndjson" \
  "$work/data/$active.recheck.ndjson" 10000

start_studio "$work/studio" "$work/data" "$work"
until api api/stats > "$work/stats.json" 2>/dev/null && [ -s "$work/stats.json" ]; do sleep 0.05; done
# The first candidate names the comparison that is timed.
api api/review/compare-candidates > "$work/candidates.json"
compare=$(python3 - "$work/candidates.json" <<'PY'
import json, sys, urllib.parse
c = json.load(open(sys.argv[1]))
print(f"candidates: {c['count']}", file=sys.stderr)
first = c["items"][0]
print("api/review/compare?" + urllib.parse.urlencode({"url": first["url"], "branch": first["branch"]}))
PY
)
echo "load average before timing: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
sha256_reference "$doc"
# Wall time per call (curl): the first call after the load (which builds what
# the routes keep beside the archive), then the median of ten more; and the
# server's CPU time (user + system clock ticks) around the ten, which other
# work on the machine disturbs less.
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
time_route() {
  local path=$1 bytes t0 t1 first times=()
  first=$(curl -s -o /dev/null -w '%{time_total}' -H "X-Tov-Token: $token" "$url$path")
  api "$path" > "$work/answer"
  bytes=$(wc -c < "$work/answer")
  digest=$(sha256sum "$work/answer" | cut -c1-16)
  t0=$(ticks)
  for _ in $(seq 1 10); do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' -H "X-Tov-Token: $token" "$url$path")")
  done
  t1=$(ticks)
  python3 - "$path" "$bytes" "$t0" "$t1" "$(getconf CLK_TCK)" "$sha_ms" "$first" "$digest" "${times[@]}" <<'PY'
import sys
path, size, t0, t1, hz, sha = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
first, digest = 1000 * float(sys.argv[7]), sys.argv[8]
t = sorted(1000 * float(x) for x in sys.argv[9:])
print(f"GET /{path.split('?')[0]}{'?' + path.split('?')[1][:40] if '?' in path else ''}: median {t[len(t) // 2]:.1f} ms "
      f"of {len(t)} (min {t[0]:.1f}, max {t[-1]:.1f}; first call {first:.0f} ms) wall beside sha256sum {sha} ms; "
      f"server CPU {1000 * (t1 - t0) / hz / len(t):.1f} ms per call; {size} bytes, answer sha256 {digest}")
PY
}
for path in "api/review/plan?mode=branch" "api/review/plan?mode=text" "api/review/plan?mode=combined" \
  "api/review/compare-candidates" "$compare" "api/review/differences" "api/review/differences?category=same&limit=250"; do
  time_route "$path"
done
stop_studio

"$work/review_bench" --benchmark_min_time=0.2
