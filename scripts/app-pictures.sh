#!/bin/sh
# Pictures of each application's first and second screen on the board with
# the LCD, made by orvex-sim: scripts/app-pictures.sh DIR (default docs).
# The second screen is S2 pressed for 200 ms at 3.3 s; the runs end where
# each screen (or its 2-second notice) shows.
set -e
cd "$(dirname "$0")/.."
out=${1:-docs}
sim=${ORVEX_SIM:-build/orvex-sim}
[ -x "$sim" ] || { echo "app-pictures: build $sim first (scripts/build.sh build)" >&2; exit 1; }
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
light='"hdc2080": {"temperature": 25.0, "rh": 40.0}, "light": {"lux": 500, "waveform": "sine", "frequency_hz": 100, "modulation": 0.4}'
printf '{%s}\n' "$light" > "$work/first.json"
printf '{%s, "buttons": {"S2": [[3.3, 0.2]]}}\n' "$light" > "$work/second.json"

# name, device type, seconds for the first screen, seconds for the second
while read -r name type first second; do
    for screen in first second; do
        root="$work/$name-$screen"
        "$sim" --root "$root" --for 0.001 > /dev/null
        printf 'Device Type,%s\nModel Generation,0\n' "$type" > "$root/home/root/config/devicecfg.csv"
        if [ "$screen" = first ]; then seconds=$first; n=1; else seconds=$second; n=2; fi
        "$sim" --root "$root" --scene "$work/$screen.json" --for "$seconds" --lcd-png "$out/app-$name-$n.png" > /dev/null
    done
done <<'LIST'
env 0 30 30
peak 2 5 4.5
flicker 3 8 8
lux 4 8 8
rht 5 15 12
spectrum 6 10 12
circadian 10 10 8.5
rhtl 11 25 25
LIST
echo "app-pictures: wrote $out/app-*.png"
