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
