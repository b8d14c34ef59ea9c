#include "rizodiv/webhost/dialogs.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include "base/go_format.h"
#include "base/process.h"
#include "platform/dialogs.h"

namespace rizodiv::webhost {
namespace {

// zenity's exit status when the person answers no, cancels or closes the dialog.
constexpr int kZenityCancelled = 1;
// A person answers in their own time; the cap only keeps a dialog nobody will ever see
// from holding its task for good.
constexpr auto kDialogWaitLimit = std::chrono::hours(24);
constexpr size_t kOutputCap = 1 << 20;

std::string trimLower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

base::Status noNul(const std::string& what, const std::string& text) {
  if (text.find('\0') != std::string::npos) return base::fail(what + " holds a NUL character");
  return {};
}

struct Run {
  int code = -1;
  std::string out;
};

base::Result<Run> runDialog(const std::vector<std::string>& argv) {
  base::SpawnOptions options;
  options.argv = argv;
  auto run =
      base::runCapture(options, "", kOutputCap, kOutputCap,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kDialogWaitLimit));
  if (!run) return std::unexpected(run.error());
  if (run->timedOut) return base::fail(argv[0] + ": no answer in time");
  if (!run->status.exited) {
    return base::fail(base::sprintf("%s: signal %d", argv[0], run->status.signal));
  }
  if (run->outTruncated) return base::fail(argv[0] + ": answer too long");
  return Run{run->status.code, std::move(run->out)};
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
    argv.insert(argv.end(), {"--question", "--ok-label=Yes", "--cancel-label=No"});
    if (trimLower(o.defaultButton) == "no") argv.push_back("--default-cancel");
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

HostDialogs::HostDialogs(std::string program, bool canAsk)
    : program_(std::move(program)), canAsk_(canAsk) {}

HostDialogs HostDialogs::forThisComputer() {
  return HostDialogs(platform::kDialogProgram, platform::hasDisplay());
}

base::Result<std::string> HostDialogs::messageDialog(const MessageDialogOptions& o) const {
  if (auto r = noNul("title", o.title); !r) return std::unexpected(r.error());
  if (auto r = noNul("message", o.message); !r) return std::unexpected(r.error());
  if (!canAsk_) return base::fail("cannot ask: no display to show a dialog on");
  auto run = runDialog(messageDialogArguments(program_, o));
  if (!run) return std::unexpected(run.error());
  if (o.type == "question") {
    if (run->code == 0) return std::string("Yes");
    if (run->code == kZenityCancelled) return std::string("No");
  } else if (run->code == 0 || run->code == kZenityCancelled) {
    return std::string("Ok");
  }
  return base::fail(base::sprintf("%s: exit status %d", program_, run->code));
}

base::Result<std::string> HostDialogs::runFileDialog(FileDialogKind kind,
                                                     const FileDialogOptions& o) const {
  for (const auto* text : {&o.title, &o.defaultDirectory, &o.defaultFilename}) {
    if (auto r = noNul("dialog text", *text); !r) return std::unexpected(r.error());
  }
  FileDialogOptions options = o;
  if (!options.defaultDirectory.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(options.defaultDirectory, ec);
    if (ec) return base::fail("default folder " + options.defaultDirectory + ": " + ec.message());
    options.defaultDirectory = abs.lexically_normal().string();
    while (options.defaultDirectory.size() > 1 && options.defaultDirectory.ends_with('/')) {
      options.defaultDirectory.pop_back();
    }
  }
  if (!canAsk_) return base::fail("cannot ask: no display to show a dialog on");
  auto run = runDialog(fileDialogArguments(program_, kind, options));
  if (!run) return std::unexpected(run.error());
  if (run->code == kZenityCancelled) return std::string();
  if (run->code != 0) return base::fail(base::sprintf("%s: exit status %d", program_, run->code));
  std::string out = std::move(run->out);
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

base::Result<std::string> HostDialogs::openDirectoryDialog(const FileDialogOptions& o) const {
  return runFileDialog(FileDialogKind::Folder, o);
}

base::Result<std::string> HostDialogs::openFileDialog(const FileDialogOptions& o) const {
  return runFileDialog(FileDialogKind::Open, o);
}

base::Result<std::vector<std::string>> HostDialogs::openMultipleFilesDialog(
    const FileDialogOptions& o) const {
  auto out = runFileDialog(FileDialogKind::OpenMultiple, o);
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < out->size()) {
    size_t nl = out->find('\n', start);
    if (nl == std::string::npos) nl = out->size();
    if (nl > start) paths.push_back(out->substr(start, nl - start));
    start = nl + 1;
  }
  return paths;
}

base::Result<std::string> HostDialogs::saveFileDialog(const FileDialogOptions& o) const {
  return runFileDialog(FileDialogKind::Save, o);
}

}  // namespace rizodiv::webhost
