#!/bin/sh
# Runs the executor benchmark: the Tavrin programs beside the same programs in Lua 5.4.
# Installs lua5.4 when it is missing. Speed is measured in an optimised build without sanitizers.
# Usage: bench/run_executor.sh [BUILD_DIR] [benchmark options]   (default BUILD_DIR: build-bench)
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build-bench}
[ $# -gt 0 ] && shift
if ! command -v lua5.4 >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get install -y lua5.4 || { $sudo apt-get update && $sudo apt-get install -y lua5.4; }
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRK_TESTS=OFF
fi
cmake --build "$build" --target bench_executor tavasm -j4
exec "$build/bin/bench_executor" "$@"
