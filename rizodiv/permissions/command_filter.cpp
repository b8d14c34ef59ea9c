#include "rizodiv/permissions/command_filter.h"

#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "internal/deployment/url.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"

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

// One simple command: whether it is a shell that reads its script from its input.
bool segmentReadsInput(const std::vector<std::string_view>& words) {
  size_t i = 0;
  // Assignments and wrappers in front of the program; a wrapper's own options
  // (and for env its assignments, for timeout its duration) are passed over.
  for (;;) {
    while (i < words.size() && (isAssignment(words[i]) || isLeadingKeyword(words[i]))) ++i;
    if (i >= words.size()) return false;
    const CommandWrapper* wrapper = wrapperNamed(programName(words[i]));
    if (!wrapper) break;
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
  // The shell itself reading its input as a script: ". /dev/stdin".
  if ((words[i] == "." || words[i] == "source") && i + 1 < words.size()) {
    return namesInput(words[i + 1]);
  }
  if (!isShellName(programName(words[i]))) return false;
  bool fromInput = false;
  for (++i; i < words.size(); ++i) {
    const std::string_view w = words[i];
    bool bare = false;
    if (isRedirection(w, bare)) {
      if (bare) ++i;
      continue;
    }
    if (w == "-") return true;
    if (w == "--") {
      // What follows is the script file (or, after -s, its arguments).
      return fromInput || i + 1 >= words.size() || namesInput(words[i + 1]);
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
      if (w.front() == '-' && letters.find('c') != std::string_view::npos) return false;
      if (w.front() == '-' && letters.find('s') != std::string_view::npos) fromInput = true;
      continue;
    }
    // The first operand: a script file, unless -s came before it or the file is
    // the input itself.
    return fromInput || namesInput(w);
  }
  return true;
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
                                        const ShellVariables& variables) {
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
    if (CommandFilter filtered = checkCommandFiltered(state, text); !filtered.kind.empty()) {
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

CommandFilter checkCommandFiltered(const overrideState& state, const std::string& command) {
  const auto& denylist = compiledDenylist();
  const std::string text = base::isValidUtf8(command) ? command : base::repairUtf8(command);
  for (size_t i = 0; i < std::size(kDenylist); ++i) {
    const std::string kind = kDenylist[i].kind;
    if (RE2::PartialMatch(text, *denylist[i]) && !state.isActive(kind)) {
      return {kind, kDenylistBefore + kind + kDenylistAfter};
    }
  }

  const std::string home = homeFolder();
  for (std::string_view field : base::splitFields(command)) {
    std::string word(trimQuotes(field));
    if (word.empty()) continue;
    std::string expanded = expandPathToken(word, home);
    if (expanded.empty()) continue;
    if (mentionsAppData(expanded)) return {kGrantAll, kOwnFolderBefore + word + kOwnFolderAfter};
    if (std::string kind = sensitivePathKind(state, expanded); !kind.empty()) {
      return {kind, kShieldedBefore + word + kShieldedAfter};
    }
  }
  return {};
}

}  // namespace rizodiv::permissions
