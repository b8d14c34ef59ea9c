#!/bin/sh
# Runs one libFuzzer target for SECONDS over its committed seeds (inputs of up to
# MAX_LEN bytes) and prints "PASS <target>" or "FAIL <target>", the target being
# the binary's name (the failing input is kept in the work folder, which is
# removed after a pass). Exits non-zero on a failure.
#   testing/fuzz_one.sh BINARY SECONDS SEEDS MAX_LEN
set -u
bin=$1
seconds=$2
seeds=$3
max_len=$4
name=$(basename "$bin")
if [ ! -x "$bin" ]; then
  echo "FAIL $name (missing $bin)"
  exit 1
fi
work=$(mktemp -d)
mkdir -p "$work/corpus"
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
  -print_final_stats=1 -artifact_prefix="$work/$name-" "$work/corpus" "$seeds" \
  >"$work/$name.log" 2>&1
rc=$?
found=$(ls "$work" | grep -E -- "^$name-(crash|leak|timeout|oom)-" || true)
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -n 1)
if [ "$rc" -eq 0 ] && [ -z "$found" ]; then
  echo "PASS $name (${runs:-?} runs in ${seconds}s)"
  rm -rf "$work"
  exit 0
fi
echo "FAIL $name (exit $rc) ${found}"
tail -n 30 "$work/$name.log"
echo "work folder: $work"
exit 1
