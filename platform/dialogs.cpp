#include "platform/dialogs.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/go_format.h"
#include "base/process.h"

namespace platform {
namespace {

// zenity's exit status when the person cancels or closes the dialog.
constexpr int kZenityCancelled = 1;
// A person answers in their own time; the cap only keeps a dialog nobody will
// ever see from holding its task for good.
constexpr auto kDialogWaitLimit = std::chrono::hours(24);
constexpr size_t kOutputCap = 64 * 1024;

bool envSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

ZenityDialogs::ZenityDialogs(std::string program) : program_(std::move(program)) {}

base::Result<std::string> ZenityDialogs::chooseFolder(const std::string& title) {
  base::SpawnOptions options;
  options.argv = {program_, "--file-selection", "--directory", "--title=" + title};
  auto run =
      base::runCapture(options, "", kOutputCap, kOutputCap,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kDialogWaitLimit));
  if (!run) return base::fail(run.error());
  const base::ExitStatus& status = run->status;
  if (run->timedOut) return base::fail(program_ + ": no answer in time");
  if (!status.exited) return base::fail(base::sprintf("%s: signal %d", program_, status.signal));
  if (status.code == kZenityCancelled) return std::string();
  if (status.code != 0)
    return base::fail(base::sprintf("%s: exit status %d", program_, status.code));
  if (run->outTruncated) return base::fail(program_ + ": answer too long");
  // The path and a line feed; a name may itself end in other white space.
  std::string path = std::move(run->out);
  if (path.ends_with('\n')) path.pop_back();
  return path;
}

base::Result<std::string> NoDialogs::chooseFolder(const std::string&) {
  return base::fail("no display to show a dialog on");
}

bool hasDisplay() { return envSet("DISPLAY") || envSet("WAYLAND_DISPLAY"); }

std::shared_ptr<Dialogs> desktopDialogs() {
  if (hasDisplay()) return std::make_shared<ZenityDialogs>();
  return std::make_shared<NoDialogs>();
}

}  // namespace platform
