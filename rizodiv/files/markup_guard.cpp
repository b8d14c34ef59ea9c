#include "rizodiv/files/markup_guard.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

namespace rizodiv::files {

namespace {

constexpr std::string_view kCommentHead = "--";
constexpr std::string_view kCdataHead = "[CDATA[";
constexpr size_t kDrainChunk = 65536;
// Bytes looked at together before a search for the end of a text run.
constexpr size_t kNearBytes = 16;

// The searches below stop at the first of one byte or of three in `data` from
// `from`, or at its end. The runs searched (a tag, an attribute value, the text
// between two tags) are mostly short and of every length: sixteen bytes are
// compared at a time, so how far the stop is costs no guess of a branch.
#if defined(__SSE2__)
constexpr size_t kBlock = 16;

size_t firstHit(std::string_view data, size_t i, __m128i hit) {
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
  return mask == 0 ? data.size() : i + static_cast<size_t>(__builtin_ctz(mask));
}
#endif

size_t findByte(std::string_view data, size_t from, char c) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(c);
  for (; i + kBlock <= data.size(); i += kBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + i));
    if (size_t at = firstHit(data, i, _mm_cmpeq_epi8(v, want)); at != data.size()) return at;
  }
#endif
  for (; i < data.size(); ++i) {
    if (data[i] == c) return i;
  }
  return data.size();
}

size_t findAnyOf(std::string_view data, size_t from, char a, char b, char c) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i wantA = _mm_set1_epi8(a), wantB = _mm_set1_epi8(b), wantC = _mm_set1_epi8(c);
  for (; i + kBlock <= data.size(); i += kBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, wantA), _mm_cmpeq_epi8(v, wantB)),
                                     _mm_cmpeq_epi8(v, wantC));
    if (size_t at = firstHit(data, i, hit); at != data.size()) return at;
  }
#endif
  for (; i < data.size(); ++i) {
    if (data[i] == a || data[i] == b || data[i] == c) return i;
  }
  return data.size();
}

// The first "<" at or after `from`, or the end of `data`; a long run is left to
// memchr.
size_t findLt(std::string_view data, size_t from) {
  const size_t near = std::min(data.size(), from + kNearBytes);
  if (size_t lt = findByte(data.substr(0, near), from, '<'); lt < near) return lt;
  if (near == data.size()) return near;
  const void* lt = std::memchr(data.data() + near, '<', data.size() - near);
  return lt == nullptr ? data.size()
                       : static_cast<size_t>(static_cast<const char*>(lt) - data.data());
}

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

base::Status markupGuard::scan(std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    if (state_ == State::text) {
      // A text run needs only its length until the next "<": skip to it at once,
      // looking at the first bytes directly, since most runs between tags are
      // short or empty.
      const size_t lt = findLt(data, i);
      const size_t run = lt - i;
      if (run > 0) {
        if (n_ + static_cast<int64_t>(run) > kMarkupTextLimit) return base::fail(kMarkupTooLarge);
        n_ += static_cast<int64_t>(run);
        p2_ = run >= 2 ? data[i + run - 2] : p1_;
        p1_ = data[i + run - 1];
        i += run;
        if (i == data.size()) break;
      }
      // Here is a "<"; with a name after it, it opens a tag: straight in.
      if (i + 1 < data.size() && startsTagName(static_cast<unsigned char>(data[i + 1]))) {
        if (n_ + 1 > kMarkupTextLimit) return base::fail(kMarkupTooLarge);
        state_ = State::tag;
        n_ = 2;
        hn_ = 0;
        quote_ = 0;
        p2_ = '<';
        p1_ = data[i + 1];
        i += 2;
        continue;
      }
    } else if (state_ == State::tag) {
      // Inside a tag only quotes and its closing ">" matter: the whole tag is
      // taken in one pass, up to and with that ">" or to the end of the data.
      size_t j = i;
      bool closed = false;
      while (j < data.size()) {
        if (quote_ != 0) {
          j = findByte(data, j, quote_);
          if (j == data.size()) break;
          quote_ = 0;
          ++j;
          continue;
        }
        j = findAnyOf(data, j, '"', '\'', '>');
        if (j == data.size()) break;
        const char stop = data[j++];
        if (stop == '>') {
          closed = true;
          break;
        }
        quote_ = stop;
      }
      const size_t run = j - i;
      if (n_ + static_cast<int64_t>(run) > kMarkupTagLimit) return base::fail(kMarkupTooLarge);
      p2_ = run >= 2 ? data[j - 2] : p1_;
      p1_ = data[j - 1];
      i = j;
      if (closed) {
        state_ = State::text;
        n_ = 0;
      } else {
        n_ += static_cast<int64_t>(run);
      }
      continue;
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
  std::vector<char> buf(kDrainChunk);
  for (;;) {
    base::Result<size_t> got = read(buf.data(), buf.size());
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
