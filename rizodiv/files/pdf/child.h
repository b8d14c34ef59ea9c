// PDF text through an isolated child process: the parent side (`pdfText`)
// and the child's work (prescan, page walk, page text, watchdog).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rizodiv/files/pdf/extract.h"

namespace rizodiv::files::pdf {

inline constexpr int kPdfPageLimit = 200;
inline constexpr int64_t kPdfInputLimit = 10485760;

// A refusal carried back to the doc_extract reply.
struct PdfExtractError {
  std::string code;
  std::string msg;
  bool operator==(const PdfExtractError&) const = default;
};

struct PdfText {
  std::string text;
  bool truncated = false;
};

// The PDF's text, read by our own executable started as the PDF child.
std::expected<PdfText, PdfExtractError> pdfText(const base::Context& ctx, std::string_view pdf,
                                                int64_t maxChars);
// As pdfText with the child program given (tests start a build of their own).
std::expected<PdfText, PdfExtractError> pdfTextWith(const base::Context& ctx, std::string_view pdf,
                                                    int64_t maxChars,
                                                    const std::string& executable);

// The child process: reads the PDF from `inFd`, writes the reply to `outFd`,
// and answers the exit code (0, or 2, 3, 4; 75 and 76 end the process from its watchdog).
int runDocExtractPDFChild(int inFd, int outFd, const std::string& maxChars,
                          const std::string& pageLimit);

}  // namespace rizodiv::files::pdf
