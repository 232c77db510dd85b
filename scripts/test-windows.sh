#!/usr/bin/env bash
# Cross-builds the system code, the Windows OS layer and their tests for
# 64-bit Windows (mingw-w64) and runs the tests under Wine, in a throwaway
# Wine prefix and home folder that are removed afterwards.
#   ZELKCHAT_WERROR=ON  treats compiler warnings as errors (scripts/test.sh sets it)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${ZELKCHAT_JOBS:-$(nproc)}"
werror="${ZELKCHAT_WERROR:-OFF}"

bash "$root/scripts/setup-debian.sh"

# The build-time tools and the HTTPS test server run on this machine: a
# build for it provides them.
host="$root/build-windows-host"
cmake -S "$root" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELKCHAT_TESTS=ON -DZELKCHAT_BENCH=OFF \
  -DZELKCHAT_WERROR="$werror" >/dev/null
cmake --build "$host" -j "$jobs" --target zelk_embed_assets zelk_https_fixture

build="$root/build-windows"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKCHAT_TESTS=ON -DZELKCHAT_HOST_TOOLS_DIR="$host/tools" \
  -DZELKCHAT_HTTPS_FIXTURE="$host/tests/support/http/zelk_https_fixture" -DZELKCHAT_WERROR="$werror"
cmake --build "$build" -j "$jobs"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/zelk-wine.XXXXXX")"
export WINEPREFIX="$scratch/prefix" HOME="$scratch/home" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine's HTTP client honours these even for the loopback address.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
mkdir -p "$HOME" "$WINEPREFIX"
cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The Wine server and its background services start once, before ctest, and
# never with ctest's output pipes (they would hold them open and ctest would
# wait for them).
wineserver -p </dev/null >/dev/null 2>&1
timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1

timeout 1800 ctest --test-dir "$build" -L windows -j "$jobs" --output-on-failure --timeout 300
