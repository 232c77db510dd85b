#!/bin/sh
# Builds and runs the download benchmark: the worker beside curl -o, same
# local server, same run. Usage: bench/downloads/run.sh [build dir] [MiB] [runs]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$root/build-bench"}
mib=${2:-1024}
runs=${3:-2}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELKCHAT_BENCH=ON >/dev/null
cmake --build "$build" --target downloads_bench >/dev/null
exec "$build/bench/downloads/downloads_bench" "$mib" "$runs"
