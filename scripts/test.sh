#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit, integration and
# end-to-end (the real host under Xvfb), the Windows build's tests under
# Wine, then the unit and integration tests once more under AddressSanitizer
# and UndefinedBehaviorSanitizer and under ThreadSanitizer, and each fuzz
# target for a short time. Prints how long each stage took. Every build
# treats compiler warnings as errors.
#   ZELKCHAT_SKIP_WINDOWS=1     leaves out the Windows build and its tests
#   ZELKCHAT_SKIP_SANITIZERS=1  leaves out the sanitizer runs and the fuzzing
#   ZELKCHAT_FUZZ_SECONDS       seconds per fuzz target (default 10)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

started_all=$SECONDS
stage() {  # stage NAME FUNCTION: runs it and prints its time
  local name="$1" started=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: done in $((SECONDS - started)) s (total $((SECONDS - started_all)) s)"
}

# Every build below, the Windows and fuzz builds of the scripts included,
# treats compiler warnings as errors.
export ZELKCHAT_WERROR=ON

setup() { bash "$root/scripts/setup-debian.sh"; }

build() {
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKCHAT_TESTS=ON -DZELKCHAT_BENCH=ON \
    -DZELKCHAT_WERROR=ON
  cmake --build "$root/build" -j "$jobs"
}
unit_and_integration_tests() { ctest --test-dir "$root/build" -LE e2e -j "$jobs" --output-on-failure --timeout 300; }
# End-to-end tests each run their own virtual desktop; one at a time keeps
# them free of each other's load.
end_to_end_tests() { ctest --test-dir "$root/build" -L e2e --output-on-failure --timeout 900; }

# The Windows build and its tests under Wine.
windows_build_and_tests() { bash "$root/scripts/test-windows.sh"; }

asan_build() {
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELKCHAT_SANITIZE=ON -DZELKCHAT_BENCH=OFF \
    -DZELKCHAT_WERROR=ON
  cmake --build "$root/build-asan" -j "$jobs"
}
asan_tests() {
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$root/build-asan" -L "unit|integration" -j "$jobs" --output-on-failure --timeout 600
}

tsan_build() {
  cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKCHAT_TSAN=ON -DZELKCHAT_BENCH=OFF \
    -DZELKCHAT_WERROR=ON
  cmake --build "$root/build-tsan" -j "$jobs"
}
# Any report fails the test that made it (ThreadSanitizer's exit code 66).
tsan_tests() {
  TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1}" \
    ctest --test-dir "$root/build-tsan" -L "unit|integration" -j "$jobs" --output-on-failure --timeout 600
}

fuzzing() { bash "$root/scripts/fuzz.sh" "${ZELKCHAT_FUZZ_SECONDS:-10}"; }

stage setup setup
stage "configure and build" build
stage "unit and integration tests" unit_and_integration_tests
stage "end-to-end tests" end_to_end_tests
if [ "${ZELKCHAT_SKIP_WINDOWS:-0}" != 1 ]; then
  stage "Windows build and tests under Wine" windows_build_and_tests
fi
if [ "${ZELKCHAT_SKIP_SANITIZERS:-0}" != 1 ]; then
  stage "ASan+UBSan build" asan_build
  stage "ASan+UBSan tests" asan_tests
  stage "TSan build" tsan_build
  stage "TSan tests" tsan_tests
  stage "fuzzing" fuzzing
fi
echo "== all stages passed in $((SECONDS - started_all)) s"
