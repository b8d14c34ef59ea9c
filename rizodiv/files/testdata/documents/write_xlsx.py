# Writes the spreadsheet fixtures with openpyxl and xlsxwriter from a CSV file:
# numbers stay numbers, empty fields write no cell.
import csv, sys
def typed(v):
    if v == "":
        return None
    for conv in (int, float):
        try:
            return conv(v)
        except ValueError:
            pass
    return v
rows = [[typed(v) for v in r] for r in csv.reader(open(sys.argv[1], encoding="utf-8"))]
import openpyxl
wb = openpyxl.Workbook()
ws = wb.active
for r in rows:
    ws.append(r)
wb.save(sys.argv[2])
import xlsxwriter
for path, opts in ((sys.argv[3], {}), (sys.argv[4], {"constant_memory": True})):
    book = xlsxwriter.Workbook(path, opts)
    sheet = book.add_worksheet()
    for i, r in enumerate(rows):
        for j, v in enumerate(r):
            if v is not None:
                sheet.write(i, j, v)
    book.close()
