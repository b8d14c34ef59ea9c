// The PDF child's work over a document's bytes: the prescan of declared
// sizes, the page walk and each page's text, collected under a character budget.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rizodiv/files/doc_sink.h"
#include "rizodiv/files/pdf/font.h"
#include "rizodiv/files/pdf/object.h"

namespace rizodiv::files::pdf {

// What the person reads when a PDF could not be read here.
inline constexpr char kUnreadableMsg[] = "The PDF could not be read on this computer.";

inline constexpr int kPageTreeMaxVisits = 20000;
inline constexpr int kPageTreeMaxDepth = 32;

// The document extractors' character budget.
using TextSink = docSink;

struct ChildReply {
  std::string text;
  bool truncated = false;
  int64_t pages = 0;
  std::string code;
  std::string msg;
};

// The child's whole job over the document's bytes.
ChildReply pdfChildExtract(std::string_view bytes, int64_t maxChars, int64_t pageLimit);
// The same, taking the bytes over: the child's document is not copied again.
ChildReply pdfChildExtractTaking(std::string bytes, int64_t maxChars, int64_t pageLimit);
// The reply as one JSON object and a line feed.
std::string encodeChildReply(const ChildReply& r);

bool pdfNumbersAreSane(std::string_view bytes);
std::string pdfUnescapeName(std::string_view name);

// "pdf text budget full": stops the page walk, never reaches the reply.
const base::Error& pageBudgetFull();
base::Status walkPDFPages(const Value& root, const std::function<base::Status(const Value&)>& page);
// One font as the page text uses it: its decoder and its metrics, made once.
struct FontState {
  EncodingPtr enc;
  FontMetrics metrics;
};
// Fonts reached by reference, by their object number: the same on every page.
using DocumentFonts = std::map<std::string, FontState>;

// Puts the page's text into the sink; answers pageBudgetFull when the sink
// would not take it all. Any other failure inside the page ends only that page.
// `fonts`, when given, keeps the fonts of this page for the next ones.
base::Status pdfPageText(const Value& page, TextSink& sink, DocumentFonts* fonts = nullptr);

}  // namespace rizodiv::files::pdf
