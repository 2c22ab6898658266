#!/bin/sh
# Runs the call benchmark: Tavrin-to-Tavrin and builtin calls beside the same loops in Lua 5.4,
# timed and by instruction counts (see lua_bench.sh).
# Usage: bench/run_calls.sh [BUILD_DIR] [benchmark options]   (default BUILD_DIR: build/rel)
exec "$(dirname "$0")/lua_bench.sh" bench_calls "$@"
