#!/bin/sh
# A 4K join beside FFmpeg's xfade: the same two 3840 x 2160 H.264 clips (25 fps, with sound), the
# same encoder settings (libx264, crf 23, preset medium, yuv420p; AAC), a 1-second transition over
# A's last second and B's first, every process pinned to the same 4 processors with taskset. Each
# round runs every command once, in a rotating order; wall time and peak resident memory come from
# /usr/bin/time -v, and the medians (min..max) are taken over the rounds.
#
# Usage: bench/join4k.sh [BUILD_DIR] [ROUNDS] [CPUS] [SECONDS] [EXTRA...]
#   (default build/release, 3 rounds, processors 0-3, 4-second clips). Each EXTRA is "NAME|WORDS":
#   one more prendle join, WORDS being NAME=VALUE environment settings and options, for example
#   "copies|--instances 4 --threads 4" or "one|PRENDLE_THREADS=1 --threads 1".
set -eu
build=${1:-build/release}
rounds=${2:-3}
cpus=${3:-0-3}
seconds=${4:-4}
[ $# -ge 4 ] && shift 4 || shift $#
prendle=$(realpath "$build/hosts/cli/prendle")
[ -x "$prendle" ] || { echo "bench/join4k.sh: $prendle not built (cmake --build --preset release)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench/join4k.sh: /usr/bin/time not installed (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
for clip in a b; do
  [ $clip = a ] && video=testsrc2 || video=mandelbrot
  ffmpeg -v error -f lavfi -i "$video=size=3840x2160:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t "$seconds" -pix_fmt yuv420p -c:v libx264 -preset ultrafast -crf 18 -c:a aac "$work/$clip.mp4"
done
offset=$(python3 -c "print($seconds - 1)")
x264="-c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -c:a aac"
join="$prendle join $work/a.mp4 $work/b.mp4 --duration 1 --crf 23 --force --quiet"
{
  echo "prendle join|$join -o $work/prendle.mp4"
  for extra in "$@"; do
    name=${extra%%|*}
    words=${extra#*|}
    settings=""
    options=""
    for word in $words; do
      case "$word" in
        [A-Z]*=*) settings="$settings $word" ;;
        *) options="$options $word" ;;
      esac
    done
    echo "prendle join ($name)|env$settings $join -o $work/$name.mp4$options"
  done
  echo "ffmpeg xfade|ffmpeg -v error -y -i $work/a.mp4 -i $work/b.mp4 -filter_complex [0:v][1:v]xfade=transition=slideleft:duration=1:offset=$offset[v];[0:a][1:a]acrossfade=d=1[a] -map [v] -map [a] $x264 $work/xfade.mp4"
} > "$work/commands"

python3 "$(dirname "$0")/interleave.py" "$work/commands" "$rounds" "$cpus" --ratios
for f in "$work"/*.mp4; do
  case $f in */a.mp4|*/b.mp4) continue ;; esac
  printf '%s: %s frames\n' "$(basename "$f")" "$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$f")"
done
taskset -c "$cpus" "$prendle" join "$work/a.mp4" "$work/b.mp4" -o "$work/prendle.mp4" --duration 1 --crf 23 --force --stats 2>&1 | grep stats
