#!/usr/bin/env bash
# Builds Tarvex, installs the bundle under /Applications/Tarvex.app and starts the app.
# Only what the bundle holds is built: no tests, no benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_TYPE=Release bash scripts/build.sh build-release -DTARVEX_BENCH=OFF -DTARVEX_TESTS=OFF -DTARVEX_FUZZ=OFF
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# One installed bundle per machine: runs of this command, from any clone, install it one after the other. The
# lock is the folder that holds it; tests install bundles of their own under other names and never take it.
install=(bash scripts/install-bundle.sh build-release /Applications/Tarvex.app)
$SUDO mkdir -p /Applications
rc=0
$SUDO flock -n -E 75 /Applications "${install[@]}" || rc=$?
if [ "$rc" -eq 75 ]; then
  echo "Another run of Tarvex is installing /Applications/Tarvex.app: waiting for it to finish..." >&2
  $SUDO flock /Applications "${install[@]}"
elif [ "$rc" -ne 0 ]; then
  exit "$rc"
fi
APP=/Applications/Tarvex.app/Contents/MacOS/Tarvex
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the app on a virtual display (Xvfb)." >&2
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$APP" "$@"
fi
exec "$APP" "$@"
