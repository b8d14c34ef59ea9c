#include "rizodiv/files/markup_guard.h"

#include <vector>

namespace rizodiv::files {

namespace {

constexpr std::string_view kCommentHead = "--";
constexpr std::string_view kCdataHead = "[CDATA[";
constexpr size_t kDrainChunk = 65536;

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
  for (size_t i = 0; i < data.size(); ++i) {
    if (state_ == State::text) {
      // A text run needs only its length until the next "<": skip to it at once.
      const size_t lt = data.find('<', i);
      const size_t run = (lt == std::string_view::npos ? data.size() : lt) - i;
      if (run > 0) {
        if (n_ + static_cast<int64_t>(run) > kMarkupTextLimit) return base::fail(kMarkupTooLarge);
        n_ += static_cast<int64_t>(run);
        p2_ = run >= 2 ? data[i + run - 2] : p1_;
        p1_ = data[i + run - 1];
        i += run;
        if (i == data.size()) break;
      }
    }
    if (state_ == State::tag) {
      // Inside a tag only quotes and its closing ">" matter: skip to the next one.
      size_t j = i;
      if (quote_ != 0) {
        j = data.find(quote_, i);
        if (j == std::string_view::npos) j = data.size();
      } else {
        while (j < data.size() && data[j] != '"' && data[j] != '\'' && data[j] != '>') ++j;
      }
      const size_t run = j - i;
      if (run > 0) {
        if (n_ + static_cast<int64_t>(run) > kMarkupTagLimit) return base::fail(kMarkupTooLarge);
        n_ += static_cast<int64_t>(run);
        p2_ = run >= 2 ? data[j - 2] : p1_;
        p1_ = data[j - 1];
        i = j;
        if (i == data.size()) break;
      }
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
      case State::tag:
        if (quote_ != 0) {
          if (ch == quote_) quote_ = 0;
        } else if (ch == '"' || ch == '\'') {
          quote_ = ch;
        } else if (ch == '>') {
          state_ = State::text;
          n_ = 0;
        }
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
