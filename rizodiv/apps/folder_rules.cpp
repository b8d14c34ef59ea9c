#include "rizodiv/apps/folder_rules.h"

#include <stdlib.h>

#include <algorithm>

#include "base/file_status.h"
#include "base/go_format.h"
#include "internal/deployment/url.h"
#include "rizodiv/app_data.h"
#include "rizodiv/entry.h"
#include "rizodiv/files/child_modes.h"
#include "rizodiv/files/shell_supervisor.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/path_rules.h"

namespace rizodiv::apps {
namespace {

constexpr size_t kMaxRulePathBytes = 1024;

constexpr const char* kSystemSensitive[] = {
    "/etc/sudoers",         "/etc/shadow",         "/etc/master.passwd",
    "/private/etc/sudoers", "/private/etc/shadow", "/private/etc/master.passwd",
};

constexpr const char* kSystemProgramFolders[] = {
    "/Library/LaunchAgents", "/Library/LaunchDaemons", "/Applications",     "/usr/local/bin",
    "/usr/local/sbin",       "/opt/homebrew/bin",      "/opt/homebrew/sbin", "/opt/homebrew",
    "/usr/local",            "/opt/local",
};
// The system's own programs and libraries, the add-on programs beside them and
// what the boot loader starts: a file written there runs as the system's.
constexpr const char* kLinuxSystemProgramFolders[] = {
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/opt", "/boot",
};
constexpr const char* kHomeProgramFolders[] = {
    "Library/LaunchAgents",
    "Applications",
    ".config/autostart",
    ".config/systemd/user",
    ".local/bin",
    "bin",
    "go/bin",
    // Units, session-bus services and launchers the desktop starts by itself,
    // and those of Flatpak apps, which it reads the same way.
    ".local/share/systemd/user",
    ".local/share/dbus-1/services",
    ".local/share/applications",
    ".local/share/flatpak/exports",
    // Folders that language tool installers put on PATH, and the toolchains and
    // shims of the version managers, whose files run as "python", "node" or
    // "cargo" in every terminal.
    ".cargo/bin",
    ".rustup",
    ".deno/bin",
    ".bun/bin",
    ".dotnet/tools",
    ".cabal/bin",
    ".ghcup",
    ".npm-global/bin",
    ".yarn/bin",
    ".local/share/pnpm",
    ".pyenv",
    ".rbenv",
    ".nodenv",
    ".nvm",
    ".volta",
    ".asdf",
    ".local/share/mise",
    ".sdkman",
    ".juliaup",
    ".nix-profile",
};
constexpr const char* kStartupRoots[] = {"APPDATA", "ProgramData"};
constexpr char kStartMenuStartup[] = "Microsoft/Windows/Start Menu/Programs/Startup";
constexpr const char* kLibraryExceptions[] = {"Mobile Documents", "CloudStorage"};

std::string join(const std::string& dir, const std::string& rest) {
  return deployment::cleanPath(dir + "/" + rest);
}

std::string envValue(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool exists(const std::string& path) { return base::lstatPath(path).has_value(); }

std::optional<std::string> defaultOwnInstallPath() {
  auto exe = appExecutable();
  if (!exe || exe->empty()) return std::nullopt;
  auto resolved = permissions::canonicalPath(*exe);
  std::string path = resolved ? *resolved : *exe;
  if (size_t at = path.find(".app/"); at != std::string::npos) path.resize(at + 4);
  return path;
}

// The folders on the program's PATH: a file written into one runs when its name
// is typed. An entry that is the root, the home folder or a folder above it
// would make every file a program's, and is left out; so is a relative one.
std::vector<std::string> pathFolders(const std::string& home) {
  std::vector<std::string> out;
  const std::string path = envValue("PATH");
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string entry = path.substr(start, end - start);
    start = end + 1;
    if (!entry.starts_with('/')) continue;
    const std::string folder = deployment::cleanPath(entry);
    if (folder == "/" || (!home.empty() && permissions::hasPathPrefixFold(home, folder))) continue;
    out.push_back(folder);
  }
  return out;
}

}  // namespace

std::function<std::optional<std::string>()> ownInstallPath = defaultOwnInstallPath;

const base::Error& errFolderChanged() {
  static const base::Error e = base::Error::sentinel("folder changed");
  return e;
}

std::vector<std::string> spellings(const std::string& path) {
  std::vector<std::string> out{deployment::cleanPath(path)};
  if (auto canonical = permissions::canonicalPath(path); canonical && *canonical != out.front()) {
    out.push_back(*canonical);
  }
  return out;
}

bool pathsRelated(const std::string& a, const std::string& b) {
  return permissions::hasPathPrefixFold(a, b) || permissions::hasPathPrefixFold(b, a);
}

std::vector<std::string> appWriteTargets() {
  std::vector<std::string> out(std::begin(kSystemProgramFolders), std::end(kSystemProgramFolders));
  out.insert(out.end(), std::begin(kLinuxSystemProgramFolders),
             std::end(kLinuxSystemProgramFolders));
  const std::string home = permissions::homeFolder();
  if (!home.empty()) {
    for (const char* rest : kHomeProgramFolders) out.push_back(join(home, rest));
  }
  for (std::string& folder : pathFolders(home)) {
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  for (const char* name : kStartupRoots) {
    if (std::string value = envValue(name); !value.empty()) {
      out.push_back(join(value, kStartMenuStartup));
    }
  }
  if (auto own = ownInstallPath ? ownInstallPath() : std::nullopt; own && !own->empty()) {
    out.push_back(*own);
    // Every shell command starts through the small supervisor beside the
    // program, and every PDF is read by the small PDF executable there.
    if (size_t slash = own->rfind('/'); slash != std::string::npos && !own->ends_with(".app")) {
      out.push_back(own->substr(0, slash + 1) + files::kShellSupervisorExecutable);
      out.push_back(own->substr(0, slash + 1) + files::kPdfChildExecutable);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> systemSensitivePaths() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* p : kSystemSensitive) out.emplace_back(p, "etc_system");
  if (std::string root = envValue("SystemRoot"); !root.empty()) {
    out.emplace_back(join(root, "System32/config"), "etc_system");
    out.emplace_back(join(root, "System32/drivers/etc/hosts"), "etc_system");
  }
  return out;
}

std::optional<std::string> folderOverlapsSensitive(const std::string& folder) {
  // The places the sensitive-path rules stand for, in rule order: the first
  // match decides the kind reported.
  const std::vector<permissions::SensitivePlace>& homeSensitive =
      permissions::sensitiveHomePlaces();
  std::vector<std::pair<std::string, std::string>> places;
  if (std::string home = permissions::homeFolder(); !home.empty()) {
    for (const auto& p : homeSensitive) places.emplace_back(join(home, p.relative), p.kind);
  }
  for (auto& p : systemSensitivePaths()) places.push_back(std::move(p));
  for (const auto& [place, kind] : places) {
    for (const auto& form : spellings(place)) {
      if (pathsRelated(folder, form)) return kind;
    }
  }
  // A copy or another user's version of such a place inside the folder.
  for (const auto& p : homeSensitive) {
    if (exists(join(folder, p.relative))) return p.kind;
  }
  return std::nullopt;
}

std::optional<std::string> folderOverlapsWriteTarget(const std::string& folder) {
  for (const auto& target : appWriteTargets()) {
    for (const auto& form : spellings(target)) {
      if (pathsRelated(folder, form)) return form;
    }
  }
  if (std::string home = permissions::homeFolder(); !home.empty()) {
    for (const auto& library : spellings(join(home, "Library"))) {
      if (!permissions::hasPathPrefixFold(folder, library)) continue;
      bool excepted = false;
      for (const char* exception : kLibraryExceptions) {
        for (const auto& form : spellings(join(library, exception))) {
          excepted = excepted || permissions::hasPathPrefixFold(folder, form);
        }
      }
      if (!excepted) return library;
    }
  }
  return std::nullopt;
}

std::string hiddenComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (end > start && path[start] == '.') return path.substr(start, end - start);
    start = end + 1;
  }
  return {};
}

bool holdsGitRepository(const std::string& folder) {
  if (exists(join(folder, ".git"))) return true;
  auto head = base::lstatPath(join(folder, "HEAD"));
  if (!head || head->isDir) return false;
  auto objects = base::statPath(join(folder, "objects"));
  auto refs = base::statPath(join(folder, "refs"));
  return objects && objects->isDir && refs && refs->isDir;
}

base::Result<std::string> checkAppFolder(const std::string& appsRoot, std::string path,
                                         const std::string& mode) {
  if (std::string home = permissions::homeFolder(); !home.empty()) {
    if (path == "~") {
      path = home;
    } else if (path.starts_with("~/")) {
      path = join(home, path.substr(2));
    }
  }
  if (!path.starts_with('/')) return base::fail("The path must be absolute.");
  if (path.size() > kMaxRulePathBytes ||
      path.find_first_of(std::string("\0\n\r", 3)) != std::string::npos) {
    return base::fail("The path is not valid.");
  }
  auto canonical = permissions::canonicalPath(path);
  if (!canonical) return base::fail("That folder could not be found on this computer.");
  auto st = base::statPath(*canonical);
  if (!st) return base::fail("That folder does not exist on this computer.");
  if (!st->isDir) return base::fail("That is not a folder.");
  if (base::dirName(*canonical) == *canonical) return base::fail("That is the whole disk.");
  for (const std::string& own : {appDataDir(), appsRoot}) {
    if (own.empty()) continue;
    auto ownCanonical = permissions::canonicalPath(own);
    if (ownCanonical && pathsRelated(*canonical, *ownCanonical)) {
      return base::fail(
          "That folder holds this app's own settings or the installed apps' data, which no app "
          "may use.");
    }
  }
  if (std::string kind = permissions::matchSensitivePathRules(*canonical, nullptr, false);
      !kind.empty()) {
    return base::fail(
        base::sprintf("That folder holds sensitive files (%s).", permissions::labelFor(kind)));
  }
  if (auto kind = folderOverlapsSensitive(*canonical)) {
    return base::fail(base::sprintf(
        "That folder contains sensitive files (%s), which no app may use. Choose a more specific "
        "folder.",
        permissions::labelFor(*kind)));
  }
  if (mode != "write") return *canonical;
  if (auto target = folderOverlapsWriteTarget(*canonical)) {
    return base::fail(base::sprintf(
        "An app may not change files there: %s is where programs and start-up items live. It can "
        "be given that folder to read only.",
        *target));
  }
  if (std::string hidden = hiddenComponent(*canonical); !hidden.empty()) {
    return base::fail(base::sprintf(
        "An app may not change files in a hidden folder (%s): hidden folders hold settings and "
        "start-up code. It can be given that folder to read only.",
        hidden));
  }
  if (holdsGitRepository(*canonical)) {
    return base::fail(
        "An app may not change files in a folder that holds a git repository: its hooks run "
        "programs. It can be given that folder to read only.");
  }
  return *canonical;
}

std::optional<storedFolderFailure> checkStoredFolders(const std::string& appsRoot,
                                                      const appPermissions& perms) {
  for (const auto& f : perms.Folders) {
    if (f.Path.empty()) continue;
    auto canonical = checkAppFolder(appsRoot, f.Path, f.Mode);
    if (!canonical) return storedFolderFailure{f.Name, canonical.error()};
    auto st = base::lstatPath(f.Path);
    if (*canonical != f.Path || !st || st->isSymlink) {
      return storedFolderFailure{f.Name, errFolderChanged()};
    }
  }
  return std::nullopt;
}

}  // namespace rizodiv::apps
