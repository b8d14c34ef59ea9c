#include "platform/dialogs.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/go_format.h"
#include "base/strings.h"
#include "platform/display.h"
#include "platform/helper_run.h"
#include "platform/notifier.h"

namespace platform {
namespace {

// zenity's exit status when the person answers no, cancels or closes the dialog.
constexpr int kZenityCancelled = 1;
// A person answers in their own time; the cap only keeps a dialog nobody will
// ever see from holding its task for good.
constexpr auto kDialogWaitLimit = std::chrono::hours(24);
constexpr size_t kOutputCap = 1 << 20;

std::string trimLower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return base::asciiLower(s);
}

struct Answer {
  int code = -1;
  std::string out;
};

// Runs the dialog to its end: how it ended and what it printed.
base::Result<Answer> runDialog(const std::vector<std::string>& argv) {
  auto run = runHelper(argv, "", kOutputCap, kOutputCap, kDialogWaitLimit,
                       desktopChildEnvironment());
  if (!run) return base::fail(run.error());
  if (run->outTruncated) return base::fail(argv[0] + ": answer too long");
  return Answer{run->status.code, std::move(run->out)};
}

// The path and a line feed; a name may itself end in other white space.
std::string dropFinalLineFeed(std::string out) {
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace

std::string defaultExtension(const std::vector<FileFilter>& filters) {
  if (filters.empty()) return {};
  std::string first = filters.front().pattern.substr(0, filters.front().pattern.find(';'));
  if (first.starts_with('*')) first.erase(0, 1);
  return first;
}

std::vector<std::string> messageDialogArguments(const std::string& program,
                                                const MessageDialogOptions& o) {
  std::vector<std::string> argv = {program};
  if (o.type == "question") {
    argv.insert(argv.end(),
                {"--question", "--ok-label=" + o.okLabel, "--cancel-label=" + o.cancelLabel});
    for (const auto& extra : o.extraButtons) argv.push_back("--extra-button=" + extra);
    if (trimLower(o.defaultButton) == "no" ||
        (!o.defaultButton.empty() && o.defaultButton == o.cancelLabel))
      argv.push_back("--default-cancel");
  } else if (o.type == "warning") {
    argv.push_back("--warning");
  } else if (o.type == "error") {
    argv.push_back("--error");
  } else {
    // "info" and every other type: a plain box with one button.
    argv.push_back("--info");
    if (o.type != "info") argv.push_back("--icon-name=");
  }
  // Markup in a message would be read as formatting; it is shown as written.
  argv.insert(argv.end(), {"--no-markup", "--title=" + o.title, "--text=" + o.message});
  return argv;
}

std::vector<std::string> fileDialogArguments(const std::string& program, FileDialogKind kind,
                                             const FileDialogOptions& o) {
  std::vector<std::string> argv = {program, "--file-selection"};
  if (!o.title.empty()) argv.push_back("--title=" + o.title);
  switch (kind) {
    case FileDialogKind::Folder:
      argv.push_back("--directory");
      break;
    case FileDialogKind::OpenMultiple:
      argv.insert(argv.end(), {"--multiple", "--separator=\n"});
      break;
    case FileDialogKind::Save:
      argv.insert(argv.end(), {"--save", "--confirm-overwrite"});
      break;
    case FileDialogKind::Open:
      break;
  }
  // zenity starts in the folder of --filename: a folder path ends with "/".
  std::string start;
  if (!o.defaultDirectory.empty()) start = o.defaultDirectory + "/";
  std::string name = o.defaultFilename;
  if (kind == FileDialogKind::Save && !name.empty()) {
    std::string ext = defaultExtension(o.filters);
    if (!ext.empty() && ext != ".*" && !name.ends_with(ext)) name += ext;
  }
  if (kind != FileDialogKind::Folder) start += name;
  if (!start.empty()) argv.push_back("--filename=" + start);
  if (kind != FileDialogKind::Folder) {
    for (const auto& f : o.filters) {
      std::string patterns = f.pattern;
      std::replace(patterns.begin(), patterns.end(), ';', ' ');
      argv.push_back("--file-filter=" + f.displayName + " | " + patterns);
    }
  }
  return argv;
}

ZenityDialogs::ZenityDialogs(std::string program) : program_(std::move(program)) {}

base::Result<std::string> ZenityDialogs::chooseFolder(const std::string& title) {
  auto answer = runDialog({program_, "--file-selection", "--directory", "--title=" + title});
  if (!answer) return base::fail(answer.error());
  if (answer->code == kZenityCancelled) return std::string();
  if (answer->code != 0) {
    return base::fail(base::sprintf("%s: exit status %d", program_, answer->code));
  }
  return dropFinalLineFeed(std::move(answer->out));
}

base::Result<std::string> ZenityDialogs::messageDialog(const MessageDialogOptions& o) const {
  auto answer = runDialog(messageDialogArguments(program_, o));
  if (!answer) return base::fail(answer.error());
  if (o.type == "question") {
    if (answer->code == 0) return o.okLabel;
    // An extra button prints its label and ends as a cancel does.
    const std::string printed = dropFinalLineFeed(std::move(answer->out));
    if (answer->code == kZenityCancelled && !printed.empty() &&
        std::find(o.extraButtons.begin(), o.extraButtons.end(), printed) != o.extraButtons.end()) {
      return printed;
    }
    if (answer->code == kZenityCancelled) return o.cancelLabel;
  } else if (answer->code == 0 || answer->code == kZenityCancelled) {
    return std::string("Ok");
  }
  return base::fail(base::sprintf("%s: exit status %d", program_, answer->code));
}

base::Result<base::Process> ZenityDialogs::startMessageDialog(
    const MessageDialogOptions& o) const {
  base::SpawnOptions options;
  options.argv = messageDialogArguments(program_, o);
  options.env = desktopChildEnvironment();
  return base::Process::spawn(options);
}

base::Result<std::vector<std::string>> ZenityDialogs::fileDialog(FileDialogKind kind,
                                                                 const FileDialogOptions& o) const {
  auto answer = runDialog(fileDialogArguments(program_, kind, o));
  if (!answer) return base::fail(answer.error());
  std::vector<std::string> paths;
  if (answer->code == kZenityCancelled) return paths;
  if (answer->code != 0) {
    return base::fail(base::sprintf("%s: exit status %d", program_, answer->code));
  }
  std::string out = dropFinalLineFeed(std::move(answer->out));
  if (kind != FileDialogKind::OpenMultiple) {
    if (!out.empty()) paths.push_back(std::move(out));
    return paths;
  }
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    if (nl > start) paths.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return paths;
}

base::Result<std::string> NoDialogs::chooseFolder(const std::string&) {
  return base::fail("no display to show a dialog on");
}

bool envSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::shared_ptr<Dialogs> desktopDialogs() {
  if (displayAnswers()) return std::make_shared<ZenityDialogs>();
  return std::make_shared<NoDialogs>();
}

}  // namespace platform
