#!/bin/sh
# Instructions per round trip of the remote-call benchmark's small call (bench:echo), on each side,
# counted by callgrind: steady figures where timings on a shared machine are not.
# The engine serves under callgrind as run_rfc.sh starts it; the client `bench_rfc roundtrip` runs
# under callgrind too, once with N and once with 2N calls. The engine's counts are dumped after each
# client run (a dump starts the count afresh), so the difference of the two runs over the calls the
# second adds (N, plus its N/20 warm-up calls) is one request's work without connecting.
# Prints the engine's instructions per request, the client's rfc_call and the whole client process
# per round trip (with its side of the raw ping-pong the benchmark interleaves).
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
(cd "$work" && exec valgrind --tool=callgrind --compress-strings=no --callgrind-out-file="$work/server.%p" \
  "$build/bin/vrk_eng" -l bench.a bench main >"$work/server.out" 2>"$work/server.err") &
server_pid=$!
address=$(engine_address "$work/server.out" bench 300)
[ -n "$address" ] || { echo "callgrind_rfc: the engine did not start" >&2; cat "$work/server.err" >&2; exit 1; }

client() {
  valgrind --tool=callgrind --callgrind-out-file="$work/client.$1" "$build/bin/bench_rfc" roundtrip "$address" "$1" \
    >/dev/null 2>&1
  callgrind_control -d "$server_pid" >/dev/null 2>&1
  sleep 1
}
callgrind_control -z "$server_pid" >/dev/null 2>&1  # its start-up is not counted
client "$n"
client "$((2 * n))"
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""

total() { callgrind_annotate "$1" 2>/dev/null | sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,; }
inclusive() {
  callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null | grep "$2" | head -1 |
    sed 's/^ *\([0-9,]*\) .*/\1/' | tr -d ,
}
added=$((n + n / 20))
first=$(ls "$work"/server.*.1)
second=$(ls "$work"/server.*.2)
echo "engine: $(( ($(total "$second") - $(total "$first")) / added )) instructions per request"
c1=$(inclusive "$work/client.$n" 'rfc_call(int')
c2=$(inclusive "$work/client.$((2 * n))" 'rfc_call(int')
echo "client rfc_call: $(( (c2 - c1) / added )) instructions per round trip"
echo "client process: $(( ($(total "$work/client.$((2 * n))") - $(total "$work/client.$n")) / added )) instructions per round trip (with the ping-pong's)"
