// libFuzzer target: opening a document (header, cross-references, Prev chains,
// encryption set-up) and resolving every object the table lists.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rizodiv/files/pdf/reader.h"

using namespace rizodiv::files::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = NewReader(std::string(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  const Reader& rd = **r;
  size_t n = std::min<size_t>(rd.xref().size(), 256);
  for (size_t i = 0; i < n; ++i) {
    try {
      Value v = rd.resolve({}, Object::ref(rd.xref()[i].ptr));
      if (v.Kind() == ValueKind::Stream) {
        SourcePtr s = v.Reader();
        (void)readAll(*s, 1 << 20);
      }
      (void)v.String();
    } catch (const ParseError&) {
    }
  }
  return 0;
}
