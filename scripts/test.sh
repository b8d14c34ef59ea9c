#!/usr/bin/env bash
# Installs what the build and the tests need, builds, runs every test in parallel,
# then a short run of each fuzz target (PDF reader, vault scrubber), and ends with one summary line of
# passed and failed counts (each fuzz target counts as one test).
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test || exit 1
./scripts/build.sh || { echo "Summary: build failed"; exit 1; }

build_dir="${BUILD_DIR:-build}"
# The page tests find the host programs through it.
export BUILD_DIR="$build_dir"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

(cd "$build_dir" && ctest -j"$(nproc)" --output-on-failure --timeout 300) 2>&1 | tee "$log"
cpp_line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
cpp_failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$cpp_line")
cpp_total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$cpp_line")
cpp_failed=${cpp_failed:-1}
cpp_total=${cpp_total:-0}

js_passed=0
js_failed=0
mapfile -t js_tests < <(git ls-files '*.test.js' '*.test.mjs' 2>/dev/null)
if ((${#js_tests[@]})); then
  # node's own choice is one file fewer than there are cores: on two cores one file
  # at a time, and the cores idle while its browsers start and its pages wait. Three
  # files at once keep two cores busy; more cores keep node's choice.
  js_jobs=$(( $(nproc) - 1 ))
  if ((js_jobs < 3)); then js_jobs=3; fi
  node --test --test-concurrency="$js_jobs" --test-reporter=tap "${js_tests[@]}" 2>&1 | tee "$log"
  js_passed=$(grep -E '^# pass [0-9]+' "$log" | awk '{print $3}' | tail -n 1)
  js_failed=$(grep -E '^# fail [0-9]+' "$log" | awk '{print $3}' | tail -n 1)
  js_passed=${js_passed:-0}
  js_failed=${js_failed:-1}
fi

# The PDF reader's fuzz targets, built with clang (libFuzzer) and each run for a
# few seconds over its committed seeds: a crash, leak or time-out fails the target.
fuzz_seconds="${FUZZ_SECONDS:-20}"
fuzz_dir="${build_dir}-fuzz"
fuzz_passed=0
fuzz_failed=0
if cmake -S . -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIZODIV_PDF_FUZZ=ON \
     -DRIZODIV_VAULT_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null &&
   cmake --build "$fuzz_dir" --target pdf_fuzz vault_fuzz -- -j"$(nproc)"; then
  { rizodiv/files/pdf/fuzz/run.sh "$fuzz_dir" "$fuzz_seconds"
    rizodiv/vault/fuzz/run.sh "$fuzz_dir" "$fuzz_seconds"; } 2>&1 | tee "$log"
  fuzz_passed=$(grep -c -E '^PASS (pdf|vault)_fuzz_' "$log")
  fuzz_failed=$(grep -c -E '^FAIL (pdf|vault)_fuzz_' "$log")
  # A run that reported no target at all is a failure too.
  if ((fuzz_passed + fuzz_failed == 0)); then fuzz_failed=1; fi
else
  echo "fuzz targets: build failed"
  fuzz_failed=1
fi

passed=$((cpp_total - cpp_failed + js_passed + fuzz_passed))
failed=$((cpp_failed + js_failed + fuzz_failed))
echo "Summary: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
