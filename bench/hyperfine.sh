#!/bin/sh
# Whole processes side by side: `prendle render` making a 2-second 1920 x 1080 transition between two
# stills into H.264, against FFmpeg's own xfade filter (slideleft) with the same stills, codec and
# settings (libx264, crf 23, preset medium, yuv420p, 25 fps, +faststart). Then one more prendle run
# with --stats, which reports the share of the time spent inside vxDLLApplyEffect.
#
# Usage: bench/hyperfine.sh [BUILD_DIR] [RUNS]     (default build/release, 10 runs)
set -eu
build=${1:-build/release}
runs=${2:-10}
prendle=$build/hosts/cli/prendle
[ -x "$prendle" ] || { echo "bench/hyperfine.sh: $prendle not built (cmake --build --preset release)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "bench/hyperfine.sh: hyperfine not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080 -frames:v 1 "$work/a.png"
ffmpeg -v error -f lavfi -i smptehdbars=size=1920x1080 -frames:v 1 "$work/b.png"

x264="-c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -movflags +faststart"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/results.json" \
  -n "prendle render" \
  "$prendle render $work/a.png $work/b.png -o $work/prendle.mp4 --duration 2 --fps 25 --direction left --crf 23 --force --quiet" \
  -n "ffmpeg xfade slideleft" \
  "ffmpeg -v error -y -loop 1 -framerate 25 -t 2 -i $work/a.png -loop 1 -framerate 25 -t 2 -i $work/b.png -filter_complex '[0][1]xfade=transition=slideleft:duration=2:offset=0' $x264 $work/xfade.mp4"
# The machine is shared and noisy: medians, not means.
python3 - "$work/results.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for r in results:
    print(f"median {r['median']:.3f} s  (min {r['min']:.3f}, max {r['max']:.3f}, {len(r['times'])} runs)  {r['command']}")
if len(results) == 2:
    print(f"prendle / xfade (medians): {results[0]['median'] / results[1]['median']:.2f}")
PY

for f in prendle xfade; do
  printf '%s.mp4: %s frames\n' "$f" "$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/$f.mp4")"
done
for i in 1 2 3; do
  "$prendle" render "$work/a.png" "$work/b.png" -o "$work/prendle.mp4" --duration 2 --fps 25 --direction left --crf 23 --force --quiet --stats
done
