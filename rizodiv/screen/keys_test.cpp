#include "rizodiv/screen/keys.h"

#include <gtest/gtest.h>

#include "rizodiv/screen/rizodiv_controller.h"

namespace rizodiv::screen {
namespace {

TEST(ParseChordTest, NamesAliasesAndRefusals) {
  const struct {
    nlohmann::json keys;
    KeyCode code;
    std::string name, mods, error;
  } cases[] = {
      {"cmd+shift+4", 21, "4", "shift,cmd", ""},
      {{"cmd", "shift+4"}, 21, "4", "shift,cmd", ""},
      {"ctrl++", 24, "+", "ctrl", ""},
      {"shift+a+shift", 0, "a", "shift", ""},
      {"CMD+A", 0, "a", "cmd", ""},
      {" Enter ", 36, "return", "", ""},
      {"ESC", 53, "escape", "", ""},
      {"del", 51, "delete", "", ""},
      {"option+control+⌘+pgdn", 121, "pagedown", "ctrl,alt,cmd", ""},
      {"ctrl+", 0, "", "", "A key chord needs a key, not just modifiers"},
      {"a+b", 0, "", "",
       "A key chord holds one key plus modifiers, so \"b\" is one key too many — send the "
       "presses one at a time"},
      {"F13", 0, "", "", "Unknown key name \"F13\""},
      {"é", 0, "", "",
       "\"é\" is not a key on this keyboard — use rizodiv_type to enter that character"},
      {"", 0, "", "", "No keys given — send something like \"cmd+shift+4\""},
      {nlohmann::json::array(), 0, "", "", "No keys given — send something like \"cmd+shift+4\""},
      {"   ", 0, "", "", "Unknown key name \"   \""},
      {5, 0, "", "",
       "Keys must be a string like \"cmd+shift+4\" or an array of key names, got float64"},
      {{"ctrl", true}, 0, "", "", "Key names must be strings, got bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.dump());
    auto got = parseChord(c.keys);
    if (!c.error.empty()) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err->Code, "invalid_args");
      EXPECT_EQ(got.err->Msg, c.error);
      continue;
    }
    ASSERT_FALSE(got.err) << got.err->Msg;
    EXPECT_EQ(got.chord.code, c.code);
    EXPECT_EQ(got.chord.name, c.name);
    std::string mods;
    for (const auto& n : modifierNames(got.chord.mods)) mods += (mods.empty() ? "" : ",") + n.get<std::string>();
    EXPECT_EQ(mods, c.mods);
  }
  EXPECT_EQ(parseModifiers("shift+hyper").err->Msg,
            "\"hyper\" is not a modifier — use cmd, shift, alt or ctrl");
  EXPECT_FALSE(parseModifiers(nullptr).err);
  EXPECT_EQ(modifierKeycodes({.Cmd = true, .Shift = true}), (std::vector<KeyCode>{56, 55}));
}

TEST(PlanDragPathTest, StepsAndNudge) {
  // 10 units: nudge to 5, one leg of 5 units spread over the minimum 12 steps.
  auto short_ = planDragPath({{10, 0}}, {0, 0});
  EXPECT_EQ(short_.nudge, (Point{5, 0}));
  ASSERT_EQ(short_.path.size(), 12u);
  for (int i = 1; i <= 11; ++i) EXPECT_DOUBLE_EQ(short_.path[i - 1].X, 5 + 5.0 * i / 12);
  EXPECT_EQ(short_.path.back(), (Point{10, 0}));

  // Two legs of 94 and 10 units share 12 steps as 10 and 2.
  auto bent = planDragPath({{100, 0}, {100, 10}}, {0, 0});
  EXPECT_EQ(bent.nudge, (Point{6, 0}));
  ASSERT_EQ(bent.path.size(), 12u);
  EXPECT_EQ(bent.path[9], (Point{100, 0}));
  EXPECT_EQ(bent.path[10], (Point{100, 5}));
  EXPECT_EQ(bent.path[11], (Point{100, 10}));

  EXPECT_EQ(planDragPath({{1000, 0}}, {0, 0}).path.size(), 42u);
  EXPECT_EQ(planDragPath({{5000, 0}}, {0, 0}).path.size(), 120u);
  auto still = planDragPath({{3, 4}, {3, 4}}, {3, 4});
  EXPECT_EQ(still.nudge, (Point{3, 4}));
  ASSERT_EQ(still.path.size(), 12u);
  for (const Point& p : still.path) EXPECT_EQ(p, (Point{3, 4}));
}

TEST(DragMSTest, ClampsAndDefaults) {
  EXPECT_EQ(dragMS({{"d", 0}}, "d", 300, 5000), 0);
  EXPECT_EQ(dragMS({{"d", -5}}, "d", 300, 5000), 0);
  EXPECT_EQ(dragMS({{"d", 99999}}, "d", 300, 5000), 5000);
  EXPECT_EQ(dragMS({{"d", "20"}}, "d", 300, 5000), 300);
  EXPECT_EQ(dragMS({{"d", 12.9}}, "d", 300, 5000), 12);
}

}  // namespace
}  // namespace rizodiv::screen
