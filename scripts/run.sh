#!/usr/bin/env bash
# Builds Tarvex, installs the bundle under /Applications/Tarvex.app and starts the app.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_TYPE=Release bash scripts/build.sh build-release -DTARVEX_BENCH=OFF
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO rm -rf /Applications/Tarvex.app.new
$SUDO cmake --install build-release --prefix /Applications/Tarvex.app.new >/dev/null
$SUDO rm -rf /Applications/Tarvex.app
$SUDO mv /Applications/Tarvex.app.new /Applications/Tarvex.app
$SUDO chown -R root:root /Applications/Tarvex.app
$SUDO chmod -R go-w /Applications/Tarvex.app
APP=/Applications/Tarvex.app/Contents/MacOS/Tarvex
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the app on a virtual display (Xvfb)." >&2
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$APP" "$@"
fi
exec "$APP" "$@"
