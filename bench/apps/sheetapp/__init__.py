"""sheetapp: a small pandas + openpyxl application (a price list computed,
written to an .xlsx workbook and read back) that `make bench` builds as a
customer would build theirs."""
