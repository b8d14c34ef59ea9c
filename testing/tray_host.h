// A desktop panel's side of a tray icon on a test bus: it reads the item and
// its menu the way a panel does and clicks them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_peers {

class TrayHost {
 public:
  explicit TrayHost(const std::string& busAddress);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool hasOwner(const std::string& name);

  // The menu of the item at `item` (its bus name) as a panel shows it: each
  // entry's id and label ("-" for a separator) in order, and the layout's revision.
  struct MenuView {
    uint32_t revision = 0;
    std::vector<std::pair<int, std::string>> items;
  };
  MenuView menu(const std::string& item);
  // The tooltip's title, "<none>" when it cannot be read.
  std::string tooltipTitle(const std::string& item);
  // The object path of the item's menu.
  std::string menuPath(const std::string& item);
  // Width, height and byte count of each icon picture.
  struct Pixmap {
    int width = 0;
    int height = 0;
    size_t bytes = 0;
  };
  std::vector<Pixmap> iconPixmaps(const std::string& item);

  // Each answers empty when the item took the call, else the error's text.
  std::string event(const std::string& item, int id, const std::string& name);
  // A left click on the icon.
  std::string activate(const std::string& item);
  // A middle click on the icon.
  std::string secondaryActivate(const std::string& item);

 private:
  void* c_ = nullptr;  // GDBusConnection*
};

}  // namespace testing_peers
