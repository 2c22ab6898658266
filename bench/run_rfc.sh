#!/bin/sh
# Runs the remote-call benchmarks side by side with their yardsticks and prints the ratios last:
#   1. round trip of a small call of a Tavrin function (the engine's bench:echo) against a raw
#      framed TCP ping-pong of the same byte counts between two processes (goal: at most 1.15);
#   2. requests per second with 1 and with 50 clients against redis-benchmark -t ping on a
#      redis-server started here on a free loopback port (goal: at least 1.0 at 50 clients), each
#      load generator with the same number of client threads (1 for one client; for 50 clients
#      RFC_BENCH_THREADS, default 3, at most one per client core), so that the servers are compared
#      and not the generators; beside each run, each server's processor time in it (from
#      /proc/PID/stat before and after) per request and as a share of one core (redis-server over
#      both of its ping tests, PING_INLINE and PING_MBULK, each of which sends all the requests).
# The round trip and the loads run by turns, RFC_BENCH_RUNS times (default 3); each ratio's median
# is printed last.
# With two or more cores the servers (the engine, the ping-pong's server side, redis-server) run on
# one core and the clients on the others, so that both sides of each comparison cross cores alike
# (left to the scheduler, the two round trips land on different core pairs run by run and their
# ratio swings by half).
# Installs redis-server and redis-tools when they are missing. Everything runs on 127.0.0.1.
# Usage: bench/run_rfc.sh [BUILD_DIR] (a release build; default build/release)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/engine_address.sh"
build=$(cd "${1:-$here/../build/release}" && pwd)
calls=${RFC_BENCH_CALLS:-20000}
requests=${RFC_BENCH_REQUESTS:-200000}
runs=${RFC_BENCH_RUNS:-3}
if ! command -v redis-server >/dev/null 2>&1 || ! command -v redis-benchmark >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get install -y redis-server redis-tools || { $sudo apt-get update && $sudo apt-get install -y redis-server redis-tools; }
fi
cmake --build "$build" --target bench_rfc vrk_eng tavasm tavar -j4 >/dev/null

work=$(mktemp -d)
server_pid=""
redis_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$redis_pid" ] && kill "$redis_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$build/bin/tavasm" -o "$work/rfc_echo.to" "$here/rfc_echo.tv"
"$build/bin/tavar" -o "$work/bench.a" "$work/rfc_echo.to"
export VRK_IP_ALT=127.0.0.1
# The cores this script may use: the first serves, the rest are the clients'.
cpus=$(taskset -cp $$ 2>/dev/null | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
server_cpu=$(echo "$cpus" | head -1)
client_cpus=$(echo "$cpus" | sed 1d | paste -sd, -)
if [ -n "$server_cpu" ] && [ -n "$client_cpus" ]; then
  on_server="taskset -c $server_cpu"
  on_client="taskset -c $client_cpus"
  on_one_client="taskset -c ${client_cpus%%,*}"
  export VRK_BENCH_PEER_CPU=$server_cpu
  echo "servers on core $server_cpu, clients on cores $client_cpus"
else
  on_server="" on_client="" on_one_client=""
fi
(cd "$work" && exec $on_server "$build/bin/vrk_eng" -l bench.a bench main >"$work/server.out" 2>"$work/server.err") &
server_pid=$!
address=$(engine_address "$work/server.out" bench 100)
[ -n "$address" ] || { echo "run_rfc: the engine did not start" >&2; cat "$work/server.err" >&2; exit 1; }

port=$("$build/bin/bench_rfc" free-port)
$on_server redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --daemonize no >"$work/redis.log" 2>&1 &
redis_pid=$!
for i in $(seq 1 100); do
  redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1 && break
  sleep 0.1
done
# The number of client threads on each side for 50 clients.
threads=${RFC_BENCH_THREADS:-3}
case "$threads" in
  ''|*[!0-9]*|0*) echo "run_rfc: RFC_BENCH_THREADS must be a number of threads, not '$threads'" >&2; exit 2 ;;
esac
if [ -n "$client_cpus" ]; then
  n_client_cpus=$(echo "$client_cpus" | tr ',' '\n' | wc -l)
  [ "$threads" -le "$n_client_cpus" ] || threads=$n_client_cpus
fi
# redis-benchmark -t ping runs PING_INLINE and then PING_MBULK, each with all the requests: the
# better of the two is the yardstick. Prints "best wall": the better rate, and the seconds both took.
redis_rps() {  # clients, requests, threads
  $on_client redis-benchmark -h 127.0.0.1 -p "$port" -t ping -c "$1" -n "$2" --threads "$3" -q 2>/dev/null |
    tr '\r' '\n' | sed -n 's/^PING_[A-Z]*: \([0-9.]*\) requests per second.*/\1/p' |
    awk -v n="$2" '{ if ($1 > best) best = $1; if ($1 > 0) wall += n / $1 } END { printf "%s %.6f\n", best, wall }'
}
rfc_rps() {  # clients, requests, threads
  $on_client "$build/bin/bench_rfc" load "$address" "$1" "$2" "$3" | tee -a "$work/loads" |
    sed -n 's/.*: \([0-9.]*\) requests per second/\1/p'
}
# A process's processor time so far in clock ticks (user and system, fields 14 and 15 of
# /proc/PID/stat, counted after the command name, which is in parentheses).
ticks() {
  sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}
hz=$(getconf CLK_TCK)
# What a server spent on a load: "P% of a core, U us a request" from its ticks before and after,
# the requests it served and the seconds they took.
spent() {  # ticks before, ticks after, requests, seconds
  awk -v a="$1" -v b="$2" -v n="$3" -v wall="$4" -v hz="$hz" \
    'BEGIN { s = (b - a) / hz; printf "%.0f%% of a core, %.1f us a request", 100 * s / wall, 1e6 * s / n }'
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# The round trip and the loads run by turns, remote calls and redis alternating run by run (which
# goes first too), so that a change in the machine's load between runs reaches both sides alike;
# each run's ratio is printed, and the median of the runs last.
: >"$work/ratios_rt"
: >"$work/ratios1"
: >"$work/ratios50"
for run in $(seq 1 "$runs"); do
  $on_one_client "$build/bin/bench_rfc" roundtrip "$address" "$calls" | tee "$work/roundtrip"
  sed -n 's/^ratio rfc\/raw round trip: //p' "$work/roundtrip" >>"$work/ratios_rt"
  for clients in 1 50; do
    n=$requests
    t=$threads
    [ "$clients" -eq 1 ] && n=$((requests / 4)) && t=1
    for side in 1 2; do
      if [ $(((run + side) % 2)) -eq 0 ]; then
        e0=$(ticks "$server_pid"); rfc=$(rfc_rps "$clients" "$n" "$t"); e1=$(ticks "$server_pid")
      else
        r0=$(ticks "$redis_pid"); set -- $(redis_rps "$clients" "$n" "$t"); r1=$(ticks "$redis_pid")
        redis=$1 redis_wall=$2
      fi
    done
    echo "run $run, $clients client(s), $t client thread(s) each: rfc $rfc requests per second" \
      "(engine $(spent "$e0" "$e1" "$n" "$(awk -v n="$n" -v r="$rfc" 'BEGIN { print n / r }')"))," \
      "redis-benchmark -t ping $redis (redis-server over PING_INLINE and PING_MBULK" \
      "$(spent "$r0" "$r1" $((2 * n)) "$redis_wall"))"
    awk -v a="$rfc" -v b="$redis" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/ratios$clients"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

median() {
  sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo "ratio rfc/raw round trip: $(median "$work/ratios_rt") (median of $runs runs: $(paste -sd' ' "$work/ratios_rt"))"
echo "ratio rfc/redis requests per second, 1 client: $(median "$work/ratios1") (median of $runs runs: $(paste -sd' ' "$work/ratios1"))"
echo "ratio rfc/redis requests per second, 50 clients ($threads client threads each): $(median "$work/ratios50") (median of $runs runs: $(paste -sd' ' "$work/ratios50"))"
