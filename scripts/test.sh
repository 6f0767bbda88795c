#!/usr/bin/env bash
# Runs every test: the suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (the run command builds the plain tree), then
# hub-sim's tests, a short power-cut run, each fuzz target briefly, the
# tests of the IoT client's thread under ThreadSanitizer, and the meter's
# armhf build under qemu.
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

if [ -f tools/hub-sim/package.json ]; then
  stage "hub-sim: tests"
  (cd tools/hub-sim && npm test)
fi

stage "power cuts: 50 kills"
scripts/powercut.sh --count 50

stage "fuzzing: each target for 2 seconds"
scripts/fuzz.sh --seconds 2

stage "ThreadSanitizer: the IoT client's thread against the application's"
scripts/tsan.sh --gtest_brief=1

stage "armhf: cross build, quick tests and two virtual minutes under qemu"
ORVEX_NATIVE_BUILD=build-asan scripts/test-armhf.sh --short

stage "done"
