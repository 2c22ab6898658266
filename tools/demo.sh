#!/usr/bin/env bash
# Runs the engine's main job (called by ./build.sh demo): assembles the demo library from the
# listings in tools/demo, runs its function main:main with the engine and checks its exit status.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for listing in app main; do
  "$build/bin/tavasm" -o "$work/$listing.to" "$here/demo/$listing.tv"
done
"$build/bin/tavar" -o "$work/demo.a" "$work/app.to" "$work/main.to"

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
