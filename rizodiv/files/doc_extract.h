// Document text extraction: the "doc_extract" command (its handler lives apart,
// in the program; the rest is the documents library), the choice of extractor by
// file extension, the character-budgeted text collector every extractor fills,
// the tidying of the result, and the two process-wide extraction slots.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/private_file.h"
#include "rizodiv/files/doc_sink.h"

namespace rizodiv {
class App;
}

namespace rizodiv::files {

inline constexpr int64_t kDocMaxCharsDefault = 100000;
inline constexpr int64_t kDocMaxCharsLimit = 400000;
// Room past max_chars so tidying can shrink the text before the final cut.
inline constexpr int64_t kDocSinkHeadroom = 256;
inline constexpr base::Duration kDocExtractDeadline = std::chrono::seconds(20);
inline constexpr size_t kTextSniffBytes = 8192;
// The refusal of a file past the 10 MiB read, before or while it is read.
inline constexpr char kDocCodeTooLarge[] = "too_large";
inline constexpr char kDocFileTooLarge[] =
    "The file is larger than the computer will read for text extraction.";

// A refusal that reaches the reply as "code" and "error".
struct docExtractError {
  std::string code;
  std::string msg;
  bool operator==(const docExtractError&) const = default;
};

template <class T>
using DocResult = std::expected<T, docExtractError>;
using DocStatus = std::expected<void, docExtractError>;

// What an extractor produced for the reply.
struct docText {
  std::string text;
  std::string format;
  bool truncated = false;
  int64_t chars = 0;
  int64_t size = 0;  // bytes of the document
};

// The PDF extractor's answer: its text and whether it stopped early.
struct pdfTextResult {
  std::string text;
  bool truncated = false;
};
// The PDF extractor, filled in by the PDF code: it reads the PDF from the open
// file `fd` (from where it stands; never reopened by name). Until it is, PDF files
// are answered as when the extractor cannot be started.
using PdfTextFn = DocResult<pdfTextResult> (*)(const base::Context& ctx, int fd, int64_t maxChars);
void setPdfTextExtractor(PdfTextFn fn);

// The extraction slots: a counting semaphore whose waits end with a context.
class extractionSlots {
 public:
  explicit extractionSlots(int places) : free_(places) {}
  extractionSlots(const extractionSlots&) = delete;
  extractionSlots& operator=(const extractionSlots&) = delete;

  // Takes a place, waiting while none is free; false when `ctx` ended first.
  bool acquire(const base::Context& ctx);
  void release();

 private:
  std::mutex mu_;  // guards free_; a leaf lock
  std::condition_variable freed_;
  int free_;
};

// The two places shared by every extraction in the process.
extractionSlots& docExtractSlots();

// True when the first 8,192 bytes hold no zero byte.
bool looksLikeText(std::string_view bytes);

// Runs of three or more line feeds become two, runs of spaces become one, and
// Unicode white space is trimmed from both ends.
std::string docTidy(std::string_view text);

// The tidied text of the open regular file `fd` (read from where it stands, at
// most 10 MiB), chosen by the extension of `path`, cut to `maxChars` characters.
// PDF files go to the PDF extractor as the open file itself. A read failure is an
// error with an empty code.
DocResult<docText> extractDocumentText(const base::Context& ctx, std::string_view path, int fd,
                                       int64_t maxChars);

// Opens the document the dispatcher has checked; its error is the reply's text.
using docOpener = std::function<base::Result<base::UniqueFd>()>;

// The handler of "doc_extract" for a document the dispatcher has already
// checked (`path` names it in texts and gives its extension): the reply map for
// `cmd`, whose "max_chars" it reads before anything else. Runs under a 20-second
// deadline on the App's clock, derived from `ctx`; `open` is called only once an
// extraction slot is held.
nlohmann::json runDocExtract(App& app, const base::Context& ctx, const std::string& path,
                             const docOpener& open, const nlohmann::json& cmd);

}  // namespace rizodiv::files
