#!/usr/bin/env bash
# Runs every test: the suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (the run command builds the plain tree), then
# hub-sim's tests, a short power-cut run, each fuzz target briefly, the
# tests of the IoT client's thread under ThreadSanitizer, and the meter's
# armhf build under qemu.
#
# The stages run in two lanes at once, so that one lane's waits (hub-sim's
# network tests, a single-threaded link, qemu, the last test suite) leave
# the cores to the other:
#   1. the sanitizer build (tests and fuzz targets), its tests, the power
#      cuts and the fuzzing;
#   2. hub-sim's tests, the ThreadSanitizer build, the armhf build, then
#      (once lane 1's tests are done, so that the tests that wait on the
#      wall clock do not meet) the ThreadSanitizer tests and the armhf
#      tests under qemu.
# Lane 1 prints as it goes; lane 2's output follows it. The end is a table
# of each stage's wall and CPU seconds (ORVEX_STAGE_TIMES=FILE also writes
# it to FILE as "stage<TAB>wall<TAB>cpu<TAB>status" lines).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Builds run at a lower priority than tests: a lane's build takes the cores
# the other lane's tests leave, and never slows a test that waits on the
# wall clock (hub-sim's, the IoT link's).
export ORVEX_BUILD_NICE=${ORVEX_BUILD_NICE:-10}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-test-XXXXXX")
lane2_pid=""
cleanup() {
  if [ -n "$lane2_pid" ] && kill -0 "$lane2_pid" 2>/dev/null; then
    kill -- "-$lane2_pid" 2>/dev/null || kill "$lane2_pid" 2>/dev/null || true
    wait "$lane2_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# stage NAME COMMAND...: runs the command (one command or a function whose
# status is its last command's), then appends its wall and CPU seconds (user
# and system, its child processes included) and its status to
# $work/stages. Returns the command's status.
stage() {
  local name=$1
  shift
  echo "== $name ($(date +%T))"
  local start end status tf cpu
  start=$(date +%s.%N)
  tf=$(mktemp "$work/times.XXXXXX")
  set +e
  # `times` in the subshell prints its own times, then its children's.
  ( "$@"; s=$?; times > "$tf"; exit $s )
  status=$?
  set -e
  end=$(date +%s.%N)
  cpu=$(awk 'NR == 2 { s = 0
                for (i = 1; i <= NF; i++) { split($i, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
                printf "%.1f", s }' "$tf")
  printf '%s\t%s\t%s\t%s\n' "$name" "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')" \
    "${cpu:-0}" "$status" >> "$work/stages"
  return $status
}

failed=0
stage "set-up" scripts/setup.sh

asan_build() { scripts/build.sh build-asan -DORVEX_SANITIZE=ON -DORVEX_BENCH=OFF; }
asan_tests() { (cd build-asan && ctest --output-on-failure -j"$jobs"); }
hub_sim_tests() { (cd tools/hub-sim && npm test); }
tsan_build() { ORVEX_TARGETS="orvex_thread_tests orvex-sim" scripts/build.sh build-tsan -DORVEX_TSAN=ON -DORVEX_BENCH=OFF; }
thread_tests() { scripts/tsan.sh --gtest_brief=1; }
armhf_build() { scripts/test-armhf.sh --short --build-only; }
armhf_tests() {
  # The host's run of the comparison is the sanitizer tree's orvex-sim.
  [ -e "$work/asan-built" ] || { echo "armhf: the sanitizer build failed"; return 1; }
  ORVEX_NATIVE_BUILD=build-asan scripts/test-armhf.sh --short
}
# Waits until lane 1 has run its tests, or could not build them.
wait_lane1_tests() {
  while [ ! -e "$work/asan-tested" ] && [ ! -e "$work/asan-failed" ]; do sleep 1; done
}

lane2() {
  local status=0 tsan=0 armhf=0
  if [ -f tools/hub-sim/package.json ]; then
    stage "hub-sim: tests" hub_sim_tests || status=1
  fi
  stage "ThreadSanitizer: build" tsan_build || { status=1; tsan=1; }
  stage "armhf: cross build" armhf_build || { status=1; armhf=1; }
  wait_lane1_tests
  if [ "$tsan" = 0 ]; then
    stage "ThreadSanitizer: the IoT client's thread against the application's" thread_tests || status=1
  fi
  if [ "$armhf" = 0 ]; then
    stage "armhf: quick tests and two virtual minutes under qemu" armhf_tests || status=1
  fi
  return $status
}
# Its own process group, so that an interrupted run stops all of it.
set -m
lane2 > "$work/lane2.log" 2>&1 &
lane2_pid=$!
set +m

if stage "orvex: build with AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets" asan_build; then
  touch "$work/asan-built"
  stage "orvex: tests" asan_tests || failed=1
  touch "$work/asan-tested"
  stage "power cuts: 50 kills" scripts/powercut.sh --count 50 || failed=1
  stage "fuzzing: each target for 2 seconds" scripts/fuzz.sh --seconds 2 || failed=1
else
  touch "$work/asan-failed"
  failed=1
fi

wait "$lane2_pid" || failed=1
lane2_pid=""
cat "$work/lane2.log"

echo "== done ($(date +%T))"
printf '%-72s %8s %8s\n' stage "wall s" "CPU s"
while IFS=$'\t' read -r name wall cpu status; do
  mark=""
  [ "$status" = 0 ] || mark="  FAILED"
  printf '%-72s %8s %8s%s\n' "$name" "$wall" "$cpu" "$mark"
done < "$work/stages"
[ -z "${ORVEX_STAGE_TIMES:-}" ] || cp "$work/stages" "$ORVEX_STAGE_TIMES"
if [ "$failed" != 0 ]; then
  echo "test: FAILED"
  exit 1
fi
echo "test: all passed"
