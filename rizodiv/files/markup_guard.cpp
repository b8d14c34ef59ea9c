#include "rizodiv/files/markup_guard.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>

namespace rizodiv::files {

namespace {

constexpr std::string_view kCommentHead = "--";
constexpr std::string_view kCdataHead = "[CDATA[";
constexpr size_t kDrainChunk = 65536;
// Text and tags are read sixteen bytes at a time: the places of every "<", ">"
// and quote in a block are found at once, so the length of a run (mostly short,
// and of every length) costs no guessed branch.
constexpr size_t kBlock = 16;

bool startsTagName(unsigned char c) {
  return c == '/' || c == ':' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c >= 0x80;
}

}  // namespace

base::Result<size_t> markupGuard::read(char* buf, size_t len) {
  if (err_) return base::fail(*err_);
  base::Result<size_t> got = r_.read(buf, len);
  if (!got) {
    err_ = got.error();
    return got;
  }
  if (auto checked = scan(std::string_view(buf, *got)); !checked) {
    err_ = checked.error();
    return base::fail(*err_);
  }
  return got;
}

bool markupGuard::scanPlain(std::string_view data, size_t& at) {
  const char* p = data.data();
  const size_t size = data.size();
  bool inTag = state_ == State::tag;
  char quote = quote_;
  // Bytes of the construct being read from `start` on are not yet in n_.
  size_t start = at;
  auto leave = [&](size_t end) {
    state_ = inTag ? State::tag : State::text;
    quote_ = quote;
    if (end >= 2) {
      p2_ = p[end - 2];
      p1_ = p[end - 1];
    } else if (end == 1) {
      p2_ = p1_;
      p1_ = p[0];
    }
    at = end;
  };
  for (size_t block = at; block < size; block += kBlock) {
    // Where in the block each "<", ">" and quote stands, one bit each.
    uint32_t lt = 0, gt = 0, dq = 0, sq = 0;
    const size_t inBlock = std::min(kBlock, size - block);
#if defined(__SSE2__)
    if (inBlock == kBlock) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + block));
      auto where = [&](char c) {
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
      };
      lt = where('<');
      gt = where('>');
      dq = where('"');
      sq = where('\'');
    } else
#endif
    {
      for (size_t k = 0; k < inBlock; ++k) {
        const char c = p[block + k];
        const uint32_t bit = uint32_t{1} << k;
        lt |= c == '<' ? bit : 0;
        gt |= c == '>' ? bit : 0;
        dq |= c == '"' ? bit : 0;
        sq |= c == '\'' ? bit : 0;
      }
    }
    // Only the bytes that end what is being read are visited: a "<" in text, the
    // closing quote in a value, a quote or ">" elsewhere in a tag.
    uint32_t ahead = (uint32_t{1} << inBlock) - 1;
    for (;;) {
      const uint32_t ends = !inTag ? lt : quote == '"' ? dq : quote == '\'' ? sq : gt | dq | sq;
      const uint32_t next = ends & ahead;
      if (next == 0) break;
      const auto bit = static_cast<size_t>(__builtin_ctz(next));
      ahead &= ~((uint32_t{2} << bit) - 1);
      const size_t k = block + bit;
      if (!inTag) {
        n_ += static_cast<int64_t>(k - start);
        if (k + 1 == size || !startsTagName(static_cast<unsigned char>(p[k + 1]))) {
          if (n_ > kMarkupTextLimit) return false;
          leave(k);
          return true;
        }
        // The "<" still counts in the text run it ends.
        if (n_ + 1 > kMarkupTextLimit) return false;
        inTag = true;
        quote = 0;
        hn_ = 0;
        n_ = 0;
        start = k;
      } else if (quote != 0) {
        quote = 0;
      } else if (p[k] != '>') {
        quote = p[k];
      } else {
        n_ += static_cast<int64_t>(k + 1 - start);
        if (n_ > kMarkupTagLimit) return false;
        inTag = false;
        n_ = 0;
        start = k + 1;
      }
    }
  }
  n_ += static_cast<int64_t>(size - start);
  if (n_ > (inTag ? kMarkupTagLimit : kMarkupTextLimit)) return false;
  leave(size);
  return true;
}

base::Status markupGuard::scan(std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    if (state_ == State::text || state_ == State::tag) {
      if (!scanPlain(data, i)) return base::fail(kMarkupTooLarge);
      if (i == data.size()) break;
      // A "<" that opens no tag right here: the states below take it.
    }
    const char ch = data[i];
    const auto c = static_cast<unsigned char>(ch);
    ++n_;
    int64_t limit =
        (state_ == State::text || state_ == State::cdata) ? kMarkupTextLimit : kMarkupTagLimit;
    if (n_ > limit) return base::fail(kMarkupTooLarge);
    switch (state_) {
      case State::text:
        if (ch == '<') {
          state_ = State::open;
          n_ = 1;
          hn_ = 0;
          quote_ = 0;
        }
        break;
      case State::open:
        if (ch == '!') {
          state_ = State::bang;
          hn_ = 0;
        } else if (ch == '?') {
          state_ = State::instruction;
        } else if (startsTagName(c)) {
          state_ = State::tag;
          quote_ = 0;
        } else {
          state_ = State::text;  // a stray "<": the text run goes on counting
        }
        break;
      case State::bang: {
        if (ch == '>') {
          state_ = State::text;
          n_ = 0;
          break;
        }
        if (hn_ < static_cast<int>(sizeof head_)) head_[hn_++] = ch;
        std::string_view head(head_, hn_);
        if (head == kCommentHead) {
          state_ = State::comment;
          n_ = 0;
        } else if (head == kCdataHead) {
          state_ = State::cdata;
          n_ = 0;
        } else if (!kCommentHead.starts_with(head) && !kCdataHead.starts_with(head)) {
          state_ = State::tag;
          quote_ = 0;
        }
        break;
      }
      case State::tag:  // taken whole above
        break;
      case State::instruction:
        if (ch == '>' && p1_ == '?') {
          state_ = State::text;
          n_ = 0;
        }
        break;
      case State::comment:
        if (ch == '>' && p1_ == '-' && p2_ == '-') {
          state_ = State::text;
          n_ = 0;
        }
        break;
      case State::cdata:
        if (ch == '>' && p1_ == ']' && p2_ == ']') {
          state_ = State::text;
          n_ = 0;
        }
        break;
    }
    p2_ = p1_;
    p1_ = ch;
    ++i;
  }
  return {};
}

DocStatus markupGuard::finish(bool truncated) {
  // Not cleared: a part read to its end leaves nothing to drain, and clearing
  // the buffer would touch sixteen fresh pages for nothing.
  const auto buf = std::make_unique_for_overwrite<char[]>(kDrainChunk);
  for (;;) {
    base::Result<size_t> got = read(buf.get(), kDrainChunk);
    if (got && *got == 0) return {};
    if (got) continue;
    const base::Error& err = got.error();
    if (truncated && err.is(kMarkupTooLarge)) return {};
    if (err.is(kMarkupTooLarge) || err.is(kOfficePartTooLarge)) {
      return std::unexpected(
          docExtractError{"too_large", "The file has a tag or text run too large to read."});
    }
    return std::unexpected(docExtractError{"unreadable", "The file could not be read to its end."});
  }
}

}  // namespace rizodiv::files
