# Document text extraction (DOCX, XLSX): sources and tests.
