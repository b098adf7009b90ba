#!/bin/sh
# The browser for the UI tests, which run as root: Chromium refuses to start
# as root without --no-sandbox. The studio is pointed at this file through
# TOLVANE_BROWSER; exec keeps the process id the studio noted.
exec "${TOV_TEST_CHROMIUM:-/usr/bin/chromium}" --no-sandbox "$@"
