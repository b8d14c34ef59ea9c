#!/usr/bin/env bash
# Builds the benchmarks (Release, into ./build-bench) and runs every one of them,
# passing on this script's arguments. Benchmarks are not tests: CI never runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIZODIV_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" --target benchmarks -- -j"$(nproc)"

status=0
for b in "$build_dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@" || status=1
done
exit "$status"
