#include "rizodiv/permissions/write_shield.h"

#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "base/file_status.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internal/deployment/url.h"
#include "rizodiv/apps/folder_rules.h"
#include "rizodiv/permissions/path_rules.h"

namespace rizodiv::permissions {

namespace {

constexpr char kReasonGit[] = "a git hook or git config runs programs the next time git is used";
constexpr char kReasonProgramFolder[] = "programs and start-up items live in ";
constexpr char kReasonStartupFile[] = "a shell start-up file runs every time a terminal opens";
constexpr char kReasonStartupFolder[] = "a shell start-up folder runs every time a terminal opens";
constexpr char kReasonLibrary[] =
    "~/Library holds start-up items and scripts that are run as programs";

// Applied to a lower-cased, slash-separated path: a hooks folder anywhere inside a
// .git folder and everything in it, and a config or config.worktree file anywhere
// inside a .git folder. A bare repository's folder (named "<name>.git") counts as
// a .git folder, and so does a ".git" file: its "gitdir:" line tells git where
// the hooks and config to run are.
constexpr char kGitPattern[] =
    R"re((^|/)(\.git$|[^/]*\.git/((.+/)?hooks(/|$)|(.+/)?config(\.worktree)?$)))re";
// A repository's config names the "[core]" section; a bare repository or a git
// folder of any name is known by it.
constexpr char kGitCoreSection[] = "[core]";
// Larger than any config git writes; one that cannot be read is taken for a
// repository's.
constexpr size_t kMaxGitConfigBytes = 1 << 20;

constexpr std::string_view kStartupFiles[] = {
    ".zshrc",        ".zshenv",     ".zprofile",    ".zlogin",  ".zlogout",   ".bashrc",
    ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".gitconfig",
};
constexpr std::string_view kStartupFolders[] = {
    ".config/fish", ".config/git", ".zshrc.d", ".oh-my-zsh", ".config/environment.d",
};
constexpr std::string_view kLibraryExceptions[] = {"Mobile Documents", "CloudStorage"};

const RE2& gitPattern() {
  static const RE2 re(kGitPattern);
  return re;
}

std::string gitMatchable(const std::string& path) {
  std::string lowered = base::isValidUtf8(path) ? path : base::repairUtf8(path);
  for (char& c : lowered) c = c == '\\' ? '/' : base::asciiLower(c);
  return lowered;
}

// True when `path` is a "hooks" folder, or lies in one, beside a file "config"
// that is a repository's: a git folder that no name gives away.
bool inHooksBesideGitConfig(const std::string& path) {
  size_t start = 0;
  while (start < path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    if (end > start &&
        base::equalFold(std::string_view(path).substr(start, end - start), "hooks")) {
      const std::string config = path.substr(0, start) + "config";
      struct stat st {};
      if (::stat(config.c_str(), &st) == 0) {
        auto text = base::readFileCapped(config, kMaxGitConfigBytes);
        if (!text || base::asciiLower(*text).find(kGitCoreSection) != std::string::npos) {
          return true;
        }
      }
    }
    start = end + 1;
  }
  return false;
}

std::string join(const std::string& dir, std::string_view rest) {
  return deployment::cleanPath(dir + "/" + std::string(rest));
}

bool inAnySpelling(const std::string& candidate, const std::string& folder) {
  for (const auto& form : apps::spellings(folder)) {
    if (hasPathPrefixFold(candidate, form)) return true;
  }
  return false;
}

}  // namespace

std::string runsWhenWritten(const std::string& path) {
  if (path.empty()) return {};
  const std::vector<std::string> homes = homeForms();
  const std::string home = homes.empty() ? std::string() : homes.front();
  const std::vector<std::string> targets = apps::appWriteTargets();
  for (const auto& candidate : apps::spellings(path)) {
    if (RE2::PartialMatch(gitMatchable(candidate), gitPattern()) ||
        inHooksBesideGitConfig(candidate)) {
      return kReasonGit;
    }

    for (const auto& folder : targets) {
      for (const auto& form : apps::spellings(folder)) {
        if (hasPathPrefixFold(candidate, form)) return kReasonProgramFolder + form;
      }
    }

    if (home.empty()) continue;
    for (std::string_view name : kStartupFiles) {
      // The home as written and as resolved: a home reached through a link
      // (/home -> /var/home) is written both ways.
      for (const auto& form : homes) {
        if (base::equalFold(candidate, join(form, name))) return kReasonStartupFile;
      }
    }
    for (std::string_view folder : kStartupFolders) {
      if (inAnySpelling(candidate, join(home, folder))) return kReasonStartupFolder;
    }
    const std::string library = join(home, "Library");
    if (inAnySpelling(candidate, library)) {
      bool excepted = false;
      for (std::string_view exception : kLibraryExceptions) {
        excepted = excepted || inAnySpelling(candidate, join(library, exception));
      }
      if (!excepted) return kReasonLibrary;
    }
  }
  return {};
}

}  // namespace rizodiv::permissions
