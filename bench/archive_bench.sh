#!/usr/bin/env bash
# Measures the archive store at the largest document the studio accepts:
# import over HTTP, start-up load, the status route and a filtered page list.
# Prints figures beside sha256sum and OpenSSL over the same file.
# Usage: bench/archive_bench.sh [build-dir]   (TOV_BENCH_DOC=path to reuse a document)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/app/TolvaneArchiveStudio
work=$(mktemp -d /tmp/tov-bench-XXXXXX)
doc=${TOV_BENCH_DOC:-/tmp/tov-bench-max.json}
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

. "$root/bench/studio_server.sh"
ensure_bench_doc "$doc"
size=$(stat -c %s "$doc")
echo "document: $doc ($size bytes)"

seconds() { python3 -c 'import sys,time; print(f"{time.time():.3f}")'; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }
hwm_mib() { awk '/VmHWM/ {printf "%.0f", $2/1024}' "/proc/$1/status"; }

cat "$doc" > /dev/null  # warm the page cache so every reader starts alike
t0=$(seconds); sha256sum "$doc" > /dev/null; t1=$(seconds)
echo "sha256sum:            $(elapsed "$t0" "$t1") s"
t0=$(seconds); openssl dgst -sha256 "$doc" > /dev/null; t1=$(seconds)
echo "openssl dgst -sha256: $(elapsed "$t0" "$t1") s"

start_server() { start_studio "$bin" "$work/data" "$work"; }
api() { curl -s -H "X-Tov-Token: $token" "$url$1"; }

start_server
before=$(hwm_mib "$pid")
t0=$(seconds)
curl -s -o "$work/import.json" -w '%{http_code}' -H "X-Tov-Token: $token" -F "file=@$doc" "${url}api/import" > "$work/code"
t1=$(seconds)
echo "POST /api/import:     $(elapsed "$t0" "$t1") s, status $(cat "$work/code"), peak RSS $(hwm_mib "$pid") MiB (idle $before MiB)"
cat "$work/import.json"
kill "$pid"; wait "$pid" 2>/dev/null || true

t0=$(seconds)
start_server
until api api/stats > "$work/stats.json" 2>/dev/null && [ -s "$work/stats.json" ]; do sleep 0.01; done
t1=$(seconds)
echo "start-up load:        $(elapsed "$t0" "$t1") s to the first /api/stats answer, peak RSS $(hwm_mib "$pid") MiB"
python3 - "$work/stats.json" "$work/import.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1])); i = json.load(open(sys.argv[2]))
print(f"  stats: queue={s['queue']} done={s['done']} records={s['records']} sha256 matches import: {s['sha256'] == i['sha256']}")
PY

timing() {  # path, repeat count
  local total=0
  for _ in $(seq 1 "$2"); do
    t=$(curl -s -o /dev/null -w '%{time_total}' -H "X-Tov-Token: $token" "$url$1")
    total=$(python3 -c "print($total + $t)")
  done
  python3 -c "print(f'{1000 * $total / $2:.2f}')"
}
echo "GET /api/stats:       $(timing api/stats 50) ms (mean of 50, curl time_total)"
echo "GET /api/events?q=…:  $(timing 'api/events?q=%E3%83%AA%E3%83%AC%E3%83%BC&limit=80' 20) ms (mean of 20, filtered)"
echo "GET /api/events?character=…&pending=true: $(timing 'api/events?character=%E3%83%8F&pending=true' 20) ms (mean of 20)"
