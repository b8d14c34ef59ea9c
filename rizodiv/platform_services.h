// The small desktop services of the application shell: notifications, revealing
// and opening paths, launch at login, the quick-add folder suggestions and the
// folder picker. Each is a thin, fixed use of a platform part; what is fixed here
// is which text is shown, how failures read and which failures count.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/notifier.h"
#include "platform/user_dirs.h"
#include "rizodiv/entry.h"

namespace platform {
class Dialogs;
class Notifier;
class Opener;
class RunKeyOps;
}  // namespace platform

namespace rizodiv {

inline constexpr char kFolderNotAllowed[] = "Folder neautorizat";
inline constexpr char kFolderPickerNotReady[] =
    "The folder picker is not ready. Please reopen the app.";
inline constexpr char kFolderPickerTitle[] = "Alege un folder";
// Notices closer together than this are dropped.
inline constexpr base::Duration kNotifyMinInterval = std::chrono::seconds(2);

// A quick-add folder suggestion; the page gets {"label", "path"}.
struct folderCandidate {
  std::string label;
  std::string path;
  bool operator==(const folderCandidate&) const = default;
};

// `list` with {label, path} added when `path` is not empty, is a folder (links
// followed) and no entry of `list` has the same path ignoring case.
std::vector<folderCandidate> appendIfDir(std::vector<folderCandidate> list,
                                         const std::string& label, const std::string& path);

// Where the suggestions come from.
struct FolderSources {
  std::string home;      // empty when it cannot be determined
  std::string oneDrive;  // the "OneDrive" environment value
  platform::UserDirs userDirs;

  static FolderSources fromEnvironment();
};

// In order: the user's Documents, home/Rizodiv, Downloads and Pictures folders;
// the OneDrive Documents and Rizodiv folders; home/source/repos, Projects, dev
// and code. Home-based ones only when the home folder is known.
std::vector<folderCandidate> commonFolderCandidates(const FolderSources& sources);
std::vector<folderCandidate> commonFolderCandidates();
nlohmann::json toJson(const std::vector<folderCandidate>& candidates);
// The candidates of this session as the page takes them.
nlohmann::json GetCommonFolders();

// Whether a path may be shown to the person (inside a shared folder and outside
// the program's own data).
using AllowedPathFn = std::function<bool(const std::string&)>;

class PlatformServices {
 public:
  struct Parts {
    std::shared_ptr<platform::Notifier> notifier;
    std::shared_ptr<platform::Opener> opener;
    std::shared_ptr<platform::RunKeyOps> runKey;
    ExecutableQuery executable;
  };
  // `clock` must outlive this.
  PlatformServices(Parts parts, base::Clock& clock);

  // Shows a notice unless one was shown less than kNotifyMinInterval ago (across
  // all threads). The desktop is reached on a task of its own: the caller never
  // waits, and failures leave no trace beyond the notifier's own log line. A
  // click on the notice runs `onClick` when given.
  void notifyOS(const std::string& title, const std::string& body,
                platform::NoticeClick onClick = {});

  // Opens the folder `path` (cleaned of redundant separators, "." and "..") in
  // the file manager. The opener's exit status is not judged; only a failure to
  // start it is an error.
  base::Status revealPath(const std::string& path);
  // Opens a file or URL with its default program; a failure to start it and a
  // non-zero exit status are errors. There is no second program to fall back on.
  base::Status openPath(const std::string& target);

  // True when the launch-at-login entry exists and is not empty.
  bool launchAtLoginEnabled();
  // On writes the entry with the quoted executable path; off removes it, and
  // succeeds when there is none.
  base::Status setLaunchAtLoginEnabled(bool on);

  // "" once the folder is revealed, else the text to show. An empty path, or one
  // that `allowed` refuses, starts nothing.
  std::string RevealFolder(const std::string& path, const AllowedPathFn& allowed);

 private:
  const Parts parts_;
  base::Clock& clock_;

  std::mutex throttleMu_;  // guards lastShown_; taken alone, never across a call out
  std::optional<base::TimePoint> lastShown_;
};

// The chosen folder, asked through `dialogs` (the window's own folder dialog);
// "" when the person cancels. `dialogs` is null until the window exists.
base::Result<std::string> SelectFolders(platform::Dialogs* dialogs);

// The process's own services over the desktop of this session and the real
// clock, made on first use.
PlatformServices& platformServices();

// The services of platformServices(), for the rest of the program.
void notifyOS(const std::string& title, const std::string& body,
              platform::NoticeClick onClick = {});
base::Status revealPath(const std::string& path);
base::Status openPath(const std::string& target);
bool launchAtLoginEnabled();
base::Status setLaunchAtLoginEnabled(bool on);

}  // namespace rizodiv
