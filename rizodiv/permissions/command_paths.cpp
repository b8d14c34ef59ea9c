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
// command may be in).
constexpr int kMaxLinks = 6;
constexpr int kMaxResolved = 256;

// The paths `path` (absolute) names for the process that runs the command,
// resolved as the kernel resolves it: name by name, each link of the process to
// itself followed where it stands, the ".." after it applied to where it led.
// /proc/self/cwd is each folder the command may be in, /proc/self/root is "/",
// /dev/fd/N and /proc/self/fd/N are the path the command opened N on. The
// process's own streams and the files that describe it name nothing to screen;
// a process's working folder reached by number is taken as the command's, and
// what else a number names is looked up as it stands.
void resolveProcessPath(std::string_view path, const Screen& s, int depth, int& budget,
                        std::vector<std::string>& out) {
  if (--budget < 0) return;
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
    const size_t n = parts.size();
    std::optional<std::string_view> fd;
    std::vector<std::string> targets;
    bool link = false;
    if (n == 2 && parts[0] == "dev" && (part == "stdin" || part == "stdout" || part == "stderr")) {
      fd = part == "stdin" ? "0" : part == "stdout" ? "1" : "2";
    } else if (n == 3 && parts[0] == "dev" && parts[1] == "fd") {
      fd = part;
    } else if (n >= 3 && parts[0] == "proc" &&
               (isOwnProcess(parts[1]) || isNumberedProcess(parts[1]))) {
      // /proc/self/task/TID/… has the same links.
      const size_t base = n >= 5 && parts[2] == "task" ? 4 : 2;
      if (n == base + 1 && part == "cwd") {
        targets = s.folders;
        link = true;
      } else if (n == base + 1 && part == "root") {
        targets = {"/"};
        link = true;
      } else if (n == base + 2 && parts[base] == "fd" && isOwnProcess(parts[1])) {
        fd = part;
      }
    }
    const std::string_view rest = at < path.size() ? path.substr(at) : std::string_view();
    if (fd) {
      for (const auto& [number, opened] : s.descriptors) {
        if (number == *fd) targets.push_back(opened);
      }
      if (targets.empty()) {
        // A stream, or a descriptor opened out of sight: a file only when more
        // names follow, so a folder, any the command may have opened.
        if (rest.find_first_not_of('/') == std::string_view::npos || isStreamNumber(*fd)) return;
        for (const auto& d : s.descriptors) targets.push_back(d.second);
        targets.insert(targets.end(), s.folders.begin(), s.folders.end());
      }
      link = true;
    }
    if (link) {
      if (depth >= kMaxLinks) return;
      for (const std::string& target : targets) {
        resolveProcessPath(target + "/" + std::string(rest), s, depth + 1, budget, out);
      }
      return;
    }
  }
  if (parts.size() >= 2 && parts[0] == "proc" && isOwnProcess(parts[1])) return;
  if (parts.size() >= 2 && parts[0] == "dev" && parts[1] == "fd") return;
  std::string resolved;
  for (std::string_view part : parts) {
    resolved += '/';
    resolved += part;
  }
  out.push_back(resolved.empty() ? std::string("/") : std::move(resolved));
}

// As above; `followedAll` tells whether every place was followed.
std::vector<std::string> resolveProcessPath(std::string_view path, const Screen& s,
                                            bool* followedAll = nullptr) {
  std::vector<std::string> out;
  int budget = kMaxResolved;
  resolveProcessPath(path, s, 0, budget, out);
  if (followedAll) *followedAll = budget >= 0;
  return out;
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
    for (std::string& path : copies) {
      if (s.descriptors.size() < kMaxFolders) s.descriptors.emplace_back(number, std::move(path));
    }
  }
}

}  // namespace

std::vector<std::string> pathsNamed(std::string_view word, const std::string& here,
                                    const Screen& s) {
  std::vector<std::string> out;
  const std::string text = expandKnownParameters(word, s.home);
  std::string path = expandPathToken(text, s.home);
  if (path.empty()) {
    if (text.empty() || text.find_first_of("$`") != std::string::npos) return out;
    path = here + "/" + text;
  }
  return resolveProcessPath(path, s);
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
        const std::vector<std::string> named = pathsNamed(*target, here, s);
        if (!named.empty()) next = named.front();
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
  bool followedAll = true;
  const std::vector<std::string> seen = resolveProcessPath(path, s, &followedAll);
  // A path through more links than are followed is refused as one that
  // cannot be resolved.
  if (!followedAll) return {kGrantAll, kShieldedBefore + word + kShieldedAfter};
  for (const std::string& p : seen) {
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
