#!/usr/bin/env bash
# Runs every test: the suite as built normally, the suite again built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and hub-sim's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== orvex: tests"
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs")

echo "== orvex: tests with AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DORVEX_SANITIZE=ON -DORVEX_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j"$jobs")

if [ -f tools/hub-sim/package.json ]; then
  echo "== hub-sim: tests"
  (cd tools/hub-sim && npm test)
fi
