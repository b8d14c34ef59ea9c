#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string dumped(const json& value, JsonEscape escape = JsonEscape::kHtml) {
  Result<std::string> text = dumpJson(value, escape);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

TEST(JsonTest, DumpEscapesStrings) {
  struct Case {
    std::string input;
    std::string html;
    std::string none;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")", R"("\u2028x\u2029")"},
      {"h\xC3\xA9 \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xF0\x9F\x98\x80\"",
       "\"h\xC3\xA9 \xF0\x9F\x98\x80\""},
      // One \ufffd per invalid byte.
      {"a\xFF"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumped(json(c.input), JsonEscape::kHtml), c.html);
    EXPECT_EQ(dumped(json(c.input), JsonEscape::kNone), c.none);
  }
}

TEST(JsonTest, DumpEscapesACharacterWhereverItFallsInALongText) {
  // Runs of plain text are passed over several bytes at a time: a character that
  // needs escaping is found at any offset, and its neighbours in the code table
  // are not taken for it.
  struct Case {
    std::string text;
    std::string html;
    std::string none;
  };
  const Case cases[] = {
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)", R"(\u0000)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"},
      {"<", R"(\u003c)", "<"},
      {">", R"(\u003e)", ">"},
      {"&", R"(\u0026)", "&"},
      {" !#%'=;?[]\x7f", " !#%'=;?[]\x7f", " !#%'=;?[]\x7f"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xFF", R"(\ufffd)", R"(\ufffd)"},
      {"\u2028", R"(\u2028)", R"(\u2028)"},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at <= 20; ++at) {
      SCOPED_TRACE(c.none + " at " + std::to_string(at));
      const std::string before(at, 'a');
      const std::string after(20 - at, 'b');
      const json text = before + c.text + after;
      EXPECT_EQ(dumped(text), "\"" + before + c.html + after + "\"");
      EXPECT_EQ(dumped(text, JsonEscape::kNone), "\"" + before + c.none + after + "\"");
    }
  }
}

TEST(JsonTest, DumpDefaultsToHtmlEscaping) {
  EXPECT_EQ(dumpJson(json("<")).value(), R"("\u003c")");
}

TEST(JsonTest, DumpKeepsEachObjectKindsKeyOrder) {
  EXPECT_EQ(dumped(json{{"b", 1}, {"a", 2}, {"B", 3}}), R"({"B":3,"a":2,"b":1})");
  ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = 2;
  ordered["nested"] = ordered_json{{"z", 0}, {"y", 0}};
  EXPECT_EQ(dumpJson(ordered).value(), R"({"b":1,"a":2,"nested":{"z":0,"y":0}})");
}

TEST(JsonTest, DumpIsCompactAndCoversEveryKind) {
  json value = {{"arr", {1, "x", nullptr, true, false, json::object()}},
                {"empty", json::array()},
                {"<k>", "v"}};
  EXPECT_EQ(dumped(value), R"({"\u003ck\u003e":"v","arr":[1,"x",null,true,false,{}],"empty":[]})");
  EXPECT_EQ(dumped(json::binary({0xFB, 0xFF})), R"("+/8=")");
}

TEST(JsonTest, DumpNumbers) {
  struct Case {
    json value;
    std::string want;
  };
  const Case cases[] = {
      {42, "42"},
      {-7, "-7"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {3.0, "3"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumped(c.value), c.want) << c.want;
}

TEST(JsonTest, DumpRefusesNonFiniteNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string message;
  };
  const Case cases[] = {{std::nan(""), "json: unsupported value: NaN"},
                        {inf, "json: unsupported value: +Inf"},
                        {-inf, "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    Result<std::string> text = dumpJson(json{{"x", {1, c.value}}});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), c.message);
  }
}

TEST(JsonTest, DumpHandlesAnyNestingDepth) {
  constexpr int kDepth = 100000;
  json deep = json::array();
  for (int i = 0; i < kDepth; ++i) deep = json::array({std::move(deep)});
  Result<std::string> text = dumpJson(deep);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']'));
}

TEST(JsonTest, ParseAndDumpRoundTrip) {
  const std::string text = R"({"a":[1,2.5,"x",null,true],"b":{"c":"d"},"n":-3})";
  Result<json> value = parseJson(text);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(dumped(*value), text);
}

TEST(JsonTest, ParseReplacesInvalidUtf8InStrings) {
  Result<json> value = parseJson(
      "{\"k\":\"a\xFF\xFE"
      "b\"}");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["k"], "a\uFFFD\uFFFDb");
}

TEST(JsonTest, ParseReadsLoneSurrogateEscapesAsReplacement) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\U0001F600"},  // a proper pair
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\udc00\ud83d")", "\uFFFD\uFFFD"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    Result<json> value = parseJson(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().message();
    EXPECT_EQ(*value, c.want) << c.text;
  }
}

TEST(JsonTest, ParseErrorsAreShortSentences) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' in JSON at offset 3"},
      {R"({"a" 1})", "invalid character '1' in JSON at offset 5"},
      {"{} x", "invalid character 'x' in JSON at offset 3"},
      {"\"a\nb\"", R"(invalid character '\n' in JSON at offset 2)"},
      {"[\"a\",\xC3\xA9]", "invalid character '\xC3\xA9' in JSON at offset 5"},
      {"[']", R"(invalid character '\'' in JSON at offset 1)"},
      {"\xFF", "invalid character '\uFFFD' in JSON"},  // repaired text: no offset
      {"[1e400]", "JSON number out of range"},
  };
  for (const auto& c : cases) {
    Result<json> value = parseJson(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().message(), c.message) << c.text;
  }
}

TEST(JsonTest, ParseLimitsNesting) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJson(nested(10000)).has_value());
  Result<json> tooDeep = parseJson(nested(10001));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message(), "json: exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(parseJson("[\"" + std::string(20000, '[') + "\"]").has_value());
}

TEST(JsonTest, ParseJsonObjectRequiresAnObject) {
  EXPECT_TRUE(parseJsonObject(R"({"a":1})").has_value());
  for (const char* text : {"[1]", "\"s\"", "1", "null"}) {
    Result<json> value = parseJsonObject(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error().message(), "JSON value is not an object");
  }
  EXPECT_EQ(parseJsonObject("{").error().message(), "unexpected end of JSON input");
}

class JsonFieldsTest : public ::testing::Test {
 protected:
  const json object_ = parseJson(R"({
    "s": "text", "sb": "true", "b": true, "f0": false,
    "n": 5, "neg": -3, "whole": 5.0, "half": 5.5, "big": 1e19,
    "u": 18446744073709551615, "min": -9223372036854775808,
    "minf": -9.223372036854775808e18, "twoTo63": 9.223372036854775808e18,
    "null": null, "arr": [1]
  })")
                           .value();
};

TEST_F(JsonFieldsTest, StringAndBoolFallBackToEmpty) {
  EXPECT_EQ(jsonString(object_, "s"), "text");
  EXPECT_EQ(jsonString(object_, "n"), "");
  EXPECT_EQ(jsonString(object_, "null"), "");
  EXPECT_EQ(jsonString(object_, "missing"), "");
  EXPECT_EQ(jsonString(json::array({"s"}), "s"), "");
  EXPECT_TRUE(jsonBool(object_, "b"));
  EXPECT_FALSE(jsonBool(object_, "f0"));
  EXPECT_FALSE(jsonBool(object_, "sb"));
  EXPECT_FALSE(jsonBool(object_, "missing"));
}

TEST_F(JsonFieldsTest, Int64AcceptsIntegersAndWholeFloatsInRange) {
  struct Case {
    const char* key;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"n", 5},
      {"neg", -3},
      {"whole", 5},
      {"min", std::numeric_limits<int64_t>::min()},
      {"minf", std::numeric_limits<int64_t>::min()},
      {"half", std::nullopt},
      {"big", std::nullopt},
      {"twoTo63", std::nullopt},
      {"u", std::nullopt},
      {"s", std::nullopt},
      {"b", std::nullopt},
      {"null", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonInt64(object_, c.key), c.want) << c.key;
}

TEST_F(JsonFieldsTest, TruncatedInt64TakesAnyNumberHeldToRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* key;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"n", 5},
      {"neg", -3},
      {"half", 5},
      {"big", kMax},
      {"twoTo63", kMax},
      {"u", kMax},
      {"min", std::numeric_limits<int64_t>::min()},
      {"minf", std::numeric_limits<int64_t>::min()},
      {"s", std::nullopt},
      {"b", std::nullopt},
      {"null", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonTruncatedInt64(object_, c.key), c.want) << c.key;
  EXPECT_EQ(jsonTruncatedInt64(parseJson(R"({"x": -2.9, "y": -1e300})").value(), "x"), -2);
  EXPECT_EQ(jsonTruncatedInt64(parseJson(R"({"y": -1e300})").value(), "y"),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(jsonTruncatedInt64(json::array({1}), "0"), std::nullopt);
}

TEST_F(JsonFieldsTest, DoubleAcceptsAnyNumber) {
  EXPECT_EQ(jsonDouble(object_, "n"), 5.0);
  EXPECT_EQ(jsonDouble(object_, "half"), 5.5);
  EXPECT_EQ(jsonDouble(object_, "big"), 1e19);
  EXPECT_EQ(jsonDouble(object_, "s"), std::nullopt);
  EXPECT_EQ(jsonDouble(object_, "missing"), std::nullopt);
}

TEST(JsonTest, IndentJsonLaysOutOneElementPerLine) {
  nlohmann::ordered_json v = {{"a", 1}, {"b", nlohmann::json::array()}, {"c", {{"d", "x,y:{z}"}}},
                              {"e", {true, nullptr}}, {"f", nlohmann::json::object()}};
  EXPECT_EQ(indentJson(dumpJson(v).value(), "  "),
            "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {\n    \"d\": \"x,y:{z}\"\n  },\n"
            "  \"e\": [\n    true,\n    null\n  ],\n  \"f\": {}\n}");
  EXPECT_EQ(indentJson(R"("q\"{")", "  "), R"("q\"{")");
}

}  // namespace
}  // namespace base
