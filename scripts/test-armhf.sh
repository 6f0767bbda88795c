#!/usr/bin/env bash
# Runs the meter's (armhf) build on this machine under qemu-arm-static and
# compares it with the host build:
#   scripts/test-armhf.sh           every unit test under qemu, then one
#                                   virtual hour of the environment monitor
#                                   under qemu and natively, compared
#   scripts/test-armhf.sh --short   the light, analysis and launcher tests
#                                   and two virtual minutes (the test
#                                   command's part)
#   scripts/test-armhf.sh --short --build-only
#                                   builds what --short runs, and stops
# The host's orvex-sim comes from $ORVEX_NATIVE_BUILD (default build/,
# built when missing). binfmt_misc is not needed: qemu is named.
set -euo pipefail
cd "$(dirname "$0")/.."

short=0
build_only=0
case "${1:-} ${2:-}" in
  "--short ") short=1 ;;
  "--short --build-only") short=1; build_only=1 ;;
  " ") ;;
  *) echo "usage: scripts/test-armhf.sh [--short [--build-only]]" >&2; exit 2 ;;
esac
native=${ORVEX_NATIVE_BUILD:-build}
qemu=(qemu-arm-static -L /)

if [ "$short" = 1 ]; then
  # The programs and the quick tests only: the whole suite is the long part
  # of a cold build.
  scripts/build-armhf.sh build-armhf --configure-only
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  nice=()
  [ -z "${ORVEX_BUILD_NICE:-}" ] || nice=(nice -n "$ORVEX_BUILD_NICE")
  "${nice[@]}" cmake --build build-armhf -j"$(nproc)" --target orvex orvex-sim orvex-launcher orvex_quick_tests
  [ "$build_only" = 0 ] || exit 0
else
  scripts/build-armhf.sh build-armhf
fi
[ -x "$native/orvex-sim" ] || scripts/build.sh "$native" >/dev/null

echo "== armhf: the package"
(cd build-armhf && cpack -G DEB >/dev/null)  # needs orvex and orvex-launcher only
deb=build-armhf/orvex_3.2.6_armhf.deb
[ "$(dpkg-deb -f "$deb" Architecture)" = armhf ] || { echo "armhf: $deb is not an armhf package" >&2; exit 1; }
dpkg-deb -c "$deb" | awk '{ print $6 }' > build-armhf/package-contents.txt
for f in ./usr/bin/orvex ./usr/bin/orvex-launcher ./usr/lib/systemd/system/orvex.service \
         ./usr/share/orvex/factory/config/firmware-key.pem ./usr/share/orvex/factory/config/visual.csv; do
  grep -qx "$f" build-armhf/package-contents.txt || { echo "armhf: $deb lacks $f" >&2; exit 1; }
done
readelf -h build-armhf/orvex | grep -q 'Machine: *ARM$' || { echo "armhf: build-armhf/orvex is not an ARM program" >&2; exit 1; }
echo "armhf: $deb: $(wc -l < build-armhf/package-contents.txt) entries, $(stat -c %s "$deb") bytes"

echo "== armhf: unit tests under qemu"
if [ "$short" = 1 ]; then
  # The single-precision analysis and the launcher are what differ most
  # between the two targets; the rest of the suite runs in the full mode.
  "${qemu[@]}" build-armhf/orvex_quick_tests --gtest_brief=1
else
  (cd build-armhf && ctest --output-on-failure -j"$(nproc)")
fi

if [ "$short" = 1 ]; then seconds=120; else seconds=3600; fi
echo "== armhf: $seconds s of the environment monitor, under qemu and natively"
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-armhf-XXXXXX")
trap 'rm -rf "$work"' EXIT
for target in native armhf; do
  root="$work/$target"
  if [ "$target" = armhf ]; then sim=("${qemu[@]}" build-armhf/orvex-sim); else sim=("$native/orvex-sim"); fi
  "${sim[@]}" --root "$root" --for 0.001 >/dev/null
  printf 'Device Type,0\nModel Generation,1\n' > "$root/home/root/config/devicecfg.csv"
  "${sim[@]}" --root "$root" --scene scenes/armhf-env-hour.json --for "$seconds" \
    --summary "$work/$target.json" > "$work/$target.out"
done
python3 - "$work" <<'EOF'
# The two runs see the same scene on the same virtual clock, so every pass
# and every event must match; the light analysis in single-precision FFTs
# may differ in the last digits, so its figures get tolerances well below
# what a wrong gain, range, bin or formula would move them by.
import json, re, sys
work = sys.argv[1]

def reports(path):
    out, cur = [], {}
    for line in open(path, errors="replace"):
        for key, value in re.findall(r"([A-Za-z][A-Za-z ()=1]*?)\s*:\s*(-?[0-9.]+)%?", line):
            key = key.strip()
            if key == "Temperature" and cur:
                out.append(cur)
                cur = {}
            cur[key] = float(value)
    if cur:
        out.append(cur)
    return out

# field: (absolute, relative) tolerance; anything else must be equal
tolerance = {
    "Lux": (1.0, 0.005), "CCT": (2.0, 0.0), "Flicker Percent": (1.0, 0.0),
    "Flicker Index": (0.01, 0.0), "Flicker SVM": (0.002, 0.01), "Duty Cycle": (1.0, 0.0),
}
problems = []
n, a = reports(f"{work}/native.out"), reports(f"{work}/armhf.out")
if len(n) != len(a) or not n:
    problems.append(f"{len(n)} console reports natively, {len(a)} under qemu")
worst = {}
for i, (rn, ra) in enumerate(zip(n, a)):
    if rn.keys() != ra.keys():
        problems.append(f"report {i}: fields differ: {sorted(rn.keys() ^ ra.keys())}")
    for key in rn.keys() & ra.keys():
        d = abs(rn[key] - ra[key])
        absolute, relative = tolerance.get(key, (0.0, 0.0))
        worst[key] = max(worst.get(key, 0.0), d)
        if d > absolute + relative * abs(rn[key]):
            problems.append(f"report {i}: {key} {rn[key]} natively, {ra[key]} under qemu")

sn, sa = json.load(open(f"{work}/native.json")), json.load(open(f"{work}/armhf.json"))
for key in ("virtual_s", "boots", "resets", "reboots", "power_offs", "crashed", "events"):
    if sn[key] != sa[key]:
        problems.append(f"summary {key}: {sn[key]} natively, {sa[key]} under qemu")
messages = lambda s: [e[1] for e in s["log"] if e[1].startswith(("message:", "telemetry"))]
if messages(sn) != messages(sa):
    problems.append("the messages sent differ")

passes = sn["events"].get("pass", 0)
print(f"armhf: {len(n)} console reports, {passes} passes, {sn['events'].get('telemetry', 0)} telemetry reports compared")
print("armhf: largest differences: " + (", ".join(f"{k} {v:g}" for k, v in sorted(worst.items()) if v > 0) or "none"))
for p in problems[:20]:
    print("armhf: MISMATCH " + p)
if problems or not passes:
    sys.exit(1)
print("armhf: the runs agree")
EOF
