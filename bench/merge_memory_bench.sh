#!/usr/bin/env bash
# Private memory of one studio across repeated merges: imports a 10 MiB
# document, merges another one N times (default 30) and prints the private
# memory after merges 1, 5, 10, 20 and N, and N against 1.
# Usage: bench/merge_memory_bench.sh [build-dir] [N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
n=${2:-30}
work=$(mktemp -d /tmp/tov-bench-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
. "$root/bench/studio_server.sh"
python3 "$root/bench/make_archive.py" --queue 6000 --records 7000 --target-mib 10 --out "$work/a.json" 2>/dev/null
python3 "$root/bench/make_archive.py" --queue 6000 --records 7000 --target-mib 10 --seed 2 --out "$work/b.json" 2>/dev/null
start_studio "$build/app/TolvaneArchiveStudio" "$work/data" "$work"
private_mib() { awk '/^Private_(Dirty|Clean)/ {s += $2} END {printf "%.0f", s / 1024}' "/proc/$pid/smaps_rollup"; }
post() { curl -s -o /dev/null -w '%{http_code}' -H "X-Tov-Token: $token" -H "Origin: ${url%/}" -F "file=@$2" "${url}api/$1"; }
echo "import: status $(post import "$work/a.json"), private $(private_mib) MiB"
for i in $(seq 1 "$n"); do
  code=$(post merge "$work/b.json")
  [ "$i" = 1 ] && first=$(private_mib)
  case $i in 1 | 5 | 10 | 20 | "$n") echo "merge $i: status $code, private $(private_mib) MiB" ;; esac
done
echo "merge $n against merge 1: $(python3 -c "print(round($(private_mib) / $first, 2))")x"
stop_studio
