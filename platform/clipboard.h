// The desktop clipboard's text, read or replaced. Linux has no clipboard of its own to
// call: the display server keeps it, and the usual tools reach it, wl-clipboard
// (wl-paste, wl-copy) under Wayland and xclip under X. On X whoever set the clipboard
// must keep answering for it, so the writing tool stays in the background until
// something else is copied, as it does when a person uses it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; "" when it holds none.
  virtual base::Result<std::string> getText() = 0;
  virtual base::Status setText(const std::string& text) = 0;
};

// The two command lines, program first: `read` prints the text, `write` takes it on
// its input.
struct ClipboardCommands {
  std::vector<std::string> read;
  std::vector<std::string> write;
  // What `read` says on its error stream, failing, when the clipboard holds no text.
  std::vector<std::string> noTextMessages;
  bool operator==(const ClipboardCommands&) const = default;
};

struct ClipboardSession {
  bool wayland = false;            // $WAYLAND_DISPLAY is set
  bool waylandToolsFound = false;  // wl-paste is installed
  bool x11 = false;                // $DISPLAY is set (an X server or Xwayland)
};

// The tools for a session: wl-clipboard under Wayland when installed, else xclip when
// an X display exists; none without a display.
std::optional<ClipboardCommands> clipboardCommandsFor(const ClipboardSession& session);

// Runs the commands it was given.
class CommandClipboard final : public Clipboard {
 public:
  explicit CommandClipboard(ClipboardCommands commands);
  base::Result<std::string> getText() override;
  base::Status setText(const std::string& text) override;

 private:
  ClipboardCommands commands_;
};

// For a session without a display: every use is an error.
class NoClipboard final : public Clipboard {
 public:
  base::Result<std::string> getText() override;
  base::Status setText(const std::string& text) override;
};

// The clipboard of this session, chosen by clipboardCommandsFor.
std::shared_ptr<Clipboard> desktopClipboard();

}  // namespace platform
