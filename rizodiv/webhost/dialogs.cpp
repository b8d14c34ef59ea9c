#include "rizodiv/webhost/dialogs.h"

#include <unistd.h>

#include <filesystem>

#include "base/go_format.h"
#include "base/process.h"
#include "platform/display.h"

namespace rizodiv::webhost {
namespace {

constexpr char kCannotAsk[] = "cannot ask: no display to show a dialog on";

// The dialog program is found as it would be started: a path as it is, a bare name
// on PATH. Without it, one sentence says what is missing, not the starter's error.
base::Status dialogProgramPresent(const std::string& program) {
  const bool found = program.find('/') != std::string::npos
                         ? ::access(program.c_str(), X_OK) == 0
                         : base::lookPath(program).has_value();
  if (found) return {};
  return base::fail(base::sprintf("cannot ask: the dialog program %s is not installed", program),
                    kDialogMissingCode);
}

base::Status noNul(const std::string& what, const std::string& text) {
  if (text.find('\0') != std::string::npos) return base::fail(what + " holds a NUL character");
  return {};
}

}  // namespace

HostDialogs::HostDialogs(std::string program, bool canAsk)
    : program_(program), zenity_(std::move(program)), canAsk_(canAsk) {}

HostDialogs HostDialogs::forThisComputer() {
  return HostDialogs(platform::kDialogProgram, platform::displayAnswers());
}

base::Result<std::string> HostDialogs::messageDialog(const MessageDialogOptions& o) const {
  if (auto r = noNul("title", o.title); !r) return base::fail(r.error());
  if (auto r = noNul("message", o.message); !r) return base::fail(r.error());
  if (!canAsk_) return base::fail(kCannotAsk, kDialogNoDisplayCode);
  if (auto present = dialogProgramPresent(program_); !present) return base::fail(present.error());
  return zenity_.messageDialog(o);
}

base::Result<base::Process> HostDialogs::startMessageDialog(const MessageDialogOptions& o) const {
  if (auto r = noNul("title", o.title); !r) return base::fail(r.error());
  if (auto r = noNul("message", o.message); !r) return base::fail(r.error());
  if (!canAsk_) return base::fail(kCannotAsk, kDialogNoDisplayCode);
  if (auto present = dialogProgramPresent(program_); !present) return base::fail(present.error());
  return zenity_.startMessageDialog(o);
}

base::Result<std::vector<std::string>> HostDialogs::runFileDialog(
    FileDialogKind kind, const FileDialogOptions& o) const {
  for (const auto* text : {&o.title, &o.defaultDirectory, &o.defaultFilename}) {
    if (auto r = noNul("dialog text", *text); !r) return base::fail(r.error());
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
  if (!canAsk_) return base::fail(kCannotAsk, kDialogNoDisplayCode);
  if (auto present = dialogProgramPresent(program_); !present) return base::fail(present.error());
  return zenity_.fileDialog(kind, options);
}

base::Result<std::string> HostDialogs::runSingleFileDialog(FileDialogKind kind,
                                                           const FileDialogOptions& o) const {
  auto paths = runFileDialog(kind, o);
  if (!paths) return base::fail(paths.error());
  return paths->empty() ? std::string() : paths->front();
}

base::Result<std::string> HostDialogs::openDirectoryDialog(const FileDialogOptions& o) const {
  return runSingleFileDialog(FileDialogKind::Folder, o);
}

base::Result<std::string> HostDialogs::openFileDialog(const FileDialogOptions& o) const {
  return runSingleFileDialog(FileDialogKind::Open, o);
}

base::Result<std::vector<std::string>> HostDialogs::openMultipleFilesDialog(
    const FileDialogOptions& o) const {
  return runFileDialog(FileDialogKind::OpenMultiple, o);
}

base::Result<std::string> HostDialogs::saveFileDialog(const FileDialogOptions& o) const {
  return runSingleFileDialog(FileDialogKind::Save, o);
}

}  // namespace rizodiv::webhost
