// Message, folder, open and save dialogs of the window host. With a display they are
// zenity windows; with no way to ask, every dialog answers an error, which callers
// take as a refusal: silence is never a yes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace rizodiv::webhost {

struct MessageDialogOptions {
  std::string type;  // "info", "warning", "error", "question"; anything else: a plain box
  std::string title;
  std::string message;
  std::string defaultButton;  // "No" (any case, any white space around) preselects No
};

struct FileFilter {
  std::string displayName;
  std::string pattern;  // several patterns separated by ";"
};

struct FileDialogOptions {
  std::string defaultDirectory;
  std::string defaultFilename;
  std::string title;
  std::vector<FileFilter> filters;
};

// The extension a save dialog proposes: the first filter's first pattern without its
// leading "*" ("*.csv;*.txt" gives ".csv"); "" without filters.
std::string defaultExtension(const std::vector<FileFilter>& filters);

// What runs: the program and its arguments, every value passed as one argument of its
// own and shown as plain text.
std::vector<std::string> messageDialogArguments(const std::string& program,
                                                const MessageDialogOptions& options);
enum class FileDialogKind { Folder, Open, OpenMultiple, Save };
std::vector<std::string> fileDialogArguments(const std::string& program, FileDialogKind kind,
                                             const FileDialogOptions& options);

class HostDialogs {
 public:
  // `program` runs in place of zenity (tests hand in a script); `canAsk` false answers
  // every dialog with an error.
  HostDialogs(std::string program, bool canAsk);
  // zenity when a display exists.
  static HostDialogs forThisComputer();

  // The pressed button: "Yes" or "No" for a question, "Ok" for the others.
  base::Result<std::string> messageDialog(const MessageDialogOptions& options) const;
  // A path, or "" when the person cancels.
  base::Result<std::string> openDirectoryDialog(const FileDialogOptions& options) const;
  base::Result<std::string> openFileDialog(const FileDialogOptions& options) const;
  base::Result<std::vector<std::string>> openMultipleFilesDialog(
      const FileDialogOptions& options) const;
  base::Result<std::string> saveFileDialog(const FileDialogOptions& options) const;

 private:
  base::Result<std::string> runFileDialog(FileDialogKind kind,
                                          const FileDialogOptions& options) const;

  std::string program_;
  bool canAsk_;
};

}  // namespace rizodiv::webhost
