#include "rizodiv/files/doc_extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/strings.h"
#include "base/utf8.h"
#include "rizodiv/files/office_readers.h"
#include "rizodiv/files/regular_file.h"

namespace rizodiv::files {

namespace {

constexpr char kHtmlRefused[] = "HTML text is read by the server, not on this computer.";
constexpr char kNoExtractor[] = "This file type has no text extractor on this computer.";
constexpr char kPdfUnavailable[] = "PDF text is read by the server, not on this computer.";
constexpr char kCodeUnsupported[] = "unsupported_type";
constexpr char kReplacement[] = "\uFFFD";

constexpr std::string_view kTextExtensions[] = {"md",  "markdown", "txt", "csv", "tsv",
                                                "log", "json",     "xml", "yml", "yaml"};

std::atomic<PdfTextFn> pdfExtractor{nullptr};

// The part of the path after the last "." of its last element, lower-cased.
std::string extensionOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = base::asciiLower(c);
  return ext;
}

// Replaces every run of at least `min` bytes `c` with `keep` of them.
std::string collapseRuns(std::string_view s, char c, size_t min, size_t keep) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != c) {
      out += s[i++];
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] == c) ++j;
    out.append(j - i >= min ? keep : j - i, c);
    i = j;
  }
  return out;
}

}  // namespace

void setPdfTextExtractor(PdfTextFn fn) { pdfExtractor.store(fn); }

bool extractionSlots::acquire(const base::Context& ctx) {
  if (ctx.done()) return false;
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      return true;
    }
  }
  // Registered outside mu_: on an already ended context the callback runs here.
  base::DoneRegistration wake = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    freed_.notify_all();
  });
  bool taken = false;
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return free_ > 0 || ctx.done(); });
    if (free_ > 0) {
      --free_;
      taken = true;
    }
  }
  wake.release();
  return taken;
}

void extractionSlots::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

extractionSlots& docExtractSlots() {
  static extractionSlots slots(2);
  return slots;
}

bool looksLikeText(std::string_view bytes) {
  return bytes.substr(0, kTextSniffBytes).find('\0') == std::string_view::npos;
}

std::string docTidy(std::string_view text) {
  std::string lines = collapseRuns(text, '\n', 3, 2);
  std::string spaces = collapseRuns(lines, ' ', 2, 1);
  return std::string(base::trimSpace(spaces));
}

DocResult<docText> extractDocumentText(const base::Context& ctx, std::string_view path, int fd,
                                       int64_t maxChars) {
  const std::string ext = extensionOf(path);
  docSink sink(maxChars + kDocSinkHeadroom);
  docText out;
  const bool textType = std::find(std::begin(kTextExtensions), std::end(kTextExtensions), ext) !=
                        std::end(kTextExtensions);
  std::string bytes;
  if (ext != "pdf") {
    base::Result<std::string> read = readFileContents(ctx, fd);
    if (!read) {
      if (read.error().is(kFileTooLarge)) {
        return std::unexpected(docExtractError{kDocCodeTooLarge, kDocFileTooLarge});
      }
      return std::unexpected(docExtractError{"", read.error().message()});
    }
    bytes = std::move(*read);
  }
  out.size = static_cast<int64_t>(bytes.size());
  if (ext == "pdf") {
    PdfTextFn pdfText = pdfExtractor.load();
    if (pdfText == nullptr) {
      return std::unexpected(docExtractError{kCodeUnsupported, kPdfUnavailable});
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) out.size = static_cast<int64_t>(st.st_size);
    auto pdf = pdfText(ctx, fd, maxChars);
    if (!pdf) return std::unexpected(pdf.error());
    sink.put(pdf->text);
    if (pdf->truncated) sink.full = true;
    out.format = "pdf";
  } else if (ext == "docx") {
    if (auto done = docxText(ctx, bytes, sink); !done) return std::unexpected(done.error());
    out.format = "docx";
  } else if (ext == "xlsx") {
    if (auto done = xlsxText(ctx, bytes, sink); !done) return std::unexpected(done.error());
    out.format = "xlsx";
  } else if (ext == "htm" || ext == "html") {
    return std::unexpected(docExtractError{kCodeUnsupported, kHtmlRefused});
  } else if (textType || looksLikeText(bytes)) {
    sink.put(base::toValidUtf8(bytes, kReplacement));
    out.format = "text";
  } else {
    return std::unexpected(docExtractError{kCodeUnsupported, kNoExtractor});
  }

  out.text = docTidy(sink.b);
  out.truncated = sink.full;
  std::string_view kept = base::cutRunes(out.text, static_cast<size_t>(maxChars));
  if (kept.size() < out.text.size()) {
    out.text.resize(kept.size());
    out.truncated = true;
  }
  out.chars = static_cast<int64_t>(base::countRunes(out.text));
  return out;
}

}  // namespace rizodiv::files
