#!/usr/bin/env bash
# Installs every Debian package that the build, the host and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git python3
  # host libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libegl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libssl-dev libbrotli-dev libsecret-1-dev libasio-dev libx11-dev
  # opening links and folders on the desktop
  xdg-utils
  # tests
  libgtest-dev libgmock-dev googletest
  xvfb xauth openbox xcompmgr trayer xdotool wmctrl x11-utils
  python3-gi libglib2.0-bin
  dbus dbus-x11 at-spi2-core gnome-keyring libsecret-tools
  openssl curl python3-pil
  # the Windows build: mingw-w64 cross compiler (posix threads) and Wine to
  # run its tests
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  # fuzzing (clang 14 cannot build this code with libstdc++ 12)
  clang-16 libclang-rt-16-dev llvm-16
  # formatting (scripts/format.sh)
  clang-format-16
  # web engine runtime bits that keep it quiet on a bare machine
  fonts-noto-cjk gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
