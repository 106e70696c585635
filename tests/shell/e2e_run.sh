#!/usr/bin/env bash
# Installs the bundle of a build tree under /Applications/Tarvex.app the way the run command does, then starts
# the installed app on a virtual display and saves a screenshot of its main window.
#   e2e_run.sh <build dir> <screenshot program> <output folder>
set -euo pipefail
BUILD=$1
SHOT=$2
OUT=$3
if [ "$(id -u)" -ne 0 ]; then echo "skipped: installing under /Applications needs root" >&2; exit 77; fi
if ! command -v xvfb-run >/dev/null; then echo "skipped: xvfb-run is missing" >&2; exit 77; fi
for f in bin/Tarvex bin/TarvexEx bin/tarvex-sysext; do
  if [ ! -x "$BUILD/$f" ]; then echo "skipped: $BUILD/$f is not built (build the whole tree first)" >&2; exit 77; fi
done
# One installed bundle per machine: runs from other build trees wait for each other.
exec 9>/tmp/tarvex-applications.lock
flock 9
rm -rf /Applications/Tarvex.app.new
cmake --install "$BUILD" --prefix /Applications/Tarvex.app.new >/dev/null
rm -rf /Applications/Tarvex.app
mv /Applications/Tarvex.app.new /Applications/Tarvex.app
chown -R root:root /Applications/Tarvex.app
chmod -R go-w /Applications/Tarvex.app
mkdir -p "$OUT"
# Forget the installed service so that this run activates it afresh (stopping the one that runs) and sets up
# the content filter, which the app's quit then switches off again.
rm -f /var/lib/tarvex/SystemExtensions/cn.morvane.Tarvex.TarvexEx.json
# The service this run starts (the one its record names) is stopped at the end, and meanwhile watches only the
# output folder's files.
RECORD=/var/lib/tarvex/SystemExtensions/cn.morvane.Tarvex.TarvexEx.json
stop_service() {
  p=$(sed -n 's/.*"pid": *\([0-9][0-9]*\).*/\1/p' "$RECORD" 2>/dev/null | head -1)
  if [ -n "$p" ] && [ "$p" -gt 1 ]; then kill "$p" 2>/dev/null || true; fi
}
export TARVEX_WATCH_ROOTS="$OUT"
# The installed service's content filter judges no live connection of this machine during the run.
export TARVEX_LIVE_FLOWS=0
# The app's temporary folder (its activity store and the channel through which a second start reopens it) is
# one of this run's own, apart from any app that runs on the machine.
APP_TMP=$(mktemp -d /tmp/tarvex-e2e-app-XXXXXX)
trap 'stop_service; rm -rf "$APP_TMP"' EXIT
export TARVEX_TMPDIR="$APP_TMP"
xvfb-run -a -s "-screen 0 1440x900x24" env QT_QPA_PLATFORM=xcb \
  "$SHOT" /Applications/Tarvex.app/Contents/MacOS/Tarvex "$OUT/main-window.png"
