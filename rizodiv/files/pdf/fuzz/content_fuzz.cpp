// libFuzzer target: the input is a page's content stream, read by the PDF
// child's page text with a font that has a ToUnicode CMap, one with Differences
// and a form XObject /X1 that draws itself.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "rizodiv/files/pdf/extract.h"

using namespace rizodiv::files::pdf;

namespace {

constexpr char kCmap[] =
    "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
    "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
    "1 beginbfrange <0020> <007E> <0020> endbfrange\n"
    "endcmap CMapName currentdict /CMap defineresource pop end end";

// A form that names itself: a "/X1 Do" in the input reaches the limits on forms.
constexpr char kForm[] = "q BT /F2 9 Tf 2 0 Td (form) Tj ET /X1 Do Q";

std::string wrap(std::string_view content) {
  std::string objs[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 4 0 R /F2 5 0 R >> /XObject << /X1 8 "
      "0 R >> >> /Contents 6 0 R >>",
      "<< /Type /Font /Encoding /Identity-H /ToUnicode 7 0 R >>",
      "<< /Type /Font /Encoding << /Differences [65 /B /Euro 200 /afii10017] >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", sizeof kCmap - 1, kCmap),
      fmt::format("<< /Subtype /Form /Matrix [0 1 -1 0 5 5] /Length {} >>\nstream\n{}\nendstream",
                  sizeof kForm - 1, kForm),
  };
  std::string out = "%PDF-1.4\n";
  std::string table = "xref\n0 9\n0000000000 65535 f \n";
  for (size_t i = 0; i < std::size(objs); ++i) {
    table += fmt::format("{:010d} 00000 n \n", out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  size_t x = out.size();
  return out + table + fmt::format("trailer\n<< /Size 9 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)pdfChildExtract(wrap(in), 2000, 200);
  return 0;
}
