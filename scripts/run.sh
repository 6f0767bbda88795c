#!/usr/bin/env bash
# Builds orvex-sim and runs the meter on the virtual meter for two minutes
# of virtual time on the default scene. Extra arguments go to orvex-sim.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target orvex-sim >/dev/null
exec build/orvex-sim --scene scenes/default.json --for 120 "$@"
