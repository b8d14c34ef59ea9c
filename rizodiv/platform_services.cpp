#include "rizodiv/platform_services.h"

#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>

#include "base/file_status.h"
#include "base/go_format.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "platform/autostart.h"
#include "platform/dialogs.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "platform/paths.h"

namespace rizodiv {
namespace {

constexpr char kLocateExecutableError[] = "cannot locate the executable: %w";
constexpr char kWriteRunEntryError[] = "cannot write the Run entry: %w";
constexpr char kRemoveRunEntryError[] = "cannot remove the Run entry: %w";
constexpr char kFolderPickerError[] = "Could not open the folder picker: %w";

constexpr char kOneDriveVariable[] = "OneDrive";
constexpr char kLabelKey[] = "label";
constexpr char kPathKey[] = "path";

// A user folder: its label, the user-directory setting that may place it
// elsewhere (empty: none), and its place under the home folder otherwise.
struct HomeFolder {
  const char* label;
  const char* userDir;
  const char* underHome;
};
constexpr HomeFolder kLeadingHomeFolders[] = {
    {"Documents", "DOCUMENTS", "Documents"},
    {"Desktop", "DESKTOP", "Desktop"},
    {"Downloads", "DOWNLOAD", "Downloads"},
    {"Pictures", "PICTURES", "Pictures"},
};
struct OneDriveFolder {
  const char* label;
  const char* underOneDrive;
};
constexpr OneDriveFolder kOneDriveFolders[] = {
    {"OneDrive Documents", "Documents"},
    {"OneDrive Desktop", "Desktop"},
};
constexpr HomeFolder kTrailingHomeFolders[] = {
    {"source/repos", "", "source/repos"},
    {"Projects", "", "Projects"},
    {"dev", "", "dev"},
    {"code", "", "code"},
};

// The shortest lexically equal path: no repeated separators, no "." elements,
// ".." elements removed with the element before them (at the root they vanish).
// "" becomes ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinClean(const std::string& dir, const std::string& name) {
  return cleanPath(base::joinPath(dir, name));
}

std::vector<folderCandidate> appendHomeFolders(std::vector<folderCandidate> list,
                                               std::span<const HomeFolder> folders,
                                               const FolderSources& sources) {
  for (const HomeFolder& folder : folders) {
    std::string fallback = joinClean(sources.home, folder.underHome);
    std::string path =
        *folder.userDir != '\0' ? sources.userDirs.get(folder.userDir, fallback) : fallback;
    list = appendIfDir(std::move(list), folder.label, path);
  }
  return list;
}

std::string exitText(const std::string& program, const base::ExitStatus& status) {
  if (status.exited) return base::sprintf("%s: exit status %d", program, status.code);
  return base::sprintf("%s: signal %d", program, status.signal);
}

}  // namespace

std::vector<folderCandidate> appendIfDir(std::vector<folderCandidate> list,
                                         const std::string& label, const std::string& path) {
  if (path.empty()) return list;
  auto status = base::statPath(path);
  if (!status || !status->isDir) return list;
  for (const folderCandidate& listed : list) {
    if (base::equalFold(listed.path, path)) return list;
  }
  list.push_back({label, path});
  return list;
}

FolderSources FolderSources::fromEnvironment() {
  FolderSources sources;
  if (auto home = platform::homeDir(); home && !home->empty()) sources.home = *home;
  if (const char* oneDrive = std::getenv(kOneDriveVariable)) sources.oneDrive = oneDrive;
  if (!sources.home.empty()) {
    sources.userDirs = platform::UserDirs::load(platform::userDirsFile(sources.home), sources.home);
  }
  return sources;
}

std::vector<folderCandidate> commonFolderCandidates(const FolderSources& sources) {
  std::vector<folderCandidate> list;
  const bool haveHome = !sources.home.empty();
  if (haveHome) list = appendHomeFolders(std::move(list), kLeadingHomeFolders, sources);
  if (!sources.oneDrive.empty()) {
    for (const OneDriveFolder& folder : kOneDriveFolders) {
      list = appendIfDir(std::move(list), folder.label,
                         joinClean(sources.oneDrive, folder.underOneDrive));
    }
  }
  if (haveHome) list = appendHomeFolders(std::move(list), kTrailingHomeFolders, sources);
  return list;
}

std::vector<folderCandidate> commonFolderCandidates() {
  return commonFolderCandidates(FolderSources::fromEnvironment());
}

nlohmann::json toJson(const std::vector<folderCandidate>& candidates) {
  nlohmann::json list = nlohmann::json::array();
  for (const folderCandidate& c : candidates) {
    list.push_back({{kLabelKey, c.label}, {kPathKey, c.path}});
  }
  return list;
}

nlohmann::json GetCommonFolders() { return toJson(commonFolderCandidates()); }

PlatformServices::PlatformServices(Parts parts, base::Clock& clock)
    : parts_(std::move(parts)), clock_(clock) {}

void PlatformServices::notifyOS(const std::string& title, const std::string& body,
                                platform::NoticeClick onClick) {
  {
    std::lock_guard lock(throttleMu_);
    base::TimePoint now = clock_.now();
    // A clock set back counts as time passed: it must not silence notices until
    // it catches up with the last one.
    if (lastShown_ && now >= *lastShown_ && now - *lastShown_ < kNotifyMinInterval) return;
    lastShown_ = now;
  }
  if (!parts_.notifier) return;
  base::spawnTask("notify", [notifier = parts_.notifier, title, body, onClick = std::move(onClick)] {
    (void)notifier->notify(title, body, onClick);
  });
}

base::Status PlatformServices::revealPath(const std::string& path) {
  // File managers answer with all kinds of exit statuses even when the folder
  // opened; only not getting the opener started says something went wrong.
  auto opened = parts_.opener->open(cleanPath(path));
  if (!opened) return base::fail(opened.error());
  return {};
}

base::Status PlatformServices::openPath(const std::string& target) {
  auto opened = parts_.opener->open(target);
  if (!opened) return base::fail(opened.error());
  const std::optional<base::ExitStatus>& status = *opened;
  if (status && !(status->exited && status->code == 0)) {
    return base::fail(exitText(parts_.opener->program(), *status));
  }
  return {};
}

bool PlatformServices::launchAtLoginEnabled() {
  auto value = parts_.runKey->read(std::string(kRunValue));
  return value && !value->empty();
}

base::Status PlatformServices::setLaunchAtLoginEnabled(bool on) {
  if (on) {
    auto exe = parts_.executable();
    if (!exe) return base::fail(base::errorf(kLocateExecutableError, exe.error()));
    if (auto written = parts_.runKey->write(std::string(kRunValue), "\"" + *exe + "\""); !written) {
      return base::fail(base::errorf(kWriteRunEntryError, written.error()));
    }
    return {};
  }
  auto removed = parts_.runKey->del(std::string(kRunValue));
  if (!removed && !removed.error().isNotExist()) {
    return base::fail(base::errorf(kRemoveRunEntryError, removed.error()));
  }
  return {};
}

std::string PlatformServices::RevealFolder(const std::string& path, const AllowedPathFn& allowed) {
  if (path.empty() || !allowed || !allowed(path)) return kFolderNotAllowed;
  auto revealed = revealPath(path);
  return revealed ? std::string() : revealed.error().message();
}

base::Result<std::string> SelectFolders(platform::Dialogs* dialogs) {
  if (dialogs == nullptr) return base::fail(kFolderPickerNotReady);
  auto chosen = dialogs->chooseFolder(kFolderPickerTitle);
  if (!chosen) return base::fail(base::errorf(kFolderPickerError, chosen.error()));
  return *chosen;
}

PlatformServices& platformServices() {
  static PlatformServices services(
      PlatformServices::Parts{
          .notifier = std::make_shared<platform::DesktopNotifier>(),
          .opener = std::make_shared<platform::Opener>(),
          .runKey = std::make_shared<platform::XdgAutostart>(),
          .executable = appExecutable,
      },
      base::Clock::real());
  return services;
}

void notifyOS(const std::string& title, const std::string& body, platform::NoticeClick onClick) {
  platformServices().notifyOS(title, body, std::move(onClick));
}
base::Status revealPath(const std::string& path) { return platformServices().revealPath(path); }
base::Status openPath(const std::string& target) { return platformServices().openPath(target); }
bool launchAtLoginEnabled() { return platformServices().launchAtLoginEnabled(); }
base::Status setLaunchAtLoginEnabled(bool on) {
  return platformServices().setLaunchAtLoginEnabled(on);
}

}  // namespace rizodiv
