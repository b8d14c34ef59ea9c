#include "rizodiv/permissions/named_run_places.h"

#include <dirent.h>
#include <glob.h>
#include <limits.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/private_file.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "internal/deployment/url.h"
#include "platform/folder_watch.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/permissions/testing/home_link_scan.h"

namespace rizodiv::permissions {
namespace {

// Larger than any configuration file a person writes by hand.
constexpr size_t kMaxConfigBytes = 1 << 20;
// Git stops following includes at this depth too.
constexpr int kMaxIncludeDepth = 10;
// How far up from a written file a repository's top folder is looked for.
constexpr int kMaxRepositoryDepth = 128;

constexpr std::string_view kZshStartupFiles[] = {".zshenv", ".zprofile", ".zshrc", ".zlogin",
                                                 ".zlogout"};

std::string envValue(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string clean(const std::string& path) { return deployment::cleanPath(path); }

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// "~" and "~/..." from the home; an absolute path as it is; anything else taken
// from `base` (none when `base` is empty).
std::string absoluteFrom(const std::string& value, const std::string& base,
                         const std::string& home) {
  if (value == "~" || value.starts_with("~/")) {
    return home.empty() ? std::string() : clean(home + value.substr(1));
  }
  if (value.starts_with('/')) return clean(value);
  if (base.empty() || value.empty()) return {};
  return clean(base + "/" + value);
}

std::optional<std::string> readSmall(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::readFileCapped(path, kMaxConfigBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// --- git configuration ---

// One "key = value" of a git configuration file, with its section's name
// lower-cased ("core", "include", "includeif") and its key lower-cased.
struct gitSetting {
  std::string section;
  std::string key;
  std::string value;
};

// The value part of a line: quotes removed, escapes taken, a comment ended,
// outer blanks trimmed; as git reads it, except that a value is not continued
// on the next line.
std::string gitValue(std::string_view rest) {
  std::string out;
  bool quoted = false;
  size_t keep = 0;  // the length without trailing unquoted blanks
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      quoted = !quoted;
      keep = out.size();
      continue;
    }
    if (c == '\\' && i + 1 < rest.size()) {
      const char next = rest[++i];
      out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next == 'b' ? '\b' : next);
      keep = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (!quoted && (c == ' ' || c == '\t')) {
      if (!out.empty()) out.push_back(c);
      continue;
    }
    out.push_back(c);
    keep = out.size();
  }
  out.resize(keep);
  return out;
}

std::vector<gitSetting> parseGitConfig(std::string_view text) {
  std::vector<gitSetting> out;
  std::string section;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view name = line.substr(1, close - 1);
      const size_t cut = name.find_first_of(" \t.\"");
      section = base::asciiLower(name.substr(0, cut));
      line.remove_prefix(close + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    }
    size_t keyEnd = 0;
    while (keyEnd < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[keyEnd])) || line[keyEnd] == '-')) {
      ++keyEnd;
    }
    if (keyEnd == 0) continue;
    std::string key = base::asciiLower(line.substr(0, keyEnd));
    std::string_view rest = line.substr(keyEnd);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // A key alone is a true boolean; it names no path.
    if (rest.empty() || rest.front() != '=') continue;
    out.push_back({section, std::move(key), gitValue(rest.substr(1))});
  }
  return out;
}

// The core.hooksPath values of `file` and of the files it includes, as written.
void hooksPathsOf(const std::string& file, const std::string& home, int depth,
                  std::vector<std::string>& seen, std::vector<std::string>& values) {
  if (depth > kMaxIncludeDepth || std::find(seen.begin(), seen.end(), file) != seen.end()) return;
  seen.push_back(file);
  auto text = readSmall(file);
  if (!text) return;
  for (const gitSetting& s : parseGitConfig(*text)) {
    if (s.section == "core" && s.key == "hookspath") {
      values.push_back(s.value);
    } else if ((s.section == "include" || s.section == "includeif") && s.key == "path") {
      // A condition is not judged: a hooks folder git might use is shielded.
      const std::string included = absoluteFrom(s.value, parentOf(file), home);
      if (!included.empty()) hooksPathsOf(included, home, depth + 1, seen, values);
    }
  }
}

// The repository holding `path`: its top folder and its git folder.
struct repository {
  std::string top;
  std::string gitDir;
};

std::optional<repository> repositoryOf(const std::string& path) {
  std::string dir = parentOf(path);
  for (int i = 0; i < kMaxRepositoryDepth; ++i) {
    const std::string dotGit = dir == "/" ? "/.git" : dir + "/.git";
    struct stat st {};
    if (::lstat(dotGit.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return repository{dir, dotGit};
      if (S_ISREG(st.st_mode)) {
        // A worktree's or submodule's ".git" file: "gitdir: <folder>".
        auto text = readSmall(dotGit);
        if (text && text->starts_with("gitdir:")) {
          std::string target = text->substr(7);
          target.erase(0, target.find_first_not_of(" \t"));
          target.erase(target.find_last_not_of(" \t\r\n") + 1);
          std::string gitDir = absoluteFrom(target, dir, "");
          if (!gitDir.empty()) return repository{dir, gitDir};
        }
        return std::nullopt;
      }
    }
    if (dir == "/") break;
    dir = parentOf(dir);
  }
  return std::nullopt;
}

// --- SSH's included files ---

// ssh stops following Include at this depth too.
constexpr int kMaxSshIncludeDepth = 16;
// Of the files that a pattern names, how many are read for their own Includes.
constexpr size_t kMaxSshIncludedFiles = 256;

// The words of an ssh_config line after its keyword, double quotes removed.
std::vector<std::string> sshArguments(std::string_view rest) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (const char c : rest) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (any) out.push_back(std::move(word));
      word.clear();
      any = false;
    } else {
      word.push_back(c);
      any = true;
    }
  }
  if (any) out.push_back(std::move(word));
  return out;
}

void sshIncludesOf(const std::string& file, const std::string& home, int depth,
                   std::vector<std::string>& seen, std::vector<std::string>& patterns) {
  if (depth > kMaxSshIncludeDepth || seen.size() >= kMaxSshIncludedFiles ||
      std::find(seen.begin(), seen.end(), file) != seen.end()) {
    return;
  }
  seen.push_back(file);
  auto text = readSmall(file);
  if (!text) return;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const size_t keyEnd = std::min(line.find_first_of(" \t="), line.size());
    if (!base::equalFold(line.substr(0, keyEnd), "include")) continue;
    line.remove_prefix(keyEnd);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() == '=') line.remove_prefix(1);
    for (const std::string& word : sshArguments(line)) {
      // A user's files are taken from ~/.ssh when not absolute.
      const std::string pattern =
          absoluteFrom(word, home.empty() ? std::string() : home + "/.ssh", home);
      if (pattern.empty()) continue;
      patterns.push_back(pattern);
      glob_t found{};
      if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
          sshIncludesOf(found.gl_pathv[i], home, depth + 1, seen, patterns);
        }
      }
      ::globfree(&found);
    }
  }
}

// --- shell variables ---

// A value as a zshenv line gives it, with the home and the XDG folders put in;
// empty when it holds anything else a shell would expand.
std::string expandShellValue(std::string value, const std::string& home) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string config = envValue("XDG_CONFIG_HOME");
  if (config.empty()) config = home + "/.config";
  const std::pair<std::string, std::string> known[] = {
      {"${XDG_CONFIG_HOME:-$HOME/.config}", config},
      {"${XDG_CONFIG_HOME:-${HOME}/.config}", config},
      {"${XDG_CONFIG_HOME:-~/.config}", config},
      {"${XDG_CONFIG_HOME}", config},
      {"$XDG_CONFIG_HOME", config},
      {"${HOME}", home},
      {"$HOME", home},
  };
  for (const auto& [name, replacement] : known) {
    for (size_t at = value.find(name); at != std::string::npos;
         at = value.find(name, at + replacement.size())) {
      value.replace(at, name.size(), replacement);
    }
  }
  if (value.find('$') != std::string::npos || value.find('`') != std::string::npos) return {};
  const std::string path = absoluteFrom(value, "", home);
  return path;
}

// The ZDOTDIR values a zshenv sets ("ZDOTDIR=...", "export ZDOTDIR=...",
// ": ${ZDOTDIR:=...}").
std::vector<std::string> zdotdirsSetIn(const std::string& file, const std::string& home) {
  static const RE2 assign(R"re((?:^|[\s;&|])ZDOTDIR=("[^"]*"|'[^']*'|[^\s;&|)]+))re");
  static const RE2 fallback(R"re(\$\{ZDOTDIR:?=([^}]*)\})re");
  std::vector<std::string> out;
  auto text = readSmall(file);
  if (!text) return out;
  for (const RE2* re : {&assign, &fallback}) {
    re2::StringPiece input(*text);
    std::string value;
    while (RE2::FindAndConsume(&input, *re, &value)) {
      if (std::string dir = expandShellValue(value, home); !dir.empty()) out.push_back(dir);
    }
  }
  return out;
}

// --- the home's links ---

// As many links in a row as the system follows.
constexpr int kMaxLinkHops = 40;

// What `link` resolves to, canonical; also when what it names does not exist
// yet (a dotfile manager's link made before its file), which the file's first
// write then creates.
std::optional<std::string> linkTarget(const std::string& link) {
  if (auto target = canonicalPath(link)) return std::move(*target);
  std::string at = link;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::string to(PATH_MAX, '\0');
    const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
    if (n <= 0 || static_cast<size_t>(n) >= to.size()) return std::nullopt;
    to.resize(static_cast<size_t>(n));
    at = absoluteFrom(to, parentOf(at), "");
    if (at.empty()) return std::nullopt;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;
    auto target = canonicalPath(at);
    if (!target) return std::nullopt;
    return std::move(*target);
  }
  return std::nullopt;
}

// A link to the home, above it or to the root (Wine's drive "z:") would make
// every file of the home stand for a place below the link.
bool holdsTheHome(const std::string& target, const std::string& home) {
  return target == "/" || target == home || home.starts_with(target + "/");
}

// How far below the home, how many folders and how many entries one scan reads
// of each rank (below).
constexpr int kLinkScanDepth = 4;
constexpr size_t kLinkScanFolders = 2000;
constexpr size_t kLinkScanEntries = 100000;
constexpr std::chrono::seconds kLinkScanKept{30};

// Folders that hold caches, downloads and installed packages by the thousand,
// and no place of a person's own start-up.
constexpr std::string_view kLinkScanSkipped[] = {
    ".cache", ".git",     "node_modules", ".var",          "snap",
    ".npm",   "registry", "Trash",        "site-packages", "dist-packages",
    "Steam",  "flatpak",  "caches",       "repository",    ".rustup",
};
// Folders of the home without a leading dot that hold run places.
constexpr std::string_view kLinkScanPlainFolders[] = {"bin", "go", "perl5", "R"};

struct folderStamp {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
};

// The links of one scan, looked up by what they resolve to.
struct linkSet {
  std::vector<homeAlias> links;
  // For each target, the places (indexes into `links`) that resolve to it.
  std::unordered_multimap<std::string_view, size_t> byTarget;
};

std::shared_ptr<const linkSet> indexed(std::vector<homeAlias> links) {
  auto set = std::make_shared<linkSet>();
  set->links = std::move(links);
  set->byTarget.reserve(set->links.size());
  for (size_t i = 0; i < set->links.size(); ++i) set->byTarget.emplace(set->links[i].target, i);
  return set;
}

struct linkScan {
  std::string home;
  std::vector<folderStamp> folders;
  // Each link found, with what it resolved to when last resolved.
  std::shared_ptr<const linkSet> links;
  // When the links were last resolved.
  std::chrono::steady_clock::time_point at;
  // Every folder read, watched from before it was read: a change in one is told
  // rather than looked for. Null when the system would not watch them all; the
  // stamps of `folders` are compared then.
  std::unique_ptr<platform::FolderWatch> watch;
  // The budget of entries cut the scan short: any entry made or removed moves
  // where it stops. Otherwise an entry that is neither a folder nor a link
  // changes nothing it found: the folders read, and the order they are read in,
  // follow from the folders and links alone.
  bool entriesCut = false;
};

std::optional<folderStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return folderStamp{path, st.st_dev, st.st_ino, st.st_mtim};
}

bool unchanged(const linkScan& scan) {
  return std::all_of(scan.folders.begin(), scan.folders.end(), [](const folderStamp& f) {
    auto now = stampOf(f.path);
    return now && now->dev == f.dev && now->ino == f.ino && now->mtime.tv_sec == f.mtime.tv_sec &&
           now->mtime.tv_nsec == f.mtime.tv_nsec;
  });
}

bool scanned(std::string_view name, int depth) {
  if (std::find(std::begin(kLinkScanSkipped), std::end(kLinkScanSkipped), name) !=
      std::end(kLinkScanSkipped)) {
    return false;
  }
  return depth > 1 || name.starts_with('.') ||
         std::find(std::begin(kLinkScanPlainFolders), std::end(kLinkScanPlainFolders), name) !=
             std::end(kLinkScanPlainFolders);
}

// Whether a folder at `path` is one the scan reads, or would read were it there.
bool readByScan(const linkScan& scan, const std::string& path) {
  if (path.size() <= scan.home.size()) return true;
  const std::string_view below = std::string_view(path).substr(scan.home.size());
  const int depth = static_cast<int>(std::count(below.begin(), below.end(), '/'));
  return depth < kLinkScanDepth && scanned(below.substr(below.rfind('/') + 1), depth);
}

// Whether a change told by the watch can change what the scan found: a folder
// it reads made, removed or moved changes which folders are read; a link, which
// links there are. A file the program or the person writes changes nothing, nor
// does a folder the scan would not read (a project folder made in the home).
bool changesScan(const linkScan& scan, const platform::FolderWatch::Change& change) {
  if (scan.entriesCut) return true;
  if (change.folder) return readByScan(scan, change.path);
  if (change.gone) {
    return std::any_of(scan.links->links.begin(), scan.links->links.end(),
                       [&](const homeAlias& link) { return link.place == change.path; });
  }
  // What is there now: a link made and at once replaced by a file is no link.
  struct stat st {};
  return ::lstat(change.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True while nothing the scan read has changed. With a watch this reads no
// folder; without one, every folder is looked at again.
bool stillHolds(linkScan& scan) {
  if (!scan.watch) return unchanged(scan);
  const auto told = scan.watch->take();
  if (told.lost) return false;
  return std::none_of(told.changes.begin(), told.changes.end(),
                      [&](const platform::FolderWatch::Change& c) { return changesScan(scan, c); });
}

struct closeDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The home itself and the folders that hold most start-up places are read
// whole, whatever their size.
bool readWhole(const std::string& path, const std::string& home) {
  return path == home || path == home + "/.config" || path == home + "/.local" ||
         path == home + "/.local/share";
}

// Which folders a scan reads first, and whose budget they take. The folders
// read whole come first; then what lies below ~/.config and ~/.local, where
// the programs' own start-up places are; then the rest of the home's hidden and
// program folders. Each of the last two ranks has a budget of its own, so that
// no number of folders of one rank can push the links of the other out.
constexpr int kLinkScanRanks = 3;

int rankOf(const std::string& path, const std::string& home) {
  if (readWhole(path, home)) return 0;
  const std::string_view below = std::string_view(path).substr(home.size());
  return below.starts_with("/.config/") || below.starts_with("/.local/") ? 1 : 2;
}

// Folders are read breadth first within each rank, so the budgets go to the
// places nearest the home. A folder reached through a link is read through it:
// the links inside it are found under the names the rules know.
linkScan scanHome(const std::string& home) {
  linkScan scan{home, {}, {}, std::chrono::steady_clock::now(), platform::FolderWatch::create()};
  std::vector<homeAlias> links;
  std::deque<std::pair<std::string, int>> queues[kLinkScanRanks];
  size_t folders[kLinkScanRanks] = {};
  size_t entries[kLinkScanRanks] = {};
  queues[0].emplace_back(home, 0);
  for (int rank = 0; rank < kLinkScanRanks; ++rank) {
    auto& queue = queues[rank];
    while (!queue.empty() && (rank == 0 || folders[rank] < kLinkScanFolders)) {
      auto [folder, depth] = queue.front();
      queue.pop_front();
      auto stamp = stampOf(folder);
      if (!stamp) continue;
      // Watched before it is read: a change made while it is read is told too.
      if (scan.watch && !scan.watch->add(folder)) scan.watch.reset();
      std::unique_ptr<DIR, closeDir> dir(::opendir(folder.c_str()));
      if (!dir) continue;
      scan.folders.push_back(*stamp);
      ++folders[rank];
      bool cut = false;
      while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (rank > 0 && ++entries[rank] > kLinkScanEntries) {
          cut = true;
          break;
        }
        const std::string path = folder + "/" + std::string(name);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::lstat(path.c_str(), &st) != 0) continue;
          type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_LNK) {
          auto target = linkTarget(path);
          if (!target || *target == path || holdsTheHome(*target, home)) continue;
          links.push_back({path, std::move(*target)});
        }
        if ((type == DT_DIR || type == DT_LNK) && depth + 1 < kLinkScanDepth &&
            scanned(name, depth + 1)) {
          queues[std::max(rank, rankOf(path, home))].emplace_back(path, depth + 1);
        }
      }
      if (cut) {
        scan.entriesCut = true;
        break;
      }
    }
  }
  scan.links = indexed(std::move(links));
  return scan;
}

// The same links resolved again, for a scan whose folders have not changed.
std::shared_ptr<const linkSet> resolvedAgain(const linkSet& old, const std::string& home) {
  std::vector<homeAlias> links;
  links.reserve(old.links.size());
  for (const homeAlias& link : old.links) {
    auto target = linkTarget(link.place);
    if (!target || *target == link.place || holdsTheHome(*target, home)) continue;
    links.push_back({link.place, std::move(*target)});
  }
  return indexed(std::move(links));
}

// The last scan of the home's links, shared by all writes.
struct linkCache {
  // Guards the fields below; never held across a scan or the resolving of links.
  std::mutex mu;
  std::shared_ptr<linkScan> scan;
  // Counts the scans installed, so that a refresh of one that has been replaced
  // since is dropped.
  uint64_t generation = 0;
  // A write is scanning the whole home; the others wait for its scan rather
  // than make one of their own beside it.
  bool scanning = false;
  std::condition_variable scanned;
  bool refreshing = false;
  std::chrono::steady_clock::duration kept = kLinkScanKept;
  size_t scans = 0;
  // Run where a scan of the whole home begins ("scan") and where a refresh has
  // resolved the links again ("refresh"); a test holds them there.
  std::function<void(const char*)> hook;
  // Declared last, so destroyed first: a refresh still running ends before
  // what it writes to goes.
  base::TaskRunner refresher{"home link scan", 1};
};

linkCache& homeLinkCache() {
  static linkCache c;
  return c;
}

// A scan is kept while no folder it read has changed (a link made, removed or
// replaced changes its folder). Its links are resolved again after a short
// while, in the background, through the same watched folders: a link whose
// target path passes through another link outside the scan may resolve
// elsewhere later. A write that finds the scan no longer holds scans the home
// again, without the lock; writes meanwhile wait for that one scan.
std::shared_ptr<const linkSet> homeLinks(const std::string& home) {
  linkCache& c = homeLinkCache();
  std::unique_lock lock(c.mu);
  for (;;) {
    if (c.scanning) {
      c.scanned.wait(lock, [&] { return !c.scanning; });
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (c.scan && c.scan->home == home && stillHolds(*c.scan)) {
      if (now - c.scan->at <= c.kept) return c.scan->links;
      if (c.scan->watch) {
        if (!c.refreshing) {
          c.refreshing = c.refresher.post(
              [home, old = c.scan->links, generation = c.generation, hook = c.hook] {
                const auto at = std::chrono::steady_clock::now();
                auto fresh = resolvedAgain(*old, home);
                if (hook) hook("refresh");
                linkCache& c = homeLinkCache();
                std::lock_guard lock(c.mu);
                if (c.generation == generation && c.scan) {
                  c.scan->links = std::move(fresh);
                  c.scan->at = at;
                }
                c.refreshing = false;
              });
        }
        return c.scan->links;
      }
    }
    std::shared_ptr<linkScan> old = std::move(c.scan);
    c.scanning = true;
    const auto hook = c.hook;
    lock.unlock();
    // The old scan's watch goes before the new one's are set: both count
    // against the system's limit. Closing thousands of watches takes the
    // system a while, so that is not done under the lock either.
    old.reset();
    std::shared_ptr<linkScan> fresh;
    try {
      if (hook) hook("scan");
      fresh = std::make_shared<linkScan>(scanHome(home));
    } catch (...) {
      lock.lock();
      c.scanning = false;
      c.scanned.notify_all();
      throw;
    }
    lock.lock();
    c.scan = fresh;
    ++c.generation;
    ++c.scans;
    c.scanning = false;
    c.scanned.notify_all();
    return fresh->links;
  }
}

}  // namespace

void holdHomeLinkScansForTest(std::function<void(const char*)> hook) {
  linkCache& c = homeLinkCache();
  std::lock_guard lock(c.mu);
  c.hook = std::move(hook);
}

void keepHomeLinkScanForTest(std::chrono::steady_clock::duration kept) {
  linkCache& c = homeLinkCache();
  std::lock_guard lock(c.mu);
  c.kept = kept;
}

size_t homeLinkScansForTest() {
  linkCache& c = homeLinkCache();
  std::lock_guard lock(c.mu);
  return c.scans;
}

bool homeLinkRefreshRunningForTest() {
  linkCache& c = homeLinkCache();
  std::lock_guard lock(c.mu);
  return c.refreshing;
}

gitNamedPlaces gitPlacesFor(const std::string& path, const std::string& home) {
  std::vector<std::string> globals;
  std::vector<std::string> seen;
  std::vector<std::string> roots;
  if (!home.empty()) roots.push_back(home + "/.gitconfig");
  if (std::string xdg = envValue("XDG_CONFIG_HOME"); xdg.starts_with('/')) {
    roots.push_back(xdg + "/git/config");
  } else if (!home.empty()) {
    roots.push_back(home + "/.config/git/config");
  }
  gitNamedPlaces places;
  // A global configuration moved elsewhere is git's configuration all the same.
  if (std::string global = envValue("GIT_CONFIG_GLOBAL"); global.starts_with('/')) {
    roots.push_back(clean(global));
    places.configFiles.push_back(clean(global));
  }
  roots.push_back("/etc/gitconfig");
  for (const std::string& config : roots) hooksPathsOf(config, home, 0, seen, globals);

  const auto repo = repositoryOf(path);
  std::vector<std::string> values = globals;
  if (repo) {
    std::string common = repo->gitDir;
    if (auto link = readSmall(repo->gitDir + "/commondir")) {
      std::string target = *link;
      target.erase(target.find_last_not_of(" \t\r\n") + 1);
      if (std::string dir = absoluteFrom(target, repo->gitDir, ""); !dir.empty()) common = dir;
    }
    for (const std::string& config : {common + "/config", repo->gitDir + "/config.worktree"}) {
      roots.push_back(config);
      hooksPathsOf(config, home, 0, seen, values);
    }
  }
  for (const std::string& value : values) {
    // A relative hooksPath is taken from the top of the repository the hook runs in.
    std::string folder = absoluteFrom(value, repo ? repo->top : std::string(), home);
    if (!folder.empty() && folder != "/" && folder != home) {
      places.hookFolders.push_back(std::move(folder));
    }
  }
  // A file that a configuration includes is read as part of it: whatever it
  // sets (core.sshCommand, core.fsmonitor, a credential helper) git runs.
  for (const std::string& file : seen) {
    if (std::find(roots.begin(), roots.end(), file) == roots.end()) {
      places.configFiles.push_back(file);
    }
  }
  return places;
}

std::vector<std::string> sshIncludedFiles(const std::string& home) {
  std::vector<std::string> patterns;
  if (home.empty()) return patterns;
  std::vector<std::string> seen;
  sshIncludesOf(home + "/.ssh/config", home, 0, seen, patterns);
  return patterns;
}

std::vector<std::string> namedShellStartupFiles(const std::string& home) {
  std::vector<std::string> dirs;
  if (std::string env = envValue("ZDOTDIR"); !env.empty()) {
    if (std::string dir = expandShellValue(env, home); !dir.empty()) dirs.push_back(dir);
  }
  // zsh reads the zshenv of the system, then the one of the ZDOTDIR it starts
  // with (the home when none is set); either may move ZDOTDIR for the rest.
  std::vector<std::string> zshenvs{"/etc/zsh/zshenv", "/etc/zshenv"};
  if (!home.empty()) zshenvs.push_back(home + "/.zshenv");
  for (const std::string& dir : std::vector<std::string>(dirs)) zshenvs.push_back(dir + "/.zshenv");
  for (const std::string& file : zshenvs) {
    for (std::string& dir : zdotdirsSetIn(file, home)) dirs.push_back(std::move(dir));
  }
  std::vector<std::string> files;
  for (const std::string& dir : dirs) {
    if (dir == home) continue;
    for (std::string_view name : kZshStartupFiles)
      files.push_back(clean(dir + "/" + std::string(name)));
  }
  for (const char* name : {"BASH_ENV", "ENV"}) {
    if (std::string value = envValue(name); !value.empty()) {
      if (std::string file = expandShellValue(value, home); !file.empty()) files.push_back(file);
    }
  }
  return files;
}

std::vector<homeAlias> homeAliasesOf(const std::string& home, const std::string& canonical) {
  std::vector<homeAlias> out;
  if (home.empty()) return out;
  const std::shared_ptr<const linkSet> links = homeLinks(home);
  // The path itself and each folder above it, the root left out: a link to the
  // root stands for nothing.
  for (size_t end = canonical.size(); end > 1 && end != std::string::npos;
       end = canonical.rfind('/', end - 1)) {
    const auto [from, to] = links->byTarget.equal_range(std::string_view(canonical).substr(0, end));
    for (auto it = from; it != to; ++it) out.push_back(links->links[it->second]);
  }
  const std::pair<const char*, const char*> xdg[] = {{"XDG_CONFIG_HOME", ".config"},
                                                     {"XDG_DATA_HOME", ".local/share"}};
  for (const auto& [name, place] : xdg) {
    const std::string value = envValue(name);
    if (!value.starts_with('/')) continue;
    auto target = canonicalPath(value);
    const std::string standard = home + "/" + place;
    if (target && *target != standard && clean(value) != standard &&
        (canonical == *target || canonical.starts_with(*target + "/"))) {
      out.push_back({standard, std::move(*target)});
    }
  }
  return out;
}

}  // namespace rizodiv::permissions
