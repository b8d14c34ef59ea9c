#!/bin/sh
# Runs the PDF fuzz targets side by side.
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
#         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIZODIV_PDF_FUZZ=ON
#   ninja -C build-fuzz pdf_fuzz_lexer pdf_fuzz_xref pdf_fuzz_cmap pdf_fuzz_content
#   rizodiv/files/pdf/fuzz/run.sh build-fuzz 600
set -e
build=$1
seconds=${2:-600}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
for t in lexer xref cmap content; do
  mkdir -p "$work/$t" "$work/$t-seed"
  cp "$here"/seeds/$t/* "$work/$t-seed/" 2>/dev/null || true
  cp "$here"/../testdata/*.pdf "$work/$t-seed/"
done
pids=""
for t in lexer xref cmap content; do
  "$build/rizodiv/pdf_fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -max_len=65536 -artifact_prefix="$work/$t-" "$work/$t" "$work/$t-seed" >"$work/$t.log" 2>&1 &
  pids="$pids $!"
done
status=0
for p in $pids; do wait "$p" || status=1; done
for t in lexer xref cmap content; do
  echo "== $t"; tail -n 3 "$work/$t.log"
done
ls "$work" | grep -E -- '-(crash|leak|timeout|oom)-' && status=1
echo "work folder: $work"
exit $status
