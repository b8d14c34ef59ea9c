// Looks into a PDF through the reader's API, for the corpus check against
// outside tools (testing/corpus_check.sh):
//   pdf_probe xref FILE           the table, in the form qpdf --show-xref prints
//   pdf_probe stream FILE ID      the decoded data of stream object ID
//   pdf_probe pages FILE [PASS]   each page's text, pages separated by a form feed
//   pdf_probe npages FILE         the number of pages the walk reaches
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "rizodiv/files/pdf/extract.h"
#include "rizodiv/files/pdf/reader.h"

using namespace rizodiv::files::pdf;

namespace {

std::string readFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: pdf_probe xref|stream|pages|npages FILE [ARG]\n";
    return 2;
  }
  std::string mode = argv[1];
  std::string pass = mode == "pages" && argc > 3 ? argv[3] : "";
  bool asked = false;
  auto r = NewReaderEncrypted(readFile(argv[2]), [&]() -> std::string {
    if (asked) return "";
    asked = true;
    return pass;
  });
  if (!r) {
    std::cerr << "open: " << r.error().message() << "\n";
    return 1;
  }
  const Reader& rd = **r;
  try {
    if (mode == "xref") {
      const auto& x = rd.xref();
      for (size_t i = 1; i < x.size(); ++i) {
        const XrefEntry& e = x[i];
        if (e.ptr.id != i) continue;
        if (e.inStream) {
          std::cout << fmt::format("{}/{}: compressed; stream = {}, index = {}\n", i, e.ptr.gen,
                                   e.stream, e.offset);
        } else {
          std::cout << fmt::format("{}/{}: uncompressed; offset = {}\n", i, e.ptr.gen, e.offset);
        }
      }
    } else if (mode == "stream" && argc > 3) {
      Value v = rd.resolve({}, Object::ref({static_cast<uint32_t>(std::stoul(argv[3])), 0}));
      SourcePtr s = v.Reader();
      IoError err;
      std::string data = readAll(*s, 1u << 28, &err);
      std::cout << data;
      if (!err.ok()) {
        std::cerr << "read: " << err.text() << "\n";
        return 1;
      }
    } else if (mode == "pages" || mode == "npages") {
      int pages = 0;
      auto st = walkPDFPages(rd.Trailer().Key("Root").Key("Pages"),
                             [&](const Value& page) -> base::Status {
                               ++pages;
                               if (mode == "npages") return {};
                               TextSink sink;
                               sink.max = INT64_MAX / 2;
                               auto s = pdfPageText(page, sink);
                               std::cout << sink.b << '\f';
                               return s;
                             });
      if (mode == "npages") std::cout << pages << "\n";
      if (!st) {
        std::cerr << "walk: " << st.error().message() << "\n";
        return 1;
      }
    } else {
      std::cerr << "unknown mode\n";
      return 2;
    }
  } catch (const ParseError& e) {
    std::cerr << "parse: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
