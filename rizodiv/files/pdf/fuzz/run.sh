#!/bin/sh
# Runs the PDF fuzz targets side by side, each for SECONDS over its committed
# seeds (fuzz/seeds/<target>) and the test PDFs, and prints one line per target:
# "PASS pdf_fuzz_<target>", or "FAIL pdf_fuzz_<target>" when it found a crash, a
# leak, an input slower than the per-input limit or one that ran out of memory
# (the input is kept in the work folder, which is removed when every target
# passed). Exits non-zero when any target failed.
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
#         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIZODIV_PDF_FUZZ=ON
#   cmake --build build-fuzz --target pdf_fuzz
#   rizodiv/files/pdf/fuzz/run.sh build-fuzz 600
# scripts/test.sh runs it for a few seconds per target as a smoke test.
set -u
build=$1
seconds=${2:-600}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
targets="lexer xref cmap content"
for t in $targets; do
  # New inputs go to $work/$t; the seeds are only read.
  mkdir -p "$work/$t" "$work/$t-seed"
  cp "$here"/seeds/$t/* "$work/$t-seed/" 2>/dev/null || true
  cp "$here"/../testdata/*.pdf "$work/$t-seed/"
done
for t in $targets; do
  bin="$build/rizodiv/pdf_fuzz_$t"
  if [ ! -x "$bin" ]; then
    echo "missing $bin" >"$work/$t.log"
    echo 1 >"$work/$t.rc"
    continue
  fi
  ( "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$work/$t-" "$work/$t" "$work/$t-seed" \
      >"$work/$t.log" 2>&1
    echo $? >"$work/$t.rc" ) &
done
wait
status=0
for t in $targets; do
  rc=$(cat "$work/$t.rc" 2>/dev/null || echo 1)
  found=$(ls "$work" | grep -E -- "^$t-(crash|leak|timeout|oom)-" || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -n 1)
  if [ "$rc" -eq 0 ] && [ -z "$found" ]; then
    echo "PASS pdf_fuzz_$t (${runs:-?} runs in ${seconds}s)"
  else
    status=1
    echo "FAIL pdf_fuzz_$t (exit $rc) ${found}"
    tail -n 30 "$work/$t.log"
  fi
done
if [ "$status" -eq 0 ]; then
  rm -rf "$work"
else
  echo "work folder: $work"
fi
exit $status
