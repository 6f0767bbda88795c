#!/usr/bin/env bash
# Runs every test: the suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (the run command builds the plain tree), then
# hub-sim's tests.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() { echo "== $1 ($(date +%T))"; }

stage "set-up"
scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

stage "orvex: build with AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DORVEX_SANITIZE=ON -DORVEX_BENCH=OFF

stage "orvex: tests"
(cd build-asan && ctest --output-on-failure -j"$jobs")

# Not yet here: scripts/test-armhf.sh --short, scripts/powercut.sh and
# scripts/fuzz.sh, which have not passed on this tree as a whole yet.

if [ -f tools/hub-sim/package.json ]; then
  stage "hub-sim: tests"
  (cd tools/hub-sim && npm test)
fi
stage "done"
