#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit, integration and
# end-to-end (the real host under Xvfb), the Windows build's tests under
# Wine, then the unit and integration tests
# once more under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

bash "$root/scripts/setup-debian.sh"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKCHAT_TESTS=ON -DZELKCHAT_BENCH=ON
cmake --build "$root/build" -j "$jobs"
ctest --test-dir "$root/build" -LE e2e -j "$jobs" --output-on-failure --timeout 300
# End-to-end tests each run their own virtual desktop; one at a time keeps
# them free of each other's load.
ctest --test-dir "$root/build" -L e2e --output-on-failure --timeout 600

# The Windows build and its tests under Wine.
if [ "${ZELKCHAT_SKIP_WINDOWS:-0}" != 1 ]; then
  bash "$root/scripts/test-windows.sh"
fi

if [ "${ZELKCHAT_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELKCHAT_SANITIZE=ON -DZELKCHAT_BENCH=OFF
  cmake --build "$root/build-asan" -j "$jobs"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$root/build-asan" -L "unit|integration" -j "$jobs" --output-on-failure --timeout 600
fi
