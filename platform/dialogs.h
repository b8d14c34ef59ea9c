// Native dialogs the program asks a person through. With a display they are
// zenity windows; with no way to ask, every question answers an error, so no
// caller ever takes silence for a choice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace platform {

inline constexpr char kDialogProgram[] = "zenity";

struct MessageDialogOptions {
  std::string type;  // "info", "warning", "error", "question"; anything else: a plain box
  std::string title;
  std::string message;
  std::string defaultButton;  // "No" (any case, any white space around) preselects No
  // A question's two buttons; the answer is the pressed one's label. The cancel
  // label as defaultButton preselects it too.
  std::string okLabel = "Yes";
  std::string cancelLabel = "No";
  // More buttons of a question between those two; the answer is the pressed
  // one's label.
  std::vector<std::string> extraButtons = {};
};

struct FileFilter {
  std::string displayName;
  std::string pattern;  // several patterns separated by ";"
};

struct FileDialogOptions {
  std::string defaultDirectory;  // "" lets the dialog choose
  std::string defaultFilename;
  std::string title;
  std::vector<FileFilter> filters;
};

enum class FileDialogKind { Folder, Open, OpenMultiple, Save };

// The extension a save dialog proposes: the first filter's first pattern without its
// leading "*" ("*.csv;*.txt" gives ".csv"); "" without filters.
std::string defaultExtension(const std::vector<FileFilter>& filters);

// What runs: the program and its arguments, every value passed as one argument of its
// own and shown as plain text.
std::vector<std::string> messageDialogArguments(const std::string& program,
                                                const MessageDialogOptions& options);
std::vector<std::string> fileDialogArguments(const std::string& program, FileDialogKind kind,
                                             const FileDialogOptions& options);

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

  // The pressed button: "Yes" or "No" for a question, "Ok" for the others.
  base::Result<std::string> messageDialog(const MessageDialogOptions& options) const;
  // Starts a box and returns at once, the box still open: the caller waits for
  // it or ends it.
  base::Result<base::Process> startMessageDialog(const MessageDialogOptions& options) const;
  // The chosen paths (one, or none when the person cancels; several only for
  // OpenMultiple), exactly as the dialog was set up.
  base::Result<std::vector<std::string>> fileDialog(FileDialogKind kind,
                                                    const FileDialogOptions& options) const;

 private:
  std::string program_;
};

// For a session without a display.
class NoDialogs final : public Dialogs {
 public:
  base::Result<std::string> chooseFolder(const std::string& title) override;
};

// Whether the environment variable `name` is set and not empty.
bool envSet(const char* name);
// zenity when a desktop answers (displayAnswers), else NoDialogs.
std::shared_ptr<Dialogs> desktopDialogs();

}  // namespace platform
