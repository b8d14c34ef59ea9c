#!/usr/bin/env bash
# Builds the benchmarks (Release, into ./build-bench) and runs every one of them,
# passing on this script's arguments. Benchmarks are not tests: CI never runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIZODIV_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" --target benchmarks -- -j"$(nproc)"

# Each bench runs with a temporary folder of its own, which it must leave empty:
# a bench leaves nothing behind, as a test does not.
status=0
for b in "$build_dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  own_tmp="$(mktemp -d)"
  TMPDIR="$own_tmp" "$b" "$@" || status=1
  if [ -n "$(find "$own_tmp" -mindepth 1 -print -quit)" ]; then
    find "$own_tmp" -mindepth 1 | sed "s|^$own_tmp|left behind by $(basename "$b"): \$TMPDIR|"
    status=1
  fi
  rm -rf "$own_tmp"
done
exit "$status"
