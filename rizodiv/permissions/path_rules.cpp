#include "rizodiv/permissions/path_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/file_status.h"
#include "base/strings.h"
#include "internal/deployment/url.h"
#include "platform/paths.h"
#include "rizodiv/app_data.h"
#include "rizodiv/permissions/override_state.h"

namespace rizodiv::permissions {

namespace {

constexpr char kDenylistBefore[] = "Command blocked by safety denylist (";
constexpr char kDenylistAfter[] =
    "). Grant a time-limited override in the Nimbrook Rizodiv app if you really mean it.";
constexpr char kOwnFolderBefore[] = "Command references Nimbrook Rizodiv's own folder (";
constexpr char kOwnFolderAfter[] = "), which no grant opens.";
constexpr char kShieldedBefore[] = "Command references a shielded path (";
constexpr char kShieldedAfter[] =
    "). Grant the matching override in the Nimbrook Rizodiv app to allow.";

constexpr char kReasonGit[] = "a git hook or git config runs programs the next time git is used";
constexpr char kReasonProgramFolder[] = "programs and start-up items live in ";
constexpr char kReasonStartupFile[] = "a shell start-up file runs every time a terminal opens";
constexpr char kReasonStartupFolder[] = "a shell start-up folder runs every time a terminal opens";
constexpr char kReasonLibrary[] =
    "~/Library holds start-up items and scripts that are run as programs";

constexpr std::string_view kStartupFiles[] = {
    ".zshrc",        ".zshenv",     ".zprofile",    ".zlogin",  ".zlogout",   ".bashrc",
    ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".gitconfig",
};
constexpr std::string_view kStartupFolders[] = {
    ".config/fish", ".config/git", ".zshrc.d", ".oh-my-zsh", ".config/environment.d",
};
constexpr std::string_view kLibraryExceptions[] = {"Mobile Documents", "CloudStorage"};

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = base::asciiLower(c);
  return out;
}

std::string slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// The path elements of a slash-separated text; empty elements dropped.
std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// `path` equals `dir` or lies below it, ignoring letter case.
bool hasPathPrefixFold(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty() || path.size() < dir.size()) return false;
  if (!base::equalFold(path.substr(0, dir.size()), dir)) return false;
  return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

// The cleaned form of `path` and, when it differs, its canonical form.
std::vector<std::string> spellings(const std::string& path) {
  std::vector<std::string> out{deployment::cleanPath(path)};
  if (auto canonical = canonicalPath(path); canonical && *canonical != out.front()) {
    out.push_back(*canonical);
  }
  return out;
}

std::string homeFolder() {
  auto home = platform::homeDir();
  if (!home || home->empty()) return {};
  std::string h = slashes(*home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h;
}

base::Result<std::string> currentDir() {
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) return base::fail(base::Error::fromErrno("getwd", errno));
  return std::string(cwd.get());
}

// A sensitive-path rule: a test of a slash-separated path and the kind that opens
// it. The own-folder rule is tested whatever is granted.
struct SensitiveRule {
  bool (*matches)(std::string_view path);
  const char* kind;
  bool ownFolder;
};

// The program's own folder, ".nimbrook", wherever it appears in the path.
bool inNimbrookFolder(std::string_view path) {
  for (std::string_view e : elements(path)) {
    if (base::equalFold(e, ".nimbrook")) return true;
  }
  return false;
}

// Tried in order; the first rule that applies decides. The pattern rules for keys,
// credentials, browser data, mail, wallets and system secrets come with the
// regular-expression engine; until then the own-folder rule is the only one.
const SensitiveRule kSensitiveRules[] = {
    {inNimbrookFolder, kGrantAll, true},
};

// A rule of the shell command denylist: a test of the whole command text and the
// kind that opens it. The table comes with the regular-expression engine.
struct DenylistRule {
  bool (*matches)(std::string_view command);
  const char* kind;
};
const std::vector<DenylistRule>& denylistRules() {
  static const std::vector<DenylistRule> rules;
  return rules;
}

// The folders where programs and start-up items live, as the local apps name them
// for folders offered to apps. That list is not kept yet, so none is shielded.
std::vector<std::string> programFolders() { return {}; }

// The word lies in the program's own data folder, taken lexically or canonically.
bool mentionsOwnData(const std::string& path) {
  std::string own = appDataDir();
  if (own.empty()) return false;
  if (hasPathPrefixFold(deployment::cleanPath(path), deployment::cleanPath(own))) return true;
  auto canonical = canonicalPath(path);
  if (!canonical) return false;
  auto canonicalOwn = canonicalPath(own);
  return hasPathPrefixFold(*canonical, canonicalOwn ? *canonicalOwn : own);
}

// "(^|/)\.git/((.+/)?hooks(/|$)|(.+/)?config(\.worktree)?$)" on a lower-cased,
// slash-separated path: a hooks folder or a config file anywhere below a .git folder.
bool gitRunsIt(std::string_view lowered) {
  auto parts = elements(lowered);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != ".git") continue;
    for (size_t j = i + 1; j < parts.size(); ++j) {
      if (parts[j] == "hooks") return true;
    }
    std::string_view last = parts.back();
    if (last == "config" || last == "config.worktree") return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> canonicalPath(const std::string& path) {
  std::string p = path;
  if (p.empty() || p.front() != '/') {
    auto cwd = currentDir();
    if (!cwd) return cwd;
    p = deployment::cleanPath(*cwd + "/" + p);
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();

  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(p.c_str(), nullptr), &::free);
  if (resolved) return std::string(resolved.get());
  const int err = errno;
  auto failure = base::fail(base::Error::fromErrno("resolve " + p, err));
  if (err != ENOENT) return failure;
  // A dangling link exists even though what it names does not: resolving its
  // parent and re-joining would hide where the link points.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return failure;

  std::string parent = base::dirName(p);
  std::string last = base::baseName(p);
  if (parent == p || last.empty() || last == "." || last == "..") return failure;
  auto canonicalParent = canonicalPath(parent);
  if (!canonicalParent) return canonicalParent;
  return base::joinPath(*canonicalParent, last);
}

bool pathWithinRoots(const std::string& path, const std::vector<std::string>& roots) {
  // An empty text would canonicalise to the working folder; neither a path nor a
  // root is ever meant that way.
  if (path.empty()) return false;
  auto canonical = canonicalPath(path);
  if (!canonical) return false;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    auto canonicalRoot = canonicalPath(root);
    if (!canonicalRoot) continue;
    const std::string& r = *canonicalRoot;
    if (*canonical == r || r == "/" ||
        (canonical->size() > r.size() && canonical->compare(0, r.size(), r) == 0 &&
         (*canonical)[r.size()] == '/')) {
      return true;
    }
  }
  return false;
}

std::string matchSensitivePathRules(const std::string& path, const GrantTest& granted,
                                    bool skipOwnFolder) {
  if (path.empty()) return {};
  auto canonical = canonicalPath(path);
  if (!canonical) return kGrantAll;
  std::string whole = slashes(*canonical);
  std::vector<std::string> candidates{whole};
  // Rules anchored at the start of the text then also apply below the home folder.
  if (std::string home = homeFolder(); !home.empty() && whole.starts_with(home)) {
    candidates.push_back(whole.substr(home.size()));
  }
  for (const auto& rule : kSensitiveRules) {
    if (rule.ownFolder && skipOwnFolder) continue;
    if (!rule.ownFolder && granted && granted(rule.kind)) continue;
    for (const auto& candidate : candidates) {
      if (rule.matches(candidate)) return rule.kind;
    }
  }
  return {};
}

std::string sensitivePathKind(const overrideState& state, const std::string& path) {
  return matchSensitivePathRules(
      path, [&state](const std::string& kind) { return state.isActive(kind); }, false);
}

std::string runsWhenWritten(const std::string& path) {
  const std::string home = homeFolder();
  for (const auto& candidate : spellings(path)) {
    if (gitRunsIt(lowerAscii(slashes(candidate)))) return kReasonGit;

    for (const auto& folder : programFolders()) {
      for (const auto& form : spellings(folder)) {
        if (hasPathPrefixFold(candidate, form)) return kReasonProgramFolder + form;
      }
    }

    if (home.empty()) continue;
    const std::string cleaned = deployment::cleanPath(candidate);
    for (std::string_view name : kStartupFiles) {
      if (base::equalFold(cleaned, base::joinPath(home, std::string(name)))) {
        return kReasonStartupFile;
      }
    }
    for (std::string_view folder : kStartupFolders) {
      for (const auto& form : spellings(base::joinPath(home, std::string(folder)))) {
        if (hasPathPrefixFold(candidate, form)) return kReasonStartupFolder;
      }
    }
    const std::string library = base::joinPath(home, "Library");
    for (const auto& form : spellings(library)) {
      if (!hasPathPrefixFold(candidate, form)) continue;
      bool excepted = false;
      for (std::string_view exception : kLibraryExceptions) {
        for (const auto& exForm : spellings(base::joinPath(form, std::string(exception)))) {
          excepted = excepted || hasPathPrefixFold(candidate, exForm);
        }
      }
      if (!excepted) return kReasonLibrary;
    }
  }
  return {};
}

std::string expandPathToken(const std::string& word, const std::string& home) {
  auto envOr = [&home](const char* name, const char* a, const char* b) -> std::string {
    const char* v = ::getenv(name);
    if (v != nullptr && *v != '\0') return v;
    if (home.empty()) return {};
    return base::joinPath(base::joinPath(home, a), b);
  };
  const std::pair<std::string_view, std::string> table[] = {
      {"~", home},
      {"$HOME", home},
      {"${HOME}", home},
      {"%USERPROFILE%", home},
      {"%HOMEPATH%", home},
      {"%APPDATA%", envOr("APPDATA", "AppData", "Roaming")},
      {"%LOCALAPPDATA%", envOr("LOCALAPPDATA", "AppData", "Local")},
  };
  for (const auto& [prefix, replacement] : table) {
    if (replacement.empty() || word.size() < prefix.size()) continue;
    if (!base::equalFold(std::string_view(word).substr(0, prefix.size()), prefix)) continue;
    std::string rest = word.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '\\') continue;
    rest = slashes(rest);
    size_t lead = rest.find_first_not_of('/');
    rest = lead == std::string::npos ? std::string() : rest.substr(lead);
    return deployment::cleanPath(rest.empty() ? replacement : replacement + "/" + rest);
  }
  return !word.empty() && word.front() == '/' ? word : std::string();
}

CommandFilter checkCommandFiltered(const overrideState& state, const std::string& command) {
  for (const auto& rule : denylistRules()) {
    if (!state.isActive(rule.kind) && rule.matches(command)) {
      return {rule.kind, kDenylistBefore + std::string(rule.kind) + kDenylistAfter};
    }
  }
  const std::string home = homeFolder();
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t pos = 0;
  while (pos < command.size()) {
    size_t start = command.find_first_not_of(kSpace, pos);
    if (start == std::string::npos) break;
    size_t end = command.find_first_of(kSpace, start);
    if (end == std::string::npos) end = command.size();
    pos = end;

    std::string_view word = std::string_view(command).substr(start, end - start);
    size_t first = word.find_first_not_of("\"'");
    if (first == std::string_view::npos) continue;
    word = word.substr(first, word.find_last_not_of("\"'") - first + 1);
    std::string token(word);

    std::string expanded = expandPathToken(token, home);
    if (expanded.empty()) continue;
    if (mentionsOwnData(expanded)) {
      return {kGrantAll, kOwnFolderBefore + token + kOwnFolderAfter};
    }
    if (std::string kind = sensitivePathKind(state, expanded); !kind.empty()) {
      return {kind, kShieldedBefore + token + kShieldedAfter};
    }
  }
  return {};
}

}  // namespace rizodiv::permissions
