# The PDF text reader: sources and tests.
