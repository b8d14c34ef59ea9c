#include "base/strings.h"

#include <utility>

namespace base {
namespace {

// The Unicode white space characters, as UTF-8.
bool isSpace(std::string_view c) {
  if (c.size() == 1) {
    return c[0] == ' ' || (c[0] >= '\t' && c[0] <= '\r');
  }
  static constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                               "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view space : kWide) {
    if (c == space) return true;
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (isSpace(s.substr(0, n))) {
        s.remove_prefix(n);
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (isSpace(s.substr(s.size() - n))) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

namespace {

// The ASCII letter the character at `s[i]` folds to under simple case folding,
// and its length in bytes; {0, 0} for a non-ASCII character that folds to none.
// Two non-ASCII characters fold to ASCII letters: KELVIN SIGN and LATIN SMALL
// LETTER LONG S.
std::pair<char, size_t> asciiFoldAt(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return {asciiLower(s[i]), 1};
  if (s.substr(i).starts_with("\u212A")) return {'k', 3};
  if (s.substr(i).starts_with("\u017F")) return {'s', 2};
  return {0, 0};
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto [foldedA, lengthA] = asciiFoldAt(a, i);
    const auto [foldedB, lengthB] = asciiFoldAt(b, j);
    if (lengthA != 0 && lengthB != 0) {
      if (foldedA != foldedB) return false;
      i += lengthA;
      j += lengthB;
      continue;
    }
    if (lengthA != 0 || lengthB != 0 || a[i] != b[j]) return false;
    ++i;
    ++j;
  }
  return i == a.size() && j == b.size();
}

}  // namespace base
