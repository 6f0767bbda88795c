#!/usr/bin/env bash
# Builds orvex and runs it on the virtual meter for a few minutes of
# virtual time on the default scene. Extra arguments go to orvex-sim.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build >/dev/null
exec build/orvex-sim --scene scenes/default.json --for 120 "$@"
