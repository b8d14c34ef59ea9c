// What doc_extract_bench and its reading process agree on.
#pragma once

// How the reading process reports the time of the reading alone, on standard
// error, so its process start can be told apart from its reading.
inline constexpr char kDocBenchReadingLine[] = "reading seconds: ";
