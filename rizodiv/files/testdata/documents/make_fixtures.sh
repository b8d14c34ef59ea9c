#!/usr/bin/env bash
# Remakes the Office fixtures of the document extraction tests with real writers,
# and the reference text other readers produce from them. Run by hand when a
# source changes; the tests only read what this leaves behind.
# Needs: pandoc, docx2txt, xlsx2csv, python3-openpyxl, python3-xlsxwriter and
# LibreOffice Writer and Calc (libreoffice-writer-nogui, libreoffice-calc-nogui).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Word documents: one written by pandoc, one by LibreOffice Writer (from the
# OpenDocument text pandoc makes of the same source). Straight quotes stay
# straight, so no reader's quote conversion differs from another's.
pandoc -f markdown-smart letter.md -o letter-pandoc.docx
pandoc -f markdown-smart letter.md -o "$work/letter.odt"
soffice --headless -env:UserInstallation="file://$work/profile" \
  --convert-to docx --outdir "$work" "$work/letter.odt" >/dev/null 2>&1
cp "$work/letter.docx" letter-libreoffice.docx

# Spreadsheets from one CSV source: openpyxl (shared strings), xlsxwriter (shared
# strings, and inline strings in its constant-memory mode) and LibreOffice Calc.
/usr/bin/python3 write_xlsx.py table.csv table-openpyxl.xlsx table-xlsxwriter.xlsx \
  table-xlsxwriter-inline.xlsx
cp table.csv "$work/table.csv"
soffice --headless -env:UserInstallation="file://$work/profile" \
  --infilter="CSV:44,34,76,1" --convert-to xlsx --outdir "$work" "$work/table.csv" >/dev/null 2>&1
cp "$work/table.xlsx" table-libreoffice.xlsx

for f in letter-*.docx; do
  pandoc -t plain --wrap=none "$f" -o "$f.pandoc.txt"
  docx2txt "$f" - > "$f.docx2txt.txt"
done
for f in table-*.xlsx; do
  xlsx2csv "$f" > "$f.xlsx2csv.csv"
done
