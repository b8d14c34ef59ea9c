// The pass-through reader in front of the XML reader of an Office part: it bounds
// every markup construct before the XML reader sees it (text runs and CDATA
// sections 2 MiB, tags, declarations, instructions and comments 64 KiB), so no
// single token can make the XML reader hold an unbounded amount of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "rizodiv/files/doc_extract.h"
#include "rizodiv/files/office_archive.h"

namespace rizodiv::files {

inline constexpr int64_t kMarkupTextLimit = 2097152;
inline constexpr int64_t kMarkupTagLimit = 65536;

// A construct past its limit, recognised with `Error::is`.
inline const base::Error& kMarkupTooLarge = *new base::Error(
    base::Error::sentinel("a tag or text run is larger than the computer will read"));

class markupGuard final : public byteSource {
 public:
  explicit markupGuard(byteSource& r) : r_(r) {}

  // Reads from the source and checks every byte. The first failure is kept: that
  // read hands back no bytes and every later read returns the same failure.
  base::Result<size_t> read(char* buf, size_t len) override;

  // Checks `data` as the continuation of what was scanned before.
  base::Status scan(std::string_view data);

  // Reads the rest of the part through the guard and drops it. A markup failure
  // is no refusal when the text was already `truncated`.
  DocStatus finish(bool truncated);

 private:
  enum class State { text, open, bang, tag, instruction, comment, cdata };

  // Takes text and tags from `at` on, up to the end of `data` or to a "<" that
  // opens no tag right there, which it leaves at `at` for the other states;
  // false when a text run or a tag is past its limit.
  bool scanPlain(std::string_view data, size_t& at);

  byteSource& r_;
  std::optional<base::Error> err_;
  State state_ = State::text;
  int64_t n_ = 0;
  char quote_ = 0;
  char head_[8] = {};
  int hn_ = 0;
  char p1_ = 0;
  char p2_ = 0;
};

}  // namespace rizodiv::files
