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
constexpr char kReasonSessionFile[] = "a desktop session start-up file runs every time you log in";
constexpr char kReasonEditorFile[] = "an editor start-up file runs every time the editor opens";
constexpr char kReasonEditorFolder[] = "an editor start-up folder runs every time the editor opens";
constexpr char kReasonFileAssociations[] =
    "the desktop's file associations choose the program that opens a file";
constexpr char kReasonPythonStartup[] = "Python runs this file every time it starts";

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

struct homePlace {
  std::string_view relative;
  const char* reason;
};
// Linux: files under the home folder that the desktop, a shell or an editor reads
// as code when it starts. Only these exact files count.
constexpr homePlace kLinuxStartupFiles[] = {
    // Sourced by Debian's default .bashrc.
    {".bash_aliases", kReasonStartupFile},
    // Run by the X session scripts; the PAM file sets the environment of every
    // log-in, LD_PRELOAD included.
    {".xsessionrc", kReasonSessionFile},
    {".xprofile", kReasonSessionFile},
    {".xinitrc", kReasonSessionFile},
    {".xsession", kReasonSessionFile},
    {".pam_environment", kReasonSessionFile},
    // Names the .desktop launcher that opens each type of file.
    {".config/mimeapps.list", kReasonFileAssociations},
    // Vim, Neovim and Emacs run these as their own code.
    {".vimrc", kReasonEditorFile},
    {".gvimrc", kReasonEditorFile},
    {".exrc", kReasonEditorFile},
    {".emacs", kReasonEditorFile},
    {".emacs.el", kReasonEditorFile},
};
// Linux: folders under the home folder whose every file an editor may run.
constexpr homePlace kLinuxStartupFolders[] = {
    {".vim", kReasonEditorFolder},
    {".config/nvim", kReasonEditorFolder},
    {".emacs.d", kReasonEditorFolder},
    {".config/emacs", kReasonEditorFolder},
};
// Applied to the lower-cased rest of a path below the home folder: the user site
// folder's .pth files (whose "import" lines run), usercustomize.py and
// sitecustomize.py, which every start of Python runs.
constexpr char kPythonStartupPattern[] =
    R"re(^/\.local/lib/python[0-9.]*/site-packages/([^/]*\.pth|usercustomize\.py|sitecustomize\.py)$)re";

const RE2& gitPattern() {
  static const RE2 re(kGitPattern);
  return re;
}

const RE2& pythonStartupPattern() {
  static const RE2 re(kPythonStartupPattern);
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
    for (const homePlace& file : kLinuxStartupFiles) {
      for (const auto& form : homes) {
        if (base::equalFold(candidate, join(form, file.relative))) return file.reason;
      }
    }
    for (const homePlace& folder : kLinuxStartupFolders) {
      if (inAnySpelling(candidate, join(home, folder.relative))) return folder.reason;
    }
    for (const auto& form : homes) {
      if (form.size() > 1 && hasPathPrefixFold(candidate, form) &&
          RE2::PartialMatch(gitMatchable(candidate.substr(form.size())), pythonStartupPattern())) {
        return kReasonPythonStartup;
      }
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
