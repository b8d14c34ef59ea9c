#!/usr/bin/env bash
# Installs what the build and the tests need, builds, runs every test in parallel
# and ends with one summary line of passed and failed counts.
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
  node --test --test-reporter=tap "${js_tests[@]}" 2>&1 | tee "$log"
  js_passed=$(grep -E '^# pass [0-9]+' "$log" | awk '{print $3}' | tail -n 1)
  js_failed=$(grep -E '^# fail [0-9]+' "$log" | awk '{print $3}' | tail -n 1)
  js_passed=${js_passed:-0}
  js_failed=${js_failed:-1}
fi

passed=$((cpp_total - cpp_failed + js_passed))
failed=$((cpp_failed + js_failed))
echo "Summary: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
