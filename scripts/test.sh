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

# The meter's build: cross-compiled, and a short part of its tests and of a
# run under qemu compared with the host (scripts/test-armhf.sh does all).
stage "armhf: cross build, light and launcher tests and two virtual minutes under qemu"
ORVEX_NATIVE_BUILD=build-asan scripts/test-armhf.sh --short

stage "orvex: power cuts while the configuration is written (30 kills)"
scripts/powercut.sh --count 30

stage "orvex: fuzzing, 3 seconds per target (clang)"
scripts/fuzz.sh --seconds 3

if [ -f tools/hub-sim/package.json ]; then
  stage "hub-sim: tests"
  (cd tools/hub-sim && npm test)
fi
stage "done"
