#!/usr/bin/env bash
# Runs the end-to-end tests of the process tab on a virtual display: e2e_run.sh <test program>
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then echo "skipped: the service admits only root-owned programs" >&2; exit 77; fi
if ! command -v xvfb-run >/dev/null; then echo "skipped: xvfb-run is missing" >&2; exit 77; fi
exec xvfb-run -a -s "-screen 0 1440x900x24" env QT_QPA_PLATFORM=xcb "$1" --gtest_filter='E2E*'
