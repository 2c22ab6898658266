#!/bin/sh
# Runs bench_session against a repository engine: the loader makes a new SQLite repository (the
# base rows and the demo's model, tools/demo/model.unl), the router holds the administrator's
# account (posted by postadmin), and the demo's repository engine (repo_engine:main with -d, its
# modules beside bench/session.tv) serves one client. It prints, in one run:
#   1. object versions made per second through remote calls against dbcv_create called in-process;
#   2. cached attribute reads per second through remote calls against the raw framed TCP ping-pong
#      of the remote-call benchmark (bench/rawwire.h);
# and both ratios last. Everything runs on 127.0.0.1 and in a temporary directory.
# Usage: bench/run_session.sh [BUILD_DIR] (a release build; default build/release)
#        SESSION_BENCH_N=N sets the operations of each kind (default 4000).
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/engine_address.sh"
src=$(cd "$here/.." && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
n=${SESSION_BENCH_N:-4000}
cmake --build "$build" --target bench_session vrk_eng tavasm tavar router postadmin dbprobe vrkdb_load_orv \
  vrk_unzip cmd -j4 >/dev/null

work=$(mktemp -d)
engine_pid=""
router_pid=""
cleanup() {
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null || true
  [ -n "$router_pid" ] && kill "$router_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The installation home: the loader and the unpacker, the database directory, the registry.
home="$work/home"
mkdir -p "$home/bin/dbutil" "$home/bin/util" "$home/orvandel" "$home/etc" "$home/repos"
ln -s "$build/bin/vrkdb_load_orv" "$home/bin/dbutil/vrkdb_load_orv"
ln -s "$build/bin/vrk_unzip" "$home/bin/util/vrk_unzip"
export VRK_HOME="$home" VRK_HOST_REGISTRY="$home/etc/registry.hklm" VRK_HOST_CMD="$build/bin/cmd"
export VRK_IP_ALT=127.0.0.1
repo="$home/repos/bench"
cat "$src/tools/vrkdb_load_orv/base.unl" "$src/tools/demo/model.unl" > "$work/repo.unl"
"$build/bin/dbprobe" --load "$work/repo.unl" "$repo" demo/model/base/1 >"$work/load.out" 2>&1 ||
  { echo "run_session: the repository was not made" >&2; cat "$work/load.out" >&2; exit 1; }
echo "DBPATH=$repo" > "$repo/DBINFO"

"$build/bin/router" --port 0 >"$work/router.out" 2>"$work/router.err" &
router_pid=$!
for i in $(seq 1 100); do
  [ -s "$work/router.out" ] && break
  sleep 0.1
done
[ -s "$work/router.out" ] || { echo "run_session: the router did not start" >&2; cat "$work/router.err" >&2; exit 1; }
"$build/bin/postadmin" "$(id -un)" bench >/dev/null

modules="repo_engine repevent security_manager eisattr eiserr engine_startup"
for m in $modules; do "$build/bin/tavasm" -o "$work/$m.to" "$src/tools/demo/$m.tv"; done
"$build/bin/tavasm" -o "$work/benchsession.to" "$here/session.tv"
(cd "$work" && "$build/bin/tavar" -o bench.a $(for m in $modules; do echo "$m.to"; done) benchsession.to)
(cd "$work" && exec "$build/bin/vrk_eng" -d "$repo" -l bench.a repo_engine main 0 >"$work/engine.out" \
  2>"$work/engine.err") &
engine_pid=$!
address=$(engine_address "$work/engine.out" repo_engine 200)
[ -n "$address" ] || { echo "run_session: the engine did not start" >&2; cat "$work/engine.err" >&2; exit 1; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bin/bench_session" "$address" "$(id -un)" "$n" ||
  { echo "run_session: the engine said:" >&2; cat "$work/engine.out" "$work/engine.err" >&2; exit 1; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
