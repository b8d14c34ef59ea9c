#include "rizodiv/vault/vault_scrubber.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <unordered_map>

#include "base/base64.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace rizodiv::vault {
namespace {

constexpr size_t kMinForm = 6;

// Overwrites a copy of key bytes before its memory goes back.
void wipeText(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

// Characters one letter under case folding that lower-casing alone leaves
// apart; each maps to the first of its group.
const std::unordered_map<char32_t, char32_t>& foldGroups() {
  static const auto* m = [] {
    const std::vector<std::vector<char32_t>> groups = {
        {0x69, 0x131},       {0x73, 0x17F},     {0xB5, 0x3BC},      {0x345, 0x3B9, 0x1FBE},
        {0x390, 0x1FD3},     {0x3B0, 0x1FE3},   {0x3B2, 0x3D0},     {0x3B5, 0x3F5},
        {0x3B8, 0x3D1},      {0x3BA, 0x3F0},    {0x3C0, 0x3D6},     {0x3C1, 0x3F1},
        {0x3C2, 0x3C3},      {0x3C6, 0x3D5},    {0x432, 0x1C80},    {0x434, 0x1C81},
        {0x43E, 0x1C82},     {0x441, 0x1C83},   {0x442, 0x1C84, 0x1C85}, {0x44A, 0x1C86},
        {0x463, 0x1C87},     {0x1C88, 0xA64B},  {0x1E61, 0x1E9B},   {0xFB05, 0xFB06},
    };
    auto* out = new std::unordered_map<char32_t, char32_t>();
    for (const auto& g : groups) {
      for (char32_t c : g) (*out)[c] = g.front();
    }
    return out;
  }();
  return *m;
}

bool asciiOnly(std::string_view s) {
  // Thirty-two bytes a step: byte by byte, this test of every relayed piece of
  // a stream cost more than the search for the key that follows it.
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  uint64_t any = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    any |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    any |= w;
  }
  for (; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return (any & 0x8080808080808080) == 0;
}

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Text read eight bytes at a time: in a word of ASCII bytes (each below 0x80),
// the high bit of each byte that lies in lo..hi.
constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHigh = 0x80 * kOnes;
constexpr uint64_t bytesWithin(uint64_t w, uint64_t lo, uint64_t hi) {
  return (w + (0x80 - lo) * kOnes) & ~(w + (0x7F - hi) * kOnes) & kHigh;
}

constexpr bool isASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool invalidAt(const base::DecodedRune& r) {
  return r.codepoint == base::kReplacementRune && r.size == 1;
}

struct foldedText {
  std::string text;
  std::vector<size_t> map;  // per folded byte: the input offset of its character; then the length
  bool pureASCII = true;
};

// Sixteen bytes as one value, in the compiler's vector extension, which GCC
// and clang both map onto the machine's SIMD registers.
typedef uint8_t bytes16 __attribute__((vector_size(16)));

// `n` bytes copied with 'A'..'Z' lowered; returns all the bytes or-ed together,
// so the caller learns in the same pass whether any was 0x80 or more.
uint8_t lowerASCII(const char* src, char* dst, size_t n) {
  bytes16 any = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    bytes16 v;
    std::memcpy(&v, src + i, 16);
    any |= v;
    v += reinterpret_cast<bytes16>(v - 'A' < 26) & 0x20;
    std::memcpy(dst + i, &v, 16);
  }
  uint64_t halves[2];
  std::memcpy(halves, &any, sizeof halves);
  uint64_t word = halves[0] | halves[1];
  word |= word >> 32;
  word |= word >> 16;
  word |= word >> 8;
  auto seen = static_cast<uint8_t>(word);
  for (; i < n; ++i) {
    seen |= static_cast<uint8_t>(src[i]);
    dst[i] = asciiLower(src[i]);
  }
  return seen;
}

// Per byte, what flattening a text with nothing to decode keeps of it: the
// lowered letter or digit, 0 for a byte left out, 0xFF for a byte that needs
// the full path (an escape's first byte or one above ASCII).
constexpr auto kFlatByte = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const char lower = asciiLower(static_cast<char>(c));
    if (c >= 0x80 || c == '%' || c == '&' || c == '\\') table[static_cast<size_t>(c)] = 0xFF;
    else if (isASCIIAlnum(lower)) table[static_cast<size_t>(c)] = static_cast<unsigned char>(lower);
  }
  return table;
}();

typedef signed char lanes16 __attribute__((vector_size(16)));

bool holds(std::string_view text, char c) { return std::memchr(text.data(), c, text.size()) != nullptr; }

// Whether `text` flattens without decoding: no escape's first byte and
// nothing above ASCII.
bool flattensAsIs(std::string_view text) {
  // One pass for the four tests: the window of every relayed piece comes here.
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  bytes16 any = {};
  lanes16 escapes = {};
  for (; i + 16 <= n; i += 16) {
    bytes16 v;
    std::memcpy(&v, p + i, 16);
    any |= v;
    escapes |= reinterpret_cast<lanes16>((v == '%') | (v == '&') | (v == '\\'));
  }
  uint64_t halves[2];
  std::memcpy(halves, &escapes, sizeof halves);
  if ((halves[0] | halves[1]) != 0) return false;
  std::memcpy(halves, &any, sizeof halves);
  if (((halves[0] | halves[1]) & kHigh) != 0) return false;
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '%' || c == '&' || c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Calls `visit(i)` in order for every offset of `text` that `mark` flags,
// until a visit returns true (then so does this). `mark` gets the sixteen bytes
// from an offset and the sixteen from the next one, and gives a lane set for
// each offset that may start what is looked for; the last sixteen offsets or
// fewer are all visited, so `visit` must check each offset fully itself.
template <class Mark, class Visit>
bool visitMarked(std::string_view text, const Mark& mark, const Visit& visit) {
  const char* p = text.data();
  const size_t n = text.size();
  const auto markAt = [&](size_t at) {
    bytes16 here, next;
    std::memcpy(&here, p + at, 16);
    std::memcpy(&next, p + at + 1, 16);
    return mark(here, next);
  };
  const auto none = [](lanes16 m) {
    uint64_t halves[2];
    std::memcpy(halves, &m, sizeof halves);
    return (halves[0] | halves[1]) == 0;
  };
  size_t i = 0;
  // Sixty-four bytes a step while nothing is marked, which is most of a text.
  for (; i + 65 <= n; i += 64) {
    lanes16 m[4] = {markAt(i), markAt(i + 16), markAt(i + 32), markAt(i + 48)};
    if (none(m[0] | m[1] | m[2] | m[3])) continue;
    for (size_t j = 0; j < 64; ++j) {
      if (m[j / 16][j % 16] != 0 && visit(i + j)) return true;
    }
  }
  for (; i + 17 <= n; i += 16) {
    const lanes16 m = markAt(i);
    if (none(m)) continue;
    for (size_t j = 0; j < 16; ++j) {
      if (m[j] != 0 && visit(i + j)) return true;
    }
  }
  for (; i < n; ++i) {
    if (visit(i)) return true;
  }
  return false;
}

// Whether the letters and digits of a plain `text` around offset `at`, whose
// own byte is needle[k], spell all of `needle`.
bool spellsAround(std::string_view text, size_t at, std::string_view needle, size_t k) {
  auto flat = [&](size_t i) { return kFlatByte[static_cast<unsigned char>(text[i])]; };
  size_t i = at;
  for (size_t want = k; want-- > 0;) {
    do {
      if (i == 0) return false;
      --i;
    } while (flat(i) == 0);
    if (flat(i) != static_cast<unsigned char>(needle[want])) return false;
  }
  i = at;
  for (size_t want = k + 1; want < needle.size(); ++want) {
    do {
      if (++i >= text.size()) return false;
    } while (flat(i) == 0);
    if (flat(i) != static_cast<unsigned char>(needle[want])) return false;
  }
  return true;
}

foldedText vaultFold(std::string_view in, bool withMap) {
  foldedText out;
  // Every streamed piece passes here whole; an ASCII text is all of the work.
  uint8_t seen = 0;
  // The size handed to the writer is not used: some standard libraries hand
  // over the grown capacity there instead.
  out.text.resize_and_overwrite(in.size(), [&](char* dst, size_t) {
    seen = lowerASCII(in.data(), dst, in.size());
    return in.size();
  });
  if (seen < 0x80) return out;
  out.text.clear();
  out.pureASCII = false;
  out.text.reserve(in.size() + 8);
  size_t i = 0;
  while (i < in.size()) {
    const auto r = base::decodeRune(in.substr(i));
    const size_t before = out.text.size();
    if (invalidAt(r)) {
      out.text.push_back('\xFF');
      out.text.push_back(in[i]);
    } else {
      base::appendRune(out.text, vaultFoldRune(r.codepoint));
    }
    if (withMap) out.map.insert(out.map.end(), out.text.size() - before, i);
    i += r.size;
  }
  if (withMap) out.map.push_back(in.size());
  return out;
}

size_t foldedLength(const base::DecodedRune& r) {
  if (invalidAt(r)) return 2;
  std::string s;
  base::appendRune(s, vaultFoldRune(r.codepoint));
  return s.size();
}

// Rewrites span boundaries given in folded offsets into offsets of `text`.
void vaultUnfold(std::string_view text, std::vector<vaultSpan>& spans) {
  std::vector<size_t*> bounds;
  for (auto& s : spans) {
    bounds.push_back(&s.start);
    bounds.push_back(&s.end);
  }
  size_t bi = 0, t = 0, f = 0;
  while (bi < bounds.size()) {
    while (bi < bounds.size() && *bounds[bi] == f) *bounds[bi++] = t;
    if (t >= text.size()) break;
    const auto r = base::decodeRune(text.substr(t));
    f += foldedLength(r);
    t += r.size;
  }
}

std::string queryEscapeOf(std::string_view s) { return base::queryEscape(s); }

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

bool isTerminator(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == '"' || c == '#' || c == '&' ||
         c == '\'' || c == '<' || c == '>' || c == '\\';
}

// A valid but unfinished UTF-8 sequence makes up all of `rest`.
bool unfinishedRune(std::string_view rest) {
  return !rest.empty() && vaultIncompleteRune(rest) == rest.size();
}

std::string replaceSpans(std::string_view text, const std::vector<vaultSpan>& spans) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& s : spans) {
    out.append(text.substr(at, s.start - at));
    out.append(kRedacted);
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

std::string pyUnquote(std::string_view t) {
  if (t.find('%') == std::string_view::npos) return std::string(t);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size() + 0 && hex(t[i + 1]) >= 0 && hex(t[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(t[i + 1]) * 16 + hex(t[i + 2])));
      i += 2;
    } else {
      out.push_back(t[i]);
    }
  }
  return base::toValidUtf8(out, "\uFFFD");
}

// Named references. The vault reads unlayered text only through the key's
// letters and digits and through the placeholder pattern, so the names kept
// are those of the characters either can see: braces, dollar, percent, low
// line, tab, line feed and the capital I with dot (which lower-cases to i).
// Any other reference decodes to a character both uses ignore.
const std::unordered_map<std::string_view, std::string_view>& namedReferences() {
  static const auto* m = new std::unordered_map<std::string_view, std::string_view>{
      {"lbrace", "{"}, {"lcub", "{"},    {"rbrace", "}"},    {"rcub", "}"},
      {"dollar", "$"}, {"percnt", "%"},  {"lowbar", "_"},    {"UnderBar", "_"},
      {"Tab", "\t"},   {"NewLine", "\n"}, {"Idot", "\u0130"},
  };
  return *m;
}

std::string numericReference(std::string_view digits, int base) {
  uint32_t n = 0;
  for (char c : digits) {
    if (n > 0x10FFFF) return "\uFFFD";
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    n = n * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
  }
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return "\uFFFD";
  if ((n >= 1 && n <= 8) || n == 0x0B || (n >= 0x0E && n <= 0x1F) || n == 0x7F ||
      (n >= 0xFDD0 && n <= 0xFDEF) || (n & 0xFFFF) == 0xFFFE || (n & 0xFFFF) == 0xFFFF) {
    return "";
  }
  std::string out;
  base::appendRune(out, static_cast<char32_t>(n));
  return out;
}

std::string pyHTMLUnescape(std::string_view t) {
  if (t.find('&') == std::string_view::npos) return std::string(t);
  static const RE2* ref = new RE2(R"(&(#[0-9]+;?|#[xX][0-9a-fA-F]+;?|[^\t\n\f <&#;]{1,32};?))");
  std::string out;
  re2::StringPiece input(t.data(), t.size());
  re2::StringPiece m[2];
  size_t at = 0;
  while (at < t.size() && ref->Match(input, at, t.size(), RE2::UNANCHORED, m, 2)) {
    const size_t start = static_cast<size_t>(m[0].data() - t.data());
    out.append(t.substr(at, start - at));
    std::string_view body(m[1].data(), m[1].size());
    const bool semi = body.ends_with(';');
    if (semi) body.remove_suffix(1);
    if (body.starts_with("#x") || body.starts_with("#X")) {
      out += numericReference(body.substr(2), 16);
    } else if (body.starts_with('#')) {
      out += numericReference(body.substr(1), 10);
    } else if (auto it = namedReferences().find(body); semi && it != namedReferences().end()) {
      out += it->second;
    } else {
      out.append(m[0].data(), m[0].size());
    }
    at = start + m[0].size();
  }
  out.append(t.substr(at));
  return out;
}

}  // namespace

std::string vaultUnlayer(std::string_view text) {
  // ASCII text is valid as it is; only its escapes can bring other characters in.
  std::string t = asciiOnly(text) ? std::string(text) : base::toValidUtf8(text, "\uFFFD");
  t = pyUnquote(pyUnquote(t));
  t = pyHTMLUnescape(t);
  if (t.find("\\u") == std::string::npos) return t;
  static const RE2* esc = new RE2(R"(\\u([0-9a-fA-F]{4}))");
  std::string out;
  re2::StringPiece input(t);
  re2::StringPiece m[2];
  size_t at = 0;
  while (at < t.size() && esc->Match(input, at, t.size(), RE2::UNANCHORED, m, 2)) {
    const size_t start = static_cast<size_t>(m[0].data() - t.data());
    out.append(t, at, start - at);
    const auto code = static_cast<char32_t>(std::stoul(std::string(m[1].data(), m[1].size()), nullptr, 16));
    base::appendRune(out, code >= 0xD800 && code <= 0xDFFF ? base::kReplacementRune : code);
    at = start + m[0].size();
  }
  out.append(t, at);
  return out;
}

std::string vaultFlatten(std::string_view text) {
  // The common case, a plain ASCII text with no escape to decode, is read in one pass.
  std::string out(text.size(), '\0');
  size_t n = 0;
  bool plain = true;
  char* dst = out.data();
  const char* src = text.data();
  const size_t size = text.size();
  size_t i = 0;
  while (plain && i < size) {
    // Eight ASCII bytes that are all letters and digits are kept lowered at
    // once; eight with none of them and nothing to decode are dropped at once.
    if (i + 8 <= size) {
      uint64_t w;
      std::memcpy(&w, src + i, 8);
      if ((w & kHigh) == 0) {
        const uint64_t upper = bytesWithin(w, 'A', 'Z');
        const uint64_t alnum = upper | bytesWithin(w, 'a', 'z') | bytesWithin(w, '0', '9');
        if (alnum == kHigh) {
          w |= upper >> 2;
          std::memcpy(dst + n, &w, 8);
          n += 8;
          i += 8;
          continue;
        }
        if (alnum == 0 && (bytesWithin(w, '%', '&') | bytesWithin(w, '\\', '\\')) == 0) {
          i += 8;
          continue;
        }
      }
    }
    for (const size_t end = std::min(size, i + 8); i < end; ++i) {
      const unsigned char v = kFlatByte[static_cast<unsigned char>(src[i])];
      if (v == 0xFF) {
        plain = false;
        break;
      }
      dst[n] = static_cast<char>(v);
      n += v != 0;
    }
  }
  if (plain) {
    out.resize(n);
    return out;
  }
  out.clear();
  const std::string t = vaultUnlayer(text);
  i = 0;
  while (i < t.size()) {
    if (static_cast<unsigned char>(t[i]) < 0x80) {
      const char c = asciiLower(t[i++]);
      if (isASCIIAlnum(c)) out.push_back(c);
      continue;
    }
    const auto r = base::decodeRune(std::string_view(t).substr(i));
    i += r.size;
    const char32_t c = r.codepoint < 0x80 ? (r.codepoint >= 'A' && r.codepoint <= 'Z' ? r.codepoint + 32 : r.codepoint)
                                          : static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.codepoint)));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string pyQuote(std::string_view text) { return replaceAll(queryEscapeOf(text), "+", "%20"); }

std::string pyJSONInner(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto u = [&](char32_t c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  };
  size_t i = 0;
  while (i < text.size()) {
    auto r = base::decodeRune(text.substr(i));
    i += r.size;
    const char32_t c = r.codepoint;
    switch (c) {
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c >= 0x20 && c <= 0x7E) {
      out.push_back(static_cast<char>(c));
    } else if (c <= 0xFFFF) {
      u(c);
    } else {
      const char32_t v = c - 0x10000;
      u(0xD800 + (v >> 10));
      u(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::vector<std::string> vaultKeyForms(std::string_view key, std::string_view user, bool withUser) {
  std::vector<std::string> forms;
  forms.reserve(2);
  forms.emplace_back(key);
  if (withUser) {
    std::string pair;
    pair.reserve(user.size() + 1 + key.size());
    pair.append(user).append(":").append(key);
    forms.push_back(std::move(pair));
  }
  return forms;
}

std::string b64Interior(std::string_view secret, int k, bool urlAlphabet, bool shortForm) {
  std::string input;
  input.reserve(static_cast<size_t>(k) + secret.size());
  input.append(static_cast<size_t>(k), '\0');
  input.append(secret);
  std::string e = urlAlphabet ? base::base64UrlEncode(input) : base::base64Encode(input);
  const size_t n = input.size();
  wipeText(input);
  const size_t start = (8 * static_cast<size_t>(k) + 5) / 6;
  size_t end = shortForm ? 4 * (n / 3) : (8 * n) / 6;
  end = std::min(end, e.size());
  std::string out = start < end ? e.substr(start, end - start) : std::string();
  wipeText(e);
  return out;
}

std::vector<std::string> vaultSecretForms(const std::vector<std::string>& secrets) {
  std::set<std::string> unique;
  for (const auto& s : secrets) {
    if (base::countRunes(s) < kMinForm) continue;
    // Built by push_back, not from a braced list, whose elements would be
    // copies freed unwiped.
    std::vector<std::string> f;
    f.reserve(32);
    f.push_back(s);
    f.push_back(pyQuote(s));
    f.push_back(queryEscapeOf(s));
    f.push_back(htmlEscape(s));
    f.push_back(pyJSONInner(s));
    f.push_back(replaceAll(f.back(), "/", "\\/"));
    f.push_back(pyQuote(f[1]));
    f.push_back(queryEscapeOf(f[2]));
    for (bool url : {false, true}) {
      std::string padded = url ? base::base64UrlEncode(s) : base::base64Encode(s);
      std::string bare = padded;
      while (!bare.empty() && bare.back() == '=') bare.pop_back();
      f.push_back(padded);
      f.push_back(bare);
      f.push_back(pyQuote(padded));
      for (int k = 0; k < 3; ++k) {
        f.push_back(b64Interior(s, k, url, false));
        f.push_back(b64Interior(s, k, url, true));
      }
      wipeText(padded);
      wipeText(bare);
    }
    for (auto& form : f) {
      if (base::countRunes(form) >= kMinForm) unique.insert(form);
      wipeText(form);
    }
  }
  std::vector<std::string> out;
  out.reserve(unique.size());
  while (!unique.empty()) {
    auto node = unique.extract(unique.begin());
    out.push_back(node.value());
    wipeText(node.value());
  }
  // The forms are distinct and the order is total, so no stable sort is needed.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    const size_t ca = base::countRunes(a), cb = base::countRunes(b);
    if (ca != cb) return ca > cb;
    return a < b;
  });
  return out;
}

char32_t vaultFoldRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const char32_t lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  const auto& groups = foldGroups();
  auto it = groups.find(lower);
  return it == groups.end() ? lower : it->second;
}

size_t vaultIncompleteRune(std::string_view b) {
  const size_t n = b.size();
  for (size_t d = 1; d <= 3 && d <= n; ++d) {
    const auto c = static_cast<unsigned char>(b[n - d]);
    if (c < 0x80) return 0;
    if (c < 0xC0) continue;  // a continuation byte: the lead is further back
    size_t want = 1;
    if (c >= 0xC2 && c <= 0xDF) want = 2;
    else if (c >= 0xE0 && c <= 0xEF) want = 3;
    else if (c >= 0xF0 && c <= 0xF4) want = 4;
    if (want <= d) return 0;
    if (d >= 2) {
      const auto second = static_cast<unsigned char>(b[n - d + 1]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      else if (c == 0xED) hi = 0x9F;
      else if (c == 0xF0) lo = 0x90;
      else if (c == 0xF4) hi = 0x8F;
      if (second < lo || second > hi) return 0;
    }
    if (d == 3) {
      const auto third = static_cast<unsigned char>(b[n - 1]);
      if (third < 0x80 || third > 0xBF) return 0;
    }
    return d;
  }
  return 0;
}

vaultScrubber::vaultScrubber(std::string_view paramName, const std::vector<std::string>& secrets)
    : forms_(vaultSecretForms(secrets)) {
  size_t maxChars = 0;
  for (const auto& form : forms_) {
    std::string f = vaultFold(form, false).text;
    if (std::find(folded_.begin(), folded_.end(), f) != folded_.end()) {
      wipeText(f);
      continue;
    }
    for (unsigned char c : f) {
      if (c >= 0x80) continue;
      alpha_[c] = true;
      if (c >= 'a' && c <= 'z') alpha_[c - 32] = true;
    }
    maxChars = std::max(maxChars, base::countRunes(f));
    byFirst_[static_cast<unsigned char>(f[0])].push_back(f);
    folded_.push_back(std::move(f));
  }
  if (!folded_.empty()) {
    for (int c = 0x80; c <= 0xFF; ++c) alpha_[c] = true;
    maxHold_ = 4 * maxChars - 1;
  }
  if (!paramName.empty()) param_ = queryEscapeOf(paramName) + "=";
  for (const auto& secret : secrets) {
    std::string flat = vaultFlatten(secret);
    if (flat.size() >= 12 && !std::all_of(flat.begin(), flat.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      needles_.push_back(flat);
    }
    wipeText(flat);
  }
  // Digits first, then letters from the least to the most frequent in English.
  static constexpr std::string_view kRarestFirst = "0123456789zqxjkvbpygfwmucldrhsnioate";
  for (const auto& needle : needles_) {
    size_t best = 0;
    for (size_t k = 1; k < needle.size(); ++k) {
      if (kRarestFirst.find(needle[k]) < kRarestFirst.find(needle[best])) best = k;
    }
    anchors_.push_back(best);
  }
  size_t base = 0;
  for (size_t c = 0; c < 256; ++c) {
    bucketBase_[c] = base;
    base += byFirst_[c].size();
  }
  for (const auto& f : folded_) {
    const std::array<unsigned char, 2> pair = {static_cast<unsigned char>(f[0]),
                                               static_cast<unsigned char>(f.size() > 1 ? f[1] : f[0])};
    if (std::find(formPairs_.begin(), formPairs_.end(), pair) == formPairs_.end()) formPairs_.push_back(pair);
    if (formStarts_.find(f[0]) == std::string::npos) formStarts_.push_back(f[0]);
  }
}

vaultScrubber::~vaultScrubber() {
  for (auto* list : {&forms_, &folded_, &needles_}) {
    for (auto& text : *list) wipeText(text);
  }
  for (auto& bucket : byFirst_) {
    for (auto& text : bucket) wipeText(text);
  }
}

bool vaultScrubber::Carries(std::string_view text) const {
  if (needles_.empty() || text.empty()) return false;
  // A text with no escape and no byte above ASCII flattens to its own letters
  // and digits, so a needle can only be spelled through its rarest letter or
  // digit: the text is read where that byte stands (in either case), with no
  // flat copy. Prose holds a key's common first letters everywhere; its rare
  // letters and digits seldom.
  if (flattensAsIs(text)) {
    for (size_t n = 0; n < needles_.size(); ++n) {
      const std::string_view needle = needles_[n];
      const size_t k = anchors_[n];
      const auto anchor = static_cast<unsigned char>(needle[k]);
      const auto spells = [&](size_t at) {
        return kFlatByte[static_cast<unsigned char>(text[at])] == anchor && spellsAround(text, at, needle, k);
      };
      if (anchor < 'a') {  // a digit, which has one case
        for (const char* at = text.data(); (at = static_cast<const char*>(std::memchr(
                                                at, anchor, text.size() - static_cast<size_t>(at - text.data()))));
             ++at) {
          if (spells(static_cast<size_t>(at - text.data()))) return true;
        }
      } else if (visitMarked(text, [&](bytes16 here, bytes16) -> lanes16 { return (here | 0x20) == anchor; },
                             spells)) {
        return true;
      }
    }
    return false;
  }
  const std::string flat = vaultFlatten(text);
  return std::any_of(needles_.begin(), needles_.end(),
                     [&](const std::string& n) { return flat.find(n) != std::string::npos; });
}

std::vector<vaultSpan> vaultScrubber::spans(std::string_view text) const {
  if (folded_.empty() || text.empty()) return {};
  const foldedText f = vaultFold(text, true);
  // An undecodable 0xFF folds to two bytes 0xFF 0xFF, so a form holding such
  // bytes can match half-way into a character; only matches that begin and end
  // on characters of the text count.
  auto whole = [&](size_t at, size_t len) {
    auto edge = [&](size_t o) { return o == 0 || o >= f.text.size() || f.map[o] != f.map[o - 1]; };
    return f.pureASCII || (edge(at) && edge(at + len));
  };
  // Forms sharing a first byte are looked for in one scan of the text; each
  // form's overlapping matches are joined into runs as they come.
  // The text is read once, stopping only where the first two bytes of some
  // form stand; a text without any form's first byte, found by the library's
  // byte search, needs no such reading.
  const std::string_view t(f.text);
  if (std::none_of(formStarts_.begin(), formStarts_.end(), [&](char c) { return holds(t, c); })) return {};
  std::vector<vaultSpan> found;
  std::vector<vaultSpan> runs(folded_.size());
  // Each pair's bytes spread over all lanes once, not in every step.
  std::vector<std::array<bytes16, 2>> pairs(formPairs_.size());
  for (size_t k = 0; k < pairs.size(); ++k) {
    pairs[k] = {bytes16{} + formPairs_[k][0], bytes16{} + formPairs_[k][1]};
  }
  visitMarked(
      t,
      [&](bytes16 here, bytes16 next) {
        lanes16 m = {};
        for (const auto& pair : pairs) m |= (here == pair[0]) & (next == pair[1]);
        return m;
      },
      [&](size_t at) {
        const auto first = static_cast<unsigned char>(t[at]);
        const auto& bucket = byFirst_[first];
        const std::string_view rest = t.substr(at);
        for (size_t k = 0; k < bucket.size(); ++k) {
          const std::string& form = bucket[k];
          if (!rest.starts_with(form) || !whole(at, form.size())) continue;
          vaultSpan& run = runs[bucketBase_[first] + k];
          if (run.end != 0 && at < run.end) {
            run.end = std::max(run.end, at + form.size());
          } else {
            if (run.end != 0) found.push_back(run);
            run = {at, at + form.size()};
          }
        }
        return false;
      });
  for (const auto& run : runs) {
    if (run.end != 0) found.push_back(run);
  }
  std::sort(found.begin(), found.end(),
            [](const vaultSpan& a, const vaultSpan& b) { return a.start < b.start; });
  std::vector<vaultSpan> merged;
  for (const auto& s : found) {
    if (!merged.empty() && s.start < merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  if (!f.pureASCII) vaultUnfold(text, merged);
  return merged;
}

std::pair<std::string, int> vaultScrubber::Bytes(std::string_view text) const {
  const auto found = spans(text);
  int count = static_cast<int>(found.size());
  std::string out = found.empty() ? std::string(text) : replaceSpans(text, found);
  if (!param_.empty() && out.find(param_) != std::string::npos) {
    vaultParamBlanker blanker(param_);
    out = blanker.feed(out, /*final=*/true);
    count += blanker.takeHits();
  }
  return {std::move(out), count};
}

std::pair<std::map<std::string, std::string>, int> vaultScrubber::Headers(
    const std::map<std::string, std::vector<std::string>>& headers) const {
  std::map<std::string, std::string> out;
  int count = 0;
  for (const auto& [name, values] : headers) {
    if (values.empty()) continue;
    std::string joined;
    for (const auto& v : values) {
      if (!joined.empty()) joined += ", ";
      joined += v;
    }
    auto [n, c1] = Bytes(name);
    auto [v, c2] = Bytes(joined);
    count += c1 + c2;
    out[n] = std::move(v);
  }
  return {std::move(out), count};
}

size_t vaultScrubber::hold(std::string_view buf) const {
  size_t i = 0;
  while (i < maxHold_ && i < buf.size() &&
         alpha_[static_cast<unsigned char>(buf[buf.size() - 1 - i])]) {
    ++i;
  }
  if (i == 0) return 0;
  const std::string_view tail = buf.substr(buf.size() - i);
  const size_t a = vaultIncompleteRune(tail);
  const foldedText f = vaultFold(tail.substr(0, i - a), true);
  for (size_t j = 0; j < f.text.size(); ++j) {
    if (!f.pureASCII && j > 0 && f.map[j] == f.map[j - 1]) continue;
    const std::string_view rest = std::string_view(f.text).substr(j);
    for (const auto& form : byFirst_[static_cast<unsigned char>(f.text[j])]) {
      if (form.size() > rest.size() && std::string_view(form).starts_with(rest)) {
        return f.pureASCII ? i - j : i - f.map[j];
      }
    }
  }
  return a;
}

std::string vaultParamBlanker::feed(std::string_view bytes, bool final) {
  std::string input = std::move(pending_);
  pending_.clear();
  input.append(bytes);
  std::string out;
  out.reserve(input.size() + kRedacted.size());
  size_t i = 0;
  while (i < input.size()) {
    const std::string_view rest = std::string_view(input).substr(i);
    if (inValue_) {
      if (!final && unfinishedRune(rest)) {
        pending_ = std::string(rest);
        i = input.size();
        break;
      }
      const auto r = base::decodeRune(rest);
      if (!invalidAt(r) && isTerminator(r.codepoint)) {
        if (value_ != kRedacted) ++hits_;
        inValue_ = false;
        continue;
      }
      if (value_.size() <= kRedacted.size()) value_.append(rest.substr(0, r.size));
      i += r.size;
      continue;
    }
    const size_t sep = rest.find_first_of("?&");
    if (sep == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, sep));
    const std::string_view after = rest.substr(sep + 1);
    if (after.starts_with(needle_)) {
      const std::string_view value = after.substr(needle_.size());
      if (!final && (value.empty() || unfinishedRune(value))) {
        pending_ = std::string(rest.substr(sep));
        i = input.size();
        break;
      }
      if (!value.empty()) {
        const auto r = base::decodeRune(value);
        if (invalidAt(r) || !isTerminator(r.codepoint)) {
          out.push_back(rest[sep]);
          out.append(needle_);
          out.append(kRedacted);
          inValue_ = true;
          value_.clear();
          i += sep + 1 + needle_.size();
          continue;
        }
      }
      out.push_back(rest[sep]);
      i += sep + 1;
      continue;
    }
    if (!final && std::string_view(needle_).starts_with(after)) {
      pending_ = std::string(rest.substr(sep));
      i = input.size();
      break;
    }
    out.push_back(rest[sep]);
    i += sep + 1;
  }
  if (final && inValue_) {
    if (value_ != kRedacted) ++hits_;
    inValue_ = false;
  }
  return out;
}

vaultStreamScrubber::vaultStreamScrubber(const vaultScrubber& scrubber) : scrubber_(scrubber) {
  if (!scrubber.param().empty()) blanker_.emplace(scrubber.param());
}

std::string vaultStreamScrubber::blank(std::string bytes, bool final) {
  if (!blanker_) return bytes;
  std::string out = blanker_->feed(bytes, final);
  replaced_ += blanker_->takeHits();
  return out;
}

std::string vaultStreamScrubber::Feed(std::string_view chunk) {
  // With nothing held back the chunk is read where it lies.
  if (!tail_.empty()) tail_.append(chunk);
  const std::string_view buf = tail_.empty() ? chunk : std::string_view(tail_);
  const auto found = scrubber_.spans(buf);
  size_t cut = buf.size() - scrubber_.hold(buf);
  for (const auto& s : found) {
    if (s.start < cut && s.end > cut) {
      cut = s.start;
      break;
    }
  }
  std::vector<vaultSpan> before;
  for (const auto& s : found) {
    if (s.end <= cut) before.push_back(s);
  }
  replaced_ += static_cast<int>(before.size());
  std::string out = replaceSpans(buf.substr(0, cut), before);
  tail_ = std::string(buf.substr(cut));
  return blank(std::move(out), false);
}

std::string vaultStreamScrubber::Flush() {
  std::string buf = std::move(tail_);
  tail_.clear();
  const auto found = scrubber_.spans(buf);
  replaced_ += static_cast<int>(found.size());
  return blank(replaceSpans(buf, found), true);
}

}  // namespace rizodiv::vault
