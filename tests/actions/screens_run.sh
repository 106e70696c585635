#!/usr/bin/env bash
# Runs the pictures program on a virtual display of its own.
#   screens_run.sh <program> <output folder>
set -euo pipefail
if ! command -v xvfb-run >/dev/null; then echo "skipped: xvfb-run is missing" >&2; exit 77; fi
mkdir -p "$2"
exec xvfb-run -a -s "-screen 0 1440x900x24" env QT_QPA_PLATFORM=xcb "$1" "$2"
