// Native dialogs the program asks a person through. With a display they are
// zenity windows; with no way to ask, every question answers an error, so no
// caller ever takes silence for a choice.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

inline constexpr char kDialogProgram[] = "zenity";

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Asks for one folder: its path, "" when the person cancels, or an error when
  // no dialog could be shown.
  virtual base::Result<std::string> chooseFolder(const std::string& title) = 0;
};

class ZenityDialogs final : public Dialogs {
 public:
  // `program` is what runs in place of zenity (tests hand in a script).
  explicit ZenityDialogs(std::string program = kDialogProgram);
  base::Result<std::string> chooseFolder(const std::string& title) override;

 private:
  std::string program_;
};

// For a session without a display.
class NoDialogs final : public Dialogs {
 public:
  base::Result<std::string> chooseFolder(const std::string& title) override;
};

// Whether a window can be shown: $DISPLAY or $WAYLAND_DISPLAY is set.
bool hasDisplay();
// zenity when hasDisplay(), else NoDialogs.
std::shared_ptr<Dialogs> desktopDialogs();

}  // namespace platform
