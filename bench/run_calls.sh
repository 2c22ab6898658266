#!/bin/sh
# Runs the call benchmark: Tavrin-to-Tavrin and builtin calls beside the same loops in Lua 5.4,
# timed and by instruction counts (see lua_bench.sh).
# Usage: bench/run_calls.sh [BUILD_DIR] [benchmark options]   (default BUILD_DIR: build/rel)
#        VRK_BENCH_ENV_ENTRIES=N runs both sides in an environment of N entries (N >= 3: HOME, PATH,
#        the PWD the shell adds, VRK_BENCH_COUNTS_ONLY when set, and fillers F4, F5, ...; callgrind
#        adds its LD_PRELOAD to both, the Lua side's fixed clock one entry more): Lua's os.getenv
#        walks the environment on each call, so the getenv pairs' ratios move with its size.
if [ -n "$VRK_BENCH_ENV_ENTRIES" ]; then
  n=$VRK_BENCH_ENV_ENTRIES
  script=$0
  args=""
  for a in "$@"; do args="$args '$(printf '%s' "$a" | sed "s/'/'\\\\''/g")'"; done
  set -- HOME="$HOME" PATH="$PATH"
  k=3
  if [ -n "$VRK_BENCH_COUNTS_ONLY" ]; then set -- "$@" VRK_BENCH_COUNTS_ONLY=1; k=4; fi
  f=$k
  while [ $k -lt "$n" ]; do set -- "$@" F$f=value_$f; k=$((k + 1)); f=$((f + 1)); done
  eval "exec env -i \"\$@\" sh \"\$script\" $args"
fi
exec "$(dirname "$0")/lua_bench.sh" bench_calls "$@"
