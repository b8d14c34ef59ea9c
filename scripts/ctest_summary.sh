#!/usr/bin/env bash
# Reads what a ctest run printed (OUTPUT) and its own log of every test's output
# (LAST_TEST_LOG, Testing/Temporary/LastTest.log) and prints, for each test that
# skipped itself, "skipped: <name>: <reason>", for each disabled test (one ctest did not
# run, outside the total) "disabled: <name>: <the comment above it in the sources>",
# then one line "<total> <failed> <skipped>".
# ctest counts a test that skipped (GTEST_SKIP, when something it needs is missing
# on this machine) among the passed in its percentage line, and lists it after the
# run as "(Skipped)"; here it counts as skipped, never as passed.
#   scripts/ctest_summary.sh OUTPUT LAST_TEST_LOG [SOURCE_DIR]
set -uo pipefail
output=$1
last_log=$2
source_dir=${3:-$(dirname "$0")/..}
line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$output" | tail -n 1)
failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
skipped=$(grep -c -E '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$output")
if ((skipped > 0)) && [ -f "$last_log" ]; then
  # A skipping GoogleTest prints "<file>:<line>: Skipped", its reason, then
  # "[  SKIPPED ] <name>".
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; inside = 0; next }
    /: Skipped$/ { inside = 1; next }
    /^\[  SKIPPED \]/ {
      if (inside) print "skipped: " name ": " (reason == "" ? "(no reason given)" : reason)
      inside = 0; next
    }
    inside { reason = (reason == "" ? $0 : reason " " $0) }
  ' "$last_log" | sort -u
fi
# A disabled GoogleTest (DISABLED_ in its source name, which ctest's name leaves out)
# is a program another test starts as its child; the comment above its TEST line
# says which and why.
grep -E '^[[:space:]]*[0-9]+ - .* \(Disabled\)$' "$output" |
  sed -E 's/^[[:space:]]*[0-9]+ - (.*) \(Disabled\)$/\1/' | sort -u |
  while read -r name; do
    suite=${name%%.*}
    test=${name#*.}
    reason=$(grep -rn -E --include='*.cpp' "^TEST(_F|_P)?\($suite, (DISABLED_)?${test#DISABLED_}\)" "$source_dir" 2>/dev/null |
      head -n 1 | {
        IFS=: read -r file line _ || exit 0
        # The run of // lines just above the TEST line, joined.
        head -n $((line - 1)) "$file" | tac | awk '/^\/\// { sub(/^\/\/ ?/, ""); print; next } { exit }' |
          tac | paste -sd ' '
      })
    echo "disabled: ${name}: ${reason:-(no reason given)}"
  done
# No summary line means the run did not finish: one failure, nothing passed.
echo "${total:-0} ${failed:-1} ${skipped:-0}"
