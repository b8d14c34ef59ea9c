#!/usr/bin/env bash
# Builds everything with ThreadSanitizer into ./build-tsan and runs every test there.
# GLib's own threads are not instrumented; testing/sanitizers/tsan.supp silences
# reports from inside it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build-tsan -- -j"$(nproc)"
cd build-tsan
TSAN_OPTIONS="suppressions=$PWD/../testing/sanitizers/tsan.supp halt_on_error=1" \
  ctest -j"$(nproc)" --output-on-failure
