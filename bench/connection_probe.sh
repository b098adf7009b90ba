#!/usr/bin/env bash
# /api/stats answer times of a studio on an empty data folder while 200
# keep-alive readers poll it beside 40 idle, 40 trickling-head and 40
# trickling-body connections (bench/connection_load.cc).
# Usage: bench/connection_probe.sh [build-dir] [seconds] [connection_load options...]
#   TOV_STUDIO_BINARY=path measures another build of the studio with the same
#   load generator (for before/after figures).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
shift $(( $# < 2 ? $# : 2 ))
bin=${TOV_STUDIO_BINARY:-$build/app/TolvaneArchiveStudio}
load=$build/bench/connection_load
work=$(mktemp -d /tmp/tov-bench-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/studio_server.sh"
mkdir -p "$work/data"
start_studio "$bin" "$work/data" "$work"
port=${url#http://127.0.0.1:}
port=${port%%/*}
"$load" --port "$port" --token "$token" --seconds "$seconds" "$@"
