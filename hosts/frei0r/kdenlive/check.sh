#!/usr/bin/env bash
# The Kdenlive description in the real Kdenlive (Debian's 22.12), on a headless X server: a new
# project gets two clips that overlap on tracks V1 and V2, the composition is dropped onto the upper
# clip from the composition list, and Kdenlive saves the project. The saved transition must be
# frei0r.prendle with a progress that runs from 0 at its first frame to 1 at its last; melt then
# renders the project and the first, middle and last frames of the composition are written as PNGs
# to look at (the first is clip A, the last clip B, the middle the box in flight).
#
# Usage: check.sh PLUGIN_DIR OUTDIR     (PLUGIN_DIR holds prendle.so, e.g. build/release/hosts/frei0r/frei0r-1)
# Needs kdenlive, xvfb-run, xdotool, ImageMagick, ffmpeg and melt. Not part of ctest: Kdenlive is a large
# install that CI does not have, and the clicks below are tied to the window layout of a fresh
# Kdenlive 22.12 configuration on a 1600 x 1000 screen. Takes about a minute.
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

rm -f "$out"/[1-4]-*.png
timeout 300 xvfb-run -a -s '-screen 0 1600x1000x24' bash "$0" --inside "$work" ||
  echo "check.sh: driving Kdenlive failed or took more than 5 minutes" >&2
cp "$work"/[1-4]-*.png "$out/" 2>/dev/null || true
project=$work/project.kdenlive
if [[ ! -f $project ]]; then
  echo "FAIL: Kdenlive saved no project (screenshots in $out)"
  exit 1
fi
cp "$project" "$out/"

# The saved composition: its range and its progress.
read -r tin tout progress < <(python3 - "$project" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
fps = 25.0
def frames(t):
    h, m, s = t.split(':')
    return round((int(h) * 3600 + int(m) * 60 + float(s)) * fps)
for t in root.iter('transition'):
    props = {p.get('name'): (p.text or '') for p in t.iter('property')}
    if props.get('mlt_service') == 'frei0r.prendle':
        print(frames(t.get('in')), frames(t.get('out')), props.get('progress', '(none)'))
        break
PY
)
if [[ -z ${tin:-} ]]; then
  echo "FAIL: the saved project has no frei0r.prendle composition (screenshots in $out)"
  exit 1
fi
echo "composition: frames $tin to $tout, progress '$progress'"
failures=0
# A progress that runs from 0 at the first frame to 1 at the last: the two keyframes "0=0;-1=1",
# or keyframes whose first value is 0 and whose last is 1 at the composition's last frame.
python3 - "$progress" $((tout - tin)) <<'PY' || { echo "FAIL: progress does not run from 0 to 1"; failures=$((failures + 1)); }
import re, sys
keys = [k.split('=', 1) for k in sys.argv[1].split(';') if '=' in k]
last = int(sys.argv[2])
def at(p):
    p = re.sub(r'[|~]$', '', p)
    if ':' in p:
        h, m, s = p.split(':'); return round((int(h) * 3600 + int(m) * 60 + float(s)) * 25)
    n = int(p); return n + last + 1 if n < 0 else n
ok = len(keys) >= 2 and at(keys[0][0]) == 0 and float(keys[0][1]) == 0 and at(keys[-1][0]) == last and float(keys[-1][1]) == 1
sys.exit(0 if ok else 1)
PY

# melt renders the project as Kdenlive would; the composition's first, middle and last frames.
melt "$project" out=$((tout + 5)) -consumer avformat:"$work/render.mkv" vcodec=ffv1 an=1 >"$work/melt.log" 2>&1 ||
  { echo "FAIL: melt could not render the project"; tail -n 5 "$work/melt.log"; exit 1; }
grep -q 'failed to load transition "frei0r.prendle"' "$work/melt.log" && { echo "FAIL: melt did not find the plug-in"; exit 1; }
middle=$(((tin + tout) / 2))
for f in "$tin" "$middle" "$tout"; do
  ffmpeg -v error -y -i "$work/render.mkv" -vf "select=eq(n\,$f)" -frames:v 1 "$out/frame-$f.png"
done
ffmpeg -v error -y -i "$out/frame-$tin.png" -i "$out/frame-$middle.png" -i "$out/frame-$tout.png" \
  -filter_complex hstack=3 "$out/composition.png"
same() { cmp -s <(ffmpeg -v quiet -i "$1" -f rawvideo -pix_fmt rgb24 - 2>/dev/null) <(ffmpeg -v quiet -i "$2" -f rawvideo -pix_fmt rgb24 - 2>/dev/null); }
same "$out/frame-$middle.png" "$out/frame-$tin.png" && { echo "FAIL: the middle frame is the first"; failures=$((failures + 1)); }
same "$out/frame-$middle.png" "$out/frame-$tout.png" && { echo "FAIL: the middle frame is the last"; failures=$((failures + 1)); }
echo "first, middle and last frames of the composition: $out/composition.png"
echo "kdenlive check: $failures failures"
[[ $failures -eq 0 ]]
