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
#include "rizodiv/files/doc_extract.h"
#include "rizodiv/files/pdf/extract.h"

namespace rizodiv::files::pdf {

inline constexpr int kPdfPageLimit = 200;
inline constexpr int64_t kPdfInputLimit = 10485760;

// The child reads the PDF from this descriptor: the parent's open file, handed
// over as it is, so the child reads exactly the file the command checked.
inline constexpr int kPdfChildInputFd = 3;

// The text of the PDF open as `pdfFd` (read from where it stands), read by a
// child process: the small PDF executable beside the program, else the program
// itself in its PDF child mode. A refusal is what the doc_extract reply
// carries. The PDF extractor doc_extract calls (PdfTextFn).
DocResult<pdfTextResult> pdfText(const base::Context& ctx, int pdfFd, int64_t maxChars);
// As pdfText with the child program given (tests start a build of their own).
DocResult<pdfTextResult> pdfTextWith(const base::Context& ctx, int pdfFd, int64_t maxChars,
                                     const std::string& executable);

// The executable to start PDF children from: the small PDF executable beside
// `program` when it is there, else `program` itself; both take the same arguments.
std::string pdfChildExecutable(const std::string& program);

// The child process: reads the PDF from `inFd`, writes the reply to `outFd`,
// and answers the exit code (0, or 2, 3, 4; 75 and 76 end the process from its watchdog).
int runDocExtractPDFChild(int inFd, int outFd, const std::string& maxChars,
                          const std::string& pageLimit);

}  // namespace rizodiv::files::pdf
