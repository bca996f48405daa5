#!/usr/bin/env bash
# Renders the demo transition and lays twelve of its frames out as docs/contact-sheet.png, the
# picture in the README. Needs a release build (scripts/demo.sh makes one) and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."
prendle=${PRENDLE:-build/release/hosts/cli/prendle}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$prendle" demo -o "$work/demo" >/dev/null
frames=()
for i in 1 4 7 10 13 16 20 24 29 35 42 50; do frames+=("$work/demo/frames/frame$(printf %04d "$i").png"); done
montage "${frames[@]}" -tile 4x3 -geometry 320x180+3+3 -background '#202020' docs/contact-sheet.png
echo "wrote docs/contact-sheet.png"
