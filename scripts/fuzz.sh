#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, ASan + UBSan) and runs each one for
# the given number of seconds (default 60), starting from its seed corpus in
# fuzz/corpus/<target>/. Fails when any target reports a crash, a leak, a
# hang, running out of memory or any sanitizer finding.
#
#   bash scripts/fuzz.sh [seconds per target]
#
# Environment:
#   ZELKCHAT_FUZZ_SKIP      targets not to run, by name (as in fuzz/corpus/),
#                           separated by blanks or commas; each is named in
#                           the output
#   ZELKCHAT_FUZZ_ONLY      run only these targets (same form)
#   ZELKCHAT_FUZZ_WORKERS   processes per target (default 1); executions of
#                           all of them are added up
#   ZELKCHAT_FUZZ_PARALLEL  targets run at the same time (default 1)
#   ZELKCHAT_FUZZ_BUILD     build folder (default build-fuzz)
#   ZELKCHAT_WERROR=ON      treats compiler warnings as errors (scripts/test.sh
#                           sets it)
# New inputs go to the build folder's corpus/<target>/, never into the tree;
# anything a target finds is kept in the build folder's findings/<target>/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
build="${ZELKCHAT_FUZZ_BUILD:-$root/build-fuzz}"
workers="${ZELKCHAT_FUZZ_WORKERS:-1}"
parallel="${ZELKCHAT_FUZZ_PARALLEL:-1}"
case "$seconds" in '' | *[!0-9]*) echo "fuzz: seconds must be a whole number: $seconds" >&2; exit 2 ;; esac

cxx="${ZELKCHAT_FUZZ_CXX:-clang++-16}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (scripts/setup-debian.sh installs it)" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DZELKCHAT_FUZZ=ON -DZELKCHAT_TESTS=OFF -DZELKCHAT_BENCH=OFF -DZELKCHAT_WERROR="${ZELKCHAT_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "${ZELKCHAT_BUILD_JOBS:-$(nproc)}" --target zelk_fuzzers

listed() {  # listed NAME LIST
  local item
  for item in ${2//,/ }; do [ "$item" = "$1" ] && return 0; done
  return 1
}

targets=()
for dir in "$root"/fuzz/corpus/*/; do
  name="$(basename "$dir")"
  if [ -n "${ZELKCHAT_FUZZ_ONLY:-}" ] && ! listed "$name" "$ZELKCHAT_FUZZ_ONLY"; then continue; fi
  if listed "$name" "${ZELKCHAT_FUZZ_SKIP:-}"; then
    echo "fuzz: SKIPPED $name (ZELKCHAT_FUZZ_SKIP)"
    continue
  fi
  [ -x "$build/fuzz/fuzz_$name" ] || { echo "fuzz: no target fuzz_$name for fuzz/corpus/$name" >&2; exit 1; }
  targets+=("$name")
done

symbolizer="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# One target: prints one summary line; the log stays in the findings folder.
run_one() {
  local name="$1" work="$build/corpus/$name" findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  local log="$findings/run.log" status=0
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len=4096
              -print_final_stats=1 -artifact_prefix="$findings/")
  if [ "$workers" -gt 1 ]; then
    args+=(-jobs="$workers" -workers="$workers")
    # With jobs each worker writes its own log; the job ends at the time limit.
    (cd "$findings" && "$build/fuzz/fuzz_$name" "${args[@]}" "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1) || status=$?
    cat "$findings"/fuzz-*.log >>"$log" 2>/dev/null || true
    rm -f "$findings"/fuzz-*.log
  else
    "$build/fuzz/fuzz_$name" "${args[@]}" "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  fi
  local execs
  execs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{s += $2} END {print s + 0}')"
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error:|rule broken' "$log"; then
    echo "fuzz: FAILED  $name after $execs executions (exit $status); log and inputs in $findings"
    grep -m 5 -E 'rule broken|runtime error:|ERROR:|SUMMARY:' "$log" | sed 's/^/fuzz:     /'
    return 1
  fi
  echo "fuzz: ok      $name: $execs executions in ${seconds}s"
}

failed=0
running=0
pids=()
names=()
for name in "${targets[@]}"; do
  run_one "$name" > "$build/findings-$name.line" 2>&1 &
  pids+=($!)
  names+=("$name")
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || true
done
for name in "${names[@]}"; do
  line="$build/findings-$name.line"
  cat "$line"
  grep -q '^fuzz: ok ' "$line" || failed=1
  rm -f "$line"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: at least one target failed"
  exit 1
fi
echo "fuzz: all ${#names[@]} targets passed"
