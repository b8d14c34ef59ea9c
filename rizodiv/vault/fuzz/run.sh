#!/bin/sh
# Runs the vault scrubber's fuzz target for SECONDS over its committed seeds and
# prints "PASS vault_fuzz_scrubber" or "FAIL vault_fuzz_scrubber" (the failing
# input is kept in the work folder, which is removed after a pass). Exits non-zero
# on a failure.
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
#         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIZODIV_VAULT_FUZZ=ON
#   cmake --build build-fuzz --target vault_fuzz
#   rizodiv/vault/fuzz/run.sh build-fuzz 600
set -u
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../../../testing/fuzz_one.sh" "$1/rizodiv/vault_fuzz_scrubber" "${2:-600}" \
  "$here/seeds/scrubber" 4096
