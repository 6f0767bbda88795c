#!/usr/bin/env bash
# Power cuts while the firmware writes its configuration: kills
# orvex-powercut with SIGKILL at random moments and checks every file after
# each kill (scripts/powercut.py). Options go to powercut.py: --count N
# (default 1000), --seed N, --keep DIR. Builds the sanitizer tree if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build-asan/orvex-powercut ]; then
  scripts/build.sh build-asan -DORVEX_SANITIZE=ON -DORVEX_BENCH=OFF
fi
exec python3 scripts/powercut.py --bin build-asan/orvex-powercut "$@"
