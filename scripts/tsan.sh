#!/usr/bin/env bash
# Runs the tests in which the IoT client's thread meets the application's
# (the link to hub-sim, the model's handlers, the meter on the virtual meter
# taking commands and method calls while it runs) under ThreadSanitizer.
# Builds only orvex-sim and those tests, in build-tsan. Arguments go to the
# test program (e.g. --gtest_filter=IotE2e.*).
set -euo pipefail
cd "$(dirname "$0")/.."
ORVEX_TARGETS="orvex_thread_tests orvex-sim" \
  scripts/build.sh build-tsan -DORVEX_TSAN=ON -DORVEX_BENCH=OFF
# Paho and OpenSSL are not instrumented; their own locks are still seen
# through the pthread interceptors.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
build-tsan/orvex_thread_tests "$@"
