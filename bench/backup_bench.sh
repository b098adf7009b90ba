#!/usr/bin/env bash
# Measures the export download and the verified full backup at the largest
# document the studio accepts, beside sha256sum of the same file in the same
# run. Peak memory is the server's resident peak during each operation
# (VmHWM reset just before it), next to its resident size before it.
# Usage: bench/backup_bench.sh [build-dir]   (TOV_BENCH_DOC=path to reuse a document)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/app/TolvaneArchiveStudio
work=$(mktemp -d /tmp/tov-backup-bench-XXXXXX)
doc=${TOV_BENCH_DOC:-/tmp/tov-bench-max.json}
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

if [ ! -s "$doc" ]; then
  python3 "$root/../shared/bench/make_archive.py" --queue 200000 --records 250000 --target-mib 349.5 --out "$doc" >&2
fi
size=$(stat -c %s "$doc")
echo "document: $doc ($size bytes, $((size / 1048576)) MiB)"

seconds() { python3 -c 'import time; print(f"{time.time():.3f}")'; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }
kib() { awk "/$2/ {print \$2}" "/proc/$1/status"; }
mib() { python3 -c "print(f'{$1 / 1024:.0f}')"; }

cat "$doc" > /dev/null  # warm the page cache so every reader starts alike
sha=1e9
for _ in 1 2 3; do  # the fastest of three
  t0=$(seconds); sha256sum "$doc" > /dev/null; t1=$(seconds)
  sha=$(python3 -c "print(min($sha, $t1 - $t0))")
done
printf 'sha256sum:                 %.2f s (fastest of 3)\n' "$sha"

start_server() {
  "$bin" -no-open -data "$work/data" -port 0 > "$work/out" 2> "$work/err" &
  pid=$!
  url=
  for _ in $(seq 1 600); do
    url=$(sed -n 's/^Tolvane Archive Studio v[0-9.]*: \(http[^ ]*\)$/\1/p' "$work/out")
    [ -n "$url" ] && break
    sleep 0.05
  done
  token=$(curl -s "$url" | sed -n 's/.*data-token="\([0-9a-f]*\)".*/\1/p')
}

start_server
code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Tov-Token: $token" -F "file=@$doc" "${url}api/import")
[ "$code" = 200 ] || { echo "import failed: $code"; exit 1; }
kill "$pid"; wait "$pid" 2>/dev/null || true
start_server  # the archive as start-up loads it
until curl -s -o /dev/null -H "X-Tov-Token: $token" "${url}api/stats"; do sleep 0.05; done
sleep 3  # let the page-list index finish building

# measure NAME CURL-ARGS...: wall time, resident size before, peak during.
measure() {
  local name=$1; shift
  local before; before=$(kib "$pid" VmRSS)
  echo 5 > "/proc/$pid/clear_refs"  # VmHWM := current RSS
  local t0 t1; t0=$(seconds)
  curl -s -H "X-Tov-Token: $token" "$@" > "$work/answer"
  t1=$(seconds)
  local peak; peak=$(kib "$pid" VmHWM)
  local wall; wall=$(elapsed "$t0" "$t1")
  printf '%-26s %s s = %.1fx sha256sum; resident %s MiB before, peak %s MiB = %.2fx the document\n' \
    "$name:" "$wall" "$(python3 -c "print($wall / $sha)")" "$(mib "$before")" "$(mib "$peak")" \
    "$(python3 -c "print($peak * 1024 / $size)")"
}

measure "GET /api/export" -o "$work/export.json" "${url}api/export"
echo "  export: $(stat -c %s "$work/export.json") bytes"
rm -f "$work/export.json"
measure "POST /api/backup/local-save" -X POST "${url}api/backup/local-save"
python3 - "$work/answer" <<'PY'
import json, sys
a = json.load(open(sys.argv[1]))
if "error" in a:
    print("  backup failed:", a["error"])
else:
    print(f"  backup: {a['bytes']} bytes, queue={a['queue']} completed={a['completed']} records={a['records']} verified={a['verified']}")
PY
