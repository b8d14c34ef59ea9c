// libFuzzer target: the input is a ToUnicode CMap; the CMap it gives decodes
// a fixed set of codes and the input's own first bytes.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "rizodiv/files/pdf/font.h"
#include "rizodiv/files/pdf/reader.h"

using namespace rizodiv::files::pdf;

namespace {

// A document whose object 1 is a font with the input as its ToUnicode stream.
std::string wrap(std::string_view cmap) {
  std::string out = "%PDF-1.4\n";
  size_t o1 = out.size();
  out += "1 0 obj\n<< /Type /Font /ToUnicode 2 0 R >>\nendobj\n";
  size_t o2 = out.size();
  out += fmt::format("2 0 obj\n<< /Length {} >>\nstream\n", cmap.size());
  out.append(cmap);
  out += "\nendstream\nendobj\n";
  size_t x = out.size();
  out +=
      fmt::format("xref\n0 3\n0000000000 65535 f \n{:010d} 00000 n \n{:010d} 00000 n \n", o1, o2);
  out += fmt::format("trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", x);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = NewReader(wrap(in));
  if (!r) return 0;
  try {
    Font f((*r)->resolve({}, Object::ref({1, 0})));
    EncodingPtr e = f.getEncoder();
    for (std::string_view code : {std::string_view("\x00\x41", 2), std::string_view("A"),
                                  std::string_view("\xFF\xFF\xFF\xFF"), in.substr(0, 16)}) {
      try {
        (void)decodeText(*e, code);
      } catch (const ParseError&) {
      }
    }
  } catch (const ParseError&) {
  }
  return 0;
}
