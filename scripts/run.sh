#!/usr/bin/env bash
# Builds the studio when needed and starts it with its default data folder.
# Extra arguments go to the program, e.g. `bash scripts/run.sh -no-open`.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
exec "$ROOT/build/app/TolvaneArchiveStudio" "$@"
