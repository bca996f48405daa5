#!/usr/bin/env bash
# The Kdenlive description in the real Kdenlive (Debian's 22.12), on a headless X server: a new
# project gets two clips that overlap on tracks V1 and V2, the composition is dropped onto the upper
# clip from the composition list (found by the words "box", "cube", "fold" and "3D") and Kdenlive
# saves the project. Then Reverse is ticked and unticked, Anti-aliasing ticked and another
# direction chosen, the composition is shortened by dragging its end, and Kdenlive saves it again;
# then two of its frames are shown in the monitor (MLT then holds any animated parameter at the
# length it has) and it is shortened again; last, with the playhead inside it, Reverse is ticked
# and the composition lengthened. In each saved project the transition must be frei0r.prendle
# timed by its own range (the fixed "hour", no progress of a stale length); melt renders each,
# and the first, middle and last frames of the composition are written as PNGs to look at (the
# first is clip A, the last clip B, the middle the box in flight).
#
# Usage: check.sh PLUGIN_DIR OUTDIR     (PLUGIN_DIR holds prendle.so, e.g. build/release/hosts/frei0r/frei0r-1)
# Needs kdenlive, xvfb-run, xdotool, ImageMagick, ffmpeg and melt. Not part of ctest: Kdenlive is a large
# install that CI does not have, and the clicks below are tied to the window layout of a fresh
# Kdenlive 22.12 configuration on a 1600 x 1000 screen. Takes about two minutes.
set -euo pipefail

if [[ ${1:-} == --inside ]]; then
  # Runs on the X server that xvfb-run started: drive Kdenlive.
  work=$2
  log=$work/kdenlive.log
  dbus-run-session -- kdenlive -i "$work/a.mp4,$work/b.mp4" >"$log" 2>&1 &
  session_pid=$!
  Shot() { import -window root "$work/$1.png" 2>/dev/null || true; }
  Drag() {  # FROM_X FROM_Y TO_X TO_Y, in small steps so that Qt sees a drag
    xdotool mousemove "$1" "$2"; sleep 0.3; xdotool mousedown 1; sleep 0.3
    for i in 1 2 3 4 5 6 7 8 9 10; do
      xdotool mousemove $(($1 + ($3 - $1) * i / 10)) $(($2 + ($4 - $2) * i / 10)); sleep 0.1
    done
    sleep 0.5; xdotool mouseup 1; sleep 1.5
  }
  Click() { xdotool mousemove "$1" "$2" click 1; sleep "${3:-1}"; }
  Resize() {  # X Y TO_X: an item's edge dragged a pixel and then 2 a step, held a moment first
    # (hovering a second shows a tooltip, and the drag then lengthens the item to the next clip
    # edge instead; so do other paces, which this one avoids)
    local x step=$(($3 > $1 ? 2 : -2))
    xdotool mousemove "$1" "$2"; sleep 0.3; xdotool mousedown 1; sleep 0.3
    for ((x = $1 + step / 2; (x - $3) * step < 0; x += step)); do xdotool mousemove "$x" "$2"; sleep 0.15; done
    xdotool mousemove "$3" "$2"; sleep 0.5; xdotool mouseup 1; sleep 1.5
  }
  Windows() { for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do xdotool getwindowname "$w"; done; }
  # Kdenlive's questions at start-up (a fresh configuration, missing optional packages, a profile
  # for the clips) each take their default answer, until the main window has been alone for a
  # few seconds.
  quiet=0
  for _ in $(seq 90); do
    names=$(Windows)
    if grep -qE '^(Question|Welcome|Warning|Information)' <<<"$names"; then
      xdotool key Return; quiet=0
    elif grep -q 'Kdenlive$' <<<"$names"; then
      quiet=$((quiet + 1)); ((quiet >= 4)) && break
    fi
    sleep 1
  done
  Shot 1-started
  # The track headers' green labels give the rows of V2 and V1; the panel tabs lie a fixed
  # distance above them.
  read -r v2 v1 < <(convert "$work/1-started.png" -crop 1x1000+62+0 +repage -depth 8 txt:- |
    awk 'NR > 1 && $3 == "#4CD385" { split($1, p, /[,:]/); y = p[2]; if (y > last + 20) print y; last = y }' |
    head -n 2 | tr '\n' ' ') || true
  [[ -n ${v1:-} ]] || { echo "no track rows found" >&2; v2=593; v1=667; }
  tabs=$((v2 - 128))
  # Clip A (8 s) onto V1 at about 3 s, clip B (4 s) onto V2 at about 5 s: they overlap from 5 s
  # to 9 s. The timeline shows 12 pixels a second from x 170.
  Drag 52 115 200 $((v1 + 30))
  Drag 52 160 232 $((v2 + 30))
  Shot 2-clips
  # The composition list, filtered to ours, and the composition dropped near the start of clip B.
  Click 122 "$tabs"
  Click 200 75 0.5
  xdotool type --delay 30 'Carvelle'; sleep 1
  Drag 67 100 238 $((v2 + 45))
  Shot 3-composition
  # File > Save As, a file name, Return.
  Click 20 10
  Click 65 136 2
  xdotool key ctrl+a; xdotool type --delay 20 "$work/project.kdenlive"; xdotool key Return; sleep 3
  Shot 4-saved
  cp "$work/project.kdenlive" "$work/dropped.kdenlive" 2>/dev/null || true
  # The composition selected, its panel shown, Reverse ticked and unticked (the playhead stays at
  # the start, outside the composition), Anti-aliasing ticked and the direction one up the list
  # (Down left), then its end (at 8.68 s, x 274) dragged about 1 s to the left.
  Click 255 $((v2 + 50))
  Click 1095 $((v2 + 192)) 1.5
  Click 1148 $((v2 - 17)) 1.5
  Click 1148 $((v2 - 17)) 1.5
  Click 1148 $((v2 + 1)) 1.5
  Click 1235 $((v2 - 37)) 1
  xdotool key Up; sleep 0.3; xdotool key Return; sleep 1.5
  Shot 5-reverse
  # A click on the composition first gives the timeline the focus the drag of a handle needs.
  Click 255 $((v2 + 50))
  Resize 273 $((v2 + 50)) 261
  Shot 6-resized
  xdotool key ctrl+s; sleep 3
  cp "$work/project.kdenlive" "$work/resized.kdenlive" 2>/dev/null || true
  # Two frames inside the composition shown in the monitor (the ruler at 6.7 s and 6.8 s), the
  # composition shortened again (its end now at 7.84 s, x 264). MLT now holds any animated
  # parameter at the length the composition had, and Kdenlive would save it so.
  Click 250 $((v2 - 33)) 1.5
  Click 252 $((v2 - 33)) 1.5
  Click 250 $((v2 + 50))
  Resize 263 $((v2 + 50)) 255
  Shot 7-previewed
  xdotool key ctrl+s; sleep 3
  cp "$work/project.kdenlive" "$work/previewed.kdenlive" 2>/dev/null || true
  # With the playhead inside the composition (6.6 s), Reverse ticked and left on; then the
  # composition lengthened again: the playhead to 7.7 s and Resize Item End (its key, ")"). (Its
  # end, at x 251.6 now, is too narrow a handle to drag.)
  Click 248 $((v2 - 33)) 1.5
  Click 1148 $((v2 - 17)) 1.5
  Click 245 $((v2 + 50))
  Click 262 $((v2 - 33)) 1.5
  xdotool key parenright; sleep 1.5
  Shot 8-reversed
  xdotool key ctrl+s; sleep 3
  cp "$work/project.kdenlive" "$work/reversed.kdenlive" 2>/dev/null || true
  # Kdenlive's search finds the composition by these words in its name.
  for word in box cube fold 3D; do
    Click 200 75 0.3; xdotool key ctrl+a; xdotool type --delay 30 "$word"; sleep 1
    Shot "0-search-$word"
  done
  # Kdenlive itself is dbus-run-session's child; once it ends, dbus-run-session ends its bus too.
  pids=$(pgrep -P "$session_pid" -x kdenlive || true)
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 10); do kill -0 "$session_pid" 2>/dev/null || break; sleep 1; done
  for pid in $pids; do kill -9 "$pid" 2>/dev/null || true; done
  wait "$session_pid" 2>/dev/null || true
  exit 0
fi

[[ $# -eq 2 ]] || { echo "usage: $0 PLUGIN_DIR OUTDIR" >&2; exit 2; }
for tool in kdenlive xvfb-run xdotool convert import ffmpeg melt dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "check.sh: $tool is not installed" >&2; exit 2; }
done
here=$(cd "$(dirname "$0")" && pwd)
plugin=$(cd "$1" && pwd)/prendle.so
[[ -f $plugin ]] || { echo "check.sh: no prendle.so in $1" >&2; exit 2; }
mkdir -p "$2"
out=$(cd "$2" && pwd)
work=$(mktemp -d)
[[ -n ${KEEP:-} ]] && echo "work folder: $work"
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT  # KEEP=1 keeps the work folder

# A home of its own: a fresh Kdenlive configuration, the description where Kdenlive looks for
# user compositions and the plug-in in a folder MLT searches by default.
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME/.local/share/kdenlive/transitions" "$HOME/.frei0r-1/lib" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cp "$here/frei0r_prendle.xml" "$HOME/.local/share/kdenlive/transitions/"
cp "$plugin" "$HOME/.frei0r-1/lib/"
unset FREI0R_PATH MLT_FREI0R_PLUGIN_PATH

# Clip A: a test pattern with a 440 Hz tone, 8 s; clip B: colour bars with 880 Hz, 4 s.
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 8 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac "$work/a.mp4"
ffmpeg -v error -f lavfi -i smptebars=size=320x240:rate=25 -f lavfi -i sine=frequency=880 -t 4 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac "$work/b.mp4"

rm -f "$out"/[0-8]-*.png
timeout 300 xvfb-run -a -s '-screen 0 1600x1000x24' bash "$0" --inside "$work" ||
  echo "check.sh: driving Kdenlive failed or took more than 5 minutes" >&2
cp "$work"/[0-8]-*.png "$out/" 2>/dev/null || true
failures=0

# The search: each word leaves an entry in the list, whose first row (y 93 to 107) then holds the
# light letters of its name; the empty list is dark there.
for word in box cube fold 3D; do
  shot=$out/0-search-$word.png
  [[ -f $shot ]] || { echo "FAIL: no screenshot of the search for '$word'"; failures=$((failures + 1)); continue; }
  lit=$(convert "$shot" -crop 300x14+20+93 +repage -colorspace Gray -threshold 60% -format '%[fx:mean]' info:)
  awk -v m="$lit" 'BEGIN { exit !(m > 0.01) }' ||
    { echo "FAIL: searching for '$word' lists no composition ($shot)"; failures=$((failures + 1)); }
done

# One saved project: its composition's range and progress, the progress running from 0 at the
# first frame to 1 at the last, and melt's rendering of it: the first, middle and last frames of
# the composition, the last being clip B (as in the frame before the composition, where clip B on
# V2 already covers A), the middle neither.
Check() {  # PROJECT LABEL
  local project=$1 label=$2 tin tout progress
  if [[ ! -f $project ]]; then
    echo "FAIL: Kdenlive saved no $label project (screenshots in $out)"; failures=$((failures + 1)); return
  fi
  cp "$project" "$out/$label.kdenlive"
  local reverse antialias direction hour
  read -r tin tout hour reverse antialias direction progress < <(python3 - "$project" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
fps = 25.0
def frames(t):
    h, m, s = t.split(':')
    return round((int(h) * 3600 + int(m) * 60 + float(s)) * fps)
for t in root.iter('transition'):
    props = {p.get('name'): (p.text or '') for p in t.iter('property')}
    if props.get('mlt_service') == 'frei0r.prendle':
        print(frames(t.get('in')), frames(t.get('out')),
              *(props.get(k) or '-' for k in ('hour', 'reverse', 'antialias', 'direction', 'progress')))
        break
PY
  )
  if [[ -z ${tin:-} ]]; then
    echo "FAIL: the $label project has no frei0r.prendle composition"; failures=$((failures + 1)); return
  fi
  echo "$label: composition frames $tin to $tout, hour '$hour', reverse $reverse, antialias $antialias, direction $direction, progress '$progress'"
  echo "$tin $tout $reverse $antialias $direction" >"$work/$label.range"
  # The plug-in times the composition by its own range only with the constant hour: a progress
  # saved instead would be held at some length the composition once had.
  [[ $hour == 01:00:00.000 ]] || { echo "FAIL: $label: the composition is not timed by its own range (hour '$hour')"; failures=$((failures + 1)); }
  melt "$project" out=$((tout + 5)) -consumer avformat:"$work/$label.mkv" vcodec=ffv1 an=1 >"$work/$label-melt.log" 2>&1 ||
    { echo "FAIL: melt could not render the $label project"; tail -n 5 "$work/$label-melt.log"; failures=$((failures + 1)); return; }
  grep -q 'failed to load transition "frei0r.prendle"' "$work/$label-melt.log" &&
    { echo "FAIL: melt did not find the plug-in"; failures=$((failures + 1)); return; }
  local middle=$(((tin + tout) / 2)) late=$((tin + (tout - tin) * 3 / 4)) f
  for f in $((tin - 1)) "$tin" "$middle" "$late" "$tout"; do
    ffmpeg -v error -y -i "$work/$label.mkv" -vf "select=eq(n\,$f)" -frames:v 1 "$work/$label-$f.png"
  done
  cp "$work/$label-$tin.png" "$work/$label-$middle.png" "$work/$label-$tout.png" "$out/"
  ffmpeg -v error -y -i "$work/$label-$tin.png" -i "$work/$label-$middle.png" -i "$work/$label-$tout.png" \
    -filter_complex hstack=3 "$out/$label-composition.png"
  Psnr() { ffmpeg -i "$1" -i "$2" -lavfi psnr -f null - 2>&1 | sed -n 's/.*average:\([0-9.inf]*\).*/\1/p' | tail -n 1; }
  # B's frames are still colour bars: the composition's last frame is B up to the conversions
  # through the transition's RGBA frames (about 40 dB); the box in flight is far below 20 dB.
  local last middleB middleA lateB
  last=$(Psnr "$work/$label-$tout.png" "$work/$label-$((tin - 1)).png")
  lateB=$(Psnr "$work/$label-$late.png" "$work/$label-$((tin - 1)).png")
  middleB=$(Psnr "$work/$label-$middle.png" "$work/$label-$((tin - 1)).png")
  middleA=$(Psnr "$work/$label-$middle.png" "$work/$label-$tin.png")
  echo "  $label: last frame against clip B $last dB, middle against B $middleB dB and against the first $middleA dB, three quarters in against B $lateB dB"
  awk -v p="$last" 'BEGIN { exit !(p == "inf" || p + 0 >= 30) }' || { echo "FAIL: $label: the last frame is not clip B"; failures=$((failures + 1)); }
  awk -v b="$middleB" -v a="$middleA" 'BEGIN { exit !(b != "inf" && b + 0 < 25 && a != "inf" && a + 0 < 25) }' ||
    { echo "FAIL: $label: the middle frame is not the box in flight"; failures=$((failures + 1)); }
  # A progress held at a shorter length would be over before the composition is.
  awk -v b="$lateB" 'BEGIN { exit !(b != "inf" && b + 0 < 25) }' ||
    { echo "FAIL: $label: three quarters in, the box is gone already"; failures=$((failures + 1)); }
  echo "  $label: first, middle and last frames: $out/$label-composition.png"
}
Check "$work/dropped.kdenlive" dropped
Check "$work/resized.kdenlive" resized
Check "$work/previewed.kdenlive" previewed
Check "$work/reversed.kdenlive" reversed
# What the clicks did, so that a passing check is known to have covered the cases.
Range() { [[ -f $work/$1.range ]] && cat "$work/$1.range"; }
if read -r din dout _ <<<"$(Range dropped)" && read -r rin rout rrev raa rdir <<<"$(Range resized)"; then
  ((rin == din && rout < dout)) || { echo "FAIL: the composition was not shortened at its end ($din-$dout, then $rin-$rout)"; failures=$((failures + 1)); }
  [[ $rrev == 0 && $raa == 1 && $rdir == down-left ]] ||
    { echo "FAIL: after the clicks on the panel: reverse $rrev, antialias $raa, direction $rdir (want 0, 1, down-left)"; failures=$((failures + 1)); }
fi
if read -r pin pout _ <<<"$(Range previewed)" && [[ -n ${rout:-} ]]; then
  ((pin == rin && pout < rout)) || { echo "FAIL: the previewed composition was not shortened ($rin-$rout, then $pin-$pout)"; failures=$((failures + 1)); }
fi
if read -r vin vout vrev _ <<<"$(Range reversed)" && [[ -n ${pout:-} ]]; then
  ((vin == pin && vout > pout && vrev == 1)) ||
    { echo "FAIL: the reversed composition was not lengthened with Reverse on ($pin-$pout, then $vin-$vout, reverse $vrev)"; failures=$((failures + 1)); }
fi
echo "kdenlive check: $failures failures"
[[ $failures -eq 0 ]]
