#include "base/strings.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

TEST(StringsTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(trimSpace("\u00A0\u3000x\u2029"), "x");
  EXPECT_EQ(trimSpace("\u200Bx"), "\u200Bx");  // zero-width space is not white space
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(StringsTest, SplitFieldsCutsAtEveryUnicodeSpaceAndKeepsOtherBytes) {
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(splitFields(""), Fields{});
  EXPECT_EQ(splitFields(" \t\r\n "), Fields{});
  EXPECT_EQ(splitFields("  sudo\u00A0rm\u2003-rf\u3000/x  "), (Fields{"sudo", "rm", "-rf", "/x"}));
  // A zero-width space, a lone continuation byte and a bare 0x85 are not spaces.
  EXPECT_EQ(splitFields("a\u200Bb c\x85" "d e\u0085f"), (Fields{"a\u200Bb", "c\x85" "d", "e", "f"}));
}

TEST(StringsTest, AsciiLowerLowersOnlyAsciiLetters) {
  EXPECT_EQ(asciiLower(std::string_view("Content-TYPE: X\xC3\x89")), "content-type: x\xC3\x89");
  EXPECT_EQ(asciiLower('Q'), 'q');
}

TEST(StringsTest, EqualFoldMatchesAsciiAndTheTwoFoldingSigns) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Nimbrook-Local", "nimbrook-local", true}, {"EXP", "exp", true},
      {"\u212Aey", "key", true},                  {"\u017Fub", "SUB", true},
      {"key", "keys", false},                     {"é", "É", false},
      {"é", "é", true},                           {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(QueryEscapeTest, FormEncodesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(queryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(queryEscape("a b+c/d=e&f"), "a+b%2Bc%2Fd%3De%26f");
  EXPECT_EQ(queryEscape(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(queryEscape(""), "");
}

TEST(PercentDecodeTest, UndoesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(percentDecode("a%2Bb%2fc+d").value(), "a+b/c+d");
  EXPECT_EQ(percentDecode("a%2Bb%2fc+d", /*plusIsSpace=*/true).value(), "a+b/c d");
  EXPECT_EQ(percentDecode("%00%FF").value(), std::string("\0\xff", 2));
  EXPECT_EQ(percentDecode(queryEscape("x y&z=\xe2\x82\xac"), true).value(), "x y&z=\xe2\x82\xac");
  for (std::string_view broken : {"%", "%4", "a%zz", "%+1", "%-1"}) {
    EXPECT_FALSE(percentDecode(broken).has_value()) << broken;
  }
}

}  // namespace
}  // namespace base
