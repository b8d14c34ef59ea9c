#include "rizodiv/permissions/command_rm.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "internal/deployment/url.h"
#include "platform/paths.h"
#include "rizodiv/permissions/command_expansion.h"
#include "rizodiv/permissions/command_options.h"
#include "rizodiv/permissions/command_paths.h"
#include "rizodiv/permissions/command_programs.h"

namespace rizodiv::permissions::command_screen {

namespace {

// How many folders a wildcard in an operand's folder part may name, and how
// many entries of one folder a last-name pattern is tried against; an operand
// that reaches further is refused.
constexpr size_t kMaxGlobFolders = 64;
constexpr size_t kMaxFolderEntries = 10000;
// How many entries of folders one rm is judged by reading, in all.
constexpr size_t kMaxEntriesRead = 100000;

// What one operand is judged against: the homes by owner, looked up once.
struct Judge {
  const Screen& s;
  std::string home;
  std::string loginHome = {};
  std::map<unsigned, std::string> homesByOwner = {};
  size_t entriesLeft = kMaxEntriesRead;

  // `path` is a login's home, as the password database has it: its owner's
  // (/home/ann, /root). A folder that is not there is no one's home to delete.
  bool isOwnersHome(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    auto it = homesByOwner.find(st.st_uid);
    if (it == homesByOwner.end()) {
      std::string h = platform::homeDirOfUid(st.st_uid);
      if (!h.empty()) h = deployment::cleanPath(h);
      it = homesByOwner.emplace(st.st_uid, std::move(h)).first;
    }
    return !it->second.empty() && it->second != "/" && it->second == path;
  }

  bool isRootOrHome(const std::string& path) {
    return path == "/" || path == "/home" || (!home.empty() && path == home) ||
           (!loginHome.empty() && path == loginHome) || isOwnersHome(path);
  }

  // A last-name pattern in folder `dir`, as bash globs it: it matches the root
  // or a home there, or every entry of its kind (hidden or not; "." and ".."
  // aside) of a folder that is the root or a home.
  bool patternReaches(const std::string& dir, const std::string& pattern) {
    DIR* d = ::opendir(dir.c_str());
    // Nothing there: bash leaves the pattern as written. A home that is there
    // but cannot be read here may hold anything the pattern matches.
    if (!d) return errno != ENOENT && errno != ENOTDIR && isRootOrHome(dir);
    const bool hidden = pattern.starts_with(".");
    // A pattern that matches nothing is left as written, and names no entry;
    // one of wildcards alone names whatever the command puts there first.
    bool everything = isRootOrHome(dir);
    bool matchedOne = pattern.find_first_not_of("*?", hidden ? 1 : 0) == std::string::npos;
    bool reaches = false;
    size_t count = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++count > kMaxFolderEntries || entriesLeft-- == 0) {
        reaches = true;
        break;
      }
      const bool match = ::fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) == 0;
      if (name.starts_with(".") == hidden) {
        everything = everything && match;
        matchedOne = matchedOne || match;
      }
      // rm deletes a link, not what it leads to.
      if (match && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) &&
          isRootOrHome(joinClean(dir, name))) {
        reaches = true;
        break;
      }
    }
    ::closedir(d);
    return reaches || (everything && matchedOne);
  }

  // The folders a folder part with wildcards names from `from`, name by name
  // as bash globs it; false past kMaxGlobFolders or the entries it may read.
  bool foldersMatching(const std::string& from, std::string_view path,
                       std::vector<std::string>& out) {
    std::vector<std::string> here{from};
    for (size_t at = 0; at <= path.size() && !here.empty();) {
      size_t end = path.find('/', at);
      if (end == std::string_view::npos) end = path.size();
      const std::string part(path.substr(at, end - at));
      at = end + 1;
      if (part.empty() || part == ".") continue;
      std::vector<std::string> next;
      for (const std::string& dir : here) {
        if (!hasWildcard(part)) {
          next.push_back(joinClean(dir, part));
          continue;
        }
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        bool over = false;
        while (const dirent* e = ::readdir(d)) {
          const std::string_view name = e->d_name;
          if (name == "." || name == "..") continue;
          if (entriesLeft-- == 0) {
            over = true;
            break;
          }
          if (::fnmatch(part.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
          std::string path = joinClean(dir, name);
          struct stat st {};
          if (e->d_type != DT_DIR && (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            continue;
          }
          if (next.size() >= kMaxGlobFolders) {
            over = true;
            break;
          }
          next.push_back(std::move(path));
        }
        ::closedir(d);
        if (over) return false;
      }
      here = std::move(next);
    }
    out.insert(out.end(), here.begin(), here.end());
    return true;
  }

  // One word of an operand's expansion, from `folder`.
  bool names(const std::string& text, const std::string& folder) {
    if (!hasWildcard(text)) {
      const std::string_view bare =
          std::string_view(text).substr(0, text.find_last_not_of('/') + 1);
      const std::string_view last = bare.substr(bare.rfind('/') + 1);
      if (!bare.empty() && (last == "." || last == "..")) return false;
      for (const std::string& path : pathsNamed(text, folder, s)) {
        if (isRootOrHome(path)) return true;
      }
      return false;
    }
    std::string t = text;
    while (t.size() > 1 && t.ends_with("/")) t.pop_back();
    const size_t slash = t.rfind('/');
    const std::string dirPart = slash == std::string::npos ? std::string()
                                : slash == 0               ? "/"
                                                           : t.substr(0, slash);
    const std::string pattern = slash == std::string::npos ? t : t.substr(slash + 1);
    std::vector<std::string> dirs;
    if (dirPart.empty()) {
      if (!folder.empty()) dirs.push_back(folder);
    } else if (hasWildcard(dirPart)) {
      if (!dirPart.starts_with("/") && folder.empty()) return false;
      if (!foldersMatching(dirPart.starts_with("/") ? "/" : folder, dirPart, dirs)) return true;
    } else {
      dirs = pathsNamed(dirPart, folder, s);
    }
    for (const std::string& dir : dirs) {
      if (!hasWildcard(pattern)) {
        if (pattern != "." && pattern != ".." && isRootOrHome(joinClean(dir, pattern))) return true;
      } else if (patternReaches(dir, pattern)) {
        return true;
      }
    }
    return false;
  }
};

// The folder before the last cd, pushd or popd ahead of command `i`: where
// that command started. None when no such command stands before it.
std::optional<std::string> folderBefore(const std::vector<ShellCommand>& commands, size_t i,
                                        const std::vector<std::string>& starts) {
  for (size_t k = i; k-- > 0;) {
    const auto words = wordTexts(commands[k]);
    const size_t p = programIndex(words);
    if (p >= words.size()) continue;
    const std::string_view name = words[p];
    if (name == "cd" || name == "pushd" || name == "popd") return starts[k];
  }
  return std::nullopt;
}

// find's words read as find reads them: the start points and each action
// with whether a test stands before it in its branch of the expression.
struct FindAction {
  bool deletes = false;
  bool tested = false;
  // -exec and its kin: the command's words [from, to).
  size_t from = 0;
  size_t to = 0;
};
struct FindExpression {
  std::vector<std::string_view> starts;
  std::vector<FindAction> actions;
  // Some test stands anywhere; some action stands (else it prints what the
  // whole expression is true of); a print stands with no test before it.
  bool anyTest = false;
  bool acts = false;
  bool printsUntested = false;
};

FindExpression readFind(const std::vector<std::string_view>& words, size_t program) {
  FindExpression f;
  const size_t n = words.size();
  size_t k = program + 1;
  while (k < n && (words[k] == "-H" || words[k] == "-L" || words[k] == "-P" ||
                   words[k].starts_with("-O") || words[k] == "-D")) {
    k += words[k] == "-D" ? 2 : 1;
  }
  for (; k < n; ++k) {
    const std::string_view w = words[k];
    if ((w.starts_with("-") && w.size() > 1) || w == "(" || w == "!" || w == ")" || w == ",") break;
    f.starts.push_back(w);
  }
  if (f.starts.empty()) f.starts.emplace_back(".");
  static constexpr std::string_view kNoTest[] = {"-depth",
                                                 "-d",
                                                 "-xdev",
                                                 "-mount",
                                                 "-follow",
                                                 "-noleaf",
                                                 "-ignore_readdir_race",
                                                 "-noignore_readdir_race",
                                                 "-daystart",
                                                 "-warn",
                                                 "-nowarn",
                                                 "-true"};
  static constexpr std::string_view kPrints[] = {"-print", "-print0", "-ls"};
  static constexpr std::string_view kNoTestWithValue[] = {"-maxdepth", "-mindepth", "-regextype"};
  bool tested = false;
  while (k < n) {
    const std::string_view w = words[k];
    if (w == "-o" || w == "-or" || w == ",") {
      tested = false;
      ++k;
    } else if (std::ranges::find(kNoTest, w) != std::end(kNoTest)) {
      ++k;
    } else if (std::ranges::find(kNoTestWithValue, w) != std::end(kNoTestWithValue)) {
      k += 2;
    } else if (std::ranges::find(kPrints, w) != std::end(kPrints)) {
      f.acts = true;
      f.printsUntested = f.printsUntested || !tested;
      ++k;
    } else if (w == "-delete") {
      f.actions.push_back({.deletes = true, .tested = tested});
      f.acts = true;
      ++k;
    } else if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") {
      size_t end = k + 1;
      while (end < n && words[end] != ";" && words[end] != "+") ++end;
      f.actions.push_back({.tested = tested, .from = k + 1, .to = std::min(end, n)});
      f.acts = true;
      k = end + 1;
    } else {
      // A test, or an action whose output goes elsewhere (-printf, -fprint).
      f.acts = f.acts || w.starts_with("-fprint") || w == "-fls" || w == "-printf" || w == "-prune";
      f.anyTest = true;
      tested = true;
      ++k;
    }
  }
  return f;
}

// The operands that stand for what find reaches from one start point: the
// start itself and everything below it.
std::vector<std::string> reached(std::string_view start) {
  std::string below(start);
  if (!below.ends_with("/")) below += '/';
  return {std::string(start), below + "*", below + ".*"};
}

bool judgeAll(std::vector<std::string> words, size_t program, const std::string& folder,
              const Screen& s, const std::optional<std::string>& oldpwd) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  return deletesRootOrHome(views, program, folder, s, oldpwd);
}

// find deletes, or runs rm on, the root or a home it reaches with no test.
bool findDeletesRootOrHome(const std::vector<std::string_view>& words, size_t program,
                           const std::string& folder, const Screen& s,
                           const std::optional<std::string>& oldpwd) {
  const FindExpression f = readFind(words, program);
  for (const FindAction& a : f.actions) {
    if (a.tested) continue;
    if (a.deletes) {
      std::vector<std::string> rm{"rm", "-rf"};
      for (std::string_view start : f.starts) {
        for (std::string& o : reached(start)) rm.push_back(std::move(o));
      }
      if (judgeAll(std::move(rm), 0, folder, s, oldpwd)) return true;
      continue;
    }
    const std::vector<std::string_view> command(words.begin() + a.from, words.begin() + a.to);
    const size_t p = programIndex(command);
    if (p >= command.size() || programName(command[p]) != "rm") continue;
    for (std::string_view start : f.starts) {
      for (const std::string& o : reached(start)) {
        std::vector<std::string> rm;
        for (std::string_view w : command) {
          std::string word(w);
          for (size_t at = word.find("{}"); at != std::string::npos;
               at = word.find("{}", at + o.size())) {
            word.replace(at, 2, o);
          }
          rm.push_back(std::move(word));
        }
        if (judgeAll(std::move(rm), p, folder, s, oldpwd)) return true;
      }
    }
  }
  return false;
}

// The words a command writes when its output is known before it runs, as
// operands of the rm that xargs builds from them; none when it is not known.
std::vector<std::string> producedWords(const ShellCommand& c, const std::string& folder) {
  const auto words = wordTexts(c);
  const size_t p = programIndex(words);
  std::vector<std::string> out;
  if (p >= words.size()) return out;
  const std::string_view name = programName(words[p]);
  size_t k = p + 1;
  if (name == "echo") {
    while (k < words.size() && words[k].size() > 1 && words[k].starts_with("-") &&
           words[k].find_first_not_of("neE", 1) == std::string_view::npos) {
      ++k;
    }
    out.assign(words.begin() + k, words.end());
  } else if (name == "printf") {
    if (k < words.size() && words[k] == "-v") return out;  // into a variable
    if (k < words.size() && words[k] == "--") ++k;
    if (k < words.size() && words[k].find('%') == std::string_view::npos)
      out.emplace_back(words[k]);
    if (k < words.size()) out.insert(out.end(), words.begin() + k + 1, words.end());
  } else if (name == "pwd") {
    if (!folder.empty()) out.push_back(folder);
  } else if (name == "realpath" || name == "readlink") {
    for (; k < words.size(); ++k) {
      if (words[k].starts_with("-")) continue;
      // They write the path with its ".." applied.
      if (words[k].starts_with("/") || (!words[k].starts_with("~") && !words[k].starts_with("$"))) {
        out.push_back(words[k].starts_with("/") ? deployment::cleanPath(std::string(words[k]))
                                                : joinClean(folder, words[k]));
      } else {
        out.emplace_back(words[k]);
      }
    }
  } else if (name == "find") {
    const FindExpression f = readFind(words, p);
    bool untested = f.printsUntested || (!f.acts && !f.anyTest);
    // -exec echo {} and the like write what they reach.
    for (const FindAction& a : f.actions) untested = untested || (!a.tested && !a.deletes);
    if (!untested) return out;
    for (std::string_view start : f.starts) {
      for (std::string& o : reached(start)) out.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace

bool deletesRootOrHome(const std::vector<std::string_view>& words, size_t program,
                       const std::string& folder, const Screen& s,
                       const std::optional<std::string>& oldpwd) {
  bool recursive = false;
  bool force = false;
  std::vector<size_t> operands;
  readOptions(
      words, program + 1,
      {"",
       "recursive=r force=f no-preserve-root preserve-root? one-file-system interactive? dir=d "
       "verbose=v"},
      [&](const ReadOption& o) {
        recursive = recursive || o.name == "r" || o.name == "R";
        force = force || o.name == "f";
      },
      &operands);
  if (!recursive || !force) return false;
  Judge judge{.s = s, .home = s.home.empty() ? std::string() : deployment::cleanPath(s.home)};
  const KnownValues known{.home = s.home, .pwd = folder, .oldpwd = oldpwd};
  for (size_t j : operands) {
    // ~login names that login's home, whatever its last name.
    judge.loginHome.clear();
    if (words[j].starts_with("~")) {
      const std::string_view login = words[j].substr(1, words[j].find('/') - 1);
      if (!login.empty() && !login.starts_with("+") && !login.starts_with("-") &&
          login.find_first_of("$`\"'\\{") == std::string_view::npos) {
        judge.loginHome = platform::homeDirOf(std::string(login));
        if (!judge.loginHome.empty()) judge.loginHome = deployment::cleanPath(judge.loginHome);
      }
    }
    // A word whose known parts cannot be worked out may be the home itself.
    const std::optional<std::vector<std::string>> expanded = expandWordAsBash(words[j], known);
    if (!expanded) return true;
    for (const std::string& text : *expanded) {
      if (judge.names(text, folder)) return true;
    }
  }
  return false;
}

bool commandDeletesRootOrHome(const std::vector<ShellCommand>& commands, size_t i,
                              const std::vector<std::string>& starts, const Screen& s) {
  const ShellCommand& c = commands[i];
  // Most commands name neither: they cost one look at each word.
  const bool named = std::ranges::any_of(c.words, [](const ShellWord& w) {
    const std::string_view name = programName(w.text);
    return name == "rm" || name == "find";
  });
  if (!named) return false;
  const auto words = wordTexts(c);
  const Located l = locateProgram(words);
  if (l.program >= words.size()) return false;
  const std::string_view name = programName(words[l.program]);
  const std::string& folder = starts[i];
  const std::optional<std::string> oldpwd = folderBefore(commands, i, starts);
  if (name == "find") return findDeletesRootOrHome(words, l.program, folder, s, oldpwd);
  if (name != "rm") return false;
  if (deletesRootOrHome(words, l.program, folder, s, oldpwd)) return true;
  if (!l.argumentsFromInput || c.stage == 0) return false;
  // xargs gives rm what the stage before writes, when that is known.
  size_t producer = i;
  for (size_t k = i; k-- > 0;) {
    if (commands[k].pipeline == c.pipeline && commands[k].stage == c.stage - 1) {
      producer = k;
      break;
    }
  }
  if (producer == i) return false;
  const std::vector<std::string> fed = producedWords(commands[producer], starts[producer]);
  if (fed.empty()) return false;
  if (l.replace.empty()) {
    std::vector<std::string> rm(words.begin(), words.end());
    rm.insert(rm.end(), fed.begin(), fed.end());
    return judgeAll(std::move(rm), l.program, folder, s, oldpwd);
  }
  for (const std::string& item : fed) {
    std::vector<std::string> rm;
    for (std::string_view w : words) {
      std::string word(w);
      for (size_t at = word.find(l.replace); at != std::string::npos;
           at = word.find(l.replace, at + item.size())) {
        word.replace(at, l.replace.size(), item);
      }
      rm.push_back(std::move(word));
    }
    if (judgeAll(std::move(rm), l.program, folder, s, oldpwd)) return true;
  }
  return false;
}

}  // namespace rizodiv::permissions::command_screen
