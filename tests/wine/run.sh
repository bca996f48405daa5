#!/usr/bin/env bash
# The Windows module in a Windows process: runs prendle-host.exe (mingw-i686) under a headless Wine
# with build/mingw-i686/prendle.vfx, checks the description bytes it reports (code page 1252), and
# compares its frames with those its Linux twin renders with build/i686-linux/prendle.vfx. Both
# 32-bit builds use SSE2 arithmetic without contraction, so the frames should be the same bytes;
# the largest difference and the share of differing bytes are printed, and the test fails above a
# difference of 1 or above 0.1 % of the bytes.
#
# Then lanes-check of both builds: the vector lanes each picks, all variants giving the same bytes
# with the stack off alignment. Needs both presets built. Ends with one summary line; exits
# non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=${PRENDLE_BUILD_ROOT:-build}
here=$(pwd)

winBuild=$root/mingw-i686
linuxBuild=$root/i686-linux
winHost=$winBuild/hosts/win32/prendle-host.exe
linuxHost=$linuxBuild/hosts/win32/prendle-host
winModule=$winBuild/prendle.vfx
linuxModule=$linuxBuild/prendle.vfx

Summary() {
  echo "wine: $1"
  exit "$2"
}

for f in "$winHost" "$winModule" "$linuxHost" "$linuxModule"; do
  [[ -f $f ]] || Summary "FAIL, $f is missing (build the mingw-i686 and i686-linux presets first)" 1
done
command -v wine >/dev/null || Summary "FAIL, wine is not installed (wine and wine32:i386)" 1
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

# Wine's ANSI code page follows the locale; no display, no debug chatter, and no prompts for the
# .NET and HTML engines while the prefix is made.
export LC_ALL=C.UTF-8 WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
WINEPREFIX=$(mktemp -d)
export WINEPREFIX
work=$(mktemp -d)
Cleanup() {
  "$wineserver" -k >/dev/null 2>&1
  rm -rf "$WINEPREFIX" "$work"
}
trap Cleanup EXIT

mkdir -p "$work/win" "$work/linux"
Abs() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }

# Wine's drive Z: is the Unix root; Win32 calls take forward slashes.
wine "$(Abs "$winHost")" "Z:$(Abs "$winModule")" "Z:$work/win" >"$work/win.raw" 2>"$work/win.err"
winStatus=$?
tr -d '\r' <"$work/win.raw" >"$work/win.txt"
"$linuxHost" "$linuxModule" "$work/linux" >"$work/linux.txt" 2>&1
linuxStatus=$?

failures=0
Fail() {
  failures=$((failures + 1))
  echo "FAIL: $1"
}

echo "Windows host under Wine (exit $winStatus):"
# Every line but the frame lines that went well, which only count.
grep -v '^frame .* ok$' "$work/win.txt" | sed 's/^/  /'
echo "  ($(grep -c '^frame .* ok$' "$work/win.txt") frames rendered and checked by the host)"
grep -v "configuration in .* has been updated" "$work/win.err" | head -n 20 | sed 's/^/  stderr: /'
[[ $winStatus -eq 0 ]] || Fail "the Windows host exited with $winStatus"
[[ $linuxStatus -eq 0 ]] || { Fail "the Linux twin exited with $linuxStatus"; grep -E '^(FAIL|summary)' "$work/linux.txt" | sed 's/^/  linux: /'; }

# The description bytes, worked out here independently of the host's own check.
Hex() { od -An -tx1 -v | tr -s ' \n' ' ' | sed 's/ $//'; }
Field() { sed -n "s/^$1: //p" "$work/win.txt"; }
ExpectHex() {
  local label=$1 text=$2 want
  want=$( { printf '%s' "$text" | iconv -f UTF-8 -t CP1252; printf '\0'; } | Hex)
  [[ " $(Field "$label")" == "$want" ]] || Fail "$label: got '$(Field "$label")', want '${want# }'"
}
ExpectHex category-hex "3D"
ExpectHex name-hex "Carvelle-3D"
ExpectHex description-hex "Va apparaît sur les faces d'une boîte qui se replie et s'envole hors de l'image."
[[ $(Field description-length) == 80 ]] || Fail "description length $(Field description-length), want 80"
[[ $(Field description-hex | tr ' ' '\n' | grep -c '^ee$') == 2 ]] || Fail "the description lacks two bytes 0xEE"

# Same calls, same results: the frame lines of both hosts must agree.
diff <(grep '^frame ' "$work/win.txt") <(grep '^frame ' "$work/linux.txt") >"$work/lines.diff" ||
  { Fail "the hosts' frame lines differ"; sed 's/^/  /' "$work/lines.diff"; }

# Byte comparison of every frame file: count of differing bytes and the largest difference.
frames=0 total=0 differing=0 largest=0
for linuxFrame in "$work"/linux/*.bgr; do
  name=$(basename "$linuxFrame")
  winFrame=$work/win/$name
  frames=$((frames + 1))
  size=$(stat -c %s "$linuxFrame")
  total=$((total + size))
  if [[ ! -f $winFrame || $(stat -c %s "$winFrame") -ne $size ]]; then
    Fail "$name: missing or of another size in the Windows output"
    differing=$((differing + size))
    continue
  fi
  read -r count most < <(cmp -l "$linuxFrame" "$winFrame" |
    awk 'function oct(s,  v, i) { v = 0; for (i = 1; i <= length(s); i++) v = v * 8 + substr(s, i, 1); return v }
         { d = oct($2) - oct($3); if (d < 0) d = -d; if (d > m) m = d; n++ }
         END { print n + 0, m + 0 }')
  if [[ $count -gt 0 ]]; then
    echo "  $name: $count bytes differ, largest difference $most"
    differing=$((differing + count))
    ((most > largest)) && largest=$most
  fi
done
[[ $frames -gt 0 ]] || Fail "the Linux twin wrote no frames"
share=$(awk -v d="$differing" -v t="$total" 'BEGIN { printf "%.4f", t ? 100 * d / t : 0 }')
comparison="$frames frames, $total bytes compared: $differing differ ($share %), largest difference $largest"
echo "Windows against Linux module: $comparison"
((largest <= 1)) || Fail "a byte differs by $largest (at most 1 allowed)"
awk -v d="$differing" -v t="$total" 'BEGIN { exit !(d * 1000 <= t) }' || Fail "more than 0.1 % of the bytes differ"

# The vector lanes each 32-bit build picks on this processor, every variant checked against the
# scalar one with the stack off alignment (lanes-check.cpp).
lanes=""
for side in linux win; do
  if [[ $side == win ]]; then
    check=$winBuild/tests/wine/lanes-check.exe
    # A time limit: an unload that waited for its workers forever would hang here.
    [[ -f $check ]] && timeout 300 wine "$(Abs "$check")" "Z:$(Abs "$winModule")" 2>/dev/null | tr -d '\r' >"$work/lanes-$side.txt"
  else
    check=$linuxBuild/tests/wine/lanes-check
    [[ -f $check ]] && "$check" >"$work/lanes-$side.txt" 2>&1
  fi
  [[ -f $check ]] || { Fail "$check is missing"; continue; }
  echo "lanes-check, $side:"
  sed 's/^/  /' "$work/lanes-$side.txt"
  grep -q '^lanes-check: PASS' "$work/lanes-$side.txt" || Fail "lanes-check failed in the $side build"
  lanes="$lanes, $side $(sed -n 's/^lanes: rasterizer \([a-z0-9]*\), blit \([a-z0-9]*\).*/\1 (blit \2)/p' "$work/lanes-$side.txt")"
done

if [[ $failures -eq 0 ]]; then
  Summary "PASS, description bytes as expected, $comparison$lanes" 0
fi
Summary "FAIL ($failures failures), $comparison" 1
