#!/usr/bin/env bash
# prendle.so in the real melt: the plug-in is found, its transition renders between two pictures,
# and every frame equals what the effect renders directly for the same pictures and progress.
# Usage: melt_test.sh PLUGIN_DIR CHECK_PROGRAM EXAMPLE_MLT OUTDIR
# Writes contact sheets of the rendered transitions to OUTDIR (for people to look at).
set -uo pipefail
mkdir -p "$4"
Abs() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
plugins=$(Abs "$1") check=$(Abs "$2") example=$(Abs "$3") out=$(Abs "$4")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# FREI0R_PATH replaces melt's default plug-in folders, so only our plug-in is seen.
export FREI0R_PATH=$plugins
unset DISPLAY WAYLAND_DISPLAY
failures=0
Fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}

# melt itself, with any transition (its own luma as well as ours), now and then never ends or ends
# at once without writing anything when the machine is busy: about one run in ten with forty at
# once. Each render gets a time limit and, for those two signs alone, two more tries; the note
# keeps the retry visible. Usage: Melt LOG OUTPUT melt-arguments...
Melt() {
  local log=$1 output=$2 try rc
  shift 2
  for try in 1 2 3; do
    rm -f "$output"
    timeout 300 melt "$@" >"$log" 2>&1
    rc=$?
    if [[ $rc -eq 124 ]]; then
      echo "  (melt did not end within 300 s; try $try)"
    elif [[ $rc -eq 0 && ! -s $output ]]; then
      echo "  (melt ended without writing $(basename "$output"); try $try)"
    else
      return $rc
    fi
  done
  return $rc
}

# Exactly the frei0r entry points are exported.
exported=$(nm -D --defined-only "$plugins/prendle.so" | awk '{print $3}' | sort | tr '\n' ' ')
want="f0r_construct f0r_deinit f0r_destruct f0r_get_param_info f0r_get_param_value f0r_get_plugin_info f0r_init f0r_set_param_value f0r_update f0r_update2 "
[[ $exported == "$want" ]] || Fail "exported symbols: $exported"

# melt says nothing and renders no transition when a plug-in is missing, so look for it first.
if ! melt -query transitions 2>/dev/null | grep -qx '  - frei0r.prendle'; then
  Fail "melt -query transitions does not list frei0r.prendle (FREI0R_PATH=$plugins)"
  echo "melt test: $failures failures"
  exit 1
fi
params=$(melt -query transition=frei0r.prendle 2>/dev/null)
for p in progress direction reverse antialias in out hour detail; do
  grep -q "title: $p\$" <<<"$params" || Fail "melt does not list the parameter $p"
done

# One transition over COUNT frames from a.ppm to b.ppm; the remaining arguments are properties of
# the transition (name=value) or of the consumer (consumer:name=value). TRANSITION_IN and
# TRANSITION_OUT (clock times or frames) place the transition inside the clips, RATE is the
# profile's frame rate as NUM/DEN, STILLS the producer of the pictures.
Render() {
  local dir=$1 width=$2 height=$3 count=$4 output=$5
  shift 5
  local props="" consumer=() kv
  for kv in "$@"; do
    if [[ $kv == consumer:* ]]; then
      consumer+=("${kv#consumer:}")
    else
      props+="      <property name=\"${kv%%=*}\">${kv#*=}</property>"$'\n'
    fi
  done
  local last=$((count - 1)) rate=${RATE:-25/1} stills=${STILLS:-avformat}
  cat >"$dir/project.mlt" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<mlt>
  <profile description="test" width="$width" height="$height" progressive="1" sample_aspect_num="1" sample_aspect_den="1"
           display_aspect_num="$width" display_aspect_den="$height" frame_rate_num="${rate%/*}" frame_rate_den="${rate#*/}" colorspace="601"/>
  <producer id="a" in="0" out="$last"><property name="resource">$dir/a.ppm</property><property name="mlt_service">$stills</property></producer>
  <producer id="b" in="0" out="$last"><property name="resource">$dir/b.ppm</property><property name="mlt_service">$stills</property></producer>
  <tractor id="main" in="0" out="$last">
    <multitrack>
      <playlist id="track0"><entry producer="a" in="0" out="$last"/></playlist>
      <playlist id="track1"><entry producer="b" in="0" out="$last"/></playlist>
    </multitrack>
    <transition in="${TRANSITION_IN:-0}" out="${TRANSITION_OUT:-$last}">
      <property name="mlt_service">frei0r.prendle</property>
      <property name="a_track">0</property>
      <property name="b_track">1</property>
$props    </transition>
  </tractor>
</mlt>
EOF
  Melt "$dir/melt.log" "$output" "$dir/project.mlt" -consumer "avformat:$output" f=rawvideo vcodec=rawvideo \
    pix_fmt=bgr24 an=1 real_time=-1 "${consumer[@]}" || { Fail "melt failed: $(tail -n 3 "$dir/melt.log")"; return 1; }
  if grep -q 'failed to load' "$dir/melt.log"; then
    Fail "melt: $(grep 'failed to load' "$dir/melt.log" | head -n 1)"
    return 1
  fi
  if [[ ! -s $output ]]; then
    Fail "melt wrote nothing: $(grep -v 'Current Frame' "$dir/melt.log" | tail -n 3)"
    return 1
  fi
}

Frame() {  # FILE INDEX WIDTH HEIGHT OUT
  dd if="$1" of="$5" bs=$(($3 * $4 * 3)) skip="$2" count=1 status=none
}

# A case: melt renders the transition with the given properties; the result must be the frames
# the effect renders directly with FLAGS and OPTIONS. SIDE names where the box must be at the
# frame SIDE_AT (x and y signs: +1 right/up, -1 left/down, 0 centred).
Case() {
  local name=$1 width=$2 height=$3 count=$4 flags=$5 options=$6 sideX=$7 sideY=$8 sideAt=$9
  shift 9
  local dir=$work/$name
  mkdir -p "$dir"
  "$check" pictures "$dir" "$width" "$height" || { Fail "$name: no pictures"; return; }
  Render "$dir" "$width" "$height" "$count" "$dir/melt.bgr" "progress=0=0;-1=1" "$@" || return
  "$check" expect "$dir/a.ppm" "$dir/b.ppm" "$count" "$flags" "$options" "$dir/expect.bgr" || { Fail "$name: no reference"; return; }
  "$check" sheet "$dir/melt.bgr" "$width" "$height" "$count" 6 "$out/$name.png"

  # The pictures themselves, as melt reads them (the copy path shows them unchanged).
  Frame "$dir/expect.bgr" 0 "$width" "$height" "$dir/a.bgr"
  Frame "$dir/expect.bgr" $((count - 1)) "$width" "$height" "$dir/b.bgr"
  Frame "$dir/melt.bgr" 0 "$width" "$height" "$dir/first.bgr"
  Frame "$dir/melt.bgr" $((count - 1)) "$width" "$height" "$dir/last.bgr"
  Frame "$dir/melt.bgr" $((count / 2)) "$width" "$height" "$dir/middle.bgr"
  Frame "$dir/melt.bgr" "$sideAt" "$width" "$height" "$dir/side.bgr"
  [[ $("$check" compare "$dir/first.bgr" "$dir/a.bgr") == same ]] || Fail "$name: the first frame is not clip A"
  [[ $("$check" compare "$dir/last.bgr" "$dir/b.bgr") == same ]] || Fail "$name: the last frame is not clip B"
  "$check" compare "$dir/middle.bgr" "$dir/a.bgr" >/dev/null && Fail "$name: the middle frame is clip A"
  "$check" compare "$dir/middle.bgr" "$dir/b.bgr" >/dev/null && Fail "$name: the middle frame is clip B"
  local result
  if ! result=$("$check" compare "$dir/melt.bgr" "$dir/expect.bgr"); then
    Fail "$name: melt's frames differ from the effect's: $result"
  fi

  # Where the box is: the mean position of the pixels that are not clip B (or clip A, reversed).
  local background=$dir/b.bgr
  (( options & 1 )) && background=$dir/a.bgr
  read -r x y n < <("$check" side "$dir/side.bgr" "$background" "$width" "$height")
  echo "  $name: $result; box at frame $sideAt centred at x $x, y $y ($n pixels)"
  awk -v x="$x" -v y="$y" -v n="$n" -v sx="$sideX" -v sy="$sideY" 'function ok(v, s) {
        return s > 0 ? v > 0.25 : s < 0 ? v < -0.25 : v > -0.15 && v < 0.15 }
      BEGIN { exit !(n > 0 && ok(x, sx) && ok(y, sy)) }' ||
    Fail "$name: the box is not where direction ($sideX, $sideY) sends it"
}

echo "melt transitions (contact sheets in $out):"
# Direction flags: down 0x01, up 0x02, left 0x04, right 0x08, down-left 0x10, up-left 0x20,
# down-right 0x40, up-right 0x80. Options: reverse 0x01, anti-aliasing 0x70, detail 0x100.
Case right 160 120 12 0x08 0 1 0 9 direction=right
Case up-left-antialias 160 120 12 0x20 0x70 -1 1 9 direction=up-left antialias=1
# Odd sizes arrive too (rows of 303 bytes, not a multiple of 4). reverse=0.7: booleans are doubles
# that MLT may interpolate. No case renders on several threads (real_time=-2): on a loaded machine
# melt's threads then hand the transition white frames in place of the two still pictures, which
# says nothing about the plug-in; instances on several threads are tested through the frei0r API.
Case down-reverse-odd 101 77 10 0x01 0x01 0 -1 2 direction=down reverse=0.7
# MLT's slice threading: with `threads` on the transition melt calls the one instance from several
# threads at once, each with a strip of the frame (4 strips of 30 rows; 0 is one strip per
# processor; 7 becomes 6 strips of 20 rows, the most that divide the height; 77 rows take no
# split). The frames are still the whole transition's.
Case threads-4 160 120 12 0x08 0 1 0 9 direction=right threads=4
Case threads-0-antialias 160 120 12 0x20 0x70 -1 1 9 direction=up-left antialias=1 threads=0
Case threads-7-reverse 160 120 12 0x01 0x01 0 -1 2 direction=down reverse=1 threads=7
Case threads-3-odd 101 77 10 0x40 0 1 -1 7 threads=3
# The sharper texture (options 0x100 for the check): 512 texels at 320 x 260 where the export's has
# 256.
Case detail 320 260 8 0x08 0x100 1 0 6 direction=right detail=1
# The index form, and an unknown name, which falls back to down-right.
Case index-3-is-right 160 120 12 0x08 0 1 0 9 direction=3
Case unknown-is-down-right 160 120 12 0x40 0 1 -1 9 direction=sideways

# As Kdenlive saves a composition: its range as clock times inside longer clips, and timed by
# that range (the fixed hour=01:00:00.000) beside a progress held at a length it had before a
# resize, which must not count. Frames IN to OUT must be the whole transition over that range,
# frame for frame what the effect renders at progress frame / (OUT - IN); the frame before is
# clip B (the upper track, as without the composition). avformat hands over a white frame for a
# picture first asked for at a frame past its first, so the pictures come through pixbuf here.
KdenliveCase() {  # NAME RATE IN_CLOCK OUT_CLOCK IN OUT FLAGS OPTIONS, then transition properties
  local name=$1 rate=$2 inClock=$3 outClock=$4 tin=$5 tout=$6 flags=$7 options=$8
  shift 8
  local dir=$work/$name width=160 height=120 count=$((tout + 6)) length=$((tout - tin + 1))
  mkdir -p "$dir"
  "$check" pictures "$dir" "$width" "$height" || { Fail "$name: no pictures"; return; }
  STILLS=pixbuf RATE=$rate TRANSITION_IN=$inClock TRANSITION_OUT=$outClock Render "$dir" "$width" "$height" "$count" "$dir/melt.bgr" \
    kdenlive_id=frei0r.prendle hour=01:00:00.000 "progress=00:00:00.000=0;00:00:02.960=1" "$@" || return
  "$check" expect "$dir/a.ppm" "$dir/b.ppm" "$length" "$flags" "$options" "$dir/expect.bgr" || { Fail "$name: no reference"; return; }
  dd if="$dir/melt.bgr" of="$dir/range.bgr" bs=$((width * height * 3)) skip="$tin" count="$length" status=none
  "$check" sheet "$dir/range.bgr" "$width" "$height" "$length" 6 "$out/$name.png"
  local result
  if ! result=$("$check" compare "$dir/range.bgr" "$dir/expect.bgr"); then
    Fail "$name: frames $tin to $tout differ from the transition over that range: $result"
  fi
  Frame "$dir/melt.bgr" $((tin - 1)) "$width" "$height" "$dir/before.bgr"
  Frame "$dir/expect.bgr" $((length - 1)) "$width" "$height" "$dir/b.bgr"
  [[ $("$check" compare "$dir/before.bgr" "$dir/b.bgr") == same ]] || Fail "$name: the frame before the composition is not clip B"
  echo "  $name: frames $tin to $tout of $count: $result"
}
echo "compositions as Kdenlive saves them (contact sheets in $out):"
# 25 fps, shortened to frames 4 to 13 of 20, anti-aliased and down-left (0x10, options 0x70).
KdenliveCase kdenlive-shortened 25/1 00:00:00.160 00:00:00.520 4 13 0x10 0x70 direction=down-left reverse=0 antialias=1
# 29.97 fps, where an hour is no whole number of frames: frames 7 to 31, reversed, up.
KdenliveCase kdenlive-ntsc-reversed 30000/1001 00:00:00.234 00:00:01.034 7 31 0x02 0x01 direction=up reverse=1 antialias=0

# The example project renders, and its transition does something: compared with the same project
# held at progress 0 and at 1, the first transition frame equals the first, the last the second,
# and a frame in between equals neither.
echo "example project $(basename "$example"):"
dir=$work/example
mkdir -p "$dir"
read -r width height < <(sed -n 's/.*<profile[^>]* width="\([0-9]*\)" height="\([0-9]*\)".*/\1 \2/p' "$example")
read -r tin tout < <(sed -n 's/.*<transition[^>]* in="\([0-9]*\)" out="\([0-9]*\)".*/\1 \2/p' "$example")
RenderExample() {  # PROGRESS OUTPUT
  sed "s|<property name=\"progress\">[^<]*</property>|<property name=\"progress\">$1</property>|" "$example" >"$dir/example.mlt"
  (cd "$(dirname "$example")" && Melt "$dir/melt.log" "$2" "$dir/example.mlt" -consumer "avformat:$2" f=rawvideo \
     vcodec=rawvideo pix_fmt=bgr24 an=1 real_time=-1) || { Fail "example: melt failed"; return 1; }
  ! grep -q 'failed to load' "$dir/melt.log" || { Fail "example: $(grep 'failed to load' "$dir/melt.log" | head -n 1)"; return 1; }
}
if [[ -z ${width:-} || -z ${tin:-} ]]; then
  Fail "example: no profile size or transition range found"
elif RenderExample "0=0;-1=1" "$dir/full.bgr" && RenderExample 0 "$dir/zero.bgr" && RenderExample 1 "$dir/one.bgr"; then
  frames=$(($(stat -c %s "$dir/full.bgr") / (width * height * 3)))
  middle=$(((tin + tout) / 2))
  for f in full zero one; do
    Frame "$dir/$f.bgr" "$tin" "$width" "$height" "$dir/$f-in.bgr"
    Frame "$dir/$f.bgr" "$tout" "$width" "$height" "$dir/$f-out.bgr"
    Frame "$dir/$f.bgr" "$middle" "$width" "$height" "$dir/$f-middle.bgr"
  done
  "$check" compare "$dir/full-in.bgr" "$dir/zero-in.bgr" >/dev/null || Fail "example: the first transition frame is not clip A"
  "$check" compare "$dir/full-out.bgr" "$dir/one-out.bgr" >/dev/null || Fail "example: the last transition frame is not clip B"
  "$check" compare "$dir/full-middle.bgr" "$dir/zero-middle.bgr" >/dev/null && Fail "example: the middle frame is clip A"
  "$check" compare "$dir/full-middle.bgr" "$dir/one-middle.bgr" >/dev/null && Fail "example: the middle frame is clip B"
  # Every fifth frame of the transition, for people to look at.
  for ((i = tin; i <= tout; i += 5)); do Frame "$dir/full.bgr" "$i" "$width" "$height" "$dir/pick-$(printf %04d "$i").bgr"; done
  cat "$dir"/pick-*.bgr >"$dir/picks.bgr"
  "$check" sheet "$dir/picks.bgr" "$width" "$height" "$(ls "$dir"/pick-*.bgr | wc -l)" 4 "$out/example.png"
  echo "  $frames frames of ${width}x$height, transition from frame $tin to $tout"
fi

# The README's command line: two clips with sound, the picture crossing with frei0r.prendle and
# the sound with MLT's mix over the same frames. A's 440 Hz tone dominates where the transition
# begins, B's 880 Hz where it ends, and they are about even in the middle.
echo "sound crossing with the picture:"
dir=$work/sound
mkdir -p "$dir"
ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac "$dir/a.mp4" &&
  ffmpeg -v error -f lavfi -i smptebars=size=160x120:rate=25 -f lavfi -i sine=frequency=880:sample_rate=48000 -t 3 \
    -c:v libx264 -pix_fmt yuv420p -c:a aac "$dir/b.mp4" || Fail "sound: no clips"
if Melt "$dir/melt.log" "$dir/out.wav" "$dir/a.mp4" out=74 -track -blank 49 "$dir/b.mp4" out=74 \
     -transition frei0r.prendle in=50 out=74 a_track=0 b_track=1 "progress=0=0;-1=1" direction=up-left \
     -transition mix in=50 out=74 a_track=0 b_track=1 start=0 end=1 \
     -consumer avformat:"$dir/out.wav"; then
  python3 - "$dir/out.wav" <<'PY' || Fail "sound: the tones do not cross over the transition"
import math, struct, sys, wave
w = wave.open(sys.argv[1])
rate, channels = w.getframerate(), w.getnchannels()
samples = struct.unpack('<%dh' % (w.getnframes() * channels), w.readframes(w.getnframes()))[::channels]
def level(t, f):  # Goertzel over 0.1 s from time t
    seg = samples[int(t * rate):int(t * rate) + rate // 10]
    k = 2 * math.cos(2 * math.pi * f / rate); s1 = s2 = 0.0
    for x in seg: s1, s2 = x + k * s1 - s2, s1
    return math.sqrt(max(s1 * s1 + s2 * s2 - k * s1 * s2, 0)) / max(len(seg), 1)
start, middle, end = ((level(t, 440), level(t, 880)) for t in (2.0, 2.45, 2.85))
print("  440 Hz against 880 Hz at the start %.0f:%.0f, middle %.0f:%.0f, end %.0f:%.0f" % (*start, *middle, *end))
sys.exit(0 if start[0] > 10 * start[1] and end[1] > 5 * end[0] and 0.5 < middle[0] / middle[1] < 2 else 1)
PY
else
  Fail "sound: melt failed: $(tail -n 2 "$dir/melt.log")"
fi

# Slices and several render threads at once: melt then replaces its instances every few frames,
# and each new one must still put the strips of its first frame together. Video clips, not
# stills (melt's image producers hand over white frames under load with several threads).
echo "threads=4 on the transition with three render threads:"
RenderClips() {  # OUTPUT, then melt arguments
  local output=$1
  shift
  Melt "$dir/melt.log" "$output" "$dir/a.mp4" out=74 -track -blank 24 "$dir/b.mp4" out=74 \
    -transition frei0r.prendle in=25 out=74 a_track=0 b_track=1 "progress=0=0;-1=1" antialias=1 "$@" \
    -consumer avformat:"$output" f=rawvideo vcodec=rawvideo pix_fmt=bgr24 an=1 && [[ -s $output ]]
}
if RenderClips "$dir/one.bgr" real_time=-1 && RenderClips "$dir/sliced.bgr" threads=4 real_time=-3; then
  result=$("$check" compare "$dir/sliced.bgr" "$dir/one.bgr") || Fail "threads with render threads: $result"
  echo "  against one thread without slices: $result"
else
  Fail "threads with render threads: melt failed: $(tail -n 2 "$dir/melt.log")"
fi

echo "melt test: $failures failures"
[[ $failures -eq 0 ]]
