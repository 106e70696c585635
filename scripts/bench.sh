#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its baseline beside it and the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_TYPE=Release bash scripts/build.sh build-bench
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" "$@"
done
