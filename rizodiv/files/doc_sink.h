// The character budget every document extractor writes its text into.
#pragma once

#include <cstdint>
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
  bool put(std::string_view text);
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
  // Maps the pages of a large buffer ahead of the text about to be written into
  // it (see put).
  void mapAhead(size_t upTo);
  // The buffer whose pages are mapped up to `mapped_` bytes from its start.
  const char* mappedBuffer_ = nullptr;
  size_t mapped_ = 0;
};

}  // namespace rizodiv::files
