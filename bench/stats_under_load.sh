#!/usr/bin/env bash
# /api/stats p50/p99 with a crowd of keep-alive readers, idle and trickling
# connections, while the largest document is imported and then merged into
# itself (bench/stats_under_load.py says what the crowd does).
# Usage: bench/stats_under_load.sh [build-dir]   (TOV_BENCH_DOC=path to reuse a document)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/app/TolvaneArchiveStudio
work=$(mktemp -d /tmp/tov-load-bench-XXXXXX)
doc=${TOV_BENCH_DOC:-/tmp/tov-bench-max.json}
pid=
trap 'stop_studio; rm -rf "$work"' EXIT

. "$root/bench/studio_server.sh"
ensure_bench_doc "$doc"
echo "document: $doc ($(stat -c %s "$doc") bytes)"
ulimit -n 4096 2>/dev/null || true

# A copy taken under the build lock, so a rebuild meanwhile does not disturb the run.
flock /tmp/tov-build.lock cp "$bin" "$work/studio"
start_studio "$work/studio" "$work/data" "$work"
# The archive the measured import replaces and the merge goes into.
code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Tov-Token: $token" -F "file=@$doc" "${url}api/import")
[ "$code" = 200 ] || { echo "first import failed: $code" >&2; exit 1; }
python3 "$root/bench/stats_under_load.py" "$url" "$token" "$doc"
