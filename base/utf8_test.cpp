#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base {
namespace {

struct DecodeCase {
  std::string_view input;
  char32_t codepoint;
  size_t size;
};

TEST(Utf8Test, DecodeRuneAcceptsWellFormedAndRejectsEachInvalidForm) {
  const DecodeCase cases[] = {
      {"", kReplacementRune, 0},
      {"a", U'a', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x82\xAC", U'€', 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", kReplacementRune, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Each of these is one invalid byte.
      {"\x80", kReplacementRune, 1},              // lone continuation
      {"\xBF", kReplacementRune, 1},              // lone continuation
      {"\xC0\x80", kReplacementRune, 1},          // overlong NUL
      {"\xC1\xBF", kReplacementRune, 1},          // overlong
      {"\xE0\x9F\xBF", kReplacementRune, 1},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", kReplacementRune, 1},  // overlong four-byte
      {"\xED\xA0\x80", kReplacementRune, 1},      // surrogate D800
      {"\xED\xBF\xBF", kReplacementRune, 1},      // surrogate DFFF
      {"\xF4\x90\x80\x80", kReplacementRune, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementRune, 1},
      {"\xFF", kReplacementRune, 1},
      {"\xC3", kReplacementRune, 1},          // truncated
      {"\xE2\x82", kReplacementRune, 1},      // truncated
      {"\xF0\x9F\x98", kReplacementRune, 1},  // truncated
      {"\xE2\x28\xA1", kReplacementRune, 1},  // bad second byte
      {"\xE2\x82\x28", kReplacementRune, 1},  // bad third byte
  };
  for (const auto& c : cases) {
    DecodedRune r = decodeRune(c.input);
    EXPECT_EQ(r.codepoint, c.codepoint) << ::testing::PrintToString(std::string(c.input));
    EXPECT_EQ(r.size, c.size) << ::testing::PrintToString(std::string(c.input));
  }
}

TEST(Utf8Test, IsValidUtf8) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain ascii"));
  EXPECT_TRUE(isValidUtf8("h\xC3\xA9llo \xF0\x9F\x98\x80 \xEF\xBF\xBD"));
  EXPECT_FALSE(isValidUtf8("ok\xFF"));
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));
  EXPECT_FALSE(isValidUtf8("cut \xE2\x82"));
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));
}

struct RepairCase {
  std::string_view input;
  std::string_view perByte;  // repairUtf8
  std::string_view perRun;   // toValidUtf8 with "?"
};

TEST(Utf8Test, RepairReplacesEachInvalidByteAndToValidEachRun) {
  const RepairCase cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b",
       "a?b"},
      {"a\xFF\xFE"
       "b",
       "a\uFFFD\uFFFD"
       "b",
       "a?b"},
      {"\xE2\x82", "\uFFFD\uFFFD", "?"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", "?"},
      {"\xF0\x9F\x98x", "\uFFFD\uFFFD\uFFFDx", "?x"},
      {"\xFF\xE2\x82\xAC\xFF", "\uFFFD\xE2\x82\xAC\uFFFD", "?\xE2\x82\xAC?"},
      // An encoded U+FFFD is valid text and stays as it is, apart from the
      // invalid byte that follows it.
      {"\xEF\xBF\xBD\xFF", "\uFFFD\uFFFD", "\uFFFD?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairUtf8(c.input), c.perByte) << ::testing::PrintToString(std::string(c.input));
    EXPECT_EQ(toValidUtf8(c.input, "?"), c.perRun)
        << ::testing::PrintToString(std::string(c.input));
  }
}

TEST(Utf8Test, ToValidUtf8WithEmptyReplacementDropsInvalidBytes) {
  EXPECT_EQ(toValidUtf8("a\xFF\xFE"
                        "b\x80",
                        ""),
            "ab");
}

TEST(Utf8Test, CountRunesCountsInvalidBytesOneEach) {
  EXPECT_EQ(countRunes(""), 0u);
  EXPECT_EQ(countRunes("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(countRunes("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(countRunes("a\xFF"
                       "b"),
            3u);
  EXPECT_EQ(countRunes("\xE2\x82"), 2u);
}

TEST(Utf8Test, CutRunesKeepsWholeRunes) {
  EXPECT_EQ(cutRunes("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(cutRunes("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(cutRunes("ab", 5), "ab");
  EXPECT_EQ(cutRunes("ab", 0), "");
  EXPECT_EQ(cutRunes("\xE2\x82\xAC\xFFz", 2), "\xE2\x82\xAC\xFF");
}

TEST(Utf8Test, CutBytesAtBoundaryNeverSplitsASequence) {
  struct Case {
    std::string_view input;
    size_t maxBytes;
    std::string_view want;
  };
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"h\xC3\xA9", 2, "h"},
      {"h\xC3\xA9x", 3, "h\xC3\xA9"},
      {"\xE2\x82\xAC"
       "x",
       3, "\xE2\x82\xAC"},
      {"\xE2\x82\xAC"
       "x",
       2, ""},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80"},
      {"\x80\x80\x80", 2, ""},
      {"ab", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutBytesAtBoundary(c.input, c.maxBytes), c.want)
        << ::testing::PrintToString(std::string(c.input)) << " max " << c.maxBytes;
  }
}

TEST(Utf8Test, AppendRuneEncodesAndDecodeRuneReadsItBack) {
  for (char32_t cp :
       {U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xD7FF},
        char32_t{0xE000}, char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    appendRune(s, cp);
    DecodedRune r = decodeRune(s);
    EXPECT_EQ(r.codepoint, cp);
    EXPECT_EQ(r.size, s.size());
  }
}

TEST(Utf8Test, AppendRuneWritesReplacementForNonCharacters) {
  std::string s;
  appendRune(s, 0xD800);
  appendRune(s, 0xDFFF);
  appendRune(s, 0x110000);
  EXPECT_EQ(s, "\uFFFD\uFFFD\uFFFD");
}

TEST(Utf8Test, IsPrintRune) {
  struct Case {
    char32_t r;
    bool printable;
  };
  const Case cases[] = {
      {U' ', true},       // the one printable space
      {U'a', true},       // letter
      {U'~', true},       // symbol
      {0x00, false},      // control
      {U'\t', false},     // control
      {0x7F, false},      // DEL
      {0x85, false},      // C1 control
      {0xA0, false},      // no-break space
      {0xA1, true},       // punctuation
      {0xAD, false},      // soft hyphen (format)
      {0xE9, true},       // letter
      {0x0300, true},     // combining mark
      {0x0378, false},    // unassigned
      {0x200B, false},    // zero-width space (format)
      {0x2028, false},    // line separator
      {0x2029, false},    // paragraph separator
      {0x3000, false},    // ideographic space
      {0xFEFF, false},    // byte order mark (format)
      {0xFFFD, true},     // replacement character (symbol)
      {0xD800, false},    // surrogate
      {0xE000, false},    // private use
      {0x1F600, true},    // emoji
      {0x1F6DC, true},    // emoji assigned in Unicode 15.0
      {0x10FFFF, false},  // noncharacter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrintRune(c.r), c.printable) << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace base
