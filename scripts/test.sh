#!/usr/bin/env bash
# Builds everything and runs every test. With CI=true it also runs the
# library and service tests under AddressSanitizer and ThreadSanitizer and
# runs each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS="${JOBS:-$(nproc)}"
export JOBS
# Tests that need a display run offscreen; the screenshot tests start their own Xvfb.
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

status=0
run_ctest() { # dir [ctest args...]
  local dir="$1"; shift
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$JOBS" "$@") || status=1
}

if [ "${CI:-}" = "true" ]; then
  # Sanitizer runs of the parts without Qt: the library, the service, the core and the link.
  NOQT=(-DTARVEX_WITH_QT=OFF -DTARVEX_BENCH=OFF)
  echo "== AddressSanitizer + UBSan build"
  bash scripts/build.sh build-asan "${NOQT[@]}" -DTARVEX_SANITIZE=address
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest build-asan -L 'xpc|core|uvetra|es|extension|activity|foundation|appdata|proc'
  echo "== ThreadSanitizer build"
  bash scripts/build.sh build-tsan "${NOQT[@]}" -DTARVEX_SANITIZE=thread
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_ctest build-tsan -L 'xpc|core|uvetra|es|extension|activity|foundation|appdata|proc'
  echo "== fuzz targets"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${NOQT[@]}" \
    -DTARVEX_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j "$JOBS" --target fuzz_seeds fuzz_archive fuzz_message fuzz_packet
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

echo "== main build and tests"
bash scripts/build.sh build
run_ctest build
exit $status
