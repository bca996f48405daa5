#!/usr/bin/env bash
# The element `prendle` in real gst-launch-1.0 pipelines: it is listed with its properties, its raw
# frames are clip A's before `offset`, clip B's from `offset + duration` on and between them the
# effect's own frames at the frame's running time (rendered through the effect's face by the check
# program), byte for byte; muxed files hold every frame with A and B where they belong; elements
# side by side and pipelines at once give the same bytes as one alone.
# Usage: gst_test.sh PLUGIN_DIR CHECK_PROGRAM OUTDIR APP_PROGRAM   (OUTDIR receives pictures to look at)
set -uo pipefail
mkdir -p "$3"
Abs() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
plugins=$(Abs "$1") check=$(Abs "$2") out=$(Abs "$3") app=${4:+$(Abs "$4")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# A sanitised build: GStreamer's programs get the sanitizers' runtime first (GStreamer itself keeps
# memory to its end, so leaks are not reported). Nothing else gets it.
if [[ -n ${PRENDLE_GST_PRELOAD:-} ]]; then
  mkdir -p "$work/bin"
  for tool in gst-launch-1.0 gst-inspect-1.0; do
    real=$(command -v $tool) || continue
    printf '#!/bin/sh\nLD_PRELOAD="%s" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 exec %s "$@"\n' \
      "$PRENDLE_GST_PRELOAD" "$real" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
  done
  export PATH=$work/bin:$PATH ASAN_OPTIONS=detect_leaks=0
fi

# Only this build's plug-in besides the system's, in a registry of this run's own.
export GST_PLUGIN_PATH=$plugins GST_REGISTRY=$work/registry.bin
unset DISPLAY WAYLAND_DISPLAY
failures=0
Fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}

for tool in gst-inspect-1.0 ffprobe ffmpeg; do
  command -v $tool >/dev/null || { echo "FAIL: $tool not found (scripts/setup-deps.sh all installs it)"; exit 1; }
done
for element in videotestsrc audiotestsrc videoconvert x264enc mp4mux matroskamux lamemp3enc vorbisenc filesink; do
  gst-inspect-1.0 --exists $element || Fail "GStreamer element $element missing (scripts/setup-deps.sh all installs it)"
done
((failures == 0)) || exit 1

# The element and its properties as gst-inspect-1.0 shows them.
if ! inspect=$(gst-inspect-1.0 prendle 2>&1); then
  echo "FAIL: gst-inspect-1.0 does not find the element prendle in $plugins"
  echo "$inspect" | tail -n 5
  exit 1
fi
for p in direction reverse antialias detail progress offset duration; do
  grep -qE "^  $p +:" <<<"$inspect" || Fail "gst-inspect-1.0 does not list the property $p"
done
grep -A1 -E '^  progress +:' <<<"$inspect" | grep -q controllable || Fail "progress is not controllable"
grep -q "SINK template: 'sink_%u'" <<<"$inspect" || Fail "no request sink pads sink_%u"

# Clips of 50 frames at 25 frames a second; the transition from 400 ms (frame 10) for 1 s, so
# frame k is at progress (40 k - 400) / 1000, exact in the element's double as in the check's.
W=160 H=120 N=50
clip=width=$W,height=$H,framerate=25/1
offset=400000000 duration=1000000000
frame=$((W * H * 4))

# gst-launch-1.0 with a time limit; any error or critical message fails. Usage: Launch NAME args...
Launch() {
  local name=$1 rc
  shift
  timeout 120 gst-launch-1.0 -q "$@" >"$name.log" 2>&1
  rc=$?
  if ((rc != 0)) || grep -qE 'ERROR|CRITICAL|WARNING \*\*' "$name.log"; then
    Fail "$name: gst-launch-1.0 ended with $rc"
    tail -n 5 "$name.log"
    return 1
  fi
}

# Frame K of FILE (frames of SIZE bytes) into OUT.
Frame() { dd if="$1" of="$4" bs="$3" skip="$2" count=1 status=none; }

# The two clips' frames as the element receives them.
Launch clip-a videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,format=RGBA,$clip ! filesink location=a.rgba
Launch clip-b videotestsrc pattern=ball num-buffers=$N ! video/x-raw,format=RGBA,$clip ! filesink location=b.rgba

# One transition of 50 frames into raw RGBA. Usage: Transition NAME element-properties...
Transition() {
  local name=$1
  shift
  Launch "$name" prendle name=m offset=$offset duration=$duration "$@" ! video/x-raw,format=RGBA ! \
    filesink location="$name.rgba" \
    videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,format=RGBA,$clip ! m.sink_0 \
    videotestsrc pattern=ball num-buffers=$N ! video/x-raw,format=RGBA,$clip ! m.sink_1
}

# Every frame of NAME.rgba against what it must be: A's and B's frames outside the transition, the
# effect's frame inside. B_FRAMES is how many frames B has; after them B is black, or with HOLD 1
# its last frame.
# Usage: CheckFrames NAME DIRECTION REVERSE ANTIALIAS [B_FRAMES [HOLD]]
CheckFrames() {
  local name=$1 direction=$2 reverse=$3 antialias=$4 bFrames=${5:-$N} hold=${6:-0} k t want bad=0
  local size
  size=$(stat -c %s "$name.rgba" 2>/dev/null || echo 0)
  if ((size != frame * N)); then
    Fail "$name: $size bytes, not $N frames of ${W}x$H"
    return
  fi
  for ((k = 0; k < N; ++k)); do
    t=$((k * 40000000))
    Frame "$name.rgba" $k $frame got.rgba
    Frame a.rgba $k $frame a1.rgba
    local b=-
    if ((k < bFrames)); then
      Frame b.rgba $k $frame b1.rgba && b=b1.rgba
    elif ((hold && bFrames > 0)); then
      Frame b.rgba $((bFrames - 1)) $frame b1.rgba && b=b1.rgba
    fi
    if ((t <= offset)); then
      want=a1.rgba
    else
      # Progress 1 in the check program is B or, without B, black: what the element must show.
      local progress=1
      ((t < offset + duration)) && progress=$(((t - offset) / 1000000))/$((duration / 1000000))
      "$check" render $W $H a1.rgba $b want.rgba $progress "$direction" "$reverse" "$antialias" || { bad=1; break; }
      want=want.rgba
    fi
    if ! cmp -s got.rgba $want; then
      Fail "$name: frame $k (at $((t / 1000000)) ms) is not the expected one ($(
        "$check" psnr $W $H got.rgba $want) dB)"
      bad=1
      break
    fi
  done
  ((bad == 0)) && echo "ok: $name: $N frames exact"
}

# Settings across directions, reverse and anti-aliasing.
Transition up-left direction=up-left
CheckFrames up-left up-left 0 0
Transition right-reverse direction=right reverse=true
CheckFrames right-reverse right 1 0
Transition down-aa direction=down antialias=true
CheckFrames down-aa down 0 1

# Pictures to look at: frames of the first transition side by side.
for k in 0 14 18 22 28 49; do
  Frame up-left.rgba $k $frame f.rgba && "$check" png $W $H f.rgba "$work/f$k.png"
done
if command -v convert >/dev/null; then
  convert "$work"/f{0,14,18,22,28,49}.png +append "$out/up-left.png" 2>/dev/null || Fail "no contact sheet"
fi

# Spellings of a direction are one direction; an unknown one warns and means down-right.
Transition spelled direction="UP_left"
cmp -s spelled.rgba up-left.rgba || Fail "direction UP_left is not up-left"
GST_DEBUG=prendle:2 Launch unknown-direction prendle name=m offset=$offset duration=$duration direction=sideways ! \
  video/x-raw,format=RGBA ! filesink location=unknown.rgba \
  videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,format=RGBA,$clip ! m.sink_0 \
  videotestsrc pattern=ball num-buffers=$N ! video/x-raw,format=RGBA,$clip ! m.sink_1
grep -q "unknown direction 'sideways'" unknown-direction.log || Fail "an unknown direction gives no warning"
Frame a.rgba 20 $frame a1.rgba
Frame b.rgba 20 $frame b1.rgba
Frame unknown.rgba 20 $frame got.rgba
"$check" render $W $H a1.rgba b1.rgba want.rgba 400/1000 down-right 0 0
cmp -s got.rgba want.rgba || Fail "an unknown direction does not render down-right"

# The progress property: used while duration is 0; with a duration the running time wins.
Launch fixed prendle name=m progress=0.3 ! video/x-raw,format=RGBA ! filesink location=fixed.rgba \
  videotestsrc pattern=smpte75 num-buffers=3 ! video/x-raw,format=RGBA,$clip ! m.sink_0 \
  videotestsrc pattern=ball num-buffers=3 ! video/x-raw,format=RGBA,$clip ! m.sink_1
for k in 0 2; do
  Frame fixed.rgba $k $frame got.rgba
  Frame a.rgba $k $frame a1.rgba
  Frame b.rgba $k $frame b1.rgba
  "$check" render $W $H a1.rgba b1.rgba want.rgba 0.3 down-right 0 0
  cmp -s got.rgba want.rgba || Fail "progress=0.3: frame $k is not the effect's frame at 0.3"
done
Transition progress-ignored direction=up-left progress=0.7
cmp -s progress-ignored.rgba up-left.rgba || Fail "progress changed a transition that has a duration"

# detail reaches the effect: at 1280 x 720 the sharper texture has 1024 texels where the export's
# has 512 (at 160 x 120 both have 256). The frame at 0.02, where the panel is about as large as
# the frame, is the effect's frame with detail, not the one without.
wide=width=1280,height=720,framerate=25/1
Launch detail prendle name=m progress=0.02 detail=true ! video/x-raw,format=RGBA ! filesink location=detail.rgba \
  videotestsrc pattern=smpte75 num-buffers=3 ! video/x-raw,format=RGBA,$wide ! m.sink_0 \
  videotestsrc pattern=ball num-buffers=3 ! video/x-raw,format=RGBA,$wide ! m.sink_1
Launch detail-clips videotestsrc pattern=smpte75 num-buffers=1 ! video/x-raw,format=RGBA,$wide ! filesink location=wide-a.rgba
Launch detail-clips videotestsrc pattern=ball num-buffers=1 ! video/x-raw,format=RGBA,$wide ! filesink location=wide-b.rgba
Frame detail.rgba 0 $((1280 * 720 * 4)) got.rgba
"$check" render 1280 720 wide-a.rgba wide-b.rgba want.rgba 0.02 down-right 0 0 1
"$check" render 1280 720 wide-a.rgba wide-b.rgba plain.rgba 0.02 down-right 0 0 0
cmp -s got.rgba want.rgba || Fail "detail=true: the frame is not the effect's frame with detail"
cmp -s want.rgba plain.rgba && Fail "detail: the frames with and without it are the same at 1280x720"

# An application's control source drives progress: frame k at k * 40 ms of a ramp over 2^31 ns.
if [[ -z $app ]]; then
  Fail "the application check was not built (gstreamer-controller-1.0, gstreamer-app-1.0)"
else
  "$app" control controlled.rgba >controlled.log 2>&1 || { Fail "controlled: $(tail -n 2 controlled.log)"; }
  for k in 0 13 49; do
    Frame controlled.rgba $k $frame got.rgba
    Frame a.rgba $k $frame a1.rgba
    Frame b.rgba $k $frame b1.rgba
    "$check" render $W $H a1.rgba b1.rgba want.rgba $((k * 40000000))/2147483648 down-right 0 0
    cmp -s got.rgba want.rgba || Fail "controlled progress: frame $k is not the effect's frame at $((k * 40))/2147.483648"
  done
  # Rows padded past the picture (a stride in the video meta) give the frames of packed rows.
  "$app" padded a.rgba b.rgba padded.rgba >padded.log 2>&1 || { Fail "padded: $(tail -n 2 padded.log)"; }
  cmp -s padded.rgba up-left.rgba || Fail "inputs with padded rows give other frames than packed ones"
  # Stream-start, caps and segment come before the first buffer, EOS after the last.
  "$app" events >events.log 2>&1 || Fail "events: $(tail -n 2 events.log)"
  # Output buffers with padded rows (downstream's pool) get the same pictures.
  "$app" padded-output padded-output.rgba >padded-output.log 2>&1 || { Fail "padded output: $(tail -n 2 padded-output.log)"; }
  cmp -s padded-output.rgba up-left.rgba || Fail "output buffers with padded rows get other frames than packed ones"
fi

# B ends inside the transition: black from then on. Without sink_1 B is black throughout.
Launch b-ends prendle name=m offset=$offset duration=$duration direction=up-left ! video/x-raw,format=RGBA ! \
  filesink location=b-ends.rgba \
  videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,format=RGBA,$clip ! m.sink_0 \
  videotestsrc pattern=ball num-buffers=20 ! video/x-raw,format=RGBA,$clip ! m.sink_1
CheckFrames b-ends up-left 0 0 20
# The pads' own properties, set from the line: repeat-after-eos holds B's last frame instead.
Launch b-held prendle name=m offset=$offset duration=$duration direction=up-left sink_1::repeat-after-eos=true ! \
  video/x-raw,format=RGBA ! filesink location=b-held.rgba \
  videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,format=RGBA,$clip ! m.sink_0 \
  videotestsrc pattern=ball num-buffers=20 ! video/x-raw,format=RGBA,$clip ! m.sink_1
CheckFrames b-held up-left 0 0 20 1
Launch no-b prendle name=m offset=$offset duration=$duration direction=up-left ! video/x-raw,format=RGBA ! \
  filesink location=no-b.rgba \
  videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,format=RGBA,$clip ! m.sink_0
CheckFrames no-b up-left 0 0 0

# Only sink_0 and sink_1 exist.
if timeout 60 gst-launch-1.0 -q prendle name=m ! fakesink videotestsrc num-buffers=1 ! m.sink_2 >third.log 2>&1; then
  Fail "a pad sink_2 was linked"
fi

# RGBx and BGR output (rows padded to four bytes at an odd width) are the RGBA output's picture; inputs in
# other formats and sizes are converted and scaled to the output's.
odd=width=97,height=61,framerate=25/1
for format in RGBA RGBx BGR; do
  Launch odd-$format prendle name=m offset=$offset duration=$duration direction=up ! video/x-raw,format=$format ! \
    videoconvert ! video/x-raw,format=RGBA ! filesink location=odd-$format.rgba \
    videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,format=RGBA,$odd ! m.sink_0 \
    videotestsrc pattern=ball num-buffers=$N ! video/x-raw,format=RGBA,$odd ! m.sink_1
done
for format in RGBx BGR; do
  cmp -s odd-RGBA.rgba odd-$format.rgba || Fail "the $format output is not the RGBA output's picture"
done
Launch odd-clips videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,format=RGBA,$odd ! filesink location=odd-a.rgba
Launch odd-clips videotestsrc pattern=ball num-buffers=$N ! video/x-raw,format=RGBA,$odd ! filesink location=odd-b.rgba
Frame odd-a.rgba 25 $((97 * 61 * 4)) a1.rgba
Frame odd-b.rgba 25 $((97 * 61 * 4)) b1.rgba
Frame odd-BGR.rgba 25 $((97 * 61 * 4)) got.rgba
"$check" render 97 61 a1.rgba b1.rgba want.rgba 600/1000 up 0 0
cmp -s got.rgba want.rgba || Fail "97x61 BGR: frame 25 is not the effect's frame"
Launch converted prendle name=m offset=$offset duration=$duration ! video/x-raw,format=RGBA ! filesink location=converted.rgba \
  videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,format=I420,$clip ! m.sink_0 \
  videotestsrc pattern=ball num-buffers=$N ! video/x-raw,format=NV12,width=80,height=60,framerate=25/1 ! m.sink_1
Launch converted-a videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,format=I420,$clip ! videoconvert ! \
  video/x-raw,format=RGBA ! filesink location=converted-a.rgba
Launch converted-b videotestsrc pattern=ball num-buffers=$N ! video/x-raw,format=NV12,width=80,height=60,framerate=25/1 ! \
  videoconvert ! videoscale ! video/x-raw,format=RGBA,$clip ! filesink location=converted-b.rgba
size=$(stat -c %s converted.rgba 2>/dev/null || echo 0)
if ((size != frame * N)); then
  Fail "converted: $size bytes, not $N frames of ${W}x$H"
else
  Frame converted.rgba 0 $frame got.rgba
  Frame converted-a.rgba 0 $frame a1.rgba
  psnrA=$("$check" psnr $W $H got.rgba a1.rgba)
  Frame converted.rgba 49 $frame got.rgba
  Frame converted-b.rgba 49 $frame b1.rgba
  psnrB=$("$check" psnr $W $H got.rgba b1.rgba)
  awk -v a="$psnrA" -v b="$psnrB" 'BEGIN { exit !(a == 99 && b > 25) }' ||
    Fail "converted inputs: first frame $psnrA dB from A converted (99: exact), last $psnrB dB from B scaled"
fi

# Into muxers, with sound: every frame is in the file, A's before the transition and B's after.
Sources() {
  echo "videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,$clip ! m.sink_0" \
    "videotestsrc pattern=ball num-buffers=$N ! video/x-raw,$clip ! m.sink_1" \
    "audiotestsrc num-buffers=$((N * 2)) samplesperbuffer=882 freq=440 ! audio/x-raw,rate=44100,channels=2 !"
}
# shellcheck disable=SC2046
Launch mp4 -e prendle name=m offset=$offset duration=$duration ! videoconvert ! x264enc speed-preset=ultrafast ! \
  mp4mux name=mux ! filesink location=out.mp4 $(Sources) audioconvert ! lamemp3enc ! mux.
# shellcheck disable=SC2046
Launch mkv -e prendle name=m offset=$offset duration=$duration ! videoconvert ! x264enc speed-preset=ultrafast ! \
  matroskamux name=mux ! filesink location=out.mkv $(Sources) audioconvert ! vorbisenc ! mux.
# The element's own events straight into a muxer: raw BGR frames in Matroska.
Launch raw-mkv -e prendle name=m offset=$offset duration=$duration ! video/x-raw,format=BGR ! matroskamux ! \
  filesink location=raw.mkv \
  videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,$clip ! m.sink_0 \
  videotestsrc pattern=ball num-buffers=$N ! video/x-raw,$clip ! m.sink_1
for file in out.mp4 out.mkv raw.mkv; do
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$file")
  [[ $frames == "$N" ]] || { Fail "$file: ffprobe reads '$frames' video frames, not $N"; continue; }
  if [[ $file != raw.mkv ]]; then
    audio=$(ffprobe -v error -select_streams a -show_entries stream=codec_type -of csv=p=0 "$file")
    [[ $audio == audio ]] || Fail "$file: no sound stream"
  fi
  ffmpeg -v error -i "$file" -map 0:v:0 -f rawvideo -pix_fmt rgba -y decoded.rgba || { Fail "$file: ffmpeg cannot decode it"; continue; }
  # Frame 5 before the transition and frame 40 after it, against A and B (lossy: by PSNR).
  for k in 5 40; do
    Frame decoded.rgba $k $frame got.rgba
    Frame a.rgba $k $frame a1.rgba
    Frame b.rgba $k $frame b1.rgba
    fromA=$("$check" psnr $W $H got.rgba a1.rgba)
    fromB=$("$check" psnr $W $H got.rgba b1.rgba)
    if ((k == 5)); then near=$fromA far=$fromB clipName=A; else near=$fromB far=$fromA clipName=B; fi
    awk -v n="$near" -v f="$far" 'BEGIN { exit !(n > 28 && n > f + 10) }' ||
      Fail "$file: frame $k is not $clipName's ($near dB from it, $far dB from the other clip)"
  done
  echo "ok: $file: $frames frames"
done

# Two elements in one pipeline, and four pipelines at once, give the bytes of one alone.
Launch pair prendle name=m1 offset=$offset duration=$duration direction=up-left ! video/x-raw,format=RGBA ! \
  filesink location=pair1.rgba \
  videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,format=RGBA,$clip ! m1.sink_0 \
  videotestsrc pattern=ball num-buffers=$N ! video/x-raw,format=RGBA,$clip ! m1.sink_1 \
  prendle name=m2 offset=$offset duration=$duration direction=down antialias=true ! video/x-raw,format=RGBA ! \
  filesink location=pair2.rgba \
  videotestsrc pattern=smpte75 num-buffers=$N ! video/x-raw,format=RGBA,$clip ! m2.sink_0 \
  videotestsrc pattern=ball num-buffers=$N ! video/x-raw,format=RGBA,$clip ! m2.sink_1
cmp -s pair1.rgba up-left.rgba || Fail "two elements in a pipeline: the first one's frames differ from one alone"
cmp -s pair2.rgba down-aa.rgba || Fail "two elements in a pipeline: the second one's frames differ from one alone"
pids=()
for i in 1 2 3 4; do
  Transition at-once-$i direction=down antialias=true &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
for i in 1 2 3 4; do
  cmp -s at-once-$i.rgba down-aa.rgba || Fail "pipelines at once: run $i differs from one alone"
done

if ((failures == 0)); then
  echo "gstreamer test: all passed (pictures in $out)"
  exit 0
fi
echo "gstreamer test: $failures failures"
exit 1
