#include "rizodiv/files/pdf/testing/pdf_builder.h"

#include <fmt/format.h>
#include <zlib.h>

namespace rizodiv::files::pdf::testing {

int PdfBuilder::add(std::string body) {
  objects_.push_back(std::move(body));
  return static_cast<int>(objects_.size());
}

std::string PdfBuilder::stream(const std::string& dictEntries, const std::string& data) {
  return fmt::format("<< /Length {} {} >>\nstream\n{}\nendstream", data.size(), dictEntries, data);
}

std::string PdfBuilder::build(const std::string& trailerExtra) const {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  offsets_.assign(1, 0);
  for (size_t i = 0; i < objects_.size(); ++i) {
    offsets_.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects_[i]);
  }
  size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
  for (size_t i = 1; i < offsets_.size(); ++i)
    out += fmt::format("{:010d} 00000 n \n", offsets_[i]);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R {} >>\nstartxref\n{}\n%%EOF\n",
                     objects_.size() + 1, trailerExtra, xref);
  return out;
}

std::string pagesPdf(const std::vector<std::string>& contents, const std::string& fontDict) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  int pagesId = b.add("");
  int fontId = b.add(fontDict);
  std::string kids;
  for (const std::string& c : contents) {
    int cid = b.add(PdfBuilder::stream("", c));
    int pid = b.add(fmt::format(
        "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 {} 0 R >> >> /Contents {} 0 R >>",
        fontId, cid));
    kids += fmt::format("{} 0 R ", pid);
  }
  b.set(pagesId, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, contents.size()));
  return b.build();
}

std::string zlibCompress(const std::string& data) {
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
            data.size(), 9);
  out.resize(len);
  return out;
}

}  // namespace rizodiv::files::pdf::testing
