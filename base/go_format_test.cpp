#include "base/go_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace base {
namespace {

struct Case {
  std::string got;
  std::string want;
};

void expectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "row " << i;
  }
}

TEST(GoFormatTest, Strings) {
  const std::vector<std::string> list = {"a", "b c"};
  const std::vector<std::string> empty;
  expectAll({
      {sprintf("%s", "hi"), "hi"},
      {sprintf("%v", std::string("hi")), "hi"},
      {sprintf("%s", std::string_view("view")), "view"},
      {sprintf("%5s|", "ab"), "   ab|"},
      {sprintf("%-5s|", "ab"), "ab   |"},
      {sprintf("%3s|", "h\xC3\xA9"), " h\xC3\xA9|"},  // width counts runes
      {sprintf("%.2s", "h\xC3\xA9llo"), "h\xC3\xA9"},
      {sprintf("%x", "hi"), "6869"},
      {sprintf("%X", "\xFF"), "FF"},
      {sprintf("% x", "abc"), "61 62 63"},
      {sprintf("%#x", "ab"), "0x6162"},
      {sprintf("% #x", "ab"), "0x61 0x62"},
      {sprintf("%v", list), "[a b c]"},
      {sprintf("%q", list), R"(["a" "b c"])"},
      {sprintf("%v", empty), "[]"},
      {sprintf("%d", list), "[%!d(string=a) %!d(string=b c)]"},
  });
}

TEST(GoFormatTest, QuoteEscapesLikeGo) {
  expectAll({
      {sprintf("%q", "hi\n"), R"("hi\n")"},
      {sprintf("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {sprintf("%q", std::string("\a\b\f\r\t\v\0\x1b\x7f", 9)), R"("\a\b\f\r\t\v\x00\x1b\x7f")"},
      {sprintf("%q", "h\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD"),
       "\"h\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},  // printable runes kept
      {sprintf("%q", "\u00a0\u200b\u2028\ufeff"), R"("\u00a0\u200b\u2028\ufeff")"},
      {sprintf("%q", "\U000E0001\U0010FFFF"), R"("\U000e0001\U0010ffff")"},
      {sprintf("%q", "\xFF\xED\xA0\x80"), R"("\xff\xed\xa0\x80")"},  // invalid bytes
      {sprintf("%q", "'"), R"("'")"},
      {sprintf("%+q", "h\xC3\xA9\xF0\x9F\x98\x80"), R"("h\u00e9\U0001f600")"},
      {sprintf("%#q", "a\"b"), "`a\"b`"},
      {sprintf("%#q", "a`b"), R"("a`b")"},
      {sprintf("%#q", "a\nb"), R"("a\nb")"},
      {sprintf("%8q|", "ab"), R"(    "ab"|)"},
      {goQuote(""), R"("")"},
      {goQuote("tab\there"), R"("tab\there")"},
  });
}

TEST(GoFormatTest, Integers) {
  expectAll({
      {sprintf("%d", 42), "42"},
      {sprintf("%v", -7), "-7"},
      {sprintf("%5d|", 42), "   42|"},
      {sprintf("%-5d|", 42), "42   |"},
      {sprintf("%05d", -42), "-0042"},
      {sprintf("%-05d|", 42), "42   |"},
      {sprintf("%+d", 5), "+5"},
      {sprintf("% d", 5), " 5"},
      {sprintf("%.3d", 7), "007"},
      {sprintf("%6.3d|", -7), "  -007|"},
      {sprintf("%.0d|", 0), "|"},
      {sprintf("%3.0d|", 0), "   |"},
      {sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {sprintf("%02x", 5), "05"},
      {sprintf("%x", -255), "-ff"},
      {sprintf("%o %03o %#o", 8, 8, 8), "10 010 010"},
      {sprintf("%b", 5), "101"},
      {sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {sprintf("%v", uint8_t{200}), "200"},
      {sprintf("%v", short{-3}), "-3"},
      {sprintf("%v", size_t{12}), "12"},
  });
}

TEST(GoFormatTest, CharactersAndRunes) {
  expectAll({
      {sprintf("%c", 65), "A"},
      {sprintf("%c", U'\u00e9'), "\xC3\xA9"},
      {sprintf("%c", 0xD800), "\uFFFD"},
      {sprintf("%c", -1), "\uFFFD"},
      {sprintf("%c%c", 'o', 'k'), "ok"},
      {sprintf("%v", 'a'), "97"},  // a char is a byte, not a character
      {sprintf("%q", 'x'), "'x'"},
      {sprintf("%q", U'\''), R"('\'')"},
      {sprintf("%q", U'"'), R"('"')"},
      {sprintf("%q", 10), R"('\n')"},
      {sprintf("%q", 0x110000), R"('�')"},
      {sprintf("%+q", U'\u00e9'), R"('\u00e9')"},
      {sprintf("%U", 0x1F600), "U+1F600"},
      {sprintf("%U", 0x41), "U+0041"},
      {sprintf("%#U", U'A'), "U+0041 'A'"},
      {sprintf("%#U", 10), "U+000A"},
  });
}

TEST(GoFormatTest, Bools) {
  expectAll({
      {sprintf("%t", true), "true"},
      {sprintf("%v", false), "false"},
      {sprintf("%6t|", true), "  true|"},
      {sprintf("%d", true), "%!d(bool=true)"},
  });
}

TEST(GoFormatTest, FloatsShortestForm) {
  expectAll({
      {sprintf("%v", 1e20), "1e+20"},
      {sprintf("%v", 100000.0), "100000"},
      {sprintf("%v", 1e6), "1e+06"},
      {sprintf("%g", 1e6), "1e+06"},
      {sprintf("%v", 100000000.0), "1e+08"},
      {sprintf("%v", 123456789.0), "1.23456789e+08"},
      {sprintf("%v", 0.0001), "0.0001"},
      {sprintf("%v", 0.00001), "1e-05"},
      {sprintf("%v", 0.000001), "1e-06"},
      {sprintf("%v", 3.0), "3"},
      {sprintf("%v", 0.0), "0"},
      {sprintf("%v", -0.0), "-0"},
      {sprintf("%g", 0.1), "0.1"},
      {sprintf("%v", 1.0 / 3), "0.3333333333333333"},
      {sprintf("%v", 0.1f), "0.1"},  // float keeps float precision
      {sprintf("%v", 5e-324), "5e-324"},
      {sprintf("%v", 1.7976931348623157e308), "1.7976931348623157e+308"},
      {sprintf("%G", 1e-7), "1E-07"},
      {sprintf("%gs", 2.5), "2.5s"},
  });
}

TEST(GoFormatTest, FloatsWithPrecision) {
  // clang-format off
  expectAll({
      {sprintf("%.1f", 0.25), "0.2"},  // exact tie: to even
      {sprintf("%.0f", 2.5), "2"},
      {sprintf("%.0f", 3.5), "4"},
      {sprintf("%.2f", 2.675), "2.67"},  // 2.67499999... in binary
      {sprintf("%.1fms", 12.25), "12.2ms"},
      {sprintf("%.2f", 3.14159), "3.14"},
      {sprintf("%f", 1.5), "1.500000"},
      {sprintf("%F", 1.5), "1.500000"},
      {sprintf("%.1f", -0.01), "-0.0"},
      {sprintf("%.2f", 1e21), "1000000000000000000000.00"},
      {sprintf("%.3f", 0.1f), "0.100"},
      {sprintf("%e", 1234.5678), "1.234568e+03"},
      {sprintf("%.2e", 0.0), "0.00e+00"},
      {sprintf("%E", 1e-300), "1.000000E-300"},
      {sprintf("%.3g", 12.345), "12.3"},
      {sprintf("%.3g", 1234567.0), "1.23e+06"},
      {sprintf("%.3g", 100.0), "100"},
      {sprintf("%.2g", 100.0), "1e+02"},
      {sprintf("%.5g", 1.5), "1.5"},
      {sprintf("%.0g", 2.5), "2"},
      {sprintf("%.3g", 0.0), "0"},
      {sprintf("%.20g", 0.1), "0.10000000000000000555"},
      {sprintf("%#g", 1.0), "1.00000"},
      {sprintf("%#.3g", 2.0), "2.00"},
      {sprintf("%#.0f", 2.0), "2."},
  });
  // clang-format on
}

TEST(GoFormatTest, FloatPaddingAndSigns) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expectAll({
      {sprintf("%8.2f|", 3.14159), "    3.14|"},
      {sprintf("%-8.2f|", 3.14159), "3.14    |"},
      {sprintf("%08.2f", -3.14159), "-0003.14"},
      {sprintf("%08.2f", 3.14159), "00003.14"},
      {sprintf("%+08.2f", 3.14159), "+0003.14"},
      {sprintf("%+.1f", 2.0), "+2.0"},
      {sprintf("% .1f", 2.0), " 2.0"},
      {sprintf("%v %v %v", nan, inf, -inf), "NaN +Inf -Inf"},
      {sprintf("%+f", nan), "+NaN"},
      {sprintf("%5.1f|", nan), "  NaN|"},
      {sprintf("%06f", inf), "  +Inf"},
      {sprintf("%d", 1.5), "%!d(float64=1.5)"},
  });
}

TEST(GoFormatTest, ErrorsPrintTheirMessage) {
  const Error err("boom");
  expectAll({
      {sprintf("%v", err), "boom"},
      {sprintf("%s", err), "boom"},
      {sprintf("%q", err), R"("boom")"},
      {sprintf("%-6v|", err), "boom  |"},
      {sprintf("%T", err), "*errors.errorString"},
      {sprintf("%d", err), "&{%!d(string=boom)}"},
      {sprintf("%w", err), "%!w(*errors.errorString=&{boom})"},  // %w only in errorf
  });
}

TEST(GoFormatTest, OptionalAndNil) {
  const std::optional<int> none;
  const std::optional<std::string> some = "x";
  const char* nullText = nullptr;
  expectAll({
      {sprintf("%v", none), "<nil>"},
      {sprintf("%s", none), "%!s(<nil>)"},
      {sprintf("%T", none), "<nil>"},
      {sprintf("%q", some), R"("x")"},
      {sprintf("%d", std::optional<int64_t>(5)), "5"},
      {sprintf("%v", nullText), "<nil>"},
  });
}

TEST(GoFormatTest, TypeNames) {
  expectAll({
      {sprintf("%T", 1), "int"},
      {sprintf("%T", int64_t{1}), "int64"},
      {sprintf("%T", 1u), "uint"},
      {sprintf("%T", uint8_t{1}), "uint8"},
      {sprintf("%T", 'c'), "uint8"},
      {sprintf("%T", U'c'), "int32"},
      {sprintf("%T", 1.0), "float64"},
      {sprintf("%T", 1.0f), "float32"},
      {sprintf("%T", true), "bool"},
      {sprintf("%T", "s"), "string"},
      {sprintf("%T", std::vector<std::string>{}), "[]string"},
  });
}

TEST(GoFormatTest, ArgumentMistakesRenderInline) {
  expectAll({
      {sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {sprintf("%s"), "%!s(MISSING)"},
      {sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {sprintf("x", 1, 2.5), "x%!(EXTRA int=1, float64=2.5)"},
      {sprintf("x", Error("e")), "x%!(EXTRA *errors.errorString=e)"},
      {sprintf("x", std::optional<int>()), "x%!(EXTRA <nil>)"},
      {sprintf("%d", "x"), "%!d(string=x)"},
      {sprintf("%5d", "x"), "%!d(string=    x)"},
      {sprintf("%s", 5), "%!s(int=5)"},
      {sprintf("%z", 1), "%!z(int=1)"},
      {sprintf("%\xC3\xA9", 1), "%!\xC3\xA9(int=1)"},
      {sprintf("100%%"), "100%"},
      {sprintf("%5%"), "%"},
      {sprintf("end %"), "end %!(NOVERB)"},
      {sprintf("%-"), "%!(NOVERB)"},
      {sprintf("%99999999d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {sprintf("no verbs"), "no verbs"},
  });
}

TEST(GoFormatTest, ErrorfWrapsTheErrorGivenToW) {
  const Error notFound = Error::sentinel("not found");
  const Error err = errorf("read %q: %w", "cfg", notFound);
  EXPECT_EQ(err.message(), R"(read "cfg": not found)");
  EXPECT_TRUE(err.is(notFound));
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "not found");

  const Error outer = errorf("outer: %w", errorf("inner: %w", notFound));
  EXPECT_EQ(outer.message(), "outer: inner: not found");
  EXPECT_TRUE(outer.is(notFound));
}

TEST(GoFormatTest, ErrorfWithoutWKeepsNoCause) {
  const Error notFound = Error::sentinel("not found");
  const Error viaV = errorf("read: %v", notFound);
  EXPECT_EQ(viaV.message(), "read: not found");
  EXPECT_FALSE(viaV.is(notFound));
  EXPECT_EQ(viaV.cause(), nullptr);

  const Error notAnError = errorf("bad: %w", "text");
  EXPECT_EQ(notAnError.message(), "bad: %!w(string=text)");
  EXPECT_EQ(notAnError.cause(), nullptr);

  const Error nilError = errorf("x: %w", std::optional<Error>());
  EXPECT_EQ(nilError.message(), "x: %!w(<nil>)");
  EXPECT_EQ(nilError.cause(), nullptr);
}

TEST(GoFormatTest, ErrorfKeepsTheFirstWrappedErrorAsCause) {
  const Error first = Error::sentinel("first");
  const Error second = Error::sentinel("second");
  const Error err = errorf("%w; %w", first, second);
  EXPECT_EQ(err.message(), "first; second");
  EXPECT_TRUE(err.is(first));
}

TEST(GoFormatTest, FormatFloatForms) {
  expectAll({
      {formatFloat(0.1f, 'g', -1, 32), "0.1"},
      {formatFloat(0.1f, 'g', -1, 64), "0.10000000149011612"},
      {formatFloat(1e21, 'g', -1), "1e+21"},
      {formatFloat(1e21, 'f', -1), "1000000000000000000000"},
      {formatFloat(1.5e-7, 'f', -1), "0.00000015"},
      {formatFloat(123456, 'e', -1), "1.23456e+05"},
      {formatFloat(0, 'e', -1), "0e+00"},
      {formatFloat(1e-10, 'e', 3), "1.000e-10"},
      {formatFloat(0.1, 'g', 17), "0.10000000000000001"},
      {formatFloat(-2.5, 'f', 0), "-2"},
      {formatFloat(std::nan(""), 'f', 2), "NaN"},
      {formatFloat(-std::numeric_limits<double>::infinity(), 'g', -1), "-Inf"},
      // An unknown form is named back, without the sign.
      {formatFloat(-1.5, 'x', -1), "%x"},
  });
}

}  // namespace
}  // namespace base
