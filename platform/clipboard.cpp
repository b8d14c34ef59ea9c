#include "platform/clipboard.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/dialogs.h"
#include "platform/helper_run.h"

namespace platform {
namespace {

// The tools answer at once, unless the program that owns the clipboard hangs.
constexpr auto kWaitLimit = std::chrono::seconds(5);
constexpr size_t kTextCap = 64 << 20;
constexpr size_t kErrCap = 64 * 1024;

bool onPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

base::Result<base::CaptureResult> runTool(const std::vector<std::string>& argv,
                                          std::string_view input) {
  return runHelper(argv, input, kTextCap, kErrCap, kWaitLimit);
}

base::Error exitError(const std::string& program, const base::CaptureResult& run) {
  return helperExitError(program, run.status.code, firstLine(run.err));
}

constexpr char kNoDisplay[] = "no display: there is no clipboard to use";

}  // namespace

std::optional<ClipboardCommands> clipboardCommandsFor(const ClipboardSession& session) {
  if (session.wayland && (session.waylandToolsFound || !session.x11)) {
    return ClipboardCommands{
        .read = {"wl-paste", "--no-newline", "--type", "text"},
        .write = {"wl-copy", "--type", "text/plain;charset=utf-8"},
        .noTextMessages = {"Nothing is copied", "No suitable type of content copied",
                           "No selection"},
    };
  }
  if (session.x11) {
    return ClipboardCommands{
        .read = {"xclip", "-selection", "clipboard", "-out", "-target", "UTF8_STRING"},
        .write = {"xclip", "-selection", "clipboard", "-in", "-target", "UTF8_STRING"},
        // With nothing on the clipboard xclip names the target it fell back to.
        .noTextMessages = {"target UTF8_STRING not available", "target STRING not available"},
    };
  }
  return std::nullopt;
}

CommandClipboard::CommandClipboard(ClipboardCommands commands) : commands_(std::move(commands)) {}

base::Result<std::string> CommandClipboard::getText() {
  auto run = runTool(commands_.read, "");
  if (!run) return base::fail(run.error());
  if (run->status.code != 0) {
    for (const auto& message : commands_.noTextMessages) {
      if (run->err.find(message) != std::string::npos) return std::string();
    }
    return base::fail(exitError(commands_.read[0], *run));
  }
  if (run->outTruncated) return base::fail(commands_.read[0] + ": the clipboard text is too long");
  return std::move(run->out);
}

base::Status CommandClipboard::setText(const std::string& text) {
  // Nothing past a NUL would reach a program that reads text; refuse rather than cut.
  if (text.find('\0') != std::string::npos) {
    return base::fail("clipboard text holds a NUL character");
  }
  auto run = runTool(commands_.write, text);
  if (!run) return base::fail(run.error());
  if (run->status.code != 0) return base::fail(exitError(commands_.write[0], *run));
  return {};
}

base::Result<std::string> NoClipboard::getText() { return base::fail(kNoDisplay); }

base::Status NoClipboard::setText(const std::string&) { return base::fail(kNoDisplay); }

std::shared_ptr<Clipboard> desktopClipboard() {
  ClipboardSession session{.wayland = envSet("WAYLAND_DISPLAY"),
                           .waylandToolsFound = onPath("wl-paste"),
                           .x11 = envSet("DISPLAY")};
  if (auto commands = clipboardCommandsFor(session)) {
    return std::make_shared<CommandClipboard>(std::move(*commands));
  }
  return std::make_shared<NoClipboard>();
}

}  // namespace platform
