#!/bin/sh
# Render threads as module copies or as the module's own worker pool: `prendle render` of a
# 2-second 1920 x 1080 transition between two stills into H.264, single-pass and anti-aliased, with
# N frames at once on N loaded copies of the module (one worker thread each: --instances N
# --threads N), with one copy whose pool renders each frame's bands on N threads (--threads N), with
# two copies of N/2 threads each, and with the program's default. Wall time and peak resident memory
# from /usr/bin/time -v, one run of each per round in a rotating order, medians (min..max).
#
# Usage: bench/threads.sh [BUILD_DIR] [ROUNDS] [THREADS] [CPUS]
#   (default build/release, 5 rounds, 8 threads, every processor this shell may use)
set -eu
build=${1:-build/release}
rounds=${2:-5}
threads=${3:-8}
cpus=${4:-$(python3 -c "import os; print(','.join(map(str, sorted(os.sched_getaffinity(0)))))")}
prendle=$(realpath "$build/hosts/cli/prendle")
[ -x "$prendle" ] || { echo "bench/threads.sh: $prendle not built (cmake --build --preset release)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench/threads.sh: /usr/bin/time not installed (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080 -frames:v 1 "$work/a.png"
ffmpeg -v error -f lavfi -i smptehdbars=size=1920x1080 -frames:v 1 "$work/b.png"
half=$((threads / 2))
{
  for aa in "" "--antialias"; do
    render="$prendle render $work/a.png $work/b.png -o $work/out.mp4 --duration 2 --fps 25 --crf 23 --force --quiet $aa"
    echo "${aa:-single}: default|env $render"
    echo "${aa:-single}: $threads copies x 1 thread|env $render --instances $threads --threads $threads"
    echo "${aa:-single}: 2 copies x $half threads|env $render --instances 2 --threads $threads"
    echo "${aa:-single}: 1 copy x $threads threads (pool)|env $render --threads $threads"
  done
} > "$work/commands"

python3 "$(dirname "$0")/interleave.py" "$work/commands" "$rounds" "$cpus" --warm
