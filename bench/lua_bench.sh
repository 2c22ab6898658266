#!/bin/sh
# Runs one benchmark beside Lua 5.4 (bench_executor or bench_calls): first the timed comparison
# (both sides warm, each in a process of its own, CPU time, run by turns), then the instruction
# counts of both sides under callgrind (one run in a fresh process each), printed as the last
# lines. Each program runs at N and at 2N; the difference divided by N is its cost per iteration,
# free of start-up, loading and assembling. Lua's cost moves with its string-hash seed (a table's
# keys collide or not), which it takes from the clock: each Lua count runs with the clock fixed
# (bench/lua_fixed_time.c, preloaded), so that N and 2N share one seed, at nine clock values, and
# the table gives the median of the nine per-iteration figures and their range (the same in every
# run of the script). Installs lua5.4 and valgrind when they are missing and configures an
# optimised build without sanitizers when the build directory has none. Before the counts each
# program's result is checked against its Lua twin's (Lua's modulo 2^32, as Tavrin integers wrap):
# a difference ends the script with status 1.
# Usage: bench/lua_bench.sh TARGET [BUILD_DIR] [benchmark options]   (default BUILD_DIR: build/rel)
#        VRK_BENCH_COUNTS_ONLY=1 skips the timed part.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
target=$1
shift
build=${1:-$root/build/rel}
[ $# -gt 0 ] && shift

need() {  # command, package
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get install -y "$2" || { $sudo apt-get update && $sudo apt-get install -y "$2"; }
}
need lua5.4 lua5.4
need valgrind valgrind

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRK_TESTS=OFF -DVRK_BENCH=ON
fi
cmake --build "$build" --target "$target" tavasm bench_lua_fixed_time -j4
bin="$build/bin/$target"
case "$target" in
  bench_executor) luadir="$here/executor_lua" ;;
  bench_calls) luadir="$here/calls_lua" ;;
  *) echo "lua_bench.sh: unknown target $target" >&2; exit 2 ;;
esac

[ -n "$VRK_BENCH_COUNTS_ONLY" ] || "$bin" "$@"

# Instructions executed by a command, as callgrind counts them (children not followed).
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null </dev/null |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}

# Lua's instructions per iteration for one seed: twin, N, clock value. N and 2N are passed with the
# same number of digits, so that the command line (and with it the stack addresses in the seed)
# is the same length in both runs.
fixed_time="$build/bin/bench_lua_fixed_time.so"
lua_per_iteration() {
  n2=$((2 * $2))
  n1=$(printf "%0${#n2}d" "$2")
  # (called in a subshell of its own: the exports go no further)
  if [ -f "$fixed_time" ]; then export VRK_BENCH_LUA_TIME="$3" LD_PRELOAD="$fixed_time"; fi
  l1=$(count lua5.4 "$1" "$n1" 1)
  l2=$(count lua5.4 "$1" "$n2" 1)
  awk -v a="$l1" -v b="$l2" -v n="$2" 'BEGIN { if (a == "" || b == "") exit 1; printf "%.1f\n", (b - a) / n }'
}

# The clock values: nine, some two hours apart, from a recent date.
lua_seeds=$(awk 'BEGIN { for (k = 0; k < 9; ++k) printf "%d ", 1700000000 + k * 7919 }')

echo
echo "instruction counts (callgrind; per iteration = (count at 2N - count at N) / N;"
echo "Lua: median over nine string-hash seeds, their range beside it)"
printf '%-22s %10s %14s %14s %8s  %s\n' program N Tavrin Lua ratio "Lua range"
"$bin" --list | while read -r i lua n name; do
  # (nothing in the loop may read its standard input: the program list comes through it)
  tr=$("$bin" --once "$i" "$n" </dev/null) || { echo "$name: the Tavrin program failed" >&2; exit 1; }
  lr=$(lua5.4 "$luadir/$lua" "$n" 1 </dev/null | awk '{ print $2 }')
  if ! awk -v t="$tr" -v l="$lr" 'BEGIN {
      m = l % 4294967296; if (m < 0) m += 4294967296; if (m >= 2147483648) m -= 4294967296
      exit (l != "" && t == m) ? 0 : 1 }'; then
    echo "$name: results differ: Tavrin $tr, Lua $lr" >&2
    exit 1
  fi
  t1=$(count "$bin" --once "$i" "$n")
  t2=$(count "$bin" --once "$i" $((2 * n)))
  # nine seeds, three at a time
  lruns=$(k=0
    for seed in $lua_seeds; do
      { lua_per_iteration "$luadir/$lua" "$n" "$seed" || echo x; } &
      k=$((k + 1))
      [ $((k % 3)) -ne 0 ] || wait
    done
    wait)
  echo "$lruns" | sed '/^$/d' | sort -n |
    awk -v name="$name" -v n="$n" -v t1="$t1" -v t2="$t2" '
      { if ($1 == "x") bad = 1; else v[k++] = $1 }
      END {
        if (t1 == "" || t2 == "" || bad || k == 0) { printf "%-22s %10d %14s\n", name, n, "failed"; exit }
        t = (t2 - t1) / n; l = v[int((k - 1) / 2)]
        printf "%-22s %10d %14.1f %14.1f %8.2f  %.1f-%.1f\n", name, n, t, l, (l > 0 ? t / l : 0), v[0], v[k - 1] }'
done
