#!/usr/bin/env bash
# Measures the library reports on the largest document the studio accepts
# with 10,000 branch audits and 10,000 text rechecks in its logs:
# GET /api/library/index without a search, with a text search, a speaker
# search and both, GET /api/library/quality and one page of
# GET /api/library/evidence-lines. Each figure is the median of CALLS calls
# and is printed beside the time sha256sum takes to read the document in the
# same run, and beside the SHA-256 of the answer (every call must give the
# same bytes), so two builds can be compared answer for answer. Ends with the
# studio's resident memory.
# Usage: bench/library_bench.sh [build-dir] [calls]   (TOV_BENCH_DOC=path to reuse a document)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
calls=${2:-7}
bin=$build/app/TolvaneArchiveStudio
work=$(mktemp -d /tmp/tov-bench-library-XXXXXX)
doc=${TOV_BENCH_DOC:-/tmp/tov-bench-max.json}
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

. "$root/bench/studio_server.sh"
ensure_bench_doc "$doc"
echo "document: $doc ($(stat -c %s "$doc") bytes)"

# A copy taken under the build lock, so a rebuild meanwhile does not disturb the run.
flock /tmp/tov-build.lock cp "$bin" "$work/studio"
api() { curl -s -H "X-Tov-Token: $token" "$url$1"; }
start_studio_with_audit_logs "$work/studio" "$work/data" "$work" "$doc"
python3 - "$work/stats.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
print(f"loaded: queue={s['queue']} done={s['done']} branchAudits={s['branchAudits']}")
PY
page=$(api "api/library/index?saved=saved&limit=1" | sed -n 's/.*"url":"\([^"]*\)".*/\1/p')
echo "evidence page: $page"
echo "load average before timing: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

q() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$1"; }
# Words the generator writes into many lines (練習 begins one line in twenty)
# and a speaker of one utterance in fifteen.
text=$(q "練習")
speaker=$(q "ミサキ")
branch=$(q "表示中")
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
sha_ms() {
  local t0 t1
  t0=$(date +%s%N)
  sha256sum "$doc" > /dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
measure() {
  local name=$1 path=$2 t0 t1 times=() sha
  api "$path" > /dev/null  # the first call builds whatever is built on first use
  t0=$(ticks)
  for i in $(seq 1 "$calls"); do
    times+=("$(curl -s -o "$work/answer-$i.json" -w '%{time_total}' -H "X-Tov-Token: $token" "$url$path")")
  done
  t1=$(ticks)
  sha=$(sha_ms)
  python3 - "$name" "$work" "$calls" "$t0" "$t1" "$(getconf CLK_TCK)" "$sha" "${times[@]}" <<'PY'
import hashlib, json, statistics, sys
name, work, calls, t0, t1, hz, sha = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
t = sorted(1000 * float(x) for x in sys.argv[8:])
answers = [open(f"{work}/answer-{i}.json", "rb").read() for i in range(1, calls + 1)]
digest = hashlib.sha256(answers[0]).hexdigest()
same = "" if all(a == answers[0] for a in answers) else " ANSWERS DIFFER BETWEEN CALLS"
a = json.loads(answers[0])
median = statistics.median(t)
print(f"{name}: median {median:.0f} ms (min {t[0]:.0f}, max {t[-1]:.0f}; {len(t)} calls); server CPU "
      f"{1000 * (t1 - t0) / hz / len(t):.0f} ms per call; sha256sum of the document {sha} ms "
      f"({median / sha:.2f}x); total {a.get('total')}; answer sha256 {digest[:16]}{same}")
PY
}
measure "index, no search" "api/library/index"
measure "index, text search" "api/library/index?text=$text"
measure "index, speaker search" "api/library/index?speaker=$speaker"
measure "index, speaker and text" "api/library/index?speaker=$speaker&text=$text"
measure "quality report" "api/library/quality"
measure "evidence lines, one page" "api/library/evidence-lines?url=$page&branch=$branch"
echo "studio memory: $(grep -E 'VmRSS|VmHWM' "/proc/$pid/status" | tr -s ' \n' ' ')"
stop_studio
