#!/bin/sh
# Runs bench_scale against repository engines, one per size: the loader makes a new SQLite
# repository per size (the base rows and the demo's model, tools/demo/model.unl), the router holds
# the administrator's account (posted by postadmin), and the demo's repository engine (repo_engine:main
# with -d, its modules beside bench/scale.tv) serves each. The client grows the repositories to
# 1,000, 10,000 and 100,000 object versions (a project whose one directory holds them all, each
# bound at a site of its own) and prints, per size, the cost of create, find by name, bind into the
# big directory, read one attribute, the project table (per row) and the engine's resident memory;
# last, the cost at the largest size over the cost at the smallest. Everything runs on 127.0.0.1 and
# in a temporary directory.
# Each operation is timed one call at a time in rounds that take each kind in turn on each size in
# turn; per size it prints the median time of a call and the median processor time the engine spent
# in it (the scheduler's count: the figure to compare on a busy machine). With SCALE_BENCH_COUNT=1
# the engines run under callgrind instead and the medians are the instructions they ran per call
# (10 calls of each kind and one project table per size; growing the repositories and the tables
# then take some tens of minutes).
# Usage: bench/run_scale.sh [BUILD_DIR] (a release build; default build/release)
#        SCALE_BENCH_SIZES="1000 10000 100000" sets the sizes (increasing);
#        SCALE_BENCH_SAMPLES=N the operations of each kind per size (default 60, counting 10).
#        SCALE_BENCH_COUNT=1 counts, 0 (or unset, or empty) times; another value is refused at once.
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/engine_address.sh"
src=$(cd "$here/.." && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
sizes=${SCALE_BENCH_SIZES:-1000 10000 100000}
wrap=""
case "${SCALE_BENCH_COUNT:-0}" in
  0) unset SCALE_BENCH_COUNT ;;
  1) export SCALE_BENCH_COUNT ;;
  *) echo "run_scale: SCALE_BENCH_COUNT must be 1 (count instructions), 0 or empty (time), not '$SCALE_BENCH_COUNT'" >&2
     exit 2 ;;
esac
case "${SCALE_BENCH_SAMPLES:-1}" in
  *[!0-9]*|0*) echo "run_scale: SCALE_BENCH_SAMPLES must be a number of rounds, not '$SCALE_BENCH_SAMPLES'" >&2
     exit 2 ;;
esac
[ -n "$SCALE_BENCH_SAMPLES" ] || unset SCALE_BENCH_SAMPLES
if [ -n "$SCALE_BENCH_COUNT" ]; then
  command -v valgrind >/dev/null 2>&1 && command -v callgrind_control >/dev/null 2>&1 ||
    { echo "run_scale: valgrind is needed to count instructions" >&2; exit 1; }
fi
cmake --build "$build" --target bench_scale vrk_eng tavasm tavar router postadmin dbprobe vrkdb_load_orv \
  vrk_unzip cmd -j4 >/dev/null

work=$(mktemp -d)
engine_pids=""
router_pid=""
cleanup() {
  for p in $engine_pids; do kill "$p" 2>/dev/null || true; done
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
cat "$src/tools/vrkdb_load_orv/base.unl" "$src/tools/demo/model.unl" > "$work/repo.unl"
for n in $sizes; do
  repo="$home/repos/scale$n"
  "$build/bin/dbprobe" --load "$work/repo.unl" "$repo" demo/model/base/1 >"$work/load.out" 2>&1 ||
    { echo "run_scale: the repository was not made" >&2; cat "$work/load.out" >&2; exit 1; }
  echo "DBPATH=$repo" > "$repo/DBINFO"
done

"$build/bin/router" --port 0 >"$work/router.out" 2>"$work/router.err" &
router_pid=$!
for i in $(seq 1 100); do
  [ -s "$work/router.out" ] && break
  sleep 0.1
done
[ -s "$work/router.out" ] || { echo "run_scale: the router did not start" >&2; cat "$work/router.err" >&2; exit 1; }
modules="repo_engine repevent security_manager eisattr eiserr engine_startup"
for m in $modules; do "$build/bin/tavasm" -o "$work/$m.to" "$src/tools/demo/$m.tv"; done
"$build/bin/tavasm" -o "$work/benchscale.to" "$here/scale.tv"
(cd "$work" && "$build/bin/tavar" -o bench.a $(for m in $modules; do echo "$m.to"; done) benchscale.to)
# Each engine's events go to events.log beside its database: at 100,000 object versions that is
# some tens of megabytes in the temporary directory.
targets=""
for n in $sizes; do
  if [ -n "$SCALE_BENCH_COUNT" ]; then
    wrap="valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=$work/callgrind.$n.out"
  fi
  # The account is fetched by the engine that opens a repository: posted for each.
  "$build/bin/postadmin" "$(id -un)" bench >/dev/null
  $wrap "$build/bin/vrk_eng" -d "$home/repos/scale$n" -l "$work/bench.a" repo_engine main 0 \
    >"$work/engine.$n.out" 2>"$work/engine.$n.err" &
  pid=$!
  engine_pids="$engine_pids $pid"
  address=$(engine_address "$work/engine.$n.out" repo_engine 1200)
  [ -n "$address" ] || { echo "run_scale: the engine did not start" >&2; cat "$work/engine.$n.err" >&2; exit 1; }
  targets="$targets $n $address $pid"
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# shellcheck disable=SC2086
"$build/bin/bench_scale" "$(id -un)" $targets ||
  { echo "run_scale: the engines said:" >&2
    for n in $sizes; do tail -n 20 "$work/engine.$n.out" "$work/engine.$n.err" >&2; done; exit 1; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
