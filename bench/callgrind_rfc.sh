#!/bin/sh
# Instructions per round trip of the remote-call benchmark's small call (bench:echo) and of the raw
# ping-pong it is compared with, on each side, counted by callgrind: steady figures where timings on
# a shared machine are not; and the round trip's ratio to the raw ping-pong on one core.
#
# Counted (user-space instructions, callgrind): the engine per request and the client's rfc_call
# per round trip (the engine serves under callgrind as run_rfc.sh starts it, `bench_rfc roundtrip`
# runs under callgrind too); the raw ping-pong's two processes per round trip (`bench_rfc raw`, the
# same byte counts, its server child followed by callgrind). Each is run once with N and once with
# 2N round trips; the difference over the round trips the second adds (N, plus its N/20 warm-up
# ones) is one round trip without start-up or connecting. The engine's counts are dumped after each
# client run (a dump starts the count afresh).
#
# The one-core ratio. On one core a round trip costs the user-space work of both processes plus the
# kernel's: two sends, two receives, two waits and two wake-ups, six system calls on each side alike
# (strace shows the engine poll, receive and send once per request, the client send, poll and
# receive once per call). Callgrind does not see the kernel and this machine has no instruction
# counter for it; the raw ping-pong's round trip is nearly all kernel (a few hundred user-space
# instructions), so a ratio of user-space counts alone says nothing of the round trip. The ratio is
# therefore timed, with the engine, the client and the raw ping-pong's two processes on one core,
# in alternating rounds (bench_rfc roundtrip), RFC_CG_RUNS times (default 3): each run's ratio and
# the median. The counts above tell where the difference is spent; with the times they give the
# rate at which the round trip runs the instructions it adds (the kernel's work being alike), and
# so how many it may add for a ratio of 1.15.
#
# Usage: bench/callgrind_rfc.sh [BUILD_DIR] [N]   (a release build, best with -g; default build/release, 2000)
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/engine_address.sh"
build=$(cd "${1:-$here/../build/release}" && pwd)
n=${2:-2000}
command -v valgrind >/dev/null 2>&1 && command -v callgrind_control >/dev/null 2>&1 ||
  { echo "callgrind_rfc: valgrind is needed" >&2; exit 1; }
cmake --build "$build" --target bench_rfc vrk_eng tavasm tavar -j4 >/dev/null

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$build/bin/tavasm" -o "$work/rfc_echo.to" "$here/rfc_echo.tv"
"$build/bin/tavar" -o "$work/bench.a" "$work/rfc_echo.to"
export VRK_IP_ALT=127.0.0.1
# The one core of the timed parts: the first this script may use.
cpu=$(taskset -cp $$ 2>/dev/null | sed 's/.*: //' | cut -d, -f1 | cut -d- -f1)
one_core=""
[ -n "$cpu" ] && one_core="taskset -c $cpu"

start_engine() {  # [valgrind ...]: starts the engine, sets server_pid and address
  (cd "$work" && exec "$@" "$build/bin/vrk_eng" -l bench.a bench main >"$work/server.out" 2>"$work/server.err") &
  server_pid=$!
  address=$(engine_address "$work/server.out" bench 300)
  [ -n "$address" ] || { echo "callgrind_rfc: the engine did not start" >&2; cat "$work/server.err" >&2; exit 1; }
}
stop_engine() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# Timed, everything on one core.
runs=${RFC_CG_RUNS:-3}
: >"$work/server.out"
start_engine $one_core
: >"$work/ratios"
for run in $(seq 1 "$runs"); do
  $one_core "$build/bin/bench_rfc" roundtrip "$address" 20000 >"$work/timed"
  sed -n 's/^ratio rfc\/raw round trip: //p' "$work/timed" >>"$work/ratios"
  sed -n 's/.*; rfc \([0-9.]*\) us, raw \([0-9.]*\) us/\1 \2/p' "$work/timed" >>"$work/times"
done
stop_engine

# Counted.
: >"$work/server.out"
start_engine valgrind --tool=callgrind --compress-strings=no --callgrind-out-file="$work/server.%p"
client() {
  valgrind --tool=callgrind --callgrind-out-file="$work/client.$1" "$build/bin/bench_rfc" roundtrip "$address" "$1" \
    >/dev/null 2>&1
  callgrind_control -d "$server_pid" >/dev/null 2>&1
  sleep 1
}
raw() {
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/raw.$1.%p" \
    "$build/bin/bench_rfc" raw "$address" "$1" >/dev/null 2>&1
}
callgrind_control -z "$server_pid" >/dev/null 2>&1  # its start-up is not counted
client "$n"
client "$((2 * n))"
raw "$n"
raw "$((2 * n))"
stop_engine

total() { callgrind_annotate "$1" 2>/dev/null | sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,; }
inclusive() {
  callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null | grep "$2" | head -1 |
    sed 's/^ *\([0-9,]*\) .*/\1/' | tr -d ,
}
# The file of the raw run of N round trips that holds its client (client) or its server (server).
raw_file() {
  for f in "$work"/raw."$1".*; do
    if grep -q '^cmd:.*raw-server' "$f"; then [ "$2" = server ] && echo "$f"; else [ "$2" = client ] && echo "$f"; fi
  done
}
added=$((n + n / 20))
per() { echo $(( ($2 - $1) / added )); }
first=$(ls "$work"/server.*.1)
second=$(ls "$work"/server.*.2)
engine=$(per "$(total "$first")" "$(total "$second")")
call=$(per "$(inclusive "$work/client.$n" 'rfc_call(int')" "$(inclusive "$work/client.$((2 * n))" 'rfc_call(int')")
process=$(per "$(total "$work/client.$n")" "$(total "$work/client.$((2 * n))")")
raw_client=$(per "$(total "$(raw_file "$n" client)")" "$(total "$(raw_file "$((2 * n))" client)")")
raw_server=$(per "$(total "$(raw_file "$n" server)")" "$(total "$(raw_file "$((2 * n))" server)")")
echo "engine: $engine instructions per request"
echo "client rfc_call: $call instructions per round trip"
echo "client process: $process instructions per round trip (with the ping-pong's)"
echo "raw ping-pong: client $raw_client, server $raw_server instructions per round trip"
echo "rfc round trip: $((engine + call)) instructions (engine and rfc_call), raw $((raw_client + raw_server))"
median=$(sort -n "$work/ratios" | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "ratio rfc/raw round trip on one core, timed: $median (median of $runs runs: $(paste -sd' ' "$work/ratios"))"
sort -n "$work/times" | awk -v u="$((engine + call - raw_client - raw_server))" '
  { rfc[NR] = $1; raw[NR] = $2 }
  END {
    m = int((NR + 1) / 2); d = rfc[m] - raw[m]
    if (d <= 0) { print "one core: the round trip took no longer than the raw ping-pong"; exit }
    r = u / d
    printf "one core: rfc %.2f us, raw %.2f us; the %d instructions it adds run at %.0f per us; for 1.15 it may add %.0f\n",
      rfc[m], raw[m], u, r, 0.15 * raw[m] * r
  }'
