#!/usr/bin/env bash
# Builds orvex, orvex-sim, the tools and the tests for the meter (armhf)
# into build-armhf/ (or the directory given), with Debian's cross compiler;
# extra CMake options follow the directory (--configure-only first: configure
# only, for building chosen targets). The programs run on this machine
# under qemu: qemu-arm-static -L / build-armhf/orvex-sim
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-armhf}
shift || true
command -v arm-linux-gnueabihf-g++ >/dev/null || scripts/setup.sh
options=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake" -DCMAKE_BUILD_TYPE=Release -DORVEX_BENCH=OFF)
if [ "${1:-}" = --configure-only ]; then
  shift
  exec cmake -S . -B "$dir" -G Ninja "${options[@]}" "$@" >/dev/null
fi
# The meter runs the optimised build; ccache is shared with the host trees.
exec scripts/build.sh "$dir" "${options[@]}" "$@"
