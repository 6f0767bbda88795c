#!/usr/bin/env bash
# Prints the project's performance figures side by side, so that a
# regression shows:
#   - orvex-sim: virtual-to-wall and virtual-to-CPU time ratios and peak RSS
#     of each application on the LCD board (generation 0) and the default
#     board (generation 1); the CPU ratio is the one to compare on a busy
#     machine;
#   - the flicker analysis against its two bare 15000-point FFTs;
#   - the meter's armhf build: stripped sizes, and under qemu the peak RSS
#     of the environment monitor and the analysis time against the host;
#     (--no-armhf leaves this out: the cross build takes long on a busy machine).
# With --test-command it measures the test command instead: each stage's
# wall and CPU seconds, cold (a fresh clone of the last commit, the compiler
# cache an empty directory) and warm (a second fresh clone, with the cache
# the first run filled). CPU seconds are the ones to compare on a busy
# machine; half of them is about the wall time of an idle 2-core machine.
# --keep DIR keeps the clones, the logs and the cache in DIR.
# Usage: scripts/bench.sh [--hours H] [--no-armhf] | --test-command [--keep DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

hours=1
test_command=0
keep=""
armhf=1
usage="usage: scripts/bench.sh [--hours H] [--no-armhf] | --test-command [--keep DIR]"
while [ $# -gt 0 ]; do
  case "$1" in
    --hours) [ $# -ge 2 ] || { echo "bench: --hours takes a number" >&2; exit 2; }; hours=$2; shift 2 ;;
    --no-armhf) armhf=0; shift ;;
    --test-command) test_command=1; shift ;;
    --keep) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; keep=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
case "$hours" in ''|*[!0-9.]*) echo "bench: --hours takes a number" >&2; exit 2 ;; esac

if [ "$test_command" = 1 ]; then
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    tc=$(cd "$keep" && pwd)
  else
    tc=$(mktemp -d)
    trap 'rm -rf "$tc"' EXIT
  fi
  rm -rf "$tc/ccache" "$tc/cold" "$tc/warm"
  mkdir -p "$tc/ccache"
  echo "== the test command: cold, then warm (clones and logs in $tc)"
  for run in cold warm; do
    git clone -q . "$tc/$run"
    rm -f "$tc/$run.tsv"
    start=$(date +%s.%N)
    if (cd "$tc/$run" && CCACHE_DIR="$tc/ccache" ORVEX_STAGE_TIMES="$tc/$run.tsv" scripts/test.sh) > "$tc/$run.log" 2>&1; then
      echo "$run: passed"
    else
      echo "$run: the test command FAILED (its log: $tc/$run.log)"
    fi
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "total\t%.1f\t\t0\n", b - a }' >> "$tc/$run.tsv"
  done
  python3 - "$tc/cold.tsv" "$tc/warm.tsv" <<'EOF'
import sys

def read(path):
    rows = {}
    try:
        for line in open(path):
            name, wall, cpu, status = line.rstrip("\n").split("\t")
            rows[name] = (float(wall), float(cpu) if cpu else None, status)
    except FileNotFoundError:
        pass
    return rows

cold, warm = read(sys.argv[1]), read(sys.argv[2])
names = [n for n in cold if n != "total"] + [n for n in warm if n not in cold and n != "total"]
for rows in (cold, warm):
    if "total" in rows:
        rows["total"] = (rows["total"][0], sum(c for n, (w, c, s) in rows.items() if n != "total" and c is not None), "0")
names.append("total")

def cell(rows, n, i):
    v = rows.get(n)
    return "-" if v is None or v[i] is None else f"{v[i]:.0f}"

print(f"{'stage':70s} {'cold wall':>9s} {'cold CPU':>9s} {'warm wall':>9s} {'warm CPU':>9s}")
for n in names:
    failed = any(r.get(n, (0, 0, "0"))[2] != "0" for r in (cold, warm))
    print(f"{n[:70]:70s} {cell(cold, n, 0):>9s} {cell(cold, n, 1):>9s} {cell(warm, n, 0):>9s} {cell(warm, n, 1):>9s}"
          + ("  FAILED" if failed else ""))
print("(seconds; the stages of the two lanes overlap, so their wall times add up to more than the total)")
EOF
  exit 0
fi

scripts/setup.sh >/dev/null
# Only the programs measured here: the tests take longest to build.
targets="orvex orvex-launcher orvex-sim orvex_bench"
ORVEX_TARGETS="$targets" scripts/build.sh build >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seconds=$(awk -v h="$hours" 'BEGIN { printf "%d", h * 3600 }')

echo "== orvex-sim: ${hours} h of virtual time per run"
printf '%-10s %-7s %4s %8s %8s %11s %10s %12s\n' application board type "wall s" "CPU s" "wall ratio" "CPU ratio" "peak RSS MB"
apps="env:0 flicker:3 lux:4 peak:2 spectrum:6 circadian:10 signage:1"
for board in 0 1; do
  name=$([ "$board" = 0 ] && echo lcd || echo default)
  for entry in $apps; do
    app=${entry%%:*}
    type=${entry#*:}
    root="$work/$app-$board"
    mkdir -p "$root/home/root/config"
    build/orvex-sim --root "$root" --for 0.001 >/dev/null 2>&1 || true
    printf 'Model Generation,%s\nDevice Type,%s\n' "$board" "$type" > "$root/home/root/config/devicecfg.csv"
    scene=()
    [ "$app" = signage ] && scene=(--scene scenes/app-signage.json)
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" build/orvex-sim --root "$root" "${scene[@]}" --for "$seconds" >/dev/null 2>&1 || true
    read -r wall user sys rss_kb < "$work/time"
    awk -v a="$app" -v b="$name" -v t="$type" -v w="$wall" -v u="$user" -v k="$sys" -v s="$seconds" -v r="$rss_kb" \
      'BEGIN { c = u + k; printf "%-10s %-7s %4s %8.2f %8.2f %11.0f %10.0f %12.1f\n", a, b, t, w, c, (w > 0 ? s / w : 0), (c > 0 ? s / c : 0), r / 1024 }'
  done
done

echo
echo "== flicker analysis against two bare FFTs"
if [ -x build/orvex_bench ]; then
  build/orvex_bench --benchmark_filter='BM_adv_math_get_data_1|BM_two_kiss_fft_15000' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json > "$work/bench.json" 2>/dev/null
  python3 - "$work/bench.json" <<'EOF'
import json, sys
# CPU time, so that other work on the machine does not move the ratio.
runs = {b["run_name"]: b["cpu_time"] for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
a = runs.get("BM_adv_math_get_data_1")
f = runs.get("BM_two_kiss_fft_15000")
print(f"adv_math_get_data_1 {a:.1f} us, two FFTs {f:.1f} us, ratio {a / f:.2f} (CPU time, medians of 5)")
EOF
else
  echo "(build/orvex_bench not built)"
fi

if [ "$armhf" = 1 ]; then
echo
echo "== armhf (the meter's build) under qemu-arm-static"
ORVEX_TARGETS="$targets" scripts/build-armhf.sh build-armhf -DORVEX_BENCH=ON >/dev/null
qemu=(qemu-arm-static -L /)
printf '%-16s %14s %14s\n' "stripped size" "armhf KiB" "host KiB"
for b in orvex orvex-launcher orvex-sim; do
  arm-linux-gnueabihf-strip -o "$work/$b.armhf" "build-armhf/$b"
  strip -o "$work/$b.host" "build/$b"
  awk -v b="$b" -v a="$(stat -c %s "$work/$b.armhf")" -v h="$(stat -c %s "$work/$b.host")" \
    'BEGIN { printf "%-16s %14.0f %14.0f\n", b, a / 1024, h / 1024 }'
done
printf '%-38s %10s %12s\n' "environment monitor, ${hours} h" "wall s" "peak RSS MB"
for target in armhf host; do
  root="$work/env-$target"
  if [ "$target" = armhf ]; then sim=("${qemu[@]}" build-armhf/orvex-sim); else sim=(build/orvex-sim); fi
  "${sim[@]}" --root "$root" --for 0.001 >/dev/null 2>&1 || true
  printf 'Model Generation,1\nDevice Type,0\n' > "$root/home/root/config/devicecfg.csv"
  /usr/bin/time -f '%e %M' -o "$work/time" "${sim[@]}" --root "$root" --scene scenes/armhf-env-hour.json \
    --for "$seconds" >/dev/null 2>&1 || true
  read -r wall rss_kb < "$work/time"
  awk -v t="$target" -v w="$wall" -v r="$rss_kb" \
    'BEGIN { printf "%-38s %10.2f %12.1f\n", (t == "armhf" ? "orvex-sim under qemu (qemu included)" : "orvex-sim on the host"), w, r / 1024 }'
done
for target in armhf host; do
  if [ "$target" = armhf ]; then b=("${qemu[@]}" build-armhf/orvex_bench); else b=(build/orvex_bench); fi
  "${b[@]}" --benchmark_filter='BM_adv_math_get_data_1|BM_light_level_get' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=json > "$work/bench-$target.json" 2>/dev/null
done
python3 - "$work/bench-armhf.json" "$work/bench-host.json" <<'EOF'
import json, sys
def medians(path):
    return {b["run_name"]: b["real_time"] * {"ms": 1000, "us": 1}[b["time_unit"]]
            for b in json.load(open(path))["benchmarks"] if b.get("aggregate_name") == "median"}
a, h = medians(sys.argv[1]), medians(sys.argv[2])
for name, what in (("BM_adv_math_get_data_1", "flicker analysis of a capture"), ("BM_light_level_get", "capture and analysis")):
    print(f"{what:30s} {a[name] / 1000:9.1f} ms under qemu, {h[name] / 1000:7.2f} ms on the host, ratio {a[name] / h[name]:.1f} (medians of 3)")
EOF
fi
