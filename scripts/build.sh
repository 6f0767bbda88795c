#!/usr/bin/env bash
# Builds orvex into build/ (or into the directory given), with extra CMake
# options after it. ORVEX_TARGETS="a b" builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache hits across clones and worktrees of the project; the sloppiness is
# what ccache needs to cache sources built with precompiled headers.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
dir=${1:-build}
shift || true
# The sanitizer tree is clang's: clang compiles the tests in a third of
# GCC's time with AddressSanitizer and UBSan, and the fuzz targets (clang's
# libFuzzer) link the same objects. CC and CXX, when set, choose otherwise.
case " $* " in
  *" -DORVEX_SANITIZE=ON "*)
    set -- "$@" -DCMAKE_C_COMPILER="$(command -v "${CC:-clang}")" -DCMAKE_CXX_COMPILER="$(command -v "${CXX:-clang++}")" ;;
esac
# A tree made with another compiler is made anew: CMake would drop its cache
# and, with it, the options given here (the sanitizers among them).
for a in "$@"; do
  case $a in
    -DCMAKE_CXX_COMPILER=*)
      if [ -f "$dir/CMakeCache.txt" ] &&
         ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=${a#-DCMAKE_CXX_COMPILER=}" "$dir/CMakeCache.txt"; then
        rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
      fi ;;
  esac
done
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
targets=()
for t in ${ORVEX_TARGETS:-}; do targets+=(--target "$t"); done
# ORVEX_BUILD_NICE=N compiles at that niceness (the test command's builds
# give way to its tests, whose time-outs run on the wall clock).
nice=()
[ -z "${ORVEX_BUILD_NICE:-}" ] || nice=(nice -n "$ORVEX_BUILD_NICE")
"${nice[@]}" cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
