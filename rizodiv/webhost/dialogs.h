// Message, folder, open and save dialogs of the window host. With a display they are
// zenity windows (run by platform/dialogs); with no way to ask, every dialog answers an
// error, which callers take as a refusal: silence is never a yes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/dialogs.h"

namespace rizodiv::webhost {

using MessageDialogOptions = platform::MessageDialogOptions;
using FileFilter = platform::FileFilter;
using FileDialogOptions = platform::FileDialogOptions;
using FileDialogKind = platform::FileDialogKind;
using platform::defaultExtension;
using platform::fileDialogArguments;
using platform::messageDialogArguments;

// The codes of the errors that say why nothing could be asked, so that a caller can
// tell the person in their own words: no display to show a dialog on, or no dialog
// program on this computer. Any other failure carries no code.
inline constexpr char kDialogNoDisplayCode[] = "no_display";
inline constexpr char kDialogMissingCode[] = "dialog_missing";

class HostDialogs {
 public:
  // `program` runs in place of zenity (tests hand in a script); `canAsk` false answers
  // every dialog with an error.
  HostDialogs(std::string program, bool canAsk);
  // zenity when a display exists.
  static HostDialogs forThisComputer();

  // The pressed button: "Yes" or "No" for a question, "Ok" for the others.
  base::Result<std::string> messageDialog(const MessageDialogOptions& options) const;
  // A box that tells and asks nothing: returns once it is started, with its process
  // for the caller to wait for or end.
  base::Result<base::Process> startMessageDialog(const MessageDialogOptions& options) const;
  // A path, or "" when the person cancels.
  base::Result<std::string> openDirectoryDialog(const FileDialogOptions& options) const;
  base::Result<std::string> openFileDialog(const FileDialogOptions& options) const;
  base::Result<std::vector<std::string>> openMultipleFilesDialog(
      const FileDialogOptions& options) const;
  base::Result<std::string> saveFileDialog(const FileDialogOptions& options) const;

 private:
  base::Result<std::vector<std::string>> runFileDialog(FileDialogKind kind,
                                                       const FileDialogOptions& options) const;
  base::Result<std::string> runSingleFileDialog(FileDialogKind kind,
                                                const FileDialogOptions& options) const;

  std::string program_;
  platform::ZenityDialogs zenity_;
  bool canAsk_;
};

}  // namespace rizodiv::webhost
