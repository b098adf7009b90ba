#!/usr/bin/env bash
# Measures the library reports on the largest document the studio accepts:
# GET /api/library/index without a search, with a text search and with a
# speaker search, GET /api/library/quality and one page of
# GET /api/library/evidence-lines. Each reads the whole archive per call.
# Usage: bench/library_bench.sh [build-dir] [calls]   (TOV_BENCH_DOC=path to reuse a document)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
calls=${2:-5}
bin=$build/app/TolvaneArchiveStudio
work=$(mktemp -d /tmp/tov-bench-library-XXXXXX)
doc=${TOV_BENCH_DOC:-/tmp/tov-bench-max.json}
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

. "$root/bench/studio_server.sh"
ensure_bench_doc "$doc"
echo "document: $doc ($(stat -c %s "$doc") bytes)"

# A copy taken under the build lock, so a rebuild meanwhile does not disturb the run.
flock /tmp/tov-build.lock cp "$bin" "$work/studio"
start_studio "$work/studio" "$work/data" "$work"
curl -s -o /dev/null -H "X-Tov-Token: $token" -F "file=@$doc" "${url}api/import"
api() { curl -s -H "X-Tov-Token: $token" "$url$1"; }
page=$(api "api/library/index?saved=saved&limit=1" | sed -n 's/.*"url":"\([^"]*\)".*/\1/p')
echo "evidence page: $page"
echo "load average before timing: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# Two words the generator writes into many lines and speakers.
text=$(python3 -c 'import urllib.parse; print(urllib.parse.quote("ケーキ"))')
speaker=$(python3 -c 'import urllib.parse; print(urllib.parse.quote("ミナモ"))')
branch=$(python3 -c 'import urllib.parse; print(urllib.parse.quote("表示中"))')
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
measure() {
  local name=$1 path=$2
  api "$path" > "$work/answer.json"
  local t0 t1 times=()
  t0=$(ticks)
  for _ in $(seq 1 "$calls"); do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' -H "X-Tov-Token: $token" "$url$path")")
  done
  t1=$(ticks)
  python3 - "$name" "$work/answer.json" "$t0" "$t1" "$(getconf CLK_TCK)" "${times[@]}" <<'PY'
import json, sys
name, answer, t0, t1, hz = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
t = sorted(1000 * float(x) for x in sys.argv[6:])
a = json.load(open(answer))
print(f"{name}: total {a.get('total')}, mean {sum(t) / len(t):.0f} ms, min {t[0]:.0f} ms, max {t[-1]:.0f} ms wall "
      f"({len(t)} calls); server CPU {1000 * (t1 - t0) / hz / len(t):.0f} ms per call")
PY
}
measure "index, no search" "api/library/index"
measure "index, text search" "api/library/index?text=$text"
measure "index, speaker search" "api/library/index?speaker=$speaker"
measure "quality report" "api/library/quality"
measure "evidence lines, one page" "api/library/evidence-lines?url=$page&branch=$branch"
stop_studio
