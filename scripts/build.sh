#!/usr/bin/env bash
# Configures and builds one build tree.
# usage: scripts/build.sh BUILD_DIR [extra cmake arguments...]
# BUILD_TARGET names one target to build instead of all.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
launcher=()
if command -v ccache >/dev/null; then
  # The compiler cache lives outside the clone; paths inside the clone are taken relative to it, so that
  # other clones and worktrees of the project share what was compiled once.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
