#include "rizodiv/permissions/command_filter.h"

#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_status.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internal/deployment/url.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/permissions/shell_syntax.h"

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

struct DenylistRule {
  const char* pattern;
  const char* kind;
};

// Tried in this order against the whole command text; the first rule whose kind
// is not open and whose pattern is found decides.
constexpr DenylistRule kDenylist[] = {
    // Unix family.
    {R"re(\bsudo\b)re", "sudo"},
    // Also as the last word of a command or of one stage of it.
    {R"re(\bsu(\s|$|[;&|)]))re", "sudo"},
    {R"re(\bdoas\b)re", "sudo"},
    {R"re((curl|wget|fetch)\s+[^|]*\|\s*(ba|z|k|fi)?sh\b)re", "pipe_to_shell"},
    {R"re((curl|wget|fetch)\s+[^|]*\|\s*python3?\b)re", "pipe_to_shell"},
    // The recursive and force flags together, apart or long, among any other
    // options (GNU rm runs on the root only behind --no-preserve-root), then an
    // absolute path, the home as ~ or $HOME or everything in it (~/*), quoted or
    // not, as the first operand.
    {R"re(\brm\s+(['"]?-\S*\s+)*?(['"]?-([a-zA-Z]*[rR][a-zA-Z]*[fF]|[a-zA-Z]*[fF][a-zA-Z]*[rR])[a-zA-Z]*['"]?|['"]?(-[a-zA-Z]*[rR][a-zA-Z]*|--recursive)['"]?(\s+['"]?-\S*)*?\s+['"]?(-[a-zA-Z]*[fF][a-zA-Z]*|--force)['"]?|['"]?(-[a-zA-Z]*[fF][a-zA-Z]*|--force)['"]?(\s+['"]?-\S*)*?\s+['"]?(-[a-zA-Z]*[rR][a-zA-Z]*|--recursive)['"]?)\s+(['"]?-\S*\s+)*['"]?(/|~(/\*?)?['"]?(\s|$|[;&|)])|/Users/[^/\s]+/?\s|\$HOME\b|\$\{HOME\}))re",
     "destructive_rm"},
    // The shell fork bomb: only the master override opens it.
    {R"re(:\(\)\s*\{\s*:)re", "all"},
    {R"re(\bdd\b.*\bof=/dev/(disk|sd|nvme|hd|rdisk))re", "disk_write"},
    {R"re(>\s*/dev/(sd|disk|nvme|hd|rdisk))re", "disk_write"},
    {R"re(\bmkfs\.[a-z0-9]+\b)re", "disk_write"},
    {R"re(\bdiskutil\s+erase)re", "disk_write"},
    {R"re((?i)\bformat\s+[a-z]:)re", "disk_write"},
    // A word boundary in front of "/dev/tcp/" would need a letter right before
    // the slash, which the usual "bash -i >& /dev/tcp/..." never has.
    {R"re(\bbash\s+-i\s+.*/dev/tcp/)re", "reverse_shell"},
    {R"re(\bnc\b.*-e\s+/)re", "reverse_shell"},
    {R"re(\bsecurity\s+(unlock-keychain|dump-keychain|find-internet-password|find-generic-password)\b)re",
     "keychain"},
    {R"re((?i)Login\s+Data\b)re", "browser_data"},
    {R"re(\bnvram\s+-c\b)re", "system_firmware"},
    {R"re(\bcsrutil\s+(disable|enable))re", "system_firmware"},
    // Windows family.
    {R"re((?i)\brunas\s+/)re", "sudo"},
    {R"re((?i)Start-Process\b[^|]*-Verb\s+RunAs)re", "sudo"},
    {R"re((?i)\bpsexec(\.exe)?\b[^|]*\s-s\b)re", "sudo"},
    {R"re((?i)(iwr|irm|Invoke-WebRequest|Invoke-RestMethod)\b[^|]*\|\s*(iex|Invoke-Expression)\b)re",
     "pipe_to_shell"},
    {R"re((?i)DownloadString\s*\()re", "pipe_to_shell"},
    {R"re((?i)\bcertutil(\.exe)?\b[^|]*-urlcache)re", "pipe_to_shell"},
    {R"re((?i)\b(rd|rmdir)\s+/s\b[^|]*\s([a-z]:\\?|%USERPROFILE%|%SYSTEMDRIVE%)\\?\s*$)re",
     "destructive_rm"},
    {R"re((?i)Remove-Item\b[^|]*-Recurse\b[^|]*\s([a-z]:\\|\$env:USERPROFILE|~)\b)re",
     "destructive_rm"},
    {R"re((?i)\bdiskpart\b)re", "disk_write"},
    {R"re((?i)\bvssadmin\b[^|]*\bdelete\s+shadows\b)re", "disk_write"},
    {R"re((?i)\bcipher(\.exe)?\s+/w)re", "disk_write"},
    {R"re((?i)System\.Net\.Sockets\.TCPClient)re", "reverse_shell"},
    {R"re((?i)\bcmdkey(\.exe)?\s+/list)re", "keychain"},
    {R"re((?i)\bvaultcmd(\.exe)?\b)re", "keychain"},
    {R"re((?i)\breg(\.exe)?\s+save\b[^|]*\bhklm\\(sam|system|security)\b)re", "keychain"},
    {R"re((?i)\bbcdedit(\.exe)?\b)re", "system_firmware"},
    {R"re((?i)\b(Set|Add)-MpPreference\b)re", "system_firmware"},
    {R"re((?i)\bnetsh\s+advfirewall\s+set\b[^|]*\bstate\s+off\b)re", "system_firmware"},
    // Linux family: the same kinds through this desktop's own tools.
    // The Secret Service holds the person's passwords (and this program's token).
    {R"re(\bsecret-tool\s+(lookup|search|clear|store)\b)re", "keychain"},
    {R"re(\b(gdbus|dbus-send|busctl|qdbus)\b[^|;&]*(?i:org[./]freedesktop[./]secrets?)\b)re",
     "keychain"},
    {R"re(\bkwallet-query\b[^|;&]*\s(-r|--read-password)\b)re", "keychain"},
    {R"re(\b(pkexec|run0)\b)re", "sudo"},
    {R"re(\bwipefs\b)re", "disk_write"},
    {R"re(\bdd\b.*\bof=/dev/(vd|xvd|mmcblk|loop))re", "disk_write"},
    {R"re(>\s*/dev/(vd|xvd|mmcblk))re", "disk_write"},
    {R"re(\bblkdiscard\b)re", "disk_write"},
    // Partition tables: every sgdisk option that writes one, parted's editing
    // commands or its interactive form (which takes them from the input), and
    // fdisk and sfdisk on a device without a listing option (they read their
    // edits from the input); cfdisk only edits.
    {R"re(\bsgdisk\b[^|;&]*\s(-[AcCdeghjlmnNorRstTuUzZ]|--(?:attributes|change-name|recompute-chs|delete|move-second-header|mbrtogpt|randomize-guids|hybrid|adjust-main-table|load-backup|gpttombr|new|largest-new|clear|transpose|replicate|sort|typecode|transform-bsd|partition-guid|disk-guid|zap|zap-all)\b))re",
     "disk_write"},
    {R"re(\bparted\b[^|;&]*\s(mklabel|mktable|mkpart|mkpartfs|rm|resizepart|resize|rescue|set|toggle|name|type|disk_set|disk_toggle|move|cp)\b)re",
     "disk_write"},
    {R"re(\bparted\s+(-[^\s|;&]+\s+)*/dev/[^\s|;&]+\s*($|[|;&]))re", "disk_write"},
    {R"re(\bs?fdisk\s+(([^-\s|;&][^\s|;&]*|-[^-lxdJsgV\s|;&][^\s|;&]*|--[^-ldjsgvh\s|;&][^\s|;&]*)\s+)*/dev/)re",
     "disk_write"},
    {R"re(\bcfdisk\b)re", "disk_write"},
    {R"re(\b(nc|ncat|netcat)(\.[a-z]+)?\b[^|;&]*\s(-[a-zA-Z]*e|-c|--exec|--sh-exec|--lua-exec)\b)re",
     "reverse_shell"},
    {R"re(\b(ba|da|z|k|c|tc)?sh\s+-i\b.*/dev/(tcp|udp)/)re", "reverse_shell"},
    // The same recursive delete with the root or the home, or everything in either,
    // as a later operand.
    {R"re(\brm\s+(['"]?-\S*\s+)*?(['"]?-([a-zA-Z]*[rR][a-zA-Z]*[fF]|[a-zA-Z]*[fF][a-zA-Z]*[rR])[a-zA-Z]*['"]?|['"]?(-[a-zA-Z]*[rR][a-zA-Z]*|--recursive)['"]?(\s+['"]?-\S*)*?\s+['"]?(-[a-zA-Z]*[fF][a-zA-Z]*|--force)['"]?|['"]?(-[a-zA-Z]*[fF][a-zA-Z]*|--force)['"]?(\s+['"]?-\S*)*?\s+['"]?(-[a-zA-Z]*[rR][a-zA-Z]*|--recursive)['"]?)(\s+[^\s;&|]+)*?\s+['"]?(/\*?|~(/\*?)?|\$HOME(/\*?)?|\$\{HOME\}(/\*?)?)['"]?(\s|$|[;&|)]))re",
     "destructive_rm"},
    // File systems and swap are made by these as well as by mkfs's own forms.
    {R"re(\b(mkfs|mke2fs|mkswap|mkdosfs|mkexfatfs|mkntfs|mkudffs|mkreiserfs)\b)re", "disk_write"},
    {R"re(\bshred\b[^|;&]*\s['"]?/dev/)re", "disk_write"},
    // Every kind of block device the kernel names, the device-mapper, RAID, network
    // and stable by-id names included, written quoted or not.
    {R"re(\bdd\b.*\bof=['"]?/dev/(sd|hd|vd|xvd|nvme|mmcblk|loop|dm-|md|sr|nbd|zram|pmem|bcache|rbd|mtdblock|ram|ubiblock|disk|rdisk|mapper/|block/))re",
     "disk_write"},
    {R"re(>\s*['"]?/dev/(sd|hd|vd|xvd|nvme|mmcblk|dm-|md|nbd|zram|pmem|bcache|rbd|mtdblock|ubiblock|disk|rdisk|mapper/|block/))re",
     "disk_write"},
    // A download piped into any shell or Python, named by a path, by another name
    // (dash, mksh, busybox sh) or behind env, exec, nohup or command.
    {R"re((curl|wget|fetch)\s+[^|]*\|\s*((\S*/)?(env|exec|nohup|command|busybox)\s+(-\S*\s+)*)*(\S*/)?(ba|da|z|k|mk|pdk|ok|lk|fi|c|tc|a|ya|po|rba|hu)?sh\b)re",
     "pipe_to_shell"},
    {R"re((curl|wget|fetch)\s+[^|]*\|\s*((\S*/)?(env|exec|nohup|command)\s+(-\S*\s+)*)*(\S*/)?python[0-9.]*\b)re",
     "pipe_to_shell"},
};

const std::vector<std::unique_ptr<RE2>>& compiledDenylist() {
  static const std::vector<std::unique_ptr<RE2>> rules = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const DenylistRule& rule : kDenylist) {
      out.push_back(std::make_unique<RE2>(rule.pattern));
      if (!out.back()->ok()) std::abort();  // a fixed table: a typo is a build fault
    }
    return out;
  }();
  return rules;
}

std::string_view trimQuotes(std::string_view word) {
  size_t first = word.find_first_not_of("\"'");
  if (first == std::string_view::npos) return {};
  return word.substr(first, word.find_last_not_of("\"'") - first + 1);
}

std::string forwardSlashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string joinClean(const std::string& dir, std::string_view rest) {
  return deployment::cleanPath(rest.empty() ? dir : dir + "/" + std::string(rest));
}

// Shells by the name of their program: each takes a script from its standard
// input when given none.
constexpr std::string_view kShellNames[] = {
    "sh",  "bash", "rbash", "dash", "zsh",  "ksh",  "ksh93", "mksh", "pdksh", "oksh",
    "lksh", "ash", "hush",  "yash", "posh", "fish", "csh",   "tcsh",
};

// Programs that run the rest of their words as a command, with their short options
// that take the next word as a value.
struct CommandWrapper {
  std::string_view name;
  std::string_view valueOptions;
};
constexpr CommandWrapper kCommandWrappers[] = {
    {"env", "uCS"},   {"exec", "a"},    {"nohup", ""},    {"command", ""}, {"nice", "n"},
    {"time", "fo"},   {"timeout", "sk"}, {"setsid", ""},  {"stdbuf", "ioe"}, {"busybox", ""},
};

// Words of the shell's own grammar that may stand in front of a command.
constexpr std::string_view kLeadingKeywords[] = {"if", "then", "else", "elif", "do",
                                                 "while", "until", "!"};

bool isShellName(std::string_view name) {
  return std::find(std::begin(kShellNames), std::end(kShellNames), name) != std::end(kShellNames);
}

const CommandWrapper* wrapperNamed(std::string_view name) {
  for (const CommandWrapper& w : kCommandWrappers) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

bool isLeadingKeyword(std::string_view word) {
  return std::find(std::begin(kLeadingKeywords), std::end(kLeadingKeywords), word) !=
         std::end(kLeadingKeywords);
}

std::string_view programName(std::string_view word) {
  size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// A character of a shell variable's name.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool isAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (char c : word.substr(0, eq)) {
    if (!isNameChar(c)) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(word.front()));
}

// A redirection word ("2>/dev/null", "<in", ">"); `bare` when its target is the
// next word.
bool isRedirection(std::string_view word, bool& bare) {
  size_t at = word.find_first_of("<>");
  if (at == std::string_view::npos) return false;
  // "<(cmd)" is a process substitution: a file name, not a redirection.
  if (at == 0 && word.size() > 1 && word[1] == '(') return false;
  // Only a file descriptor number or & may stand in front of the operator.
  for (char c : word.substr(0, at)) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '&') return false;
  }
  bare = word.find_first_not_of("<>&|-", at) == std::string_view::npos;
  return true;
}

// Options of the shells that take the next word as their value.
bool optionTakesValue(std::string_view option) {
  return option == "-o" || option == "+o" || option == "-O" || option == "+O" ||
         option == "--rcfile" || option == "--init-file" || option == "-C" ||
         option == "--init-command";
}

// A file name that is the command's own standard input.
bool namesInput(std::string_view word) {
  return word == "/dev/stdin" || word == "/dev/fd/0" || word == "/proc/self/fd/0";
}

// The index of the program in a simple command's words, past assignments, the
// shell's own leading words and the wrappers that run the rest (with their
// options, env's assignments and timeout's duration); words.size() when none.
size_t programIndex(const std::vector<std::string_view>& words) {
  size_t i = 0;
  for (;;) {
    while (i < words.size() && (isAssignment(words[i]) || isLeadingKeyword(words[i]))) ++i;
    if (i >= words.size()) return words.size();
    const CommandWrapper* wrapper = wrapperNamed(programName(words[i]));
    if (!wrapper) return i;
    ++i;
    while (i < words.size() && (words[i].starts_with("-") || isAssignment(words[i]))) {
      const std::string_view option = words[i++];
      // env -u NAME, nice -n N, stdbuf -o MODE: the value is the next word.
      if (option.size() == 2 && wrapper->valueOptions.find(option[1]) != std::string_view::npos) {
        ++i;
      }
    }
    if (wrapper->name == "timeout" && i < words.size()) ++i;  // the duration
  }
}

// How one simple command takes the program it runs.
struct Invocation {
  static constexpr size_t kNone = std::string_view::npos;
  // A shell, an interpreter, eval or the shell's "." and source.
  bool runsCode = false;
  bool isEval = false;
  // The program text comes from its standard input.
  bool readsInput = false;
  // The word holding the program text (-c, -e), or the script file operand.
  size_t code = kNone;
  size_t script = kNone;
};

// A shell from its program word at `i`: -c takes the script from the first
// operand, -s or no operand from the input, else the operand is the script file.
Invocation shellInvocation(const std::vector<std::string_view>& words, size_t i) {
  Invocation inv{.runsCode = true};
  bool fromInput = false;
  bool hasCode = false;
  for (++i; i < words.size(); ++i) {
    const std::string_view w = words[i];
    bool bare = false;
    if (isRedirection(w, bare)) {
      if (bare) ++i;
      continue;
    }
    if (w == "-" && !hasCode) {
      inv.readsInput = true;
      return inv;
    }
    if (w == "--") {
      // What follows is the script (or, after -s, its arguments).
      if (hasCode) {
        if (i + 1 < words.size()) inv.code = i + 1;
      } else if (fromInput || i + 1 >= words.size() || namesInput(words[i + 1])) {
        inv.readsInput = true;
      } else {
        inv.script = i + 1;
      }
      return inv;
    }
    if (w.starts_with("--")) {
      if (optionTakesValue(w)) ++i;
      continue;
    }
    if (w.size() > 1 && (w.front() == '-' || w.front() == '+')) {
      if (optionTakesValue(w)) {
        ++i;
        continue;
      }
      const std::string_view letters = w.substr(1);
      if (w.front() == '-' && letters.find('c') != std::string_view::npos) hasCode = true;
      if (w.front() == '-' && letters.find('s') != std::string_view::npos) fromInput = true;
      continue;
    }
    // The first operand: the -c script, a script file, unless -s came before it
    // or the file is the input itself.
    if (hasCode) {
      inv.code = i;
    } else if (fromInput || namesInput(w)) {
      inv.readsInput = true;
    } else {
      inv.script = i;
    }
    return inv;
  }
  inv.readsInput = !hasCode;
  return inv;
}

// Interpreters of other languages by the name of their program without its
// version ("python3.11", "perl5.36"), with their short options: those whose value
// is the program text, those that run something else (python -m), those whose
// value is the script file (php -f), and those that take a value.
struct InterpreterSyntax {
  std::string_view name;
  std::string_view codeLetters;
  std::string_view otherLetters;
  std::string_view scriptLetters;
  std::string_view valueLetters;
};
constexpr InterpreterSyntax kInterpreters[] = {
    {"python", "c", "m", "", "WXQ"}, {"pypy", "c", "m", "", "WXQ"}, {"perl", "eE", "", "", ""},
    {"ruby", "e", "", "", "ICEr"},   {"node", "ep", "", "", "r"},   {"nodejs", "ep", "", "", "r"},
    {"php", "rBRE", "", "fF", "cdz"}, {"lua", "e", "", "", "l"},    {"luajit", "e", "", "", "l"},
    {"tclsh", "", "", "", ""},
};

const InterpreterSyntax* interpreterNamed(std::string_view name) {
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.')) {
    name.remove_suffix(1);
  }
  for (const InterpreterSyntax& s : kInterpreters) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Invocation interpreterInvocation(const std::vector<std::string_view>& words, size_t i,
                                 const InterpreterSyntax& syntax) {
  Invocation inv{.runsCode = true};
  bool hasCode = false;
  for (++i; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "-") {
      inv.readsInput = !hasCode;
      return inv;
    }
    if (w == "--") {
      if (!hasCode && i + 1 < words.size()) {
        inv.script = i + 1;
        inv.readsInput = namesInput(words[i + 1]);
      } else {
        inv.readsInput = !hasCode;
      }
      return inv;
    }
    if (w.starts_with("--")) {
      // node --eval CODE, --print=CODE
      const std::string_view name = w.substr(0, w.find('='));
      if (name == "--eval" || name == "--print") {
        hasCode = true;
        inv.code = name.size() < w.size() ? i : ++i;
      }
      continue;
    }
    if (w.size() > 1 && w.front() == '-') {
      for (size_t k = 1; k < w.size(); ++k) {
        const char letter = w[k];
        const bool last = k + 1 == w.size();
        if (syntax.codeLetters.find(letter) != std::string_view::npos) {
          hasCode = true;
          inv.code = last ? ++i : i;
          break;
        }
        if (syntax.otherLetters.find(letter) != std::string_view::npos) return inv;
        if (syntax.scriptLetters.find(letter) != std::string_view::npos) {
          inv.script = last ? i + 1 : i;
          return inv;
        }
        if (syntax.valueLetters.find(letter) != std::string_view::npos) {
          if (last) ++i;
          break;
        }
      }
      continue;
    }
    // With the program given as an option, operands are data; else the first is
    // the script file.
    if (!hasCode) {
      inv.script = i;
      inv.readsInput = namesInput(w);
    }
    return inv;
  }
  if (inv.code >= words.size()) inv.code = Invocation::kNone;
  inv.readsInput = !hasCode;
  return inv;
}

// What the simple command of `words` runs as a program, if anything.
Invocation invocationOf(const std::vector<std::string_view>& words) {
  const size_t i = programIndex(words);
  if (i >= words.size()) return {};
  if (words[i] == "." || words[i] == "source") {
    Invocation inv{.runsCode = true};
    size_t file = i + 1;
    if (file < words.size() && words[file] == "--") ++file;
    if (file < words.size()) {
      inv.script = file;
      inv.readsInput = namesInput(words[file]);
    }
    return inv;
  }
  if (words[i] == "eval") return {.runsCode = true, .isEval = true, .readsInput = true};
  const std::string_view name = programName(words[i]);
  if (isShellName(name)) return shellInvocation(words, i);
  if (const InterpreterSyntax* syntax = interpreterNamed(name)) {
    return interpreterInvocation(words, i, *syntax);
  }
  return {};
}

// One simple command: whether it is a shell that reads its script from its input.
bool segmentReadsInput(const std::vector<std::string_view>& words) {
  const size_t i = programIndex(words);
  if (i >= words.size()) return false;
  // The shell itself reading its input as a script: ". /dev/stdin".
  if (words[i] == "." || words[i] == "source") {
    return i + 1 < words.size() && namesInput(words[i + 1]);
  }
  return isShellName(programName(words[i])) && shellInvocation(words, i).readsInput;
}

}  // namespace

std::string substituteVariables(const std::string& text, const ShellVariables& variables) {
  if (variables.empty() || text.find('$') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    const bool braced = i + 1 < text.size() && text[i + 1] == '{';
    const size_t start = i + (braced ? 2 : 1);
    size_t end = start;
    while (end < text.size() && isNameChar(text[end])) ++end;
    const std::string_view name = std::string_view(text).substr(start, end - start);
    const bool closed = !braced || (end < text.size() && text[end] == '}');
    const std::string* value = nullptr;
    if (!name.empty() && closed) {
      // The last entry of a name wins, as it does in the environment it builds.
      for (const auto& [key, v] : variables) {
        if (key == name) value = &v;
      }
    }
    if (!value) {
      out += text[i++];
      continue;
    }
    out += *value;
    i = end + (braced ? 1 : 0);
  }
  return out;
}

bool shellReadsScriptFromInput(const std::string& command) {
  // Simple commands end at pipes, lists, groups and substitutions; quotes end
  // them too, so a shell inside a quoted -c script is looked at on its own.
  std::string text = command;
  for (char& c : text) {
    if (std::string_view("|&;()`{}\n'\"").find(c) != std::string_view::npos) c = '\n';
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view segment = std::string_view(text).substr(start, end - start);
    if (auto dollar = segment.rfind('$'); dollar != std::string_view::npos && dollar + 1 == segment.size()) {
      segment.remove_suffix(1);  // the $ of a "$(" substitution
    }
    if (segmentReadsInput(base::splitFields(segment))) return true;
    start = end + 1;
  }
  return false;
}

CommandFilter checkShellRequestFiltered(const overrideState& state, const std::string& command,
                                        const std::string& stdinText,
                                        const ShellVariables& variables,
                                        const std::string& workingFolder) {
  std::vector<std::string> texts{command};
  auto add = [&](std::string text) {
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  };
  add(substituteVariables(command, variables));
  if (!stdinText.empty() && shellReadsScriptFromInput(command)) {
    add(stdinText);
    add(substituteVariables(stdinText, variables));
  }
  for (const std::string& text : texts) {
    if (CommandFilter filtered = checkCommandFiltered(state, text, workingFolder);
        !filtered.kind.empty()) {
      return filtered;
    }
  }
  return {};
}

std::string expandPathToken(const std::string& word, const std::string& home) {
  auto envOr = [&home](const char* name, std::string_view a, std::string_view b) -> std::string {
    const char* v = ::getenv(name);
    if (v != nullptr && *v != '\0') return v;
    if (home.empty()) return {};
    return joinClean(joinClean(home, a), b);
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
    rest = forwardSlashes(std::move(rest));
    size_t lead = rest.find_first_not_of('/');
    return joinClean(replacement, lead == std::string::npos ? std::string_view()
                                                            : std::string_view(rest).substr(lead));
  }
  return !word.empty() && word.front() == '/' ? word : std::string();
}

namespace {
// Named, so a unity build's other files cannot meet these helpers.
namespace command_screen {

// How deep scripts inside scripts ($(…), sh -c, eval) are followed.
constexpr int kMaxNesting = 6;
constexpr size_t kMaxFolders = 16;
constexpr char kPipeToShell[] = "pipe_to_shell";

// Programs that fetch from the network.
constexpr std::string_view kDownloaders[] = {
    "curl", "wget",  "wget2", "fetch",       "aria2c",       "axel", "http",
    "https", "xh",   "xhs",   "lwp-request", "lwp-download", "GET",
};

bool isDownloader(std::string_view name) {
  return std::find(std::begin(kDownloaders), std::end(kDownloaders), name) != std::end(kDownloaders);
}

std::vector<std::string_view> wordTexts(const ShellCommand& c) {
  std::vector<std::string_view> out;
  out.reserve(c.words.size());
  for (const ShellWord& w : c.words) out.emplace_back(w.text);
  return out;
}

// A word after the program that is `longName` or a cluster of short options
// holding `letter`.
bool hasOption(const std::vector<std::string_view>& words, size_t program, char letter,
               std::string_view longName) {
  for (size_t j = program + 1; j < words.size(); ++j) {
    const std::string_view w = words[j];
    if (w == longName) return true;
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find(letter) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Turns data into something else to run: base64 -d, xxd -r, uudecode, openssl
// and gpg decrypting.
bool isDecoder(const std::vector<std::string_view>& words, size_t program) {
  const std::string_view name = programName(words[program]);
  if (name == "base64" || name == "base32" || name == "basenc") {
    return hasOption(words, program, 'd', "--decode") ||
           (name == "base64" && hasOption(words, program, 'D', "--decode"));
  }
  if (name == "xxd") return hasOption(words, program, 'r', "-revert");
  if (name == "uudecode") return true;
  if (name == "openssl") return std::find(words.begin() + program, words.end(), "-d") != words.end();
  if (name == "gpg" || name == "gpg2") {
    return hasOption(words, program, 'd', "--decrypt");
  }
  return false;
}

// The last element of a URL's path, without its query; "" when it has none.
std::string urlFileName(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const size_t slash = url.find('/');
    if (slash == std::string_view::npos) return {};
    url.remove_prefix(slash);
  }
  url = url.substr(0, url.find_first_of("?#"));
  const size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

struct Screen {
  const overrideState& state;
  std::string home;
  // The command's working folder, and the folders its cd commands name.
  std::string cwd;
  std::vector<std::string> folders;
  // Names of the files that downloads or decoders write; a download whose file
  // name is chosen by the server makes every script file suspect.
  std::set<std::string> written;
  bool unknownWritten = false;
  // Scripts already screened, so a script found two ways is read once, and
  // paths already found open, so a word said again costs no new look-up.
  std::set<std::string> screened;
  std::set<std::string> passed;
};

void noteWritten(Screen& s, std::string_view path) {
  if (path.empty() || path == "-") return;
  std::string name = base::baseName(std::string(path));
  if (!name.empty() && name != "/" && name != ".") s.written.insert(std::move(name));
}

bool namesWrittenFile(std::string_view word, const Screen& s) {
  return !word.empty() && s.written.contains(base::baseName(std::string(word)));
}

// The files a download command saves: its output options, else the names the
// URLs give (wget, aria2c, curl -O).
void noteDownloadedFiles(const std::vector<std::string_view>& words, size_t program, Screen& s) {
  const std::string_view name = programName(words[program]);
  const bool curl = name == "curl";
  const bool wget = name.starts_with("wget");
  const bool aria = name == "aria2c";
  // Short options that take the next word as a value, and the one that names
  // the output file.
  const std::string_view values = curl   ? "AbcCdDeEFHKmPQrTtuUwxXyYz"
                                  : wget ? "aABDeIlPQRtTUwX"
                                  : aria ? "djklstx"
                                         : "";
  const char output = wget ? 'O' : 'o';
  bool named = false;
  bool remoteNames = !curl;
  std::vector<std::string_view> operands;
  for (size_t j = program + 1; j < words.size(); ++j) {
    const std::string_view w = words[j];
    if (w.starts_with("--") && w.size() > 2) {
      const size_t eq = w.find('=');
      const std::string_view option = w.substr(0, eq);
      auto value = [&]() -> std::string_view {
        if (eq != std::string_view::npos) return w.substr(eq + 1);
        return j + 1 < words.size() ? words[++j] : std::string_view();
      };
      if (option == "--output" || option == "--output-document" || option == "--out") {
        noteWritten(s, value());
        named = true;
      } else if (option == "--remote-name" || option == "--remote-name-all") {
        remoteNames = true;
      } else if (option == "--remote-header-name" || option == "--content-disposition" ||
                 option == "--recursive" || option == "--mirror" || option == "--input-file") {
        s.unknownWritten = true;
      }
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      for (size_t k = 1; k < w.size(); ++k) {
        const char letter = w[k];
        const bool last = k + 1 == w.size();
        if (letter == output) {
          noteWritten(s, last ? (j + 1 < words.size() ? words[++j] : std::string_view())
                              : w.substr(k + 1));
          named = true;
          break;
        }
        if (curl && letter == 'O') remoteNames = true;
        if ((curl && letter == 'J') || (wget && (letter == 'r' || letter == 'm' || letter == 'i')) ||
            (aria && letter == 'i')) {
          s.unknownWritten = true;
        }
        if (values.find(letter) != std::string_view::npos) {
          if (last) ++j;
          break;
        }
      }
      continue;
    }
    operands.push_back(w);
  }
  if (named || !remoteNames || !(curl || wget || aria)) return;
  for (std::string_view url : operands) {
    std::string file = urlFileName(url);
    if (file.empty() && wget) file = "index.html";
    if (file.empty()) {
      s.unknownWritten = true;
    } else {
      s.written.insert(std::move(file));
    }
  }
}

bool isStdoutRedirect(const ShellRedirect& r) {
  return (r.op == ">" || r.op == ">>" || r.op == ">|" || r.op == "&>" || r.op == "&>>") &&
         (r.fd == -1 || r.fd == 1);
}

bool isStdinRedirect(const ShellRedirect& r) {
  return (r.op == "<" || r.op == "<>" || r.op == "<<<" || r.op == "<<" || r.op == "<<-") &&
         (r.fd == -1 || r.fd == 0);
}

// The commands seen so far that give what a download or decoder gave, by
// pipeline: whether one stands at an earlier stage of a command's pipeline, in
// one look-up however long the command list is.
class DownloadStages {
 public:
  bool feeds(const ShellCommand& c) const {
    auto it = first_.find(c.pipeline);
    return it != first_.end() && it->second < c.stage;
  }
  void add(const ShellCommand& c) {
    auto [it, inserted] = first_.try_emplace(c.pipeline, c.stage);
    if (!inserted) it->second = std::min(it->second, c.stage);
  }

 private:
  std::map<int, int> first_;
};

// The files that hold what a download or decoder gave: the downloads' own files,
// and what the download's pipeline writes with > or tee.
void noteWrittenFiles(const std::vector<ShellCommand>& commands, Screen& s) {
  DownloadStages carriers;
  for (const ShellCommand& c : commands) {
    const auto words = wordTexts(c);
    const size_t p = programIndex(words);
    bool source = false;
    if (p < words.size()) {
      source = isDownloader(programName(words[p])) || isDecoder(words, p);
      if (isDownloader(programName(words[p]))) noteDownloadedFiles(words, p, s);
    }
    source = source || carriers.feeds(c);
    if (!source) continue;
    carriers.add(c);
    for (const ShellRedirect& r : c.redirects) {
      if (isStdoutRedirect(r)) noteWritten(s, r.target.text);
    }
    if (p < words.size() && programName(words[p]) == "tee") {
      for (size_t j = p + 1; j < words.size(); ++j) {
        if (!words[j].starts_with("-")) noteWritten(s, words[j]);
      }
    }
  }
}

bool feedsDownload(const ShellCommand& c, const Screen& s, int depth);

// Some command of `script` gives what it downloaded or decoded.
bool scriptGivesDownload(std::string_view script, const Screen& s, int depth) {
  if (depth > kMaxNesting) return false;
  for (const ShellCommand& c : parseShellCommands(script)) {
    if (feedsDownload(c, s, depth + 1)) return true;
  }
  return false;
}

bool wordCarriesDownload(const ShellWord& w, const Screen& s, int depth) {
  for (const std::string& script : w.substitutions) {
    if (scriptGivesDownload(script, s, depth)) return true;
  }
  return false;
}

// The command's output is downloaded or decoded data: a download, a decoder, a
// command reading a file that one of them wrote, or one whose words take a
// substitution's download.
bool feedsDownload(const ShellCommand& c, const Screen& s, int depth) {
  const auto words = wordTexts(c);
  const size_t p = programIndex(words);
  if (p < words.size()) {
    if (isDownloader(programName(words[p])) || isDecoder(words, p)) return true;
    for (size_t j = p + 1; j < words.size(); ++j) {
      if (!words[j].starts_with("-") && namesWrittenFile(words[j], s)) return true;
    }
  }
  for (const ShellWord& w : c.words) {
    if (wordCarriesDownload(w, s, depth)) return true;
  }
  for (const ShellRedirect& r : c.redirects) {
    if (!isStdinRedirect(r)) continue;
    if ((r.op == "<" || r.op == "<>") && namesWrittenFile(r.target.text, s)) return true;
    if (wordCarriesDownload(r.target, s, depth)) return true;
  }
  return false;
}

// Some command hands downloaded or decoded data to a shell or another
// interpreter as its program: through a pipe, a redirection, a here-string, a
// substitution in its program text, a process substitution or a file written
// before, or runs that file itself.
bool handsDownloadToInterpreter(const std::vector<ShellCommand>& commands, const Screen& s,
                                int depth) {
  DownloadStages sources;
  for (const ShellCommand& c : commands) {
    const bool fed = sources.feeds(c);
    if (feedsDownload(c, s, depth)) sources.add(c);
    const auto words = wordTexts(c);
    const size_t p = programIndex(words);
    if (p >= words.size()) continue;
    // $(curl …) as the command itself, or a file a download wrote.
    if (wordCarriesDownload(c.words[p], s, depth) || namesWrittenFile(words[p], s) ||
        (s.unknownWritten && !words[p].starts_with("/") &&
         words[p].find('/') != std::string_view::npos)) {
      return true;
    }
    const Invocation inv = invocationOf(words);
    if (!inv.runsCode) continue;
    if (inv.readsInput) {
      if (fed) return true;
      for (const ShellRedirect& r : c.redirects) {
        if (!isStdinRedirect(r)) continue;
        if (wordCarriesDownload(r.target, s, depth)) return true;
        if ((r.op == "<" || r.op == "<>") && namesWrittenFile(r.target.text, s)) return true;
      }
    }
    if (inv.isEval) {
      for (size_t j = p + 1; j < c.words.size(); ++j) {
        if (wordCarriesDownload(c.words[j], s, depth)) return true;
      }
    }
    if (inv.code < c.words.size() && wordCarriesDownload(c.words[inv.code], s, depth)) return true;
    if (inv.script < c.words.size()) {
      const ShellWord& script = c.words[inv.script];
      if (wordCarriesDownload(script, s, depth) || namesWrittenFile(script.text, s) ||
          (s.unknownWritten && !namesInput(script.text))) {
        return true;
      }
    }
  }
  return false;
}

// The folders the command's cd and pushd commands move to.
void noteFolders(const std::vector<ShellCommand>& commands, Screen& s) {
  for (const ShellCommand& c : commands) {
    const auto words = wordTexts(c);
    const size_t p = programIndex(words);
    if (p >= words.size() || (words[p] != "cd" && words[p] != "pushd")) continue;
    std::string target = s.home;
    for (size_t j = p + 1; j < words.size(); ++j) {
      if (words[j] == "--" || (words[j].starts_with("-") && words[j].size() > 1)) continue;
      target = words[j];
      break;
    }
    if (target.empty() || target == "-") continue;
    std::string folder = expandPathToken(target, s.home);
    if (folder.empty()) folder = joinClean(s.cwd, target);
    if (s.folders.size() < kMaxFolders &&
        std::find(s.folders.begin(), s.folders.end(), folder) == s.folders.end()) {
      s.folders.push_back(std::move(folder));
    }
  }
}

// What a path is for the shell that runs the command: its own standard streams
// and descriptors name no file to screen, and /proc/self is the shell's, whose
// working folder is the command's; none of them is resolved in this program.
// Through any process's root ("/proc/$$/root", "/proc/1/root") the same files are
// reached as from "/", and a working folder reached by number is taken as the
// command's; what else a process number names is looked up as it stands.
std::optional<std::string> asTheShellSeesIt(const std::string& path, const std::string& cwd) {
  const std::string clean = deployment::cleanPath(path);
  if (clean == "/dev/stdin" || clean == "/dev/stdout" || clean == "/dev/stderr" ||
      clean == "/dev/fd" || clean.starts_with("/dev/fd/")) {
    return std::nullopt;
  }
  if (!clean.starts_with("/proc/")) return path;
  const std::string_view after = std::string_view(clean).substr(6);
  const std::string_view process = after.substr(0, after.find('/'));
  const bool own = process == "self" || process == "thread-self";
  const bool numbered = !process.empty() && (process.front() == '$' ||
                                             process.find_first_not_of("0123456789") == std::string_view::npos);
  if (!own && !numbered) return path;
  const std::string_view rest = after.substr(process.size());
  for (auto [entry, base] : {std::pair<std::string_view, std::string_view>{"/cwd", cwd},
                             std::pair<std::string_view, std::string_view>{"/root", "/"}}) {
    if (rest == entry) return std::string(base);
    if (rest.starts_with(std::string(entry) + "/")) {
      return joinClean(std::string(base), rest.substr(entry.size() + 1));
    }
  }
  if (own) return std::nullopt;
  return path;
}

CommandFilter checkPath(const std::string& word, const std::string& path, Screen& s) {
  const std::optional<std::string> seen = asTheShellSeesIt(path, s.cwd);
  if (!seen || s.passed.contains(*seen)) return {};
  if (mentionsAppData(*seen)) return {kGrantAll, kOwnFolderBefore + word + kOwnFolderAfter};
  if (std::string kind = sensitivePathKind(s.state, *seen); !kind.empty()) {
    return {kind, kShieldedBefore + word + kShieldedAfter};
  }
  s.passed.insert(*seen);
  return {};
}

// One word as the shell passes it: expanded from the home, absolute, or relative
// to the command's folders. A relative word is a path when it holds a slash,
// begins with a dot or names an entry of the folder; other words are data.
CommandFilter checkShellWord(const ShellWord& w, Screen& s) {
  if (w.text.empty() || !w.substitutions.empty()) return {};
  if (std::string expanded = expandPathToken(w.text, s.home); !expanded.empty()) {
    return checkPath(w.text, expanded, s);
  }
  if (w.text.starts_with("-") || w.text.find("://") != std::string::npos) return {};
  for (const std::string& folder : s.folders) {
    const std::string path = joinClean(folder, w.text);
    struct stat st {};
    if (w.text.find('/') == std::string::npos && !w.text.starts_with(".") &&
        ::lstat(path.c_str(), &st) != 0) {
      continue;
    }
    if (CommandFilter f = checkPath(w.text, path, s); !f.kind.empty()) return f;
  }
  return {};
}

// The shell scripts that `commands` run besides themselves: substitutions,
// shells' -c scripts (wherever a shell stands in the words, as after find -exec
// or xargs), eval's words, and the here-documents and here-strings a shell reads.
std::vector<std::string> innerScripts(const std::vector<ShellCommand>& commands) {
  std::vector<std::string> out;
  for (const ShellCommand& c : commands) {
    for (const ShellWord& w : c.words) {
      out.insert(out.end(), w.substitutions.begin(), w.substitutions.end());
    }
    for (const ShellRedirect& r : c.redirects) {
      out.insert(out.end(), r.target.substitutions.begin(), r.target.substitutions.end());
    }
    const auto words = wordTexts(c);
    const size_t p = programIndex(words);
    for (size_t k = p; k < words.size(); ++k) {
      if (!isShellName(programName(words[k]))) continue;
      const Invocation inv = shellInvocation(words, k);
      if (inv.code < words.size()) out.push_back(c.words[inv.code].text);
    }
    const Invocation inv = invocationOf(words);
    if (inv.isEval) {
      std::string script;
      for (size_t j = p + 1; j < words.size(); ++j) {
        if (!script.empty()) script += ' ';
        script += words[j];
      }
      out.push_back(std::move(script));
    }
    if (segmentReadsInput(words)) {
      for (const ShellRedirect& r : c.redirects) {
        if (r.op == "<<" || r.op == "<<-" || r.op == "<<<") out.push_back(r.target.text);
      }
    }
  }
  return out;
}

CommandFilter screenText(Screen& s, const std::string& command, int depth) {
  if (!s.screened.insert(command).second) return {};
  const auto& denylist = compiledDenylist();
  const std::string text = base::isValidUtf8(command) ? command : base::repairUtf8(command);
  const std::vector<ShellCommand> commands = parseShellCommands(text);
  // The words as the shell will have them, quotes and backslashes removed.
  const std::string spoken = renderShellCommands(commands);
  for (size_t i = 0; i < std::size(kDenylist); ++i) {
    const std::string kind = kDenylist[i].kind;
    if ((RE2::PartialMatch(text, *denylist[i]) || RE2::PartialMatch(spoken, *denylist[i])) &&
        !s.state.isActive(kind)) {
      return {kind, kDenylistBefore + kind + kDenylistAfter};
    }
  }
  noteWrittenFiles(commands, s);
  noteFolders(commands, s);
  if (!s.state.isActive(kPipeToShell) && handsDownloadToInterpreter(commands, s, depth)) {
    return {kPipeToShell, kDenylistBefore + std::string(kPipeToShell) + kDenylistAfter};
  }

  for (std::string_view field : base::splitFields(command)) {
    std::string word(trimQuotes(field));
    if (word.empty()) continue;
    std::string expanded = expandPathToken(word, s.home);
    if (expanded.empty()) continue;
    if (CommandFilter f = checkPath(word, expanded, s); !f.kind.empty()) return f;
  }
  for (const ShellCommand& c : commands) {
    for (const ShellWord& w : c.words) {
      if (CommandFilter f = checkShellWord(w, s); !f.kind.empty()) return f;
    }
    for (const ShellRedirect& r : c.redirects) {
      if (r.op == "<<" || r.op == "<<-" || r.op == "<<<" || r.op == "<&" || r.op == ">&") continue;
      if (CommandFilter f = checkShellWord(r.target, s); !f.kind.empty()) return f;
    }
  }
  if (depth >= kMaxNesting) return {};
  for (const std::string& script : innerScripts(commands)) {
    if (CommandFilter f = screenText(s, script, depth + 1); !f.kind.empty()) return f;
  }
  return {};
}

}  // namespace command_screen
}  // namespace

CommandFilter checkCommandFiltered(const overrideState& state, const std::string& command,
                                   const std::string& workingFolder) {
  command_screen::Screen s{.state = state, .home = homeFolder(), .cwd = workingFolder};
  if (s.cwd.empty() || s.cwd.front() != '/') {
    // The shell starts where this program is, or in a folder named from there.
    std::error_code ec;
    const std::string here = std::filesystem::current_path(ec).string();
    s.cwd = here.empty() ? std::string() : joinClean(here, s.cwd);
  }
  if (!s.cwd.empty()) s.folders.push_back(deployment::cleanPath(s.cwd));
  return command_screen::screenText(s, command, 0);
}

}  // namespace rizodiv::permissions
