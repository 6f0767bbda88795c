#!/bin/sh
# Every picture in docs/, each made by the command the README shows for it:
# scripts/docs-pictures.sh [DIR] writes them into DIR (default docs).
# ORVEX_SIM and ORVEX_ANALYZE name the programs (default build/orvex-sim and
# build/orvex-analyze). The test DocsPictures runs it into a scratch
# directory and compares each picture with the one in docs/.
set -e
cd "$(dirname "$0")/.."
out=${1:-docs}
sim=${ORVEX_SIM:-build/orvex-sim}
analyze=${ORVEX_ANALYZE:-build/orvex-analyze}
for p in "$sim" "$analyze"; do
    [ -x "$p" ] || { echo "docs-pictures: build $p first (scripts/build.sh build)" >&2; exit 1; }
done
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The display and menu ("The display and the buttons" in the README).
lcd="$work/lcd"
"$sim" --root "$lcd" --for 0.001 > /dev/null
printf 'Model Generation,0\n' > "$lcd/home/root/config/devicecfg.csv"
"$sim" --root "$lcd" --scene scenes/display-menu.json --for 16 --lcd-png "$out/lcd-menu.png" > /dev/null
"$sim" --root "$lcd" --scene scenes/display-hw-info.json --for 16 --lcd-png "$out/lcd-hw-info.png" > /dev/null
"$sim" --root "$lcd" --scene scenes/display-text-box.json --for 16 --lcd-png "$out/lcd-text-box.png" > /dev/null
printf 'Model Generation,0\nDevice Type,4\n' > "$lcd/home/root/config/devicecfg.csv"
"$sim" --root "$lcd" --for 30 --lcd-png "$out/lcd-lux.png" > /dev/null

# The applications' first and second screens.
ORVEX_SIM="$sim" scripts/app-pictures.sh "$out" > /dev/null

# Joining a network from the menu ("Wi-Fi" in the README).
wifi="$work/wifi"
"$sim" --root "$wifi" --for 0.001 > /dev/null
printf 'Model Generation,0\nDevice Type,5\n' > "$wifi/home/root/config/devicecfg.csv"
"$sim" --root "$wifi" --scene scenes/wifi-join.json --for 17.8 --lcd-png "$out/lcd-wifi-list.png" > /dev/null
"$sim" --root "$wifi" --scene scenes/wifi-join.json --for 31 --lcd-png "$out/lcd-wifi-password.png" > /dev/null
"$sim" --root "$wifi" --scene scenes/wifi-join.json --for 95 --lcd-png "$out/lcd-wifi-joined.png" > /dev/null
"$sim" --root "$wifi" --scene scenes/wifi-ip-info.json --for 12 --lcd-png "$out/lcd-wifi-ip-info.png" > /dev/null

# orvex-analyze's plots, of a capture of 500 lux flickering at 100 Hz (one
# meter capture: 15000 samples at 15000 Hz) and of a 2856 K lamp.
awk 'BEGIN { pi = atan2(0, -1); for (i = 0; i < 15000; i++) printf "%.6f,%.6f\n", i / 15.0, 1.2 + 0.48 * sin(2 * pi * 100 * i / 15000) }' > "$work/capture.csv"
awk 'BEGIN { for (nm = 380; nm <= 780; nm += 2) { l = nm * 1e-9; printf "%d,%.6g\n", nm, 1e-12 / (l ^ 5 * (exp(0.014388 / (l * 2856)) - 1)) } }' > "$work/spd.csv"
"$analyze" flicker "$work/capture.csv" --png "$out/analyze-flicker.png" > /dev/null
"$analyze" spectrum "$work/spd.csv" --png "$out/analyze-spectrum.png" > /dev/null
echo "docs-pictures: wrote every picture of docs/ into $out"
