#!/usr/bin/env bash
# Builds orvex-sim, starts hub-sim (the local IoT Hub stand-in) on free
# loopback ports, registers the meter with it, puts the meter's connection
# string and hub-sim's CA file into a fresh sandbox, runs the meter for two
# minutes of virtual time on the default scene and prints what the hub
# received. Extra arguments go to orvex-sim (e.g. --for 600 --pace 10).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target orvex-sim >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-run-XXXXXX")
hub=(node tools/hub-sim/bin/hub-sim.js)
hub_pid=""
cleanup() {
  if [ -n "$hub_pid" ]; then
    kill "$hub_pid" 2>/dev/null || true
    wait "$hub_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

"${hub[@]}" serve --port 0 --rest-port 0 --state-file "$work/hub.json" --ca-out "$work/hub-ca.pem" --quiet >/dev/null &
hub_pid=$!
for _ in $(seq 300); do
  [ -s "$work/hub.json" ] && break
  kill -0 "$hub_pid" 2>/dev/null || { echo "run: hub-sim did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/hub.json" ] || { echo "run: hub-sim did not start" >&2; exit 1; }
HUB_SIM_URL=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).restUrl)' "$work/hub.json")
export HUB_SIM_URL
device=meter1
connection_string=$("${hub[@]}" register "$device")

# A fresh sandbox, then the meter's identity, location and hub settings in it.
root="$work/meter"
build/orvex-sim --root "$root" --for 0.001 >/dev/null
config="$root/home/root/config"
(umask 077; printf 'Azure device ID,%s\nAzure connection string,%s\n' "$device" "$connection_string" > "$config/azureid.csv")
printf 'Azure location,Bench\nAzure latitude,45.50\nAzure longitude,-73.57\n' > "$config/azurecfg.csv"
cp "$work/hub-ca.pem" "$config/hub-ca.pem"
printf 'CA File,/home/root/config/hub-ca.pem\n' > "$config/iothub.csv"

echo "run: hub-sim is at $HUB_SIM_URL; the meter is device $device"
echo "run: while it runs: HUB_SIM_URL=$HUB_SIM_URL node tools/hub-sim/bin/hub-sim.js c2d $device 'setcollectioninterval 1'"
echo
build/orvex-sim --root "$root" --scene scenes/default.json --for 120 "$@"
echo
"${hub[@]}" received "$device"
