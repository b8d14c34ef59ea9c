#include "rizodiv/files/doc_sink.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace rizodiv::files {

namespace {

// The characters of `text`; most pieces put are a few ASCII bytes, counted here
// without a call.
size_t runesIn(std::string_view text) {
  if (text.size() > 16) return base::countRunes(text);
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80 ? text.size() : base::countRunes(text);
}

}  // namespace

bool docSink::put(std::string_view text) {
  if (full) return false;
  int64_t room = max - n;
  if (static_cast<int64_t>(text.size()) <= room) {
    b.append(text);
    n += static_cast<int64_t>(runesIn(text));
    return true;
  }
  std::string_view prefix = base::cutRunes(text, static_cast<size_t>(std::max<int64_t>(room, 0)));
  b.append(prefix);
  n += static_cast<int64_t>(base::countRunes(prefix));
  if (prefix.size() == text.size()) return true;
  full = true;
  return false;
}

void docSink::reserveFor(int64_t partBytes) {
  // A character is at most four bytes, and the text of a part is never longer
  // than the part.
  const int64_t roomBytes = max - n > INT64_MAX / 4 ? INT64_MAX : (max - n) * 4;
  const int64_t want = std::min(std::max<int64_t>(partBytes, 0), std::max<int64_t>(roomBytes, 0));
  b.reserve(b.size() + static_cast<size_t>(want));
}

}  // namespace rizodiv::files
