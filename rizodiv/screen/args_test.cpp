#include "rizodiv/screen/args.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace rizodiv::screen {
namespace {

TEST(NumberValueTest, OnlyFiniteNumbersCount) {
  const struct {
    nlohmann::json value;
    bool isNumber;
    double v;
  } cases[] = {
      {3, true, 3},          {3.5, true, 3.5},        {-2, true, -2},
      {uint64_t{1} << 63, true, 9223372036854775808.0},
      {"3", false, 0},       {true, false, 0},        {nullptr, false, 0},
      {nlohmann::json::array({1}), false, 0},         {nlohmann::json::object(), false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
      {std::numeric_limits<double>::quiet_NaN(), false, 0},
  };
  for (const auto& c : cases) {
    auto [ok, v] = numberValue(c.value);
    EXPECT_EQ(ok, c.isNumber) << c.value.dump();
    EXPECT_EQ(v, c.v) << c.value.dump();
  }
}

TEST(IntArgTest, TruncatesTowardZeroAndFallsBack) {
  const struct {
    nlohmann::json value;
    int64_t want;
  } cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {"5", 77},
      {nullptr, 77},
      {1e19, std::numeric_limits<int64_t>::min()},
      {-1e19, std::numeric_limits<int64_t>::min()},
      {9223372036854775807LL, std::numeric_limits<int64_t>::min()},  // rounds to 2^63
      {-9223372036854775807LL - 1, std::numeric_limits<int64_t>::min()},
      {1500.9, 1500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intArg({{"n", c.value}}, "n", 77), c.want) << c.value.dump();
  }
  EXPECT_EQ(intArg(nlohmann::json::object(), "n", 77), 77);
  EXPECT_EQ(intArg(nlohmann::json::array(), "n", 77), 77);
}

TEST(ClampAndBoolTest, ClampAndOnlyRealBooleans) {
  EXPECT_EQ(clampInt(-5, 0, 10), 0);
  EXPECT_EQ(clampInt(15, 0, 10), 10);
  EXPECT_EQ(clampInt(7, 0, 10), 7);
  EXPECT_TRUE(boolArg({{"b", true}}, "b", false));
  EXPECT_FALSE(boolArg({{"b", false}}, "b", true));
  EXPECT_TRUE(boolArg({{"b", "false"}}, "b", true));
  EXPECT_TRUE(boolArg({{"b", 0}}, "b", true));
  EXPECT_FALSE(boolArg(nlohmann::json::object(), "b", false));
}

TEST(ParseButtonTest, NamesExactly) {
  const struct {
    nlohmann::json args;
    int button;
    std::string refusal;
  } cases[] = {
      {nlohmann::json::object(), 0, ""},
      {{{"button", 1}}, 0, ""},
      {{{"button", ""}}, 0, ""},
      {{{"button", "left"}}, 0, ""},
      {{{"button", "right"}}, 1, ""},
      {{{"button", "middle"}}, 2, ""},
      {{{"button", "Left"}}, 0, "button \"Left\" must be left, right or middle"},
      {{{"button", "primary"}}, 0, "button \"primary\" must be left, right or middle"},
      {{{"button", "a\"b\n"}}, 0, "button \"a\\\"b\\n\" must be left, right or middle"},
  };
  for (const auto& c : cases) {
    auto got = parseButton(c.args);
    EXPECT_EQ(got.button, c.button) << c.args.dump();
    if (c.refusal.empty()) {
      EXPECT_FALSE(got.err) << c.args.dump();
    } else {
      ASSERT_TRUE(got.err) << c.args.dump();
      EXPECT_EQ(flatten(*got.err), (nlohmann::json{{"error", c.refusal}, {"code", "invalid_args"}}));
    }
  }
}

TEST(ChordSpecTest, JoinsStringsOnly) {
  const struct {
    nlohmann::json args;
    std::string want;
  } cases[] = {
      {{{"keys", "ctrl+c"}}, "ctrl+c"},
      {{{"keys", {"cmd", "shift", "t"}}}, "cmd+shift+t"},
      {{{"keys", {"cmd", 5, "c"}}}, "cmd+c"},
      {{{"keys", 5}}, ""},
      {nlohmann::json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chordSpec(c.args), c.want) << c.args.dump();
}

TEST(RefusalTest, OperatorErrorsAndRefusalRecords) {
  auto plain = operatorError(std::runtime_error("no such window"));
  EXPECT_EQ(flatten(plain), (nlohmann::json{{"error", "no such window"}, {"code", "invalid_args"}}));
  EXPECT_EQ(flatten(errInvalidArgs()),
            (nlohmann::json{{"error", "Invalid arguments"}, {"code", "invalid_args"}}));
  auto variant = errRizodivNotGranted().withExtra({{"prompted", true}, {"code", "request_forbidden"}});
  EXPECT_EQ(flatten(variant)["code"], "request_forbidden");
  EXPECT_TRUE(errRizodivNotGranted().Extra.empty());
}

}  // namespace
}  // namespace rizodiv::screen
