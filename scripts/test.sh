#!/usr/bin/env bash
# Builds everything and runs every test. With CI=true it also runs the
# library and service tests under AddressSanitizer and ThreadSanitizer and
# runs each fuzz target for a bounded time. Each step prints its time at its end.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="${JOBS:-$(nproc)}"
export JOBS
# Tests that need a display run offscreen; the screenshot tests start their own Xvfb.
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

status=0
started=$SECONDS
step_name=""
step_start=0
# Ends the step that runs (printing its time) and begins the next one.
step() {
  if [ -n "$step_name" ]; then echo "-- $step_name: $((SECONDS - step_start)) s"; fi
  step_name="$1"
  step_start=$SECONDS
  if [ -n "$step_name" ]; then echo "== $step_name"; fi
}
run_ctest() { # dir [ctest args...]
  local dir="$1"; shift
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$JOBS" "$@") || status=1
}

step "dependencies"
bash scripts/install-deps.sh

if [ "${CI:-}" = "true" ]; then
  # Sanitizer runs of the parts without Qt: the library, the service, the core and the link. These trees build
  # only the tests they run (and what those tests start), nothing else.
  NOQT=(-DTARVEX_WITH_QT=OFF -DTARVEX_BENCH=OFF)
  # The sanitized trees are built with light optimisation and line tables only (what their reports need): that
  # halves their compile time, which on a machine of two processors is most of a run.
  LIGHT=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
  SANITIZED='xpc|core|uvetra|es|extension|activity|foundation|appdata|proc|inventory'
  step "AddressSanitizer + UBSan build"
  TARGETS=tarvex_tests bash scripts/build.sh build-asan "${NOQT[@]}" "${LIGHT[@]}" -DTARVEX_SANITIZE=address
  step "AddressSanitizer + UBSan tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest build-asan -L "$SANITIZED"
  step "ThreadSanitizer build"
  TARGETS=tarvex_tests bash scripts/build.sh build-tsan "${NOQT[@]}" "${LIGHT[@]}" -DTARVEX_SANITIZE=thread
  step "ThreadSanitizer tests"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build-tsan -L "$SANITIZED"
  step "fuzz targets build"
  # Only the fuzz targets (and the libraries they link).
  CC=clang CXX=clang++ TARGETS=tarvex_fuzzers bash scripts/build.sh build-fuzz "${NOQT[@]}" -DTARVEX_FUZZ=ON \
    -DTARVEX_TESTS=OFF
  step "fuzz targets run"
  mkdir -p build-fuzz/corpus/fuzz_archive build-fuzz/corpus/fuzz_message
  build-fuzz/fuzz/fuzz_seeds build-fuzz/corpus/fuzz_archive build-fuzz/corpus/fuzz_message
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    [ "$(basename "$f")" = fuzz_seeds ] && continue
    echo "-- $f"
    mkdir -p "build-fuzz/corpus/$(basename "$f")"
    # Inputs up to 1 MiB, so that a small message that decodes to far more than its size is within reach.
    "$f" -max_total_time="${FUZZ_SECONDS:-30}" -max_len=1048576 -rss_limit_mb=2048 "build-fuzz/corpus/$(basename "$f")" \
      >"build-fuzz/$(basename "$f").log" 2>&1 || { tail -50 "build-fuzz/$(basename "$f").log"; status=1; }
  done
fi

step "main build"
# Line tables only: the tests' reports keep file and line, and the build takes about a third less time.
# CI leaves out the benchmark programs, which no test runs (about 80 s of a build on two processors): the
# benchmark command builds them in a tree of their own, and a build without CI=true builds them here too.
MAIN=(-DTARVEX_BENCH=ON)
if [ "${CI:-}" = "true" ]; then MAIN=(-DTARVEX_BENCH=OFF); fi
bash scripts/build.sh build "${MAIN[@]}" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
step "main tests"
run_ctest build
step ""
echo "-- all steps: $((SECONDS - started)) s"
exit $status
