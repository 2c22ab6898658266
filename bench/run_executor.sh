#!/bin/sh
# Runs the executor benchmark: the Tavrin programs beside the same programs in Lua 5.4, timed and
# by instruction counts (see lua_bench.sh).
# Usage: bench/run_executor.sh [BUILD_DIR] [benchmark options]   (default BUILD_DIR: build/rel)
exec "$(dirname "$0")/lua_bench.sh" bench_executor "$@"
