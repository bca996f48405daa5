#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need. As root it installs what
# is missing with apt-get; otherwise it lists what is missing and fails. Quick when all is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ g++-multilib
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  googletest libbenchmark-dev libpng-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev ffmpeg
  libcli11-dev pkg-config hyperfine melt frei0r-plugins-dev
  wine wine32:i386 imagemagick
)

missing() {
  local p status
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    [[ $status == ii* ]] || echo "$p"
  done
}

mapfile -t need < <(missing)
if [[ ${#need[@]} -eq 0 ]]; then
  echo "setup-deps: all ${#packages[@]} packages are installed"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup-deps: missing packages: ${need[*]}" >&2
  echo "setup-deps: as root, run: dpkg --add-architecture i386 && apt-get update && apt-get install ${need[*]}" >&2
  exit 1
fi

echo "setup-deps: installing ${need[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${need[@]}"

mapfile -t still < <(missing)
if [[ ${#still[@]} -ne 0 ]]; then
  echo "setup-deps: still missing after install: ${still[*]}" >&2
  exit 1
fi
echo "setup-deps: done"
