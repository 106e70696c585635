#!/usr/bin/env bash
# Installs the bundle of a build tree under /Applications the way the run command does, then starts the
# installed app on a virtual display and saves a screenshot of its main window. The bundle has a name of this
# run's own and its service keeps its socket and preferences in folders of this run: the machine's installed
# bundle and its service are not touched, and a user's run command never waits for this test.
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
SCRIPTS=$(cd "$(dirname "$0")/../../scripts" && pwd)
BUNDLE=/Applications/Tarvex-e2e-$$.app
STATE=$(mktemp -d /tmp/tarvex-e2e-run-XXXXXX)
# Stops what this run started: every process whose program lies in this run's bundle (the service this run's
# app activated, and the app should the screenshot program have failed).
cleanup() {
  for exe in $(find /proc/[0-9]*/exe -maxdepth 0 -lname "$BUNDLE/*" 2>/dev/null); do
    pid=${exe#/proc/}; pid=${pid%/exe}
    if [ "$pid" -gt 1 ]; then kill "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$BUNDLE" "$BUNDLE.new" "$STATE"
}
trap cleanup EXIT
mkdir -p /Applications "$OUT"
bash "$SCRIPTS/install-bundle.sh" "$BUILD" "$BUNDLE"
export TARVEX_SOCKET_DIR="$STATE/sock" TARVEX_PREFS_DIR="$STATE/prefs" TARVEX_TRUSTED_BUNDLE="$BUNDLE"
# The service watches only the output folder's files, and its content filter judges no live connection of
# this machine.
export TARVEX_WATCH_ROOTS="$OUT" TARVEX_LIVE_FLOWS=0
# The app's temporary folder (its activity store and the channel through which a second start reopens it) is
# one of this run's own, apart from any app that runs on the machine.
mkdir -m 700 "$STATE/app"
export TARVEX_TMPDIR="$STATE/app"
xvfb-run -a -s "-screen 0 1440x900x24" env QT_QPA_PLATFORM=xcb \
  "$SHOT" "$BUNDLE/Contents/MacOS/Tarvex" "$OUT/main-window.png"
