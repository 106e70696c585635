#!/usr/bin/env bash
# Builds Tarvex, installs the bundle under /Applications/Tarvex.app and starts the app.
# Only what the bundle holds is built: no tests, no benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_TYPE=Release bash scripts/build.sh build-release -DTARVEX_BENCH=OFF -DTARVEX_TESTS=OFF -DTARVEX_FUZZ=OFF
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# One installed bundle per machine: the end-to-end tests that install theirs wait on the same lock.
$SUDO flock /tmp/tarvex-applications.lock sh -c '
  set -e
  rm -rf /Applications/Tarvex.app.new
  cmake --install build-release --prefix /Applications/Tarvex.app.new >/dev/null
  rm -rf /Applications/Tarvex.app
  mv /Applications/Tarvex.app.new /Applications/Tarvex.app
  chown -R root:root /Applications/Tarvex.app
  chmod -R go-w /Applications/Tarvex.app'
APP=/Applications/Tarvex.app/Contents/MacOS/Tarvex
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the app on a virtual display (Xvfb)." >&2
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$APP" "$@"
fi
exec "$APP" "$@"
