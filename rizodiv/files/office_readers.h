// The Office readers of document extraction: the body text of a Word document
// and the first sheet of a spreadsheet, read in memory and streamed part by part.
#pragma once

#include <string_view>

#include "base/context.h"
#include "rizodiv/files/doc_extract.h"

namespace rizodiv::files {

inline constexpr int64_t kSharedStringsMaxItems = 500000;
inline constexpr int64_t kSharedStringsMaxChars = 1600000;
inline constexpr int64_t kSheetMaxCells = 500000;

// Puts the text of word/document.xml into `sink`: one line feed between
// paragraphs, the runs of a paragraph joined as they are.
DocStatus docxText(const base::Context& ctx, std::string_view bytes, docSink& sink);

// Puts the first sheet into `sink`: one line per row, cells separated by tabs.
DocStatus xlsxText(const base::Context& ctx, std::string_view bytes, docSink& sink);

}  // namespace rizodiv::files
