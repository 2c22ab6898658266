#!/usr/bin/env bash
# Set-up, build and run for a fresh Debian 12 machine.
#   ./build.sh test   install what is missing, build with ASan+UBSan, run every test through ctest
#   ./build.sh demo [--keep]   install what is missing, build a release, run the engine's main job
#                     (--keep, or VRK_DEMO_KEEP=1: keep the demo's work folder and say how to open it)
#   ./build.sh with-pg COMMAND...   run a command beside a throwaway PostgreSQL cluster, with the
#                     variables set that make the database tests run on it too (see pg_start)
# Without an argument, or with another one, it prints this usage and exits 2: the test command is
# asked for by name (.ci/run does).
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
mode=${1:-}
jobs=$(nproc 2>/dev/null || echo 2)

usage() {
  cat >&2 <<USAGE
usage: $0 test | demo [--keep] | with-pg COMMAND...
  test      install missing packages, build with ASan+UBSan in build/asan, run every test
            (21 minutes on 2 cores, see README.md; minutes pass in silence while the test
            units compile)
  demo      install missing packages, build a release in build/release, run the engine's main job
            (first time 4 minutes on 2 cores); --keep (or VRK_DEMO_KEEP=1) keeps the demo's
            work folder
  with-pg   run COMMAND beside a throwaway PostgreSQL cluster (see README.md)
USAGE
  exit 2
}

packages=(build-essential g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libsqlite3-dev sqlite3 libsodium-dev zlib1g-dev clang libclang-rt-14-dev ccache libpq-dev postgresql)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "build.sh: installing ${missing[*]}"
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
}

# apt-get, waiting while another package manager (an unattended upgrade, another install) holds its
# lock, for up to ten minutes in all (every call of a run shares them): dpkg's lock through apt's own
# time-out, set to what is left of them, the package lists' lock by trying again. Any other failure
# ends the script.
lock_wait=600
lock_deadline=""
apt_get() {
  local sudo="" err rc left now said=0
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  [ -n "$lock_deadline" ] || lock_deadline=$(($(date +%s) + lock_wait))
  err=$(mktemp)
  while :; do
    left=$((lock_deadline - $(date +%s)))
    [ "$left" -gt 0 ] || left=0
    rc=0
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$left "$@" 2>"$err" || rc=$?
    cat "$err" >&2
    if [ "$rc" -ne 0 ] && grep -q "Could not get lock\|Unable to lock\|Unable to acquire" "$err"; then
      now=$(date +%s)
      if [ "$now" -lt "$lock_deadline" ]; then
        [ "$said" -eq 1 ] || echo "build.sh: another package manager holds its lock; waiting for it"
        said=1
        left=$((lock_deadline - now))
        sleep $((left < 5 ? left : 5))
        continue
      fi
      echo "build.sh: the package manager's lock is still held after ten minutes; run build.sh again when it is free" >&2
    fi
    rm -f "$err"
    return "$rc"
  done
}

# ccache, when installed, keeps compiled objects across builds and clones: paths below the tree are
# taken relative to it, and the build folder is left out of the hash (debug information would carry
# it), so that a second clone of the same tree compiles from the cache. It is looked for when a build
# is configured, after the packages are installed.
configure() {  # dir, extra cmake args...
  local dir=$1; shift
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    # The settings travel with the launcher, so that a build started by hand (cmake --build, ninja)
    # shares the cache the same way.
    local cc="env;CCACHE_BASEDIR=$top;CCACHE_NOHASHDIR=1;ccache"
    launcher=("-DCMAKE_C_COMPILER_LAUNCHER=$cc" "-DCMAKE_CXX_COMPILER_LAUNCHER=$cc")
  fi
  cmake -S "$top" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

# After the fuzz smoke the failed tests' own output is far up the log: name them again here, each with
# the start and the end of what it printed (the first error is often what caused the others), so
# that the tail of a log says what failed and why.
failed_tests_summary() {
  local dir=$1 failed=$1/Testing/Temporary/LastTestsFailed.log log=$1/Testing/Temporary/LastTest.log
  [ -s "$failed" ] || return 0
  echo "build.sh: failed tests:" >&2
  local line name shown=0
  while IFS= read -r line; do
    shown=$((shown + 1))
    [ "$shown" -le 12 ] || { echo "build.sh: (and more: see $failed)" >&2; break; }
    name=${line#*:}
    echo "build.sh: ---- $name (the start and the end of its output) ----" >&2
    [ -f "$log" ] && awk -v want="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); cur = $0; inout = 0; next }
      cur == want && /^Output:/ { inout = 1; n = 0; next }
      cur == want && inout && /^<end of output>/ { inout = 0; next }
      cur == want && inout && !/^-+$/ { if (n < 16) head[n] = $0; buf[n++ % 40] = $0; total = n }
      END {
        s = total > 40 ? total - 40 : 0
        for (i = 0; i < 16 && i < s; i++) print head[i]
        if (s > 16) print "[... " (s - 16) " lines ...]"
        for (i = s; i < total; i++) print buf[i % 40]
      }' "$log" >&2
  done < "$failed"
}

fuzz_smoke() {
  # Bounded smoke runs of the libFuzzer targets, as many at once as there are cores; skipped when
  # clang is not there. Unoptimised, with line tables only: the build is the larger cost here (at -O1
  # it takes three times as long, for a smoke run of seconds).
  command -v clang++ >/dev/null 2>&1 || { echo "build.sh: no clang, fuzz smoke skipped"; return 0; }
  ls tests/fuzz/*.cpp >/dev/null 2>&1 || return 0
  # (Its caller tests its status, which turns set -e off in here: each step says how it failed.)
  local dir=build/fuzz
  rm -f "$dir/failed"
  CC=clang CXX=clang++ configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRK_FUZZ=ON -DVRK_TESTS=OFF \
    -DVRK_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only -DNDEBUG" || return 1
  cmake --build "$dir" -j "$jobs" --target vrk_fuzz_targets || return 1
  local secs=${VRK_FUZZ_SECONDS:-20} f name running=0
  for f in "$dir"/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    mkdir -p "$dir/corpus/$name"
    echo "build.sh: fuzzing $name for ${secs}s"
    ( ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 \
        "$dir/corpus/$name" > "$dir/$name.log" 2>&1 || { echo "$name" >> "$dir/failed"; } ) &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  done
  wait
  if [ -s "$dir/failed" ]; then
    while read -r name; do echo "build.sh: $name failed:"; tail -n 60 "$dir/$name.log"; done < "$dir/failed"
    rm -f "$dir/failed"
    return 1
  fi
}

# A private PostgreSQL cluster for the tests: made under the build folder, listening on a Unix socket in
# that folder and on a free loopback port, with password authentication and durability switched off
# (it is thrown away). initdb refuses to run as root, so as root the cluster belongs to the "postgres"
# user the package creates. pg_stop removes it; pg_start arranges that on exit.
pg_base=""
pg_run() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_stop() {
  [ -n "$pg_base" ] || return 0
  [ -f "$pg_base/data/postmaster.pid" ] && pg_run "$pg_bin/pg_ctl" -D "$pg_base/data" -m immediate -w stop >/dev/null 2>&1
  rm -rf "$pg_base"
  pg_base=""
}

pg_start() {
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -x "$pg_bin/initdb" ] || { echo "build.sh: no PostgreSQL server programs found" >&2; return 1; }
  mkdir -p "$top/build"
  pg_base="$top/build/pg.$$"
  # The socket's path must stay short, and the cluster's owner must reach the folder.
  mkdir -p "$pg_base"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pg_base"; fi
  if [ ${#pg_base} -gt 80 ] || ! pg_run test -w "$pg_base"; then
    rm -rf "$pg_base"
    pg_base=$(mktemp -d "${TMPDIR:-/tmp}/vrkpg.XXXXXX")
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pg_base"; fi
  fi
  chmod 755 "$pg_base"
  trap pg_stop EXIT
  local pw
  pw=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$pw" > "$pg_base/pw"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pg_base/pw"; fi
  pg_run "$pg_bin/initdb" -D "$pg_base/data" -U vrkadmin --pwfile="$pg_base/pw" --auth=scram-sha-256 \
    -E SQL_ASCII --locale=C >"$pg_base/initdb.log" 2>&1 || { cat "$pg_base/initdb.log" >&2; return 1; }
  rm -f "$pg_base/pw"
  local port="" try
  for try in 1 2 3 4 5 6 7 8; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    if pg_run "$pg_bin/pg_ctl" -D "$pg_base/data" -l "$pg_base/server.log" -w -t 60 start -o \
        "-p $port -k $pg_base -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off \
         -c full_page_writes=off -c wal_level=minimal -c max_wal_senders=0 -c max_connections=200 -c deadlock_timeout=200ms" >/dev/null 2>&1; then
      break
    fi
    port=""
  done
  [ -n "$port" ] || { echo "build.sh: the PostgreSQL cluster did not start" >&2; cat "$pg_base/server.log" >&2; return 1; }
  export VRK_TEST_DB_BACKENDS=postgresql
  export VRK_TEST_SQLC_WIN32HOST="$pg_base"
  export VRK_TEST_SQLC_WIN32SERVICE="$port"
  export VRK_TEST_SQLC_WIN32USER=vrkadmin
  export VRK_TEST_SQLC_WIN32PASS="$pw"
  echo "build.sh: PostgreSQL cluster on $pg_base and 127.0.0.1:$port"
}

case "$mode" in
  test)
    install_missing
    configure build/asan -DCMAKE_BUILD_TYPE=Debug -DVRK_SANITIZE=ON
    cmake --build build/asan -j "$jobs"
    pg_start
    # Twice as many tests as cores: many of them wait on peers, child processes and the disk.
    # A failed test does not keep the fuzz smoke from running; the status says either failed.
    tests_status=0
    ctest --test-dir build/asan --output-on-failure -j "$((jobs * 2))" --timeout 300 || tests_status=$?
    pg_stop
    fuzz_status=0
    fuzz_smoke || fuzz_status=$?
    [ "$fuzz_status" -eq 0 ] || echo "build.sh: the fuzz smoke failed" >&2
    if [ "$tests_status" -ne 0 ]; then
      failed_tests_summary build/asan
      echo "build.sh: tests failed (ctest status $tests_status); to run one again:" \
           "ctest --test-dir build/asan -R NAME --output-on-failure" >&2
      exit "$tests_status"
    fi
    [ "$fuzz_status" -eq 0 ] || exit "$fuzz_status"
    ;;
  with-pg)
    shift
    [ $# -gt 0 ] || usage
    pg_start
    "$@"
    ;;
  demo)
    shift
    case "${1:-}" in
      "") ;;
      --keep) export VRK_DEMO_KEEP=1 ;;
      *) usage ;;
    esac
    install_missing
    configure build/release -DCMAKE_BUILD_TYPE=Release -DVRK_TESTS=OFF
    # The programs the demo runs; the benchmarks' scripts build theirs when they run.
    cmake --build build/release -j "$jobs" --target vrk_demo_programs
    exec "$top/tools/demo.sh" "$top/build/release"
    ;;
  *)
    usage
    ;;
esac
