#!/usr/bin/env bash
# Measures GET /api/recheck/counts on the largest document the studio
# accepts with 10,000 branch audits and 10,000 text rechecks in its logs:
# the document is imported, the two logs are written beside it, the studio
# is started again (replaying them) and the route is timed.
# Usage: bench/recheck_counts_bench.sh [build-dir]   (TOV_BENCH_DOC=path to reuse a document)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/app/TolvaneArchiveStudio
work=$(mktemp -d /tmp/tov-bench-recheck-XXXXXX)
doc=${TOV_BENCH_DOC:-/tmp/tov-bench-max.json}
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

. "$root/bench/studio_server.sh"
. "$root/bench/sha_reference.sh"
ensure_bench_doc "$doc"
echo "document: $doc ($(stat -c %s "$doc") bytes)"

# A copy taken under the build lock, so a rebuild meanwhile does not disturb the run.
flock /tmp/tov-build.lock cp "$bin" "$work/studio"
start_server() { start_studio "$work/studio" "$work/data" "$work"; }
api() { curl -s -H "X-Tov-Token: $token" "$url$1"; }

start_server
curl -s -o /dev/null -H "X-Tov-Token: $token" -F "file=@$doc" "${url}api/import"
kill "$pid"; wait "$pid" 2>/dev/null || true
active=$(sed -n 's/.*"active":"\([^"]*\)".*/\1/p' "$work/data/active.json")
python3 "$root/bench/make_recheck_logs.py" "$doc" "$work/data/$active.branch.ndjson" \
  "$work/data/$active.recheck.ndjson" 10000

start_server
until api api/stats > "$work/stats.json" 2>/dev/null && [ -s "$work/stats.json" ]; do sleep 0.05; done
python3 - "$work/stats.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
print(f"loaded: queue={s['queue']} done={s['done']} branchAudits={s['branchAudits']}")
PY
first=$(curl -s -o /dev/null -w '%{time_total}' -H "X-Tov-Token: $token" "${url}api/recheck/counts")
echo "counts: $(api api/recheck/counts)"
echo "load average before timing: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
sha256_reference "$doc"
# The server's CPU time (user + system clock ticks) around the timed calls:
# a figure that other work on the machine disturbs less than wall time.
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
t0=$(ticks)
times=()
for _ in $(seq 1 20); do
  times+=("$(curl -s -o /dev/null -w '%{time_total}' -H "X-Tov-Token: $token" "${url}api/recheck/counts")")
done
t1=$(ticks)
python3 - "$t0" "$t1" "$(getconf CLK_TCK)" "$sha_ms" "$first" "${times[@]}" <<'PY'
import sys
t0, t1, hz, sha, first = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], 1000 * float(sys.argv[5])
t = sorted(1000 * float(x) for x in sys.argv[6:])
print(f"GET /api/recheck/counts: median {t[len(t) // 2]:.1f} ms of {len(t)} (min {t[0]:.1f}, max {t[-1]:.1f}; "
      f"first call after the load {first:.0f} ms) wall beside sha256sum {sha} ms; "
      f"server CPU {1000 * (t1 - t0) / hz / len(t):.1f} ms per call; target 50 ms")
PY
