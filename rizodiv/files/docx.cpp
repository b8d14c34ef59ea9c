// Word documents: the text of the body part only (no headers, footers, notes or
// comments), from the WordprocessingML paragraphs and text runs.
#include "rizodiv/files/markup_guard.h"
#include "rizodiv/files/office_archive.h"
#include "rizodiv/files/office_readers.h"
#include "rizodiv/files/office_xml.h"

namespace rizodiv::files {

namespace {

constexpr char kDocumentPart[] = "word/document.xml";
constexpr char kNoBody[] = "The Word file has no document body.";
constexpr char kDocumentUnreadable[] = "The Word document XML could not be read.";

// Paragraphs and the text runs inside them, put as they come.
class bodyText final : public officeXmlHandler {
 public:
  explicit bodyText(docSink& sink) : sink_(sink) {}

  bool start(const officeXmlElement& e) override {
    if (wordNs_(e.ns)) {
      if (e.local == "p") {
        if (!firstParagraph_) sink_.put("\n");
        firstParagraph_ = false;
      } else if (e.local == "t") {
        collecting_ = true;
      }
    }
    return !sink_.full;
  }
  bool end(std::string_view ns, std::string_view local) override {
    if (local == "t" && wordNs_(ns)) collecting_ = false;
    return !sink_.full;
  }
  bool text(std::string_view text) override {
    if (collecting_) sink_.put(text);
    return !sink_.full;
  }

 private:
  docSink& sink_;
  internedName wordNs_{kWordNamespace};
  bool firstParagraph_ = true;
  bool collecting_ = false;
};

}  // namespace

DocStatus docxText(const base::Context& ctx, std::string_view bytes, docSink& sink) {
  auto arch = openOfficeArchive(bytes);
  if (!arch) return std::unexpected(arch.error());
  auto part = (*arch)->open(kDocumentPart);
  if (!part) return std::unexpected(part.error());
  if (!*part) return std::unexpected(docExtractError{"unreadable", kNoBody});

  sink.reserveFor((*part)->declaredSize());
  markupGuard guard(**part);
  bodyText body(sink);
  if (auto read = readOfficeXml(ctx, guard, kDocumentUnreadable, body); !read) return read;
  return guard.finish(sink.full);
}

}  // namespace rizodiv::files
