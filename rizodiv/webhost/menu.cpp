#include "rizodiv/webhost/menu.h"

#include <algorithm>
#include <cctype>

namespace rizodiv::webhost {
namespace {

const std::map<std::string, int, std::less<>>& keyTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, int, std::less<>>();
    for (int i = 0; i <= 9; ++i) (*t)[std::string(1, char('0' + i))] = 0x30 + i;
    for (int i = 0; i < 26; ++i) (*t)[std::string(1, char('A' + i))] = 0x41 + i;
    for (int i = 1; i <= 24; ++i) (*t)["F" + std::to_string(i)] = 0x70 + i - 1;
    for (int i = 0; i <= 9; ++i) (*t)["NUM" + std::to_string(i)] = 0x60 + i;
    const std::pair<const char*, int> rest[] = {
        {"`", 0xC0},
        {",", 0xBC},
        {".", 0xBE},
        {"/", 0xBF},
        {";", 0xBA},
        {"'", 0xDE},
        {"[", 0xDB},
        {"]", 0xDD},
        {"\\", 0xDC},
        {"~", 0xC0},
        {")", 0x30},
        {"!", 0x31},
        {"@", 0x32},
        {"#", 0x33},
        {"$", 0x34},
        {"%", 0x35},
        {"^", 0x36},
        {"&", 0x37},
        {"*", 0x38},
        {"(", 0x39},
        {"_", 0xBD},
        {"PLUS", 0xBB},
        {"<", 0xBC},
        {">", 0xBE},
        {"?", 0xBF},
        {":", 0xBA},
        {"\"", 0xDE},
        {"{", 0xDB},
        {"}", 0xDD},
        {"|", 0xDC},
        {"SPACE", 0x20},
        {"TAB", 0x09},
        {"CAPSLOCK", 0x14},
        {"NUMLOCK", 0x90},
        {"SCROLLLOCK", 0x91},
        {"BACKSPACE", 0x08},
        {"DELETE", 0x2E},
        {"INSERT", 0x2D},
        {"RETURN", 0x0D},
        {"ENTER", 0x0D},
        {"ESCAPE", 0x1B},
        {"ESC", 0x1B},
        {"UP", 0x26},
        {"DOWN", 0x28},
        {"LEFT", 0x25},
        {"RIGHT", 0x27},
        {"HOME", 0x24},
        {"END", 0x23},
        {"PAGEUP", 0x21},
        {"PAGEDOWN", 0x22},
        {"VOLUMEUP", 0xAF},
        {"VOLUMEDOWN", 0xAE},
        {"VOLUMEMUTE", 0xAD},
        {"MEDIANEXTTRACK", 0xB0},
        {"MEDIAPREVIOUSTRACK", 0xB1},
        {"MEDIASTOP", 0xB2},
        {"MEDIAPLAYPAUSE", 0xB3},
        {"PRINTSCREEN", 0x2A},
        {"NUMMULT", 0x6A},
        {"NUMADD", 0x6B},
        {"NUMSUB", 0x6D},
        {"NUMDEC", 0x6E},
        {"NUMDIV", 0x6F},
    };
    for (const auto& [name, code] : rest) (*t)[name] = code;
    return t;
  }();
  return *table;
}

bool typedWithShift(std::string_view key) {
  static constexpr std::string_view kShifted[] = {"~", ")", "!",  "@", "#", "$", "%",
                                                  "^", "&", "*",  "(", "_", "<", ">",
                                                  "?", ":", "\"", "{", "}", "|", "PLUS"};
  return std::find(std::begin(kShifted), std::end(kShifted), key) != std::end(kShifted);
}

int modifierBits(std::string_view name) {
  if (name == "shift") return kModShift;
  if (name == "ctrl" || name == "cmdorctrl") return kModControl;
  if (name == "optionoralt") return kModAlt;
  return 0;
}

}  // namespace

std::optional<Shortcut> acceleratorToShortcut(const std::optional<Accelerator>& accelerator) {
  if (!accelerator) return std::nullopt;
  std::string key = accelerator->key;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto it = keyTable().find(key);
  if (it == keyTable().end()) return std::nullopt;
  Shortcut s;
  s.keyCode = it->second;
  if (typedWithShift(key)) s.modifiers |= kModShift;
  for (const auto& m : accelerator->modifiers) s.modifiers |= modifierBits(m);
  return s;
}

BuiltItem ApplicationMenu::build(const std::shared_ptr<MenuItem>& item) {
  BuiltItem b;
  b.label = item->label;
  b.type = item->type;
  b.shortcut = acceleratorToShortcut(item->accelerator);
  b.checked = item->checked;
  b.enabled = !item->disabled;
  b.source = item;
  if (item->type == MenuItemType::Submenu && item->submenu) {
    for (const auto& child : item->submenu->items) {
      if (!child || child->hidden) continue;
      b.children.push_back(build(child));
    }
  }
  return b;
}

void ApplicationMenu::set(std::shared_ptr<Menu> menu) {
  menu_ = std::move(menu);
  update();
}

void ApplicationMenu::update() {
  bar_.clear();
  if (!menu_) return;
  for (const auto& top : menu_->items) {
    if (!top || top->hidden) continue;
    // Every top-level entry opens as a submenu of the bar.
    BuiltItem b = build(top);
    b.type = MenuItemType::Submenu;
    if (top->type != MenuItemType::Submenu) b.children.clear();
    bar_.push_back(std::move(b));
  }
}

void ApplicationMenu::setChecked(const MenuItem* item, bool checked,
                                 std::vector<BuiltItem>& items) {
  for (auto& b : items) {
    if (b.source.get() == item) b.checked = checked;
    setChecked(item, checked, b.children);
  }
}

void ApplicationMenu::click(const std::vector<size_t>& path) {
  std::vector<BuiltItem>* level = &bar_;
  BuiltItem* chosen = nullptr;
  for (size_t index : path) {
    if (index >= level->size()) return;
    chosen = &(*level)[index];
    level = &chosen->children;
  }
  if (!chosen || !chosen->enabled) return;
  std::shared_ptr<MenuItem> item = chosen->source;
  if (item->type == MenuItemType::Checkbox || item->type == MenuItemType::Radio) {
    // Other items of a radio group keep their marks, as the Windows host does.
    item->checked = !item->checked;
    setChecked(item.get(), item->checked, bar_);
  }
  if (item->type != MenuItemType::Submenu && item->type != MenuItemType::Separator && item->click) {
    item->click(*item);
  }
}

}  // namespace rizodiv::webhost
