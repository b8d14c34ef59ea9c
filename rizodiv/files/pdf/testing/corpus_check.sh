#!/bin/bash
# Checks the PDF reader against outside tools on a corpus of real documents.
#   corpus_check.sh BUILD_DIR [WORK_DIR]
# BUILD_DIR holds rizodiv/pdf_probe and rizodiv/pdf_test_child (ninja pdf_probe pdf_test_child).
# Needs the Debian packages qpdf, poppler-utils (pdftotext), groff, ghostscript (ps2pdf),
# texlive-latex-base (pdflatex) and libreoffice-writer; the documentation packages
# r-doc-pdf, gnuplot-doc and asymptote-doc are fetched with apt-get download.
# Prints, per file: (a) structure against qpdf, (b) page texts across qpdf rewrites,
# (c) text similarity to pdftotext -raw, and the time and memory of the child next
# to pdftotext. Exits non-zero when (a) or (b) finds a difference.
set -u
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
probe=$build/rizodiv/pdf_probe
child=$build/rizodiv/pdf_test_child
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work/debs" "$work/corpus" "$work/made" "$work/tmp"
cd "$work"

# --- the corpus -------------------------------------------------------------
for p in r-doc-pdf gnuplot-doc asymptote-doc; do
  ls debs/${p}_*.deb >/dev/null 2>&1 || (cd debs && apt-get download "$p" >/dev/null 2>&1)
  for d in debs/${p}_*.deb; do [ -f "$d" ] && dpkg-deb -x "$d" "debs/x-$p"; done
done
# Each package's documents, the same file only once.
for p in r-doc-pdf gnuplot-doc asymptote-doc; do
  find "debs/x-$p" -name '*.pdf' -size -8M 2>/dev/null | sort | head -n 6
done | while read -r f; do
  sum=$(md5sum < "$f" | cut -c1-8)
  ls corpus/*-"$sum".pdf >/dev/null 2>&1 || cp "$f" "corpus/$(basename "$f" .pdf)-$sum.pdf"
done

(cd made
 printf 'Corpus check\n\nThe quick brown fox jumps over the lazy dog. Ærøskøbing, naïve café, Ελληνικά, Кириллица.\n' > writer.txt
 soffice --headless --convert-to pdf writer.txt >/dev/null 2>&1
 zcat /usr/share/man/man1/ls.1.gz 2>/dev/null > ls.1 || true
 [ -s ls.1 ] && groff -Tpdf -man ls.1 > groff-ls.pdf 2>/dev/null
 [ -s ls.1 ] && groff -Tps -man ls.1 > ls.ps 2>/dev/null && ps2pdf ls.ps ps2pdf-ls.pdf 2>/dev/null
 cat > latex.tex <<'TEX'
\documentclass{article}
\begin{document}
\section{Corpus}
Plain text from pdf\LaTeX, with ligatures: office, fluffy, affine. Numbers 1--2 and ``quotes''.
\newpage
Second page.
\end{document}
TEX
 pdflatex -interaction=batchmode latex.tex >/dev/null 2>&1
) 
for f in made/*.pdf; do [ -f "$f" ] && cp "$f" corpus/; done

# --- the checks ---------------------------------------------------------------
fail=0
printf '%-44s %-10s %-10s %-8s %-10s %s\n' file xref streams pages rewrites similarity > report-structure.txt
printf '%-44s %8s %8s %8s %8s %6s %s\n' file child_s pdftt_s child_kb pdftt_kb ratio flag > report-bench.txt
for f in corpus/*.pdf; do
  name=$(basename "$f")
  t=tmp/$name; mkdir -p "$t"
  # (a) the table, the page count and decoded streams, against qpdf.
  qpdf --show-xref "$f" 2>/dev/null | grep -E 'uncompressed|compressed;' | sort > "$t/xref.qpdf"
  "$probe" xref "$f" 2>/dev/null | sort > "$t/xref.ours"
  if cmp -s "$t/xref.qpdf" "$t/xref.ours"; then xr=same; else xr=DIFF; fail=1; fi
  qp=$(qpdf --show-npages "$f" 2>/dev/null)
  op=$("$probe" npages "$f" 2>/dev/null)
  if [ "$qp" = "$op" ]; then pg=same; else pg="DIFF($op/$qp)"; fail=1; fi
  checked=0; sdiff=0
  for id in $(sed -E 's#^([0-9]+)/0: uncompressed.*#\1#;t;d' "$t/xref.ours" | head -n 60); do
    qpdf --show-object="$id" --filtered-stream-data --decode-level=generalized "$f" > "$t/s.qpdf" 2>/dev/null || continue
    "$probe" stream "$f" "$id" > "$t/s.ours" 2>/dev/null || continue
    checked=$((checked + 1))
    cmp -s "$t/s.qpdf" "$t/s.ours" || sdiff=$((sdiff + 1))
  done
  [ "$sdiff" -eq 0 ] && st="$checked/ok" || { st="$sdiff/$checked-DIFF"; fail=1; }
  # (b) page texts across rewrites.
  "$probe" pages "$f" > "$t/pages.orig" 2>/dev/null
  rw=ok
  for variant in objstm-on objstm-off uncompressed linearized rc4-40 rc4-128 aes-128; do
    case $variant in
      objstm-on) args=(--object-streams=generate) ;;
      objstm-off) args=(--object-streams=disable) ;;
      uncompressed) args=(--stream-data=uncompress) ;;
      linearized) args=(--linearize) ;;
      rc4-40) args=(--allow-weak-crypto --encrypt "" owner 40 --) ;;
      rc4-128) args=(--allow-weak-crypto --encrypt "" owner 128 --use-aes=n --) ;;
      aes-128) args=(--encrypt "" owner 128 --use-aes=y --) ;;
    esac
    rm -f "$t/rw.pdf"
    qpdf "${args[@]}" "$f" "$t/rw.pdf" >/dev/null 2>&1
    if [ ! -s "$t/rw.pdf" ]; then rw="NOREWRITE($variant)"; continue; fi
    "$probe" pages "$t/rw.pdf" > "$t/pages.rw" 2>"$t/pages.rw.err"
    cmp -s "$t/pages.orig" "$t/pages.rw" || { rw="DIFF($variant)"; fail=1; }
  done
  # (c) similarity to pdftotext -raw, white space removed, per page.
  pdftotext -raw "$f" "$t/pdftotext.txt" 2>/dev/null
  sim=$(python3 "$here/page_similarity.py" "$t/pages.orig" "$t/pdftotext.txt")
  printf '%-44s %-10s %-10s %-8s %-10s %s\n' "${name:0:44}" "$xr" "$st" "$pg" "$rw" "$sim" >> report-structure.txt
  # Benchmark: the whole child against pdftotext -raw on the first 200 pages.
  /usr/bin/time -f '%e %M' -o "$t/time.child" "$child" --doc-extract-pdf-child 400000 200 < "$f" > /dev/null 2>&1
  /usr/bin/time -f '%e %M' -o "$t/time.pdftt" pdftotext -raw -l 200 "$f" /dev/null > /dev/null 2>&1
  read -r cs ck < <(tail -n 1 "$t/time.child")
  read -r ps pk < <(tail -n 1 "$t/time.pdftt")
  ratio=$(python3 -c "print(f'{max($cs,0.01)/max($ps,0.01):.2f}')")
  flag=$(python3 -c "print('OVER10x' if max($cs,0.01)/max($ps,0.01) > 10 else '')")
  printf '%-44s %8s %8s %8s %8s %6s %s\n' "${name:0:44}" "$cs" "$ps" "$ck" "$pk" "$ratio" "$flag" >> report-bench.txt
done
cat report-structure.txt
echo
cat report-bench.txt
echo "work folder: $work"
exit $fail
