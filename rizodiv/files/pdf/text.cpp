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

void nameCodes(ByteTable& t, int first, std::string_view names) {
  size_t code = static_cast<size_t>(first);
  while (!names.empty() && code < t.size()) {
    size_t sp = names.find(' ');
    std::string_view n = names.substr(0, sp);
    if (n != "-") t[code] = glyphNameRune(n);
    ++code;
    names = sp == std::string_view::npos ? std::string_view() : names.substr(sp + 1);
  }
}

namespace {

ByteTable makeStandard() {
  ByteTable t{};
  nameCodes(t, 0x20,
            "space exclam quotedbl numbersign dollar percent ampersand quoteright parenleft "
            "parenright asterisk plus comma hyphen period slash zero one two three four five six "
            "seven eight nine colon semicolon less equal greater question at A B C D E F G H I J K "
            "L M N O P Q R S T U V W X Y Z bracketleft backslash bracketright asciicircum "
            "underscore quoteleft a b c d e f g h i j k l m n o p q r s t u v w x y z braceleft bar "
            "braceright asciitilde");
  nameCodes(t, 0xA1,
            "exclamdown cent sterling fraction yen florin section currency quotesingle "
            "quotedblleft guillemotleft guilsinglleft guilsinglright fi fl - endash dagger "
            "daggerdbl periodcentered - paragraph bullet quotesinglbase quotedblbase quotedblright "
            "guillemotright ellipsis perthousand - questiondown - grave acute circumflex tilde "
            "macron breve dotaccent dieresis - ring cedilla - hungarumlaut ogonek caron emdash");
  nameCodes(t, 0xE1, "AE - ordfeminine - - - - Lslash Oslash OE ordmasculine");
  nameCodes(t, 0xF1, "ae - - - dotlessi - - lslash oslash oe germandbls");
  return t;
}

ByteTable makeSymbol() {
  ByteTable t{};
  nameCodes(t, 0x20,
            "space exclam universal numbersign existential percent ampersand suchthat parenleft "
            "parenright asteriskmath plus comma minus period slash zero one two three four five "
            "six seven eight nine colon semicolon less equal greater question congruent Alpha Beta "
            "Chi Delta Epsilon Phi Gamma Eta Iota theta1 Kappa Lambda Mu Nu Omicron Pi Theta Rho "
            "Sigma Tau Upsilon sigma1 Omega Xi Psi Zeta bracketleft therefore bracketright "
            "perpendicular underscore radicalex alpha beta chi delta epsilon phi gamma eta iota "
            "phi1 kappa lambda mu nu omicron pi theta rho sigma tau upsilon omega1 omega xi psi "
            "zeta braceleft bar braceright similar");
  nameCodes(t, 0xA0,
            "Euro Upsilon1 minute lessequal fraction infinity florin club diamond heart spade "
            "arrowboth arrowleft arrowup arrowright arrowdown degree plusminus second greaterequal "
            "multiply proportional partialdiff bullet divide notequal equivalence approxequal "
            "ellipsis arrowvertex arrowhorizex carriagereturn aleph Ifraktur Rfraktur weierstrass "
            "circlemultiply circleplus emptyset intersection union propersuperset reflexsuperset "
            "notsubset propersubset reflexsubset element notelement angle gradient registerserif "
            "copyrightserif trademarkserif product radical dotmath logicalnot logicaland logicalor "
            "arrowdblboth arrowdblleft arrowdblup arrowdblright arrowdbldown lozenge angleleft "
            "registersans copyrightsans trademarksans summation parenlefttp parenleftex "
            "parenleftbt bracketlefttp bracketleftex bracketleftbt bracelefttp braceleftmid "
            "braceleftbt braceex - angleright integral integraltp integralex integralbt "
            "parenrighttp parenrightex parenrightbt bracketrighttp bracketrightex bracketrightbt "
            "bracerighttp bracerightmid bracerightbt");
  return t;
}

// The dingbats' glyph names are "a1" and the like, which name no character; the
// table gives the code points the Unicode dingbats block assigns them.
ByteTable makeZapfDingbats() {
  ByteTable t{};
  t[0x20] = 0x20;
  const char32_t low[] = {
      0x2701, 0x2702, 0x2703, 0x2704, 0x260E, 0x2706, 0x2707, 0x2708, 0x2709, 0x261B, 0x261E,
      0x270C, 0x270D, 0x270E, 0x270F, 0x2710, 0x2711, 0x2712, 0x2713, 0x2714, 0x2715, 0x2716,
      0x2717, 0x2718, 0x2719, 0x271A, 0x271B, 0x271C, 0x271D, 0x271E, 0x271F, 0x2720, 0x2721,
      0x2722, 0x2723, 0x2724, 0x2725, 0x2726, 0x2727, 0x2605, 0x2729, 0x272A, 0x272B, 0x272C,
      0x272D, 0x272E, 0x272F, 0x2730, 0x2731, 0x2732, 0x2733, 0x2734, 0x2735, 0x2736, 0x2737,
      0x2738, 0x2739, 0x273A, 0x273B, 0x273C, 0x273D, 0x273E, 0x273F, 0x2740, 0x2741, 0x2742,
      0x2743, 0x2744, 0x2745, 0x2746, 0x2747, 0x2748, 0x2749, 0x274A, 0x274B, 0x25CF, 0x274D,
      0x25A0, 0x274F, 0x2750, 0x2751, 0x2752, 0x25B2, 0x25BC, 0x25C6, 0x2756, 0x25D7, 0x2758,
      0x2759, 0x275A, 0x275B, 0x275C, 0x275D, 0x275E};
  for (size_t i = 0; i < std::size(low); ++i) t[0x21 + i] = low[i];
  for (char32_t c = 0xA1; c <= 0xA7; ++c) t[c] = 0x2761 + (c - 0xA1);
  const char32_t hearts[] = {0x2663, 0x2666, 0x2665, 0x2660};
  for (size_t i = 0; i < 4; ++i) t[0xA8 + i] = hearts[i];
  for (char32_t c = 0xAC; c <= 0xB5; ++c) t[c] = 0x2460 + (c - 0xAC);
  for (char32_t c = 0xB6; c <= 0xD3; ++c) t[c] = 0x2776 + (c - 0xB6);
  t[0xD4] = 0x2794;
  t[0xD5] = 0x2192;
  t[0xD6] = 0x2194;
  t[0xD7] = 0x2195;
  for (char32_t c = 0xD8; c <= 0xEF; ++c) t[c] = 0x2798 + (c - 0xD8);
  for (char32_t c = 0xF1; c <= 0xFE; ++c) t[c] = 0x27B1 + (c - 0xF1);
  return t;
}

}  // namespace

const ByteTable& standardEncoding() {
  static const ByteTable t = makeStandard();
  return t;
}

const ByteTable& symbolEncoding() {
  static const ByteTable t = makeSymbol();
  return t;
}

const ByteTable& zapfDingbatsEncoding() {
  static const ByteTable t = makeZapfDingbats();
  return t;
}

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
