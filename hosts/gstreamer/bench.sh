#!/usr/bin/env bash
# Frames per second of the element at 1080p, single pass and anti-aliased, beside GStreamer's own
# compositor mixing the same two clips, runs interleaved so the machine's load falls on all alike.
# Every prendle frame lies inside the transition (offset 0, duration the clip's length).
# Usage: hosts/gstreamer/bench.sh [BUILD_DIR] [ROUNDS]   prints each kind's median frames per second
set -euo pipefail
build=${1:-build/release}
rounds=${2:-7}
export GST_PLUGIN_PATH=$(cd "$build/hosts/gstreamer/gstreamer-1.0" && pwd)
clip=format=RGBA,width=1920,height=1080,framerate=25/1

# Usage: Run FRAMES element...   prints the wall time in seconds
Run() {
  local n=$1 start end
  shift
  start=$(date +%s%N)
  gst-launch-1.0 -q "$@" name=m ! video/x-raw,format=RGBA ! fakesink sync=false \
    videotestsrc pattern=smpte num-buffers=$n ! video/x-raw,$clip ! m.sink_0 \
    videotestsrc pattern=ball num-buffers=$n ! video/x-raw,$clip ! m.sink_1
  end=$(date +%s%N)
  echo "scale=4; ($end - $start) / 1000000000" | bc
}

declare -A fps
kinds=(compositor prendle prendle-aa)
for ((r = 0; r < rounds; ++r)); do
  for kind in "${kinds[@]}"; do
    case $kind in
      compositor) n=200 t=$(Run $n compositor sink_1::alpha=0.5) ;;
      prendle) n=200 t=$(Run $n prendle offset=0 duration=8000000000) ;;
      prendle-aa) n=40 t=$(Run $n prendle offset=0 duration=1600000000 antialias=true) ;;
    esac
    fps[$kind]+="$(echo "scale=2; $n / $t" | bc) "
  done
done
for kind in "${kinds[@]}"; do
  median=$(tr ' ' '\n' <<<"${fps[$kind]}" | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  printf '%-11s median %7s frames/s   (runs: %s)\n' "$kind" "$median" "${fps[$kind]}"
done
