#!/usr/bin/env bash
# Installs what is needed, builds ZelkChat and starts it. Without a display it
# starts a virtual one (Xvfb) with a window manager, a compositor and a tray
# host, so the host really runs; it says so and prints how to look at it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$root/scripts/setup-debian.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j "$(nproc)" --target zelkchat
exe="$root/build/src/lib/zelkchat"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  n=77
  while [ -e "/tmp/.X${n}-lock" ]; do n=$((n + 1)); done
  export DISPLAY=":${n}"
  echo "No display found: starting a virtual one on ${DISPLAY} (Xvfb with openbox, xcompmgr and trayer)."
  echo "Look at it with: DISPLAY=${DISPLAY} import -window root shot.png"
  Xvfb "$DISPLAY" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 & pids+=($!)
  xcompmgr >/dev/null 2>&1 & pids+=($!)
  trayer --edge top --align right --widthtype pixel --width 160 --height 32 >/dev/null 2>&1 & pids+=($!)
  sleep 1
fi

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec_host=(dbus-run-session -- "$exe")
else
  exec_host=("$exe")
fi
echo "Starting ZelkChat; quit it from the tray menu (退出)."
"${exec_host[@]}"
