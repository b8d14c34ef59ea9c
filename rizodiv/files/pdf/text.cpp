#include "rizodiv/files/pdf/text.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"
#include "rizodiv/files/pdf/object.h"

namespace rizodiv::files::pdf {
namespace {

constexpr char32_t kBad = U'\uFFFD';

ByteTable identity() {
  ByteTable t{};
  for (size_t i = 0; i < 256; ++i) t[i] = static_cast<char32_t>(i);
  return t;
}

ByteTable makePdfDoc() {
  ByteTable t = identity();
  for (int i = 0x00; i <= 0x08; ++i) t[i] = kBad;
  t[0x0B] = t[0x0C] = kBad;
  for (int i = 0x0E; i <= 0x17; ++i) t[i] = kBad;
  const char32_t low[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
  for (int i = 0; i < 8; ++i) t[0x18 + i] = low[i];
  t[0x7F] = kBad;
  const char32_t high[31] = {0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044,
                             0x2039, 0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018,
                             0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160,
                             0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E};
  for (int i = 0; i < 31; ++i) t[0x80 + i] = high[i];
  t[0x9F] = kBad;
  t[0xA0] = 0x20AC;
  t[0xAD] = kBad;
  return t;
}

ByteTable makeWinAnsi() {
  ByteTable t = identity();
  const char32_t high[32] = {0x20AC, kBad,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                             0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, kBad,   0x017D, kBad,
                             kBad,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                             0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, kBad,   0x017E, 0x0178};
  for (int i = 0; i < 32; ++i) t[0x80 + i] = high[i];
  return t;
}

ByteTable makeMacRoman() {
  ByteTable t = identity();
  const char32_t high[128] = {
      0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4,
      0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF,
      0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020,
      0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4,
      0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202,
      0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1,
      0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3,
      0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
      0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A,
      0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC,
      0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF,
      0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};
  for (int i = 0; i < 128; ++i) t[0x80 + i] = high[i];
  return t;
}

struct GlyphName {
  const char* name;
  char32_t rune;
};

constexpr GlyphName kGlyphNames[] = {
#include "rizodiv/files/pdf/glyph_names.inc"
};

}  // namespace

const ByteTable& pdfDocEncoding() {
  static const ByteTable t = makePdfDoc();
  return t;
}

const ByteTable& winAnsiEncoding() {
  static const ByteTable t = makeWinAnsi();
  return t;
}

const ByteTable& macRomanEncoding() {
  static const ByteTable t = makeMacRoman();
  return t;
}

char32_t glyphNameRune(std::string_view name) {
  auto it = std::lower_bound(
      std::begin(kGlyphNames), std::end(kGlyphNames), name,
      [](const GlyphName& g, std::string_view n) { return std::string_view(g.name) < n; });
  if (it == std::end(kGlyphNames) || std::string_view(it->name) != name) return 0;
  return it->rune;
}

size_t glyphNameCount() { return std::size(kGlyphNames); }

std::string utf16Decode(std::string_view b) {
  if (b.size() % 2 != 0) raise("utf16Decode: odd number of bytes");
  std::string out;
  out.reserve(b.size());
  size_t n = b.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char32_t>(static_cast<uint8_t>(b[2 * i]) << 8 |
                                 static_cast<uint8_t>(b[2 * i + 1]));
  };
  for (size_t i = 0; i < n; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      char32_t v = unit(i + 1);
      if (v >= 0xDC00 && v < 0xE000) {
        base::appendRune(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    base::appendRune(out, (u >= 0xD800 && u < 0xE000) ? kBad : u);
  }
  return out;
}

std::string decodeByteTable(const ByteTable& t, std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (char c : b) base::appendRune(out, t[static_cast<uint8_t>(c)]);
  return out;
}

}  // namespace rizodiv::files::pdf
