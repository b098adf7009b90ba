#!/usr/bin/env bash
# End-to-end run of the Windows program under Wine beside the Linux one:
# each starts on a data folder with a Japanese name, imports the largest
# document, answers /api/stats, saves a verified backup and ends through
# POST /api/exit. Prints the import and load times as ratios to sha256sum
# and fails when the two programs' statistics differ or one does not end
# with status 0 (the data folder and the browser found differ by nature).
# Usage: bench/windows_smoke.sh [linux-build] [windows-build]
#        (TOV_BENCH_DOC=path to reuse a document)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux_build=${1:-$root/build}
windows_build=${2:-$root/build-windows}
work=$(mktemp -d /tmp/tov-winsmoke-XXXXXX)
doc=${TOV_BENCH_DOC:-/tmp/tov-bench-max.json}
export WINEPREFIX=${WINEPREFIX:-$windows_build/wine-prefix} WINEDEBUG=-all
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

. "$root/bench/studio_server.sh"
ensure_bench_doc "$doc"
echo "document: $doc ($(stat -c %s "$doc") bytes)"

seconds() { python3 -c 'import time; print(f"{time.time():.3f}")'; }
ratio() { python3 -c "print(f'{($2 - $1) / $3:.2f}')"; }

cat "$doc" > /dev/null
t0=$(seconds); sha256sum "$doc" > /dev/null; t1=$(seconds)
sha=$(python3 -c "print($t1 - $t0)")
echo "sha256sum: $(python3 -c "print(f'{$sha:.2f}')") s"

# run_one NAME COMMAND... : start, import, stats, backup, restart (load), exit.
run_one() {
  local name=$1
  shift
  local data="$work/$name/保存先データ"
  mkdir -p "$work/$name"
  local dataArg=$data
  [ "$name" = windows ] && dataArg=$(winepath -w "$data")
  start() {
    "$@" -no-open -data "$dataArg" -port 0 > "$work/$name/out" 2> "$work/$name/err" &
    pid=$!
    url=
    for _ in $(seq 1 1200); do
      url=$(tr -d '\r' < "$work/$name/out" | sed -n 's/^Tolvane Archive Studio v[0-9.]*: \(http[^ ]*\)$/\1/p')
      [ -n "$url" ] && break
      sleep 0.05
    done
    [ -n "$url" ] || { echo "$name: the studio did not start" >&2; cat "$work/$name/err" >&2; return 1; }
    token=$(curl -s "$url" | sed -n 's/.*data-token="\([0-9a-f]*\)".*/\1/p')
  }
  api() { curl -s -H "X-Tov-Token: $token" "$@"; }
  finish() {
    api -X POST "${url}api/exit" > /dev/null
    local status=0
    wait "$pid" || status=$?
    echo "$name: exit status $status"
    [ "$status" = 0 ]
  }

  start "$@"
  local t0 t1
  t0=$(seconds)
  api -o "$work/$name/import.json" -F "file=@$doc" "${url}api/import"
  t1=$(seconds)
  echo "$name: import $(ratio "$t0" "$t1" "$sha") x sha256sum: $(cat "$work/$name/import.json")"
  api "${url}api/stats" | python3 -c 'import json,sys; d=json.load(sys.stdin); [d.pop(k, None) for k in ("run", "dataDirectory", "engine")]; print(json.dumps(d, sort_keys=True))' > "$work/$name/stats.json"
  api -X POST "${url}api/backup/local-save" > "$work/$name/backup.json"
  echo "$name: backup $(cat "$work/$name/backup.json")"
  finish
  t0=$(seconds)
  start "$@"
  until api "${url}api/stats" | grep -q '"active":true'; do sleep 0.05; done
  t1=$(seconds)
  echo "$name: start-up with load $(ratio "$t0" "$t1" "$sha") x sha256sum"
  finish
}

run_one linux "$linux_build/app/TolvaneArchiveStudio"
run_one windows wine "$windows_build/app/TolvaneArchiveStudio.exe"
if cmp -s "$work/linux/stats.json" "$work/windows/stats.json"; then
  echo "stats: identical"
else
  echo "stats differ:" >&2
  diff "$work/linux/stats.json" "$work/windows/stats.json" >&2 || true
  exit 1
fi
