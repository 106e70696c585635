#!/usr/bin/env bash
# Configures and builds one build tree.
# usage: [TARGETS="a b"] scripts/build.sh BUILD_DIR [extra cmake arguments...]
# Without TARGETS it builds everything the tree holds.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
launcher=()
if command -v ccache >/dev/null; then
  # The compiler cache lives outside the clone; paths inside the clone are taken relative to it, so that
  # other clones and worktrees of the project share what was compiled once. The precompiled headers are
  # cached too (ccache needs these sloppiness settings to use them).
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  # Room for the four trees of a CI run (sanitizers, fuzz, main) with their debug information, so that a rerun
  # finds them all instead of what the last run left after evicting the rest.
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}" "$@" >/dev/null
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "${JOBS:-$(nproc)}" "${targets[@]}"
