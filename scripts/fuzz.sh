#!/usr/bin/env bash
# Fuzzes the firmware's parsers with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, in the sanitizer tree (clang, build-asan), whose
# firmware objects the tests use too.
#
#   scripts/fuzz.sh [--runs N | --seconds S] [--jobs N] [TARGET...]
#
# Targets: config scene analyze reference c2d access_points hub_messages signature
# (default: all). Each starts from its seed corpus in fuzz/corpus/TARGET;
# inputs it finds go to build-asan/fuzz/corpus/TARGET, crashes to
# build-asan/fuzz/crashes/TARGET/. Default: 10 seconds per target.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(config scene analyze reference c2d access_points hub_messages signature)
limit=(-max_total_time=10)
jobs=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) limit=(-runs="$2"); shift 2 ;;
    --seconds) limit=(-max_total_time="$2"); shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

out=build-asan/fuzz
ORVEX_TARGETS="$(printf 'fuzz_%s ' "${targets[@]}")" \
  scripts/build.sh build-asan -DORVEX_SANITIZE=ON -DORVEX_BENCH=OFF

# The targets' sandboxes; a target stopped by a crash leaves its own behind.
# In memory when the machine has it: the sandbox syncs every file it
# replaces, and a disk's syncs would be most of a target's time.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=$(mktemp -d /dev/shm/orvex-fuzz-XXXXXX)
else
  export TMPDIR=$PWD/$out/tmp
  rm -rf "$TMPDIR" && mkdir -p "$TMPDIR"
fi
trap 'rm -rf "$TMPDIR"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  # Absolute: a target may change its working directory.
  corpus=$PWD/$out/corpus/$t
  crashes=$PWD/$out/crashes/$t
  mkdir -p "$corpus" "$crashes"
  log=$out/fuzz-$t.log
  parallel=()
  [ "$jobs" -le 1 ] || parallel=(-jobs="$jobs" -workers="$jobs")
  # Leaks are looked for when a target ends, not after each input: the
  # virtual meter's state grows between inputs, so the per-input check
  # would scan the whole heap every time.
  if "$out"/fuzz_"$t" "${limit[@]}" "${parallel[@]}" -max_len=8192 -timeout=30 -detect_leaks=0 \
       -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$PWD/fuzz/corpus/$t" \
       >"$log" 2>&1; then
    runs=$(grep -ho 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{s+=$2} END {print s+0}')
    echo "fuzz: $t clean, $runs inputs"
  else
    echo "fuzz: $t FAILED (log: $log; crash inputs in $crashes)"
    grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -5 || true
    status=1
  fi
done
exit $status
