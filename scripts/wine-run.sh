#!/usr/bin/env bash
# Runs one Windows program under Wine for CTest (the cross build's emulator).
#
# On a loaded machine Wine now and then fails to start a program at all: it
# ends at once, in failure, having printed nothing, while every test program
# that starts prints its header first. Such a start is made once more, and
# says so; any output, and any exit status of a program that ran, passes
# through unchanged.
set -uo pipefail

seen="$(mktemp)"
trap 'rm -f "$seen"' EXIT
for attempt in 1 2; do
  wine "$@" 2>&1 | tee "$seen"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] || [ -s "$seen" ] || [ "$attempt" -eq 2 ]; then
    break
  fi
  echo "wine-run: Wine ended the program with status $status before it printed anything; starting it once more"
done
exit "$status"
