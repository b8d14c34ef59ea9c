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

}  // namespace

DocStatus docxText(const base::Context& ctx, std::string_view bytes, docSink& sink) {
  auto arch = openOfficeArchive(bytes);
  if (!arch) return std::unexpected(arch.error());
  auto part = (*arch)->open(kDocumentPart);
  if (!part) return std::unexpected(part.error());
  if (!*part) return std::unexpected(docExtractError{"unreadable", kNoBody});

  sink.reserveFor((*part)->declaredSize());
  markupGuard guard(**part);
  {
    officeXmlReader xml(ctx, guard, kDocumentUnreadable);
    bool firstParagraph = true;
    bool collecting = false;
    for (;;) {
      auto more = xml.next();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      using Kind = officeXmlReader::Kind;
      if (xml.kind() == Kind::text) {
        if (collecting) sink.put(xml.text());
      } else if (xml.ns() == kWordNamespace) {
        if (xml.is(Kind::start, kWordNamespace, "p")) {
          if (!firstParagraph) sink.put("\n");
          firstParagraph = false;
        } else if (xml.local() == "t") {
          collecting = xml.kind() == Kind::start;
        }
      }
      if (sink.full) break;
    }
  }
  return guard.finish(sink.full);
}

}  // namespace rizodiv::files
