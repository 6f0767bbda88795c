#!/usr/bin/env bash
# A fleet run: 50 virtual meters against one hub-sim for 30 minutes of
# virtual time (scripts/fleet.py; options such as --meters N, --for S,
# --pace N, --keep go to it). Checks that every telemetry record arrives
# once and prints hub-sim's and the meters' memory. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target orvex-sim >/dev/null
exec python3 scripts/fleet.py "$@"
