#!/bin/sh
# Whole processes side by side: `prendle render` making a 2-second 1920 x 1080 transition between two
# stills into H.264, against FFmpeg's own xfade filter (slideleft) with the same stills, codec and
# settings (libx264, crf 23, preset medium, yuv420p, 25 fps, +faststart); prendle on its default
# render threads and on one (--threads 1), and an older prendle when one is named. Then one run of
# each prendle with --stats, which reports the effect's share of the wall time.
#
# The machine is shared and its speed drifts, so the commands run interleaved: every round runs each
# of them once (hyperfine --runs 1), in a rotating order, and the medians are taken over the rounds.
#
# Usage: bench/hyperfine.sh [BUILD_DIR] [ROUNDS] [OLD_PRENDLE] [OPTIONS]
#   (default build/release, 10 rounds; OPTIONS go to every prendle run, for example --antialias, where
#   the effect rather than the encoder sets the pace)
set -eu
build=${1:-build/release}
rounds=${2:-10}
old=${3:-}
options=${4:-}
prendle=$build/hosts/cli/prendle
[ -x "$prendle" ] || { echo "bench/hyperfine.sh: $prendle not built (cmake --build --preset release)" >&2; exit 1; }
[ -z "$old" ] || [ -x "$old" ] || { echo "bench/hyperfine.sh: $old is not a program" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "bench/hyperfine.sh: hyperfine not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080 -frames:v 1 "$work/a.png"
ffmpeg -v error -f lavfi -i smptehdbars=size=1920x1080 -frames:v 1 "$work/b.png"

render="render $work/a.png $work/b.png --duration 2 --fps 25 --direction left --crf 23 --force --quiet $options"
x264="-c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -movflags +faststart"
xfade="ffmpeg -v error -y -loop 1 -framerate 25 -t 2 -i $work/a.png -loop 1 -framerate 25 -t 2 -i $work/b.png -filter_complex '[0][1]xfade=transition=slideleft:duration=2:offset=0' $x264 $work/xfade.mp4"

# name|command, one a line
{
  echo "prendle render|$prendle $render -o $work/prendle.mp4"
  echo "prendle render --threads 1|$prendle $render -o $work/one.mp4 --threads 1"
  [ -z "$old" ] || echo "older prendle render|$old $render -o $work/old.mp4"
  echo "ffmpeg xfade slideleft|$xfade"
} > "$work/commands"

python3 - "$work" "$rounds" <<'PY'
import json, statistics, subprocess, sys
work, rounds = sys.argv[1], int(sys.argv[2])
commands = [line.rstrip("\n").split("|", 1) for line in open(f"{work}/commands")]
times = {name: [] for name, _ in commands}
for r in range(rounds + 1):  # round 0 warms the caches and is not counted
    order = commands[r % len(commands):] + commands[:r % len(commands)]
    args = ["hyperfine", "--runs", "1", "--style", "none", "--export-json", f"{work}/round.json"]
    for name, command in order:
        args += ["-n", name, command]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    if r > 0:
        for result in json.load(open(f"{work}/round.json"))["results"]:
            times[result["command"]] += result["times"]
baseline = statistics.median(times[commands[-1][0]])
print(f"{rounds} interleaved rounds; medians (min..max); ratio to the last line's median")
for name, _ in commands:
    t = times[name]
    print(f"  {statistics.median(t):7.3f} s  ({min(t):.3f}..{max(t):.3f})  {statistics.median(t) / baseline:5.2f}  {name}")
PY

for f in prendle one xfade; do
  printf '%s.mp4: %s frames\n' "$f" "$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/$f.mp4")"
done
cmp -s "$work/prendle.mp4" "$work/one.mp4" && echo "default threads and --threads 1: the same bytes" \
  || echo "default threads and --threads 1: DIFFERENT bytes"
"$prendle" $render -o "$work/prendle.mp4" --stats
"$prendle" $render -o "$work/one.mp4" --threads 1 --stats
[ -z "$old" ] || "$old" $render -o "$work/old.mp4" --stats
