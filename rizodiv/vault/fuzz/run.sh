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
build=$1
seconds=${2:-600}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
bin="$build/rizodiv/vault_fuzz_scrubber"
mkdir -p "$work/corpus"
if [ ! -x "$bin" ]; then
  echo "FAIL vault_fuzz_scrubber (missing $bin)"
  exit 1
fi
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$work/scrubber-" "$work/corpus" "$here/seeds/scrubber" \
  >"$work/scrubber.log" 2>&1
rc=$?
found=$(ls "$work" | grep -E -- "^scrubber-(crash|leak|timeout|oom)-" || true)
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/scrubber.log" | tail -n 1)
if [ "$rc" -eq 0 ] && [ -z "$found" ]; then
  echo "PASS vault_fuzz_scrubber (${runs:-?} runs in ${seconds}s)"
  rm -rf "$work"
  exit 0
fi
echo "FAIL vault_fuzz_scrubber (exit $rc) ${found}"
tail -n 30 "$work/scrubber.log"
echo "work folder: $work"
exit 1
