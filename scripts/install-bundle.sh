#!/usr/bin/env bash
# Installs the bundle of a build tree as a root-owned folder that nobody else may write, the way the service
# trusts it: built beside the destination under ".new", then put in place of the bundle installed before.
#   install-bundle.sh <build dir> <bundle path, e.g. /Applications/Tarvex.app>
set -euo pipefail
BUILD=$1
DEST=$2
rm -rf "$DEST.new"
cmake --install "$BUILD" --prefix "$DEST.new" >/dev/null
rm -rf "$DEST"
mv "$DEST.new" "$DEST"
chown -R root:root "$DEST"
chmod -R go-w "$DEST"
