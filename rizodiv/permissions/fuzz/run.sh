#!/bin/sh
# Runs the shell command reader's and the command screen's fuzz targets side by
# side, each for SECONDS over its committed seeds, and prints "PASS <target>" or
# "FAIL <target>" for shell_fuzz_syntax and shell_fuzz_screen (a failing input is
# kept in its work folder, which is removed after a pass). Exits non-zero when
# either failed.
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
#         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIZODIV_SHELL_FUZZ=ON
#   cmake --build build-fuzz --target shell_fuzz
#   rizodiv/permissions/fuzz/run.sh build-fuzz 600
set -u
here=$(cd "$(dirname "$0")" && pwd)
seconds=${2:-600}
out=$(mktemp -d)
# The screen takes commands of up to 128 KiB; long inputs find the slow paths.
"$here/../../../testing/fuzz_one.sh" "$1/rizodiv/shell_fuzz_syntax" "$seconds" \
  "$here/seeds/shell" 16384 >"$out/syntax" 2>&1 &
# A request is a command, its input and two values: their products find the work
# the screen does not bound.
"$here/../../../testing/fuzz_one.sh" "$1/rizodiv/shell_fuzz_screen" "$seconds" \
  "$here/seeds/screen" 16384 >"$out/screen" 2>&1 &
wait
cat "$out/syntax" "$out/screen"
status=0
grep -q '^PASS' "$out/syntax" && grep -q '^PASS' "$out/screen" || status=1
rm -rf "$out"
exit $status
