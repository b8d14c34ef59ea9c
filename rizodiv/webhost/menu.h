// The application menu model with its keyboard accelerators. The browser window the
// host shows has no menu bar, so a menu is kept and built as a model (what would be
// drawn, and what a click does) that a tray or page can show; this program sets none.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rizodiv::webhost {

enum class MenuItemType { Text, Checkbox, Radio, Submenu, Separator };

struct Accelerator {
  std::string key;
  std::vector<std::string> modifiers;  // "shift", "ctrl", "cmdorctrl", "optionoralt"
};

struct Menu;

struct MenuItem {
  std::string label;
  MenuItemType type = MenuItemType::Text;
  std::shared_ptr<Menu> submenu;
  std::optional<Accelerator> accelerator;
  bool checked = false;
  bool disabled = false;
  bool hidden = false;
  std::function<void(MenuItem&)> click;
};

struct Menu {
  std::vector<std::shared_ptr<MenuItem>> items;
};

inline constexpr int kModShift = 1;
inline constexpr int kModControl = 2;
inline constexpr int kModAlt = 4;

struct Shortcut {
  int modifiers = 0;
  int keyCode = 0;  // the Windows virtual-key code the key tables are written in
  bool operator==(const Shortcut&) const = default;
};

// No shortcut without an accelerator or for a key name the table does not know.
std::optional<Shortcut> acceleratorToShortcut(const std::optional<Accelerator>& accelerator);

// One entry as built for showing.
struct BuiltItem {
  std::string label;
  MenuItemType type = MenuItemType::Text;
  std::optional<Shortcut> shortcut;
  bool checked = false;
  bool enabled = true;
  std::vector<BuiltItem> children;
  std::shared_ptr<MenuItem> source;
};

class ApplicationMenu {
 public:
  // Records the menu and builds it.
  void set(std::shared_ptr<Menu> menu);
  // Builds the recorded menu again (after its items changed).
  void update();
  // The menu bar: one submenu per top-level item.
  const std::vector<BuiltItem>& bar() const { return bar_; }
  // A person chose the built item at `path` (indexes from the bar down). A check box or
  // radio item flips its mark, on every built copy too, before its callback runs.
  void click(const std::vector<size_t>& path);

 private:
  BuiltItem build(const std::shared_ptr<MenuItem>& item);
  void setChecked(const MenuItem* item, bool checked, std::vector<BuiltItem>& items);

  std::shared_ptr<Menu> menu_;
  std::vector<BuiltItem> bar_;
};

}  // namespace rizodiv::webhost
