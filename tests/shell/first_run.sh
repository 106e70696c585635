#!/usr/bin/env bash
# The first run of an administrator without root, end to end: installs the bundle of a build tree under a name
# of this run's own in /Applications, with the service's socket and preferences in folders of this run (so that
# neither the machine's installed bundle nor its service is touched), and lets shell_e2e_first_run drive the app
# as the user nobody, whose group (nogroup) is made the administrators' group of this run, and click through its
# pages (with xdotool).
#   first_run.sh <build dir> <driver program> <output folder>
set -euo pipefail
BUILD=$1
DRIVER=$2
OUT=$3
if [ "$(id -u)" -ne 0 ]; then echo "skipped: installing under /Applications needs root" >&2; exit 77; fi
for tool in Xvfb setpriv xdotool; do
  if ! command -v "$tool" >/dev/null; then echo "skipped: $tool is missing" >&2; exit 77; fi
done
for f in bin/Tarvex bin/TarvexEx bin/tarvex-sysext; do
  if [ ! -x "$BUILD/$f" ]; then echo "skipped: $BUILD/$f is not built (build the whole tree first)" >&2; exit 77; fi
done
SCRIPTS=$(cd "$(dirname "$0")/../../scripts" && pwd)
BUNDLE=/Applications/Tarvex-first-run-$$.app
STATE=$(mktemp -d /tmp/tarvex-first-run-XXXXXX)
XVFB=""
# Stops what this run started: every process whose program lies in this run's bundle (the service, and the app
# should the driver have failed), then the display.
cleanup() {
  for exe in $(find /proc/[0-9]*/exe -maxdepth 0 -lname "$BUNDLE/*" 2>/dev/null); do
    pid=${exe#/proc/}; pid=${pid%/exe}
    if [ "$pid" -gt 1 ]; then kill "$pid" 2>/dev/null || true; fi
  done
  if [ -n "$XVFB" ] && [ "$XVFB" -gt 1 ]; then kill "$XVFB" 2>/dev/null || true; fi
  rm -rf "$BUNDLE" "$BUNDLE.new" "$STATE"
}
trap cleanup EXIT
chmod 755 "$STATE"
mkdir -p /Applications
bash "$SCRIPTS/install-bundle.sh" "$BUILD" "$BUNDLE"
# The app's user gets a home of its own; everything else of this run is root's.
mkdir -p "$STATE/home" "$OUT"
chown nobody:nogroup "$STATE/home"
chmod 700 "$STATE/home"

# A display of this run's own that every user may draw on.
Xvfb -displayfd 8 -ac -nolisten tcp -screen 0 1440x900x24 8>"$STATE/display" >"$STATE/xvfb.log" 2>&1 &
XVFB=$!
for _ in $(seq 200); do
  if grep -q . "$STATE/display" 2>/dev/null; then break; fi
  sleep 0.1
done
DISPLAY_NUMBER=$(head -1 "$STATE/display")
if [ -z "$DISPLAY_NUMBER" ]; then echo "Xvfb did not start" >&2; cat "$STATE/xvfb.log" >&2; exit 1; fi

export DISPLAY=":$DISPLAY_NUMBER" QT_QPA_PLATFORM=xcb
export TARVEX_SOCKET_DIR="$STATE/sock" TARVEX_PREFS_DIR="$STATE/prefs" TARVEX_ADMIN_GROUP=nogroup
export TARVEX_TRUSTED_BUNDLE="$BUNDLE"
# The service watches only this run's output folder, and its content filter stays off the machine's network.
export TARVEX_WATCH_ROOTS="$OUT" TARVEX_LIVE_FLOWS=0
"$DRIVER" "$BUNDLE" "$STATE/home" "$OUT"
