# Sourced by the benchmark scripts: the largest test document, and starting
# and stopping a studio on a data folder.
# ensure_bench_doc PATH writes the largest document the studio accepts to PATH
# unless it is there already.
ensure_bench_doc() {
  [ -s "$1" ] && return 0
  python3 "$(dirname "${BASH_SOURCE[0]}")/make_archive.py" \
    --queue 200000 --records 250000 --target-mib 349.5 --out "$1" >&2
}
# start_studio BINARY DATA-FOLDER WORK-FOLDER sets pid, url and token; the
# studio's output goes to WORK-FOLDER/out and WORK-FOLDER/err.
start_studio() {
  "$1" -no-open -data "$2" -port 0 > "$3/out" 2> "$3/err" &
  pid=$!
  url=
  for _ in $(seq 1 1200); do
    url=$(sed -n 's/^Tolvane Archive Studio v[0-9.]*: \(http[^ ]*\)$/\1/p' "$3/out")
    [ -n "$url" ] && break
    sleep 0.05
  done
  [ -n "$url" ] || { echo "the studio did not start" >&2; cat "$3/err" >&2; return 1; }
  token=$(curl -s "$url" | sed -n 's/.*data-token="\([0-9a-f]*\)".*/\1/p')
}
stop_studio() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
# start_studio_with_audit_logs BINARY DATA-FOLDER WORK-FOLDER DOCUMENT imports
# DOCUMENT, writes 10,000 branch audits and 10,000 text rechecks beside it
# (bench/make_recheck_logs.py), starts the studio again so that it replays
# them and waits for its first answer; sets pid, url and token.
start_studio_with_audit_logs() {
  start_studio "$1" "$2" "$3"
  curl -s -o /dev/null -H "X-Tov-Token: $token" -F "file=@$4" "${url}api/import"
  stop_studio
  local active
  active=$(sed -n 's/.*"active":"\([^"]*\)".*/\1/p' "$2/active.json")
  python3 "$(dirname "${BASH_SOURCE[0]}")/make_recheck_logs.py" "$4" "$2/$active.branch.ndjson" \
    "$2/$active.recheck.ndjson" 10000
  start_studio "$1" "$2" "$3"
  until curl -s -H "X-Tov-Token: $token" "${url}api/stats" > "$3/stats.json" 2>/dev/null && [ -s "$3/stats.json" ]; do
    sleep 0.05
  done
}
