#!/usr/bin/env bash
# Runs the engine's main job on an embedded repository (called by ./build.sh demo).
set -euo pipefail
build=$1
exec "$build/bin/vrk_eng"
