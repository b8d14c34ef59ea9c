#include "rizodiv/permissions/command_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "rizodiv/permissions/command_expansion.h"
#include "rizodiv/permissions/command_programs.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"

namespace rizodiv::permissions::command_screen {

namespace {

constexpr char kOwnFolderBefore[] = "Command references Nimbrook Rizodiv's own folder (";
constexpr char kOwnFolderAfter[] = "), which no grant opens.";
constexpr char kShieldedBefore[] = "Command references a shielded path (";
constexpr char kShieldedAfter[] =
    "). Grant the matching override in the Nimbrook Rizodiv app to allow.";

void addFolder(Screen& s, const std::string& folder) {
  if (s.folders.size() < kMaxFolders &&
      std::find(s.folders.begin(), s.folders.end(), folder) == s.folders.end()) {
    s.folders.push_back(folder);
  }
}

// The process that runs the command, by its own names for itself.
bool isOwnProcess(std::string_view process) {
  return process == "self" || process == "thread-self" || process == "$$" || process == "${$}" ||
         process == "$BASHPID" || process == "${BASHPID}";
}

// A process by number, or by a variable that holds one.
bool isNumberedProcess(std::string_view process) {
  return !process.empty() && (process.front() == '$' ||
                              process.find_first_not_of("0123456789") == std::string_view::npos);
}

bool isStreamNumber(std::string_view fd) { return fd == "0" || fd == "1" || fd == "2"; }

// How many of the process's links one path is followed through, and how many
// places it is followed to in all (each link may lead to every folder the
// command may be in); and how many links on disk one path may pass through, as
// the kernel allows before it gives up on the path.
constexpr int kMaxLinks = 6;
constexpr int kMaxResolved = 256;
constexpr int kMaxDiskLinks = 40;

// The system's own links to the process's descriptors, which lead to its
// /proc entry: followed as written, so a system without them reads the same.
std::optional<std::string_view> systemLink(const std::vector<std::string>& parts) {
  if (parts.size() != 2 || parts[0] != "dev") return std::nullopt;
  if (parts[1] == "fd") return "/proc/self/fd";
  if (parts[1] == "stdin") return "/proc/self/fd/0";
  if (parts[1] == "stdout") return "/proc/self/fd/1";
  if (parts[1] == "stderr") return "/proc/self/fd/2";
  return std::nullopt;
}

// The process's own entry under /proc, which is the shell's, not this program's:
// never looked up here.
bool isOwnEntry(const std::vector<std::string>& parts) {
  return parts.size() >= 2 && parts[0] == "proc" && isOwnProcess(parts[1]);
}

std::string joinedPath(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

// Puts the names of `path` on `pending`, the first on top.
void pushNames(std::vector<std::string>& pending, std::string_view path) {
  size_t end = path.size();
  while (true) {
    const size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
    const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (begin < end) pending.emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) return;
    end = slash;
  }
}

// The text still to read, the top of `pending` first.
std::string restOf(const std::vector<std::string>& pending) {
  std::string out;
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += *it;
  }
  return out;
}

// What `path` is on disk: "" when it is not there (or cannot be read), kNoLink
// when it is no link, else the link's target.
// No link's target holds a NUL.
constexpr std::string_view kNoLink("\0", 1);

std::string lookUp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISLNK(st.st_mode)) return std::string(kNoLink);
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  // A link changed under us is taken as not there: the rest as written.
  if (length <= 0 || static_cast<size_t>(length) >= target.size()) return {};
  target.resize(static_cast<size_t>(length));
  return target;
}

// The paths one absolute path names for the process that runs the command,
// resolved as the kernel resolves it: name by name from the root, each link on
// disk read where it stands and its target put in its place before the names
// after it, so a ".." after a link leaves where the link led. A name that is not
// there yet ends the disk's part: the rest is taken as written. The process's
// links to itself are followed where they stand too: /proc/self/cwd is each
// folder the command may be in, /proc/self/root is "/", /dev/fd/N and
// /proc/self/fd/N are the path the command opened N on. The process's own
// streams and the files that describe it name nothing to screen; a process's
// working folder reached by number is taken as the command's, and what else a
// number names is looked up as it stands. In `logical` mode nothing is looked
// up on disk and ".." takes away the name before it, as the shell's cd does.
class PathWalk {
 public:
  PathWalk(const std::vector<std::string>& folders,
           const std::vector<std::pair<std::string, std::string>>& descriptors,
           std::unordered_map<std::string, std::string>* disk, bool logical = false)
      : folders_(folders), descriptors_(descriptors), disk_(disk), logical_(logical) {}

  void walk(std::string_view path, int depth = 0);

  std::vector<std::string> out;
  // A bound was hit: what the path names is not known.
  bool failed = false;
  // Some place the path names is the process's standard input, or a
  // descriptor opened out of sight that may be a copy of it.
  bool input = false;

 private:
  const std::vector<std::string>& folders_;
  const std::vector<std::pair<std::string, std::string>>& descriptors_;
  std::unordered_map<std::string, std::string>* disk_;
  bool logical_;
  int budget_ = kMaxResolved;
  int diskLinks_ = kMaxDiskLinks;
};

void PathWalk::walk(std::string_view path, int depth) {
  if (--budget_ < 0) {
    failed = true;
    return;
  }
  std::vector<std::string> parts;
  std::vector<std::string> pending;
  pushNames(pending, path);
  bool onDisk = !logical_;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
    // The system's links, but for the shell's cd, which takes every link as written.
    if (const std::optional<std::string_view> target =
            logical_ ? std::nullopt : systemLink(parts)) {
      if (--diskLinks_ < 0) {
        failed = true;
        return;
      }
      parts.clear();
      pushNames(pending, *target);
      continue;
    }
    const size_t n = parts.size();
    const std::string& name = parts.back();
    std::optional<std::string> fd;
    std::vector<std::string> targets;
    bool link = false;
    if (n >= 3 && parts[0] == "proc" && (isOwnProcess(parts[1]) || isNumberedProcess(parts[1]))) {
      // /proc/self/task/TID/… has the same links.
      const size_t base = n >= 5 && parts[2] == "task" ? 4 : 2;
      if (n == base + 1 && name == "cwd") {
        targets = folders_;
        link = true;
      } else if (n == base + 1 && name == "root") {
        targets = {"/"};
        link = true;
      } else if (n == base + 2 && parts[base] == "fd" && isOwnProcess(parts[1])) {
        fd = name;
      }
    }
    if (fd) {
      const bool more = std::any_of(pending.begin(), pending.end(),
                                    [](const std::string& p) { return !p.empty(); });
      // Descriptor 0 is the input, whatever some command of the list opened it on.
      if (*fd == "0" && !more) input = true;
      for (const auto& [number, opened] : descriptors_) {
        if (number == *fd) targets.push_back(opened);
      }
      if (targets.empty()) {
        // A stream, or a descriptor opened out of sight: a file only when more
        // names follow, so a folder, any the command may have opened.
        if (!more || isStreamNumber(*fd)) {
          if (!more && *fd != "1" && *fd != "2") input = true;
          return;
        }
        for (const auto& d : descriptors_) targets.push_back(d.second);
        targets.insert(targets.end(), folders_.begin(), folders_.end());
      }
      link = true;
    }
    if (link) {
      if (depth >= kMaxLinks) {
        failed = true;
        return;
      }
      const std::string rest = restOf(pending);
      for (const std::string& target : targets) walk(target + "/" + rest, depth + 1);
      return;
    }
    if (!onDisk || isOwnEntry(parts)) continue;
    std::string here = joinedPath(parts);
    const auto known = disk_ ? disk_->find(here) : decltype(disk_->end()){};
    const std::string target = disk_ && known != disk_->end() ? known->second : lookUp(here);
    if (disk_ && known == disk_->end()) disk_->emplace(std::move(here), target);
    if (target.empty()) {
      onDisk = false;
      continue;
    }
    if (target == kNoLink) continue;
    if (--diskLinks_ < 0) {
      failed = true;
      return;
    }
    parts.pop_back();
    if (target.front() == '/') parts.clear();
    pushNames(pending, target);
  }
  if (isOwnEntry(parts)) return;
  out.push_back(joinedPath(parts));
}

// The absolute path a word names from folder `here`: expanded as far as it is
// known; "" when it depends on what runs first, or is relative and `here` is "".
std::string wordPath(std::string_view word, const std::string& here, const Screen& s) {
  const std::string text = expandKnownParameters(word, s.home);
  std::string path = expandPathToken(text, s.home);
  if (!path.empty()) return path;
  if (here.empty() || text.empty() || text.find_first_of("$`") != std::string::npos) return {};
  return here + "/" + text;
}

// A descriptor the command opens on a path ("exec 3<.", "3<dir") or copies
// from one ("4<&3"), for /dev/fd/N to name later.
void noteDescriptor(const ShellRedirect& r, const std::string& here, Screen& s) {
  if (r.op.empty()) return;
  const std::string number = std::to_string(r.fd >= 0 ? r.fd : (r.op.front() == '<' ? 0 : 1));
  if (r.op == "<" || r.op == "<>") {
    for (std::string& path : pathsNamed(r.target.text, here, s)) {
      if (s.descriptors.size() < kMaxFolders) s.descriptors.emplace_back(number, std::move(path));
    }
  } else if (r.op == "<&" || r.op == ">&") {
    std::vector<std::string> copies;
    for (const auto& [from, path] : s.descriptors) {
      if (from == r.target.text) copies.push_back(path);
    }
    // A copy of the input opened out of sight ("3<&0") is the input.
    if (copies.empty() && r.target.text == "0") copies.emplace_back("/proc/self/fd/0");
    for (std::string& path : copies) {
      if (s.descriptors.size() < kMaxFolders) s.descriptors.emplace_back(number, std::move(path));
    }
  }
}

}  // namespace

std::vector<std::string> pathsNamed(std::string_view word, const std::string& here, const Screen& s,
                                    bool logical) {
  const std::string path = wordPath(word, here, s);
  if (path.empty()) return {};
  PathWalk walk(s.folders, s.descriptors, &s.disk, logical);
  walk.walk(path);
  return std::move(walk.out);
}

bool namesInput(std::string_view word, const Screen& s) {
  std::vector<std::string> from;
  if (const std::string path = wordPath(word, {}, s); !path.empty()) {
    from.push_back(path);
  } else {
    for (const std::string& folder : s.folders) {
      if (std::string path = wordPath(word, folder, s); !path.empty()) from.push_back(path);
    }
  }
  for (const std::string& path : from) {
    PathWalk walk(s.folders, s.descriptors, &s.disk);
    walk.walk(path);
    if (walk.input || walk.failed) return true;
  }
  return false;
}

bool pathIsInput(std::string_view path) {
  static const std::vector<std::string> none;
  static const std::vector<std::pair<std::string, std::string>> noDescriptors;
  PathWalk walk(none, noDescriptors, nullptr);
  walk.walk(path);
  return walk.input || walk.failed;
}

std::vector<std::string> noteFolders(const std::vector<ShellCommand>& commands, Screen& s) {
  std::vector<std::string> starts;
  starts.reserve(commands.size());
  std::string here = s.current.empty() ? s.cwd : s.current;
  std::string previous = here;
  std::vector<std::string> stack;
  for (const ShellCommand& c : commands) {
    // Each command keeps the folder it starts in, and a cd looks up a path as
    // long: the walk is charged to the screen's work, which a command of many
    // cds into folders that are not there would outgrow quadratically.
    if (here.size() > s.workLeft) {
      s.gaveUp = true;
      starts.resize(commands.size());
      return starts;
    }
    s.workLeft -= here.size();
    starts.push_back(here);
    for (const ShellRedirect& r : c.redirects) noteDescriptor(r, here, s);
    const auto words = wordTexts(c);
    const size_t p = programIndex(words);
    if (p >= words.size()) continue;
    const std::string_view name = words[p];
    std::string next;
    if (name == "cd" || name == "pushd") {
      std::optional<std::string_view> target;
      for (size_t j = p + 1; j < words.size(); ++j) {
        if (words[j] == "--") {
          if (j + 1 < words.size()) target = words[j + 1];
          break;
        }
        if (words[j].starts_with("-") && words[j].size() > 1) continue;
        target = words[j];
        break;
      }
      if (!target) {
        if (name == "cd") {
          next = s.home;
        } else if (!stack.empty()) {
          // pushd alone swaps the two folders on top.
          next = std::exchange(stack.back(), here);
        }
      } else if (*target == "-") {
        next = previous;
      } else if (name == "pushd" && (target->starts_with("+") || target->starts_with("-"))) {
        continue;  // a turn of the stack: its folders are all noted already
      } else {
        // The shell's cd takes ".." from the name before it, not from where a
        // link led (unless that folder is not there, or -P); the folder the
        // kernel would reach is one the command may be in too.
        const std::vector<std::string> named = pathsNamed(*target, here, s, true);
        if (!named.empty()) next = named.front();
        for (const std::string& folder : pathsNamed(*target, here, s)) addFolder(s, folder);
        if (name == "pushd" && !next.empty()) stack.push_back(here);
      }
    } else if (name == "popd") {
      if (stack.empty()) continue;
      next = std::move(stack.back());
      stack.pop_back();
    } else {
      continue;
    }
    if (next.empty()) continue;
    previous = std::exchange(here, next);
    addFolder(s, here);
  }
  s.current = here;
  return starts;
}

CommandFilter checkPath(const std::string& word, const std::string& path, Screen& s) {
  PathWalk walk(s.folders, s.descriptors, &s.disk);
  walk.walk(path);
  // A path through more links than are followed is refused as one that
  // cannot be resolved.
  if (walk.failed) return {kGrantAll, kShieldedBefore + word + kShieldedAfter};
  for (const std::string& p : walk.out) {
    if (s.passed.contains(p)) continue;
    if (mentionsAppData(p)) return {kGrantAll, kOwnFolderBefore + word + kOwnFolderAfter};
    if (std::string kind = sensitivePathKind(s.state, p); !kind.empty()) {
      return {kind, kShieldedBefore + word + kShieldedAfter};
    }
    s.passed.insert(p);
  }
  return {};
}

CommandFilter checkShellWord(const ShellWord& w, Screen& s) {
  if (w.text.empty() || !w.substitutions.empty()) return {};
  const std::string text = expandKnownParameters(w.text, s.home, s.current);
  if (std::string expanded = expandPathToken(text, s.home); !expanded.empty()) {
    return checkPath(w.text, expanded, s);
  }
  if (text.starts_with("-") || text.find("://") != std::string::npos) return {};
  for (const std::string& folder : s.folders) {
    struct stat st {};
    if (text.find('/') == std::string::npos && !text.starts_with(".") &&
        ::lstat(joinClean(folder, text).c_str(), &st) != 0) {
      continue;
    }
    if (CommandFilter f = checkPath(w.text, folder + "/" + text, s); !f.kind.empty()) return f;
  }
  return {};
}

}  // namespace rizodiv::permissions::command_screen
