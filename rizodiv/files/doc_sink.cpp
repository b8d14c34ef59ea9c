#include "rizodiv/files/doc_sink.h"

#include <algorithm>

#include "base/utf8.h"

namespace rizodiv::files {

bool docSink::put(std::string_view text) {
  if (full) return false;
  int64_t room = max - n;
  if (static_cast<int64_t>(text.size()) <= room) {
    b.append(text);
    n += static_cast<int64_t>(base::countRunes(text));
    return true;
  }
  std::string_view prefix = base::cutRunes(text, static_cast<size_t>(std::max<int64_t>(room, 0)));
  b.append(prefix);
  n += static_cast<int64_t>(base::countRunes(prefix));
  if (prefix.size() == text.size()) return true;
  full = true;
  return false;
}

}  // namespace rizodiv::files
