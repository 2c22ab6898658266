#!/usr/bin/env bash
# Set-up, build and run for a fresh Debian 12 machine.
#   ./build.sh test   install what is missing, build with ASan+UBSan, run every test through ctest
#   ./build.sh demo   install what is missing, build a release, run the engine's main job
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
mode=${1:-test}
jobs=$(nproc 2>/dev/null || echo 2)

packages=(build-essential g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libsqlite3-dev sqlite3 libsodium-dev zlib1g-dev clang libclang-rt-14-dev ccache)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "build.sh: installing ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# ccache, when installed, keeps compiled objects across builds and clones (paths are taken relative
# to the tree).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$top"
fi

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

fuzz_smoke() {
  # Bounded smoke runs of the libFuzzer targets; skipped when clang is not there.
  command -v clang++ >/dev/null 2>&1 || { echo "build.sh: no clang, fuzz smoke skipped"; return 0; }
  ls tests/fuzz/*.cpp >/dev/null 2>&1 || return 0
  local dir=build/fuzz
  CC=clang CXX=clang++ configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRK_FUZZ=ON -DVRK_TESTS=OFF -DVRK_BENCH=OFF
  cmake --build "$dir" -j "$jobs"
  local secs=${VRK_FUZZ_SECONDS:-20}
  for f in "$dir"/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    local corpus="$dir/corpus/$(basename "$f")"
    mkdir -p "$corpus"
    echo "build.sh: fuzzing $(basename "$f") for ${secs}s"
    ASAN_OPTIONS=detect_leaks=0 "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" > "$dir/$(basename "$f").log" 2>&1 || { tail -n 60 "$dir/$(basename "$f").log"; return 1; }
  done
}

case "$mode" in
  test)
    install_missing
    configure build/asan -DCMAKE_BUILD_TYPE=Debug -DVRK_SANITIZE=ON
    cmake --build build/asan -j "$jobs"
    ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300
    fuzz_smoke
    ;;
  demo)
    install_missing
    configure build/release -DCMAKE_BUILD_TYPE=Release -DVRK_TESTS=OFF
    cmake --build build/release -j "$jobs"
    exec "$top/tools/demo.sh" "$top/build/release"
    ;;
  *)
    echo "usage: $0 test|demo" >&2
    exit 2
    ;;
esac
