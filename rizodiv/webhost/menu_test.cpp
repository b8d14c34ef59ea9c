#include "rizodiv/webhost/menu.h"

#include <gtest/gtest.h>

namespace rizodiv::webhost {
namespace {

TEST(AcceleratorToShortcutTest, KeysAndModifiersFromTheTables) {
  struct Case {
    const char* key;
    std::vector<std::string> mods;
    std::optional<Shortcut> want;
  } cases[] = {
      {"nummult", {"cmdorctrl"}, Shortcut{kModControl, 0x6A}},
      {"A", {"shift"}, Shortcut{kModShift, 0x41}},
      {"a", {}, Shortcut{0, 0x41}},
      {"!", {}, Shortcut{kModShift, 0x31}},
      {"plus", {"ctrl"}, Shortcut{kModShift | kModControl, 0xBB}},
      {"F24", {"optionoralt", "ctrl"}, Shortcut{kModAlt | kModControl, 0x87}},
      {"PrintScreen", {}, Shortcut{0, 0x2A}},
      {"esc", {"super"}, Shortcut{0, 0x1B}},
      {"`", {}, Shortcut{0, 0xC0}},
      {"~", {}, Shortcut{kModShift, 0xC0}},
      {"num5", {}, Shortcut{0, 0x65}},
      {"F25", {"ctrl"}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceleratorToShortcut(Accelerator{c.key, c.mods}), c.want) << c.key;
  }
  EXPECT_EQ(acceleratorToShortcut(std::nullopt), std::nullopt);
}

std::shared_ptr<MenuItem> item(std::string label, MenuItemType type) {
  auto i = std::make_shared<MenuItem>();
  i->label = std::move(label);
  i->type = type;
  return i;
}

TEST(ApplicationMenuTest, BuildsVisibleItemsAndFlipsMarksOnEveryCopyBeforeTheCallback) {
  auto shared = item("Dark", MenuItemType::Checkbox);
  bool sawChecked = false;
  int clicks = 0;
  shared->click = [&](MenuItem& i) {
    sawChecked = i.checked;
    ++clicks;
  };
  auto view = item("View", MenuItemType::Submenu);
  view->submenu = std::make_shared<Menu>();
  auto hidden = item("Secret", MenuItemType::Text);
  hidden->hidden = true;
  auto off = item("Off", MenuItemType::Text);
  off->disabled = true;
  off->click = [&](MenuItem&) { ++clicks; };
  view->submenu->items = {shared, hidden, item("", MenuItemType::Separator), off};
  auto again = item("Again", MenuItemType::Submenu);
  again->submenu = std::make_shared<Menu>();
  again->submenu->items = {shared};

  ApplicationMenu menu;
  auto root = std::make_shared<Menu>();
  root->items = {view, again};
  menu.set(root);
  ASSERT_EQ(menu.bar().size(), 2u);
  ASSERT_EQ(menu.bar()[0].children.size(), 3u);  // the hidden item is not built
  EXPECT_FALSE(menu.bar()[0].children[2].enabled);

  menu.click({0, 0});
  EXPECT_TRUE(sawChecked);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(menu.bar()[0].children[0].checked);
  EXPECT_TRUE(menu.bar()[1].children[0].checked);
  menu.click({0, 2});  // disabled: nothing
  menu.click({5});     // no such item
  EXPECT_EQ(clicks, 1);

  hidden->hidden = false;
  menu.update();
  EXPECT_EQ(menu.bar()[0].children.size(), 4u);
}

}  // namespace
}  // namespace rizodiv::webhost
