#!/usr/bin/env bash
# The whole export against its targets, on one core, through the module files hosts load: the
# 64-bit Linux module (release), the 32-bit Linux module (i686-linux) and the Windows module under
# Wine (mingw-i686), each timed by frame-bench (bench/host) built for that target, beside a baseline
# of three frame copies timed in the same rounds. Ends with a table of every target, met or missed.
#
# Usage: bench/frame.sh [--rounds N] [--cpu N | --cpus LIST] [--threads N] [--base ROOT] [--case NAME]...
#   --rounds N   rounds per case (default 7); the report gives medians with min..max
#   --cpu N      the core to run on (default: the last one)
#   --cpus LIST  the cores to run on instead, as taskset takes them (say 7-14)
#   --threads N  threads a frame call renders on (PRENDLE_THREADS; default: as many as the cores
#                given, at most the module's default of 8); above 1 the targets are those of eight
#                threads
#   --base ROOT  another build root (say, a build of the previous code) whose modules are timed in
#                the same rounds, for a before/after ratio
#   --case NAME  only these cases (frame-bench lists them)
# Needs the presets built (cmake --build --preset NAME); missing ones are skipped with a note.
set -uo pipefail
cd "$(dirname "$0")/.."
root=${PRENDLE_BUILD_ROOT:-build}
rounds=7
cpu=$(($(nproc) - 1))
threads=
base=
cases=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --cpus) cpu=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    --case) cases+=(--case "$2"); shift 2 ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
  esac
done
if [[ -z $threads ]]; then
  threads=$(taskset -c "$cpu" nproc)
  ((threads > 8)) && threads=8
fi
export PRENDLE_THREADS=$threads
echo "== cores $cpu, $threads threads a frame call (PRENDLE_THREADS)"

work=$(mktemp -d)
Cleanup() {
  [[ -n ${WINEPREFIX:-} ]] && { wineserver -k >/dev/null 2>&1; rm -rf "$WINEPREFIX"; }
  rm -rf "$work"
}
trap Cleanup EXIT INT TERM
Abs() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }

for preset in release i686-linux mingw-i686; do
  module=$root/$preset/prendle.vfx
  bench=$root/$preset/bench/host/frame-bench
  [[ $preset == mingw-i686 ]] && bench=$bench.exe
  if [[ ! -f $module || ! -f $bench ]]; then
    echo "== $preset: not built ($module, $bench), skipped"
    continue
  fi
  modules=("$module")
  if [[ -n $base ]]; then
    if [[ -f $base/$preset/prendle.vfx ]]; then
      # A name of its own: Windows would hand back the module already loaded under the same name.
      cp "$base/$preset/prendle.vfx" "$work/$preset-base.vfx"
      modules+=("$work/$preset-base.vfx")
    else
      echo "== $preset: no $base/$preset/prendle.vfx to compare with"
    fi
  fi
  echo "== $preset"
  if [[ $preset == mingw-i686 ]]; then
    command -v wine >/dev/null || { echo "   wine is not installed, skipped"; continue; }
    export LC_ALL=C.UTF-8 WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    [[ -n ${WINEPREFIX:-} ]] || { WINEPREFIX=$(mktemp -d); export WINEPREFIX; }
    winModules=()
    for m in "${modules[@]}"; do winModules+=("Z:$(Abs "$m")"); done
    taskset -c "$cpu" wine "$(Abs "$bench")" --rounds "$rounds" "${cases[@]}" "${winModules[@]}" 2>&1 | tr -d '\r' |
      tee "$work/$preset.txt"
  else
    taskset -c "$cpu" "$bench" --rounds "$rounds" "${cases[@]}" "${modules[@]}" | tee "$work/$preset.txt"
  fi
done

# The targets, judged on module 0 of each build: milliseconds for the 64-bit export, ratios to three
# frame copies for every build, a field call against a frame call (timed in the same rounds), and
# 320 x 240 against 1080p per pixel (from the two cases' medians).
python3 - "$work" "$threads" <<'PY'
import os, re, sys
work = sys.argv[1]
threads = int(sys.argv[2])
against = re.compile(r"^(\S+)\s+module 0 against (\S+)(?: per pixel)?: ([\d.]+) \(([\d.]+)\.\.([\d.]+)\)")
line = re.compile(r"^(\S+)\s+module 0\s+([\d.]+) ms \(([\d.]+)\.\.([\d.]+)\)\s+ratio\s+([\d.]+) \(([\d.]+)\.\.([\d.]+)\).*per-pixel ([\d.]+) ns")
ms_targets = {"720x480": 0.4, "720x480-aa": 1.6, "1920x1080": 2.0, "1920x1080-aa": 10.0, "1920x1080-aa-heaviest": 25.0}
ratio_targets = {"720x480": 5, "720x480-aa": 15, "1920x1080": 2.0, "1920x1080-aa": 10}
if threads > 1:
    # Eight threads, one frame call at a time; the ratios are one core's.
    ms_targets = {"1920x1080": 0.5, "1920x1080-aa": 2.5, "1920x1080-aa-heaviest": 6.0}
    ratio_targets = {}
print(f"\ntargets (module 0 on {threads} threads; medians, min..max over the rounds)")
for preset in ("release", "i686-linux", "mingw-i686"):
    path = os.path.join(work, preset + ".txt")
    if not os.path.exists(path):
        continue
    got, pairs = {}, {}
    for text in open(path):
        m = line.match(text)
        if m:
            got[m.group(1)] = [float(v) for v in m.groups()[1:]]
        m = against.match(text)
        if m:
            pairs[m.group(1)] = [float(v) for v in m.groups()[2:]]
    def report(what, value, span, limit):
        verdict = "met" if value <= limit else "MISSED"
        print(f"  {preset:11} {what:38} {value:8.3f} ({span})  target <= {limit:g}  {verdict}")
    for name, limit in ms_targets.items():
        if name in got and preset == "release":
            t = got[name]
            report(name + " ms", t[0], f"{t[1]:.3f}..{t[2]:.3f}", limit)
    for name, limit in ratio_targets.items():
        if name in got:
            t = got[name]
            report(name + " / 3 frame copies", t[3], f"{t[4]:.2f}..{t[5]:.2f}", limit)
    for size in ("720x480", "1920x1080"):
        p = pairs.get(size + "-field")
        if p:
            report(size + " field call / frame call", p[0], f"{p[1]:.2f}..{p[2]:.2f}", 0.6)
    small, large = got.get("320x240"), got.get("1920x1080")
    if small and large:
        report("320x240 / 1080p per pixel", small[6] / large[6], "of the medians", 1.3)
PY
