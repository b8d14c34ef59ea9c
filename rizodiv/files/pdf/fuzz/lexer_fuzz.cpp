// libFuzzer target: objects from arbitrary bytes, read as a document section
// (references and streams on) and as a content stream. Each run reads the input
// once per mode, object after object, and stops at its end or at the first
// failure, so one run costs one pass over one input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rizodiv/files/pdf/lexer.h"

using namespace rizodiv::files::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool content : {false, true}) {
    MemorySource src(in);
    Buffer b(src, 0);
    b.allowEOF = true;
    b.allowObjptr = !content;
    b.allowStream = !content;
    try {
      for (;;) {
        ObjectPtr o = b.readObject();
        if (o->kind == ObjKind::kEof) break;
        (void)objfmt(*o);
        (void)Value(nullptr, {}, o).Text();
      }
    } catch (const ParseError&) {
    }
  }
  return 0;
}
