#include "rizodiv/files/doc_sink.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace rizodiv::files {

namespace {

// A buffer this large is mapped ahead in steps of kMapStep: a fresh page
// otherwise costs a fault when the text first reaches it, and the text of a
// large part crosses hundreds of them.
constexpr size_t kMapAheadFrom = size_t{1} << 20;
constexpr size_t kMapStep = size_t{256} << 10;
constexpr uintptr_t kPage = 4096;

}  // namespace

void docSink::mapAhead(size_t upTo) {
  if (mappedBuffer_ != b.data()) {
    mappedBuffer_ = b.data();
    mapped_ = 0;
    if (b.capacity() >= kMapAheadFrom) {
      // Each page the text reaches costs the kernel a page-table update; in
      // 2 MiB pages a large buffer needs a few hundred fewer. Only a hint: the
      // kernel may not have them, or only for the part of the buffer they fit.
      const auto start = reinterpret_cast<uintptr_t>(b.data());
      const uintptr_t from = (start + kPage - 1) & ~(kPage - 1);
      const uintptr_t to = (start + b.capacity()) & ~(kPage - 1);
      if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
  }
  // Text past the capacity moves the buffer: the new one is mapped when the
  // next text reaches it.
  if (upTo <= mapped_ || upTo > b.capacity()) return;
  if (b.capacity() < kMapAheadFrom) {
    mapped_ = b.capacity();
    return;
  }
  const auto base = reinterpret_cast<uintptr_t>(b.data());
  const size_t end = std::min(b.capacity(), std::max(upTo, mapped_ + kMapStep));
  // From the page the mapped bytes end in, which the last step left out.
  const uintptr_t from = (base + mapped_) & ~(kPage - 1);
  const uintptr_t to = (base + end) & ~(kPage - 1);
  // Only a hint: where the kernel cannot map ahead, the pages fault in as
  // they are written, and no more is asked.
  if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) {
    mapped_ = b.capacity();
    return;
  }
  mapped_ = end;
}

bool docSink::putAny(std::string_view text) {
  if (full) return false;
  int64_t room = max - n;
  if (static_cast<int64_t>(text.size()) <= room) {
    if (b.size() + text.size() > mapped_ || mappedBuffer_ != b.data()) {
      mapAhead(b.size() + text.size());
    }
    b.append(text);
    const bool ascii = text.size() <= kShortPiece && shortAscii(text);
    n += static_cast<int64_t>(ascii ? text.size() : base::countRunes(text));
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
