#!/bin/sh
# Runs the remote-call benchmarks side by side with their yardsticks and prints the ratios last:
#   1. round trip of a small call of a Tavrin function (the engine's bench:echo) against a raw
#      framed TCP ping-pong of the same byte counts between two processes (goal: at most 1.15);
#   2. requests per second with 1 and with 50 clients against redis-benchmark -t ping on a
#      redis-server started here on a free loopback port (goal: at least 1.0 at 50 clients).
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

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
$on_one_client "$build/bin/bench_rfc" roundtrip "$address" "$calls" | tee "$work/roundtrip"
$on_client "$build/bin/bench_rfc" load "$address" 1 "$((requests / 4))" | tee "$work/load1"
$on_client "$build/bin/bench_rfc" load "$address" 50 "$requests" | tee "$work/load50"

port=$("$build/bin/bench_rfc" free-port)
$on_server redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --daemonize no >"$work/redis.log" 2>&1 &
redis_pid=$!
for i in $(seq 1 100); do
  redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1 && break
  sleep 0.1
done
# The better of PING_INLINE and PING_MBULK is the yardstick.
redis_rps() {
  $on_client redis-benchmark -h 127.0.0.1 -p "$port" -t ping -c "$1" -n "$2" -q 2>/dev/null | tr '\r' '\n' |
    sed -n 's/^PING_[A-Z]*: \([0-9.]*\) requests per second.*/\1/p' | sort -n | tail -1
}
redis1=$(redis_rps 1 "$((requests / 4))")
redis50=$(redis_rps 50 "$requests")
echo "redis-benchmark -t ping: 1 client: $redis1 requests per second; 50 clients: $redis50 requests per second"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

rfc1=$(sed -n 's/.*: \([0-9.]*\) requests per second/\1/p' "$work/load1")
rfc50=$(sed -n 's/.*: \([0-9.]*\) requests per second/\1/p' "$work/load50")
sed -n 's/^ratio/ratio/p' "$work/roundtrip"
awk -v a="$rfc1" -v b="$redis1" 'BEGIN { printf "ratio rfc/redis requests per second, 1 client: %.3f\n", a / b }'
awk -v a="$rfc50" -v b="$redis50" 'BEGIN { printf "ratio rfc/redis requests per second, 50 clients: %.3f\n", a / b }'
