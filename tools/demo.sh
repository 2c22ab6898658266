#!/usr/bin/env bash
# Runs the engine's main job (called by ./build.sh demo).
#  1. assembles the demo library from the listings in tools/demo, runs its function main:main with
#     the engine and checks its exit status;
#  2. the repository database: a repository loaded from the base unload file, read by dbprobe;
#  3. remote calls between two engines on loopback: a server engine (server:main) initialises the
#     remote-call layer on a free port, listens and serves in its event loop; a client engine
#     (client:main) calls the server's functions with integers, strings, arrays and tables, serves a
#     call back while it waits, calls a function the server does not have, and stops the server;
#  4. an engine started through the engine-startup daemon (its stand-in, esdstub): a client engine
#     (esd_client:main) has the daemon start an engine (esd_engine:main, with "-esd"), the password
#     travelling encrypted (the password helper's stand-in, vrkjava, is the home's Java runtime),
#     and calls it; the started engine's output is copied into the client's engine log;
#  5. a repository served over RFC: the loader makes a new repository (the base rows and the demo's
#     model, tools/demo/model.unl), the router holds the administrator's account (posted by
#     postadmin), an engine is started on the repository (repo_engine:main with -d) and a client
#     engine (session:main) runs a user's session against it through remote calls by name: it makes
#     a project of a directory and three files, binds them, sets and reads attributes, derives a
#     second version of a file, moves statuses (one move is refused), prints the project as a
#     table, tries to delete the project, which the security rules the engine loaded refuse a
#     developer (Acs_init_secur over the model's admin object version), and ends the engine; then the
#     event log that repevent wrote is shown and the expected lines of the session and the log are
#     checked.
#
#   tools/demo.sh BUILD_FOLDER [--keep]
#
# The work folder (libraries, repositories, logs) is a new temporary folder, removed at the end
# unless --keep is given or VRK_DEMO_KEEP is set (and not 0); then its path is printed with the
# commands that open the demo's repository.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
keep=0
if [ -n "${VRK_DEMO_KEEP:-}" ] && [ "${VRK_DEMO_KEEP}" != 0 ]; then keep=1; fi
if [ "${2:-}" = --keep ]; then keep=1; fi
work=$(mktemp -d)
server_pid=""
esd_pid=""
router_pid=""
repo_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -n "$esd_pid" ]; then kill "$esd_pid" 2>/dev/null || true; fi
  if [ -n "$repo_pid" ]; then kill "$repo_pid" 2>/dev/null || true; fi
  if [ -n "$router_pid" ]; then kill "$router_pid" 2>/dev/null || true; fi
  if [ "$keep" = 1 ]; then
    kept
  else
    rm -rf "$work"
  fi
}
# What a kept work folder holds, and how to open the demo's repository.
kept() {
  local rh="$work/repohome"
  echo
  echo "demo: the work folder is kept: $work"
  if [ -f "$rh/orvandel/local/demo.sqlite" ]; then
    echo "demo: the repository's database (SQLite), its object versions:"
    echo "  sqlite3 -header -column $rh/orvandel/local/demo.sqlite 'select id, subsystem, cvtype, name, version, status, owner from compver'"
    echo "demo: the same through the engine's database layer:"
    echo "  VRK_HOME=$rh VRK_HOST_REGISTRY=$rh/etc/registry.hklm VRK_HOST_CMD=$build/bin/cmd \\"
    echo "    $build/bin/dbprobe $rh/repos/demo demo/project/app/1 demo/file/main.c/2"
    echo "demo: its event log: $rh/repos/demo/db/events.log"
  fi
  echo "demo: remove it with: rm -rf $work"
}
trap cleanup EXIT

repo_modules="repo_engine session repevent security_manager eisattr eiserr engine_startup"
for listing in app main server client esd_engine esd_client $repo_modules; do
  "$build/bin/tavasm" -o "$work/$listing.to" "$here/demo/$listing.tv"
done
"$build/bin/tavar" -o "$work/demo.a" "$work/app.to" "$work/main.to"
"$build/bin/tavar" -o "$work/rfcdemo.a" "$work/server.to" "$work/client.to"
"$build/bin/tavar" -o "$work/esddemo.a" "$work/esd_engine.to" "$work/esd_client.to"
(cd "$work" && "$build/bin/tavar" -o repo.a $(for m in $repo_modules; do echo "$m.to"; done))

echo "demo: vrk_eng -l demo.a main main world"
status=0
(cd "$work" && "$build/bin/vrk_eng" -l demo.a main main world) || status=$?
echo "demo: exit status $status (the number of greetings)"
if [ "$status" -ne 2 ]; then
  echo "demo: expected exit status 2" >&2
  exit 1
fi

# The repository database: the loader makes a repository from the base unload file (its gzip form,
# through the unpacker), then the engine's database layer opens it, reads the built-in object
# versions by their four-part names and closes it.
db="$work/dbhome"
mkdir -p "$db/bin/dbutil" "$db/bin/util" "$db/orvandel" "$db/etc" "$db/repos"
ln -s "$build/bin/vrkdb_load_orv" "$db/bin/dbutil/vrkdb_load_orv"
ln -s "$build/bin/vrk_unzip" "$db/bin/util/vrk_unzip"
gzip -c "$here/vrkdb_load_orv/base.unl" > "$work/base.unl.gz"
builtins=()
for t in attype bstype cvtype; do builtins+=("TV/cvtype/$t/1"); done
for t in boolean integer float string text time tav_method tav_data; do builtins+=("TV/attype/$t/1"); done
echo "demo: dbprobe --load base.unl.gz repos/base ${#builtins[@]} built-in names"
VRK_HOME="$db" VRK_HOST_REGISTRY="$db/etc/registry.hklm" VRK_HOST_CMD="$build/bin/cmd" \
  "$build/bin/dbprobe" --load "$work/base.unl.gz" "$db/repos/base" "${builtins[@]}" | tee "$work/dbprobe.out"
found=$(grep -c ' = [0-9]*, its type ' "$work/dbprobe.out" || true)
if [ "$found" -ne "${#builtins[@]}" ]; then
  echo "demo: expected ${#builtins[@]} built-in object versions, found $found" >&2
  exit 1
fi
echo "demo: the repository holds the ${#builtins[@]} built-in object versions"

# Both engines announce and use loopback only.
export VRK_IP_ALT=127.0.0.1
echo
echo "demo: vrk_eng -l rfcdemo.a server main &"
mkfifo "$work/server.out"
(cd "$work" && exec "$build/bin/vrk_eng" -l rfcdemo.a server main >"$work/server.out" 2>"$work/server.err") &
server_pid=$!
exec 3<"$work/server.out"
address=""
while IFS= read -r -t 10 line <&3; do
  echo "$line"
  case "$line" in
    "server: listening at "*) address=${line#server: listening at }; break ;;
  esac
done
if [ -z "$address" ]; then
  echo "demo: the server did not say its address" >&2
  cat "$work/server.err" >&2
  exit 1
fi
# The server's further lines appear as it prints them.
cat <&3 &
echo "demo: vrk_eng -l rfcdemo.a client main $address"
client_status=0
(cd "$work" && "$build/bin/vrk_eng" -l rfcdemo.a client main "$address") || client_status=$?
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
wait
exec 3<&-
echo "demo: the server's error stream: $(cat "$work/server.err")"
echo "demo: client exit status $client_status (the stop call was sent), server exit status $server_status"
if [ "$client_status" -ne 1 ] || [ "$server_status" -ne 0 ]; then
  echo "demo: expected exit statuses 1 and 0" >&2
  exit 1
fi

# An engine started through the daemon. The daemon and the client each make their key pair with
# the helper (there is no key file in this home).
esd="$work/esdhome"
mkdir -p "$esd/etc" "$esd/jre/bin"
ln -s "$build/bin/vrkjava" "$esd/jre/bin/javaw"
echo
echo "demo: esdstub --password demo &"
(cd "$work" && VRK_HOME="$esd" exec "$build/bin/esdstub" --port-file "$work/esd.port" --password demo \
  2>"$work/esd.err") &
esd_pid=$!
for _ in $(seq 100); do [ -s "$work/esd.port" ] && break; sleep 0.1; done
daemon="127.0.0.1:$(cat "$work/esd.port"):127.0.0.1"
echo "demo: vrk_eng -l esddemo.a esd_client main $daemon demo esddemo.a"
esd_status=0
(cd "$work" && VRK_HOME="$esd" VRK_ENGLOG="$work/engines.log" \
  "$build/bin/vrk_eng" -l esddemo.a esd_client main "$daemon" demo "$work/esddemo.a") || esd_status=$?
kill "$esd_pid" 2>/dev/null || true
wait "$esd_pid" 2>/dev/null || true
esd_pid=""
echo "demo: the started engine's output in the client's engine log:"
tr -d '\r' < "$work/engines.log"
echo "demo: client exit status $esd_status"
if [ "$esd_status" -ne 0 ] || ! grep -q "engine: add" "$work/engines.log"; then
  echo "demo: expected exit status 0 and the engine's output in the log" >&2
  cat "$work/esd.err" >&2
  exit 1
fi

# A repository served over RFC. Its installation home: the loader and the unpacker, the database
# directory, the registry; the router runs under it and keeps the administrator's account.
rh="$work/repohome"
mkdir -p "$rh/bin/dbutil" "$rh/bin/util" "$rh/orvandel" "$rh/etc" "$rh/repos"
ln -s "$build/bin/vrkdb_load_orv" "$rh/bin/dbutil/vrkdb_load_orv"
ln -s "$build/bin/vrk_unzip" "$rh/bin/util/vrk_unzip"
export VRK_HOME="$rh" VRK_HOST_REGISTRY="$rh/etc/registry.hklm" VRK_HOST_CMD="$build/bin/cmd"
repo="$rh/repos/demo"
cat "$here/vrkdb_load_orv/base.unl" "$here/demo/model.unl" > "$work/repo.unl"
echo
echo "demo: dbprobe --load repo.unl repos/demo (the base rows and the demo's model)"
"$build/bin/dbprobe" --load "$work/repo.unl" "$repo" demo/model/base/1 >"$work/repo_load.out"
grep -E "made|= 100" "$work/repo_load.out"
echo "DBPATH=$repo" > "$repo/DBINFO"

echo "demo: router &; postadmin $(id -un)"
mkfifo "$work/router.out"
("$build/bin/router" --port 0 >"$work/router.out" 2>"$work/router.err") &
router_pid=$!
exec 4<"$work/router.out"
IFS= read -r -t 10 line <&4 || { echo "demo: the router did not start" >&2; cat "$work/router.err" >&2; exit 1; }
echo "$line"
"$build/bin/postadmin" "$(id -un)" demo

echo "demo: vrk_eng -d repos/demo -l repo.a repo_engine main 0 &"
mkfifo "$work/repo.out"
(cd "$work" && exec "$build/bin/vrk_eng" -d "$repo" -l repo.a repo_engine main 0 >"$work/repo.out" \
  2>"$work/repo.err") &
repo_pid=$!
exec 5<"$work/repo.out"
address=""
while IFS= read -r -t 20 line <&5; do
  echo "$line"
  case "$line" in
    "repo_engine: listening at "*) address=${line#repo_engine: listening at }; break ;;
  esac
done
if [ -z "$address" ]; then
  echo "demo: the repository engine did not say its address" >&2
  cat "$work/repo.err" >&2
  exit 1
fi
cat <&5 &
cat_pid=$!
echo "demo: vrk_eng -l repo.a session main $address"
set +e
(cd "$work" && "$build/bin/vrk_eng" -l repo.a session main "$address") | tee "$work/session.out"
session_status=${PIPESTATUS[0]}
set -e
repo_status=0
wait "$repo_pid" || repo_status=$?
repo_pid=""
wait "$cat_pid" 2>/dev/null || true
exec 5<&-
kill "$router_pid" 2>/dev/null || true
wait "$router_pid" 2>/dev/null || true
router_pid=""
exec 4<&-
echo "demo: the event log that repevent wrote:"
cat "$repo/db/events.log" 2>/dev/null || echo "(no events)"
echo "demo: session exit status $session_status (the steps that went wrong), engine exit status $repo_status"
if [ "$session_status" -ne 0 ] || [ "$repo_status" -ne 0 ]; then
  echo "demo: expected exit statuses 0 and 0" >&2
  cat "$work/repo.err" >&2
  exit 1
fi
# What the session and the event log must show.
missing=0
expect() {
  if ! grep -qxF -- "$2" "$1" 2>/dev/null; then
    echo "demo: missing the line: $2" >&2
    missing=$((missing + 1))
  fi
}
for line in \
  "session: created demo/project/app/1" \
  "session: created demo/file/README/1" \
  "session: bound demo/file/util.c/1 at demo/dir/src/1 [util.c]" \
  "session: set language = C on demo/file/main.c/1" \
  "session: derived demo/file/main.c/2 from demo/file/main.c/1" \
  "session: the successors of demo/file/main.c/1: demo/file/main.c/2" \
  "session: demo/file/main.c/2 -> released: moved" \
  "session: demo/file/util.c/1 -> released: refused: Invalid state transition:  'working' -> 'released'." \
  "session: delete demo/project/app/1: refused: Operation 'cv_delete' on 'demo/project/app/1' not allowed:" \
  "projects are kept"; do
  expect "$work/session.out" "$line"
done
# The project table lists the members in the order of their parents' binding sites.
table=$(grep '^  src' "$work/session.out" || true)
want=$(printf '%s\n' "  src|dir|1|new|-" "  src/main.c|file|2|released|C" "  src/util.c|file|1|working|C" \
  "  src/README|file|1|new|text")
if [ "$table" != "$want" ]; then
  echo "demo: the project table is not as expected" >&2
  missing=$((missing + 1))
fi
for line in \
  "5 object version created: demo/project/app/1" \
  "8 object version derived: demo/file/main.c/1, demo/file/main.c/2" \
  "9 status changed: demo/file/util.c/1"; do
  expect "$repo/db/events.log" "$line"
done
if [ "$missing" -ne 0 ]; then
  exit 1
fi
echo "demo: the session's work and its events are as expected"
