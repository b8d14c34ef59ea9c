#!/bin/sh
# Runs the shell command reader's fuzz target for SECONDS over its committed seeds
# and prints "PASS shell_fuzz_syntax" or "FAIL shell_fuzz_syntax" (the failing
# input is kept in the work folder, which is removed after a pass). Exits non-zero
# on a failure.
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
#         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIZODIV_SHELL_FUZZ=ON
#   cmake --build build-fuzz --target shell_fuzz
#   rizodiv/permissions/fuzz/run.sh build-fuzz 600
set -u
here=$(cd "$(dirname "$0")" && pwd)
# The screen takes commands of up to 128 KiB; long inputs find the slow paths.
exec "$here/../../../testing/fuzz_one.sh" "$1/rizodiv/shell_fuzz_syntax" "${2:-600}" \
  "$here/seeds/shell" 16384
