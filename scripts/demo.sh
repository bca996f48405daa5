#!/usr/bin/env bash
# The demo transition: installs what is needed, builds the release preset and runs the demo, which
# writes its frames to out/demo. Without the command-line host it describes the module instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh demo
cmake --preset release >/dev/null
cmake --build --preset release

cli=build/release/hosts/cli/prendle
if [[ -x $cli ]]; then
  exec "$cli" demo -o out/demo
fi

cc -std=c11 -Wall -Wextra -O2 -Iinclude -o build/release/vfxinfo scripts/vfxinfo.c -ldl
build/release/vfxinfo build/release/prendle.vfx
