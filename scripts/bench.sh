#!/usr/bin/env bash
# Builds the benchmark programs alone (build-bench/bench/<area>/bench_<area>), runs each BENCH_RUNS times
# (3 by default) and ends with one table of their figures: ours, the baseline measured beside it in
# the same run, the ratio, the target and whether it is met, each row taken from the run with the
# median value. Arguments are passed to every program (for example --benchmark_filter=...).
# Exits non-zero only when a benchmark fails to run; targets are reported, not enforced.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_TYPE=Release TARGETS=benchmarks bash scripts/build.sh build-bench

runs="${BENCH_RUNS:-3}"
results=build-bench/bench-results
rm -rf "$results"
mkdir -p "$results"

mapfile -t programs < <(find build-bench/bench -mindepth 2 -maxdepth 2 -type f -name 'bench_*' -perm -u+x | sort)
if [ "${#programs[@]}" -eq 0 ]; then
  echo "no benchmark programs were built in build-bench/bench" >&2
  exit 1
fi

failed=()
for b in "${programs[@]}"; do
  name="$(basename "$b")"
  for ((r = 1; r <= runs; r++)); do
    echo "== $name (run $r of $runs)"
    if ! "$b" "$@" 2>&1 | tee "$results/$name.$r.log"; then
      failed+=("$name (run $r)")
    fi
  done
done

logs=()
for b in "${programs[@]}"; do
  name="$(basename "$b")"
  for ((r = 1; r <= runs; r++)); do logs+=("$results/$name.$r.log"); done
done
bash scripts/bench-table.sh "${logs[@]}" | tee "$results/table.txt"

if [ "${#failed[@]}" -gt 0 ]; then
  echo "benchmarks that failed to run: ${failed[*]}" >&2
  exit 1
fi
