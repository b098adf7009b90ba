#!/usr/bin/env bash
# Kills the studio (SIGKILL, injected by strace) at the first, second and
# third rename an import and a merge make, and checks after each kill that
# active.json names a complete snapshot that the next start-up loads, with the
# archive either as it was or as the finished operation left it, and that no
# file that existed before changed.
# Usage: bench/kill_import_at_renames.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d /tmp/tov-kill-renames-XXXXXX)
pid=
trap 'stop_studio; rm -rf "$work"' EXIT
. "$root/bench/studio_server.sh"

flock /tmp/tov-build.lock cp "$build/app/TolvaneArchiveStudio" "$work/studio"
python3 "$root/bench/make_archive.py" --queue 2000 --records 2500 --target-mib 4 --out "$work/doc.json" >/dev/null 2>&1
python3 - "$work/doc.json" "$work/doc2.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["queue"] = d["queue"][:1000]  # a different document: the import changes the figures
d["completed"] = [u for u in d["completed"] if any(u.rstrip("/") == q["url"].rstrip("/") for q in d["queue"][:1000])][:500]
json.dump(d, open(sys.argv[2], "w"), ensure_ascii=False)
PY
start_studio "$work/studio" "$work/base" "$work"
curl -sf -o /dev/null -H "X-Tov-Token: $token" -F "file=@$work/doc.json" "${url}api/import"
stop_studio

figures() {  # the status figures of a studio on folder $1, or "load failed"
  start_studio "$work/studio" "$1" "$work"
  curl -s -H "X-Tov-Token: $token" "${url}api/stats" | python3 -c '
import json, sys
s = json.load(sys.stdin)
print(s["queue"], s["done"], s["records"], s["sha256"][:12], s["run"].get("lastError", ""))'
  stop_studio
}
fingerprint() { (cd "$1" && find . -type f ! -name 'diagnostics*' ! -name '.tov-*' ! -name studio.lock -print0 | sort -z | xargs -0 sha256sum); }

before=$(figures "$work/base")
fails=0
for op in import merge; do
  after=
  for n in 1 2 3; do
    rm -rf "$work/data" && cp -a "$work/base" "$work/data"
    old=$(fingerprint "$work/data")
    strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 \
      -e inject=rename,renameat,renameat2:signal=KILL:when=$n "$work/studio" -no-open -data "$work/data" -port 0 \
      > "$work/out" 2> "$work/err" &
    spid=$!
    disown "$spid"
    for _ in $(seq 1 600); do
      url=$(sed -n 's/^Tolvane Archive Studio v[0-9.]*: \(http[^ ]*\)$/\1/p' "$work/out"); [ -n "$url" ] && break; sleep 0.05
    done
    token=$(curl -s "$url" | sed -n 's/.*data-token="\([0-9a-f]*\)".*/\1/p' || true)
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Tov-Token: $token" -F "file=@$work/doc2.json" "${url}api/$op" || true)
    # A studio the injection did not kill is ended here, before strace lets go of it.
    for child in $(pgrep -P "$spid"); do kill -9 "$child" 2>/dev/null || true; done
    wait "$spid" 2>/dev/null || true
    now=$(figures "$work/data")
    # A finished operation points active.json at its snapshot; nothing else that existed changes.
    changed=$(diff <(echo "$old") <(fingerprint "$work/data") | grep '^<' || true)
    [ "$code" != 200 ] || changed=$(echo "$changed" | grep -v ' \./active\.json$' || true)
    verdict=ok
    [ -z "$changed" ] || verdict="FAIL: files changed: $changed"
    if [ "$code" = 200 ]; then after=$now; fi
    case "$now" in
      "$before") state="the archive before" ;;
      *) if [ -n "$after" ] && [ "$now" = "$after" ]; then state="the finished $op's archive"; else state="$now"; fi ;;
    esac
    # Killed at a rename, before it happened: the archive must be the one before.
    [ "$code" = 200 ] || [ "$now" = "$before" ] || verdict="FAIL: start-up found $now"
    echo "$op killed at rename $n (answer $code): start-up loads $state -> $verdict"
    [ "$verdict" = ok ] || fails=$((fails + 1))
  done
done
[ "$fails" = 0 ] && echo "all kills kept the data" || { echo "$fails failed"; exit 1; }
