// The character budget every document extractor writes its text into.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace rizodiv::files {

// Collects text up to `max` characters (UTF-8 sequences; a byte that starts no
// valid sequence counts as one). Once a piece does not fit whole, the sink keeps
// the part that fitted and takes nothing more.
struct docSink {
  docSink() = default;
  explicit docSink(int64_t limit) : max(limit) {}

  int64_t max = 0;
  std::string b;
  int64_t n = 0;
  bool full = false;

  // True when all of `text` was taken.
  bool put(std::string_view text) {
    // A short piece of ASCII with room for it, as most pieces are (a cell, a
    // separator, a run of a few words), is taken here without a call.
    const size_t len = text.size();
    if (len <= kShortPiece && !full && static_cast<int64_t>(len) <= max - n &&
        b.size() + len <= mapped_ && mappedBuffer_ == b.data() && shortAscii(text)) {
      b.append(text);
      n += static_cast<int64_t>(len);
      return true;
    }
    return putAny(text);
  }
  // Makes room at once for the text of a part of `partBytes` bytes (never more
  // than the sink can take), so the buffer does not grow step by step.
  void reserveFor(int64_t partBytes);
  // Empty again with the same limit, keeping the buffer's storage.
  void clear() {
    b.clear();
    n = 0;
    full = false;
  }

 private:
  static constexpr size_t kShortPiece = 16;
  // Whether a piece of at most kShortPiece bytes is all ASCII: two overlapping
  // words, without a loop for most lengths.
  static bool shortAscii(std::string_view text) {
    const size_t len = text.size();
    const char* p = text.data();
    uint64_t any = 0;
    if (len >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + len - 8, 8);
      any = head | tail;
    } else if (len >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + len - 4, 4);
      any = head | tail;
    } else {
      for (size_t i = 0; i < len; ++i) any |= static_cast<unsigned char>(p[i]);
    }
    return (any & 0x8080808080808080ULL) == 0;
  }
  bool putAny(std::string_view text);
  // Maps the pages of a large buffer ahead of the text about to be written into
  // it (see put).
  void mapAhead(size_t upTo);
  // The buffer whose pages are mapped up to `mapped_` bytes from its start.
  const char* mappedBuffer_ = nullptr;
  size_t mapped_ = 0;
};

}  // namespace rizodiv::files
