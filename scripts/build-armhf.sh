#!/usr/bin/env bash
# Builds orvex, orvex-sim, the tools and the tests for the meter (armhf)
# into build-armhf/ (or the directory given), with Debian's cross compiler;
# extra CMake options follow the directory. The programs run on this machine
# under qemu: qemu-arm-static -L / build-armhf/orvex-sim
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-armhf}
shift || true
command -v arm-linux-gnueabihf-g++ >/dev/null || scripts/setup.sh
# The meter runs the optimised build; ccache is shared with the host trees.
exec scripts/build.sh "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DORVEX_BENCH=OFF "$@"
