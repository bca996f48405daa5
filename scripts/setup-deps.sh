#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need. As root it installs what
# is missing with apt-get; otherwise it lists what is missing and fails. Quick when all is there.
#   setup-deps.sh         everything the tests need (both 32-bit tool chains, Wine, melt, clang, OBS)
#   setup-deps.sh demo    only what the release build and the demo need
set -euo pipefail

demo=(
  cmake ninja-build g++ pkg-config
  libpng-dev libcli11-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libavfilter-dev libswresample-dev
  ffmpeg
)
tests=(
  g++-multilib g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  googletest libbenchmark-dev hyperfine melt frei0r-plugins-dev
  clang libclang-rt-14-dev
  wine wine32:i386 imagemagick
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  obs-studio libobs-dev xvfb python3-websocket
)

case ${1:-all} in
  demo) packages=("${demo[@]}") ;;
  all) packages=("${demo[@]}" "${tests[@]}") ;;
  *) echo "setup-deps: unknown set '$1' (demo or all)" >&2; exit 2 ;;
esac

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

needs_i386=0
for p in "${need[@]}"; do [[ $p == *:i386 ]] && needs_i386=1; done

if [[ $(id -u) -ne 0 ]]; then
  echo "setup-deps: missing packages: ${need[*]}" >&2
  if ((needs_i386)); then
    echo "setup-deps: as root, run: dpkg --add-architecture i386 && apt-get update && apt-get install ${need[*]}" >&2
  else
    echo "setup-deps: as root, run: apt-get update && apt-get install ${need[*]}" >&2
  fi
  exit 1
fi

echo "setup-deps: installing ${need[*]}"
if ((needs_i386)) && ! dpkg --print-foreign-architectures | grep -qx i386; then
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
