#include "rizodiv/permissions/command_filter.h"

#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file_status.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internal/deployment/url.h"
#include "platform/paths.h"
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
    "sh",   "bash", "rbash", "dash", "zsh",  "ksh",  "ksh93", "mksh", "pdksh",
    "oksh", "lksh", "ash",   "hush", "yash", "posh", "fish",  "csh",  "tcsh",
};

// How a program reads its options, in getopt's terms. `shortOptions` is getopt's
// option string: a colon after a letter that takes a value, two when the value
// may only be joined to it. `longOptions` lists long names, space-separated, each
// followed by "=x" when it is the long form of -x, then ":" when it takes a value
// (":2", ":3" for several words, as bwrap's binds) or "?" when a value may only
// follow "=". Only what the screen needs is listed: an option not listed is read
// as taking no value. `lastOptions` end the options: the next word is the
// command (xterm -e, gnome-terminal -x). With `xToolkit`, options are whole words
// after one dash or a plus ("-geometry", "+sb") named in `longOptions`, and one it
// does not name takes a value, as the X toolkit's programs refuse an option they
// do not know.
struct OptionSyntax {
  std::string_view shortOptions;
  std::string_view longOptions;
  std::string_view lastOptions = {};
  bool xToolkit = false;
};

// One option as the program reads it.
struct ReadOption {
  // The short letter, or the long name of an option that has none.
  std::string_view name;
  std::string_view value;
  // The word that holds the option, and the word that holds its value when it
  // is not joined to it.
  size_t word = std::string_view::npos;
  size_t valueWord = std::string_view::npos;
};

struct LongSpec {
  std::string_view name;
  std::string_view letter;
  int values = 0;
  bool joinedOnly = false;
};

LongSpec parseLongSpec(std::string_view token) {
  LongSpec spec;
  const size_t end = token.find_first_of("=:?");
  spec.name = token.substr(0, end);
  if (end == std::string_view::npos) return spec;
  std::string_view rest = token.substr(end);
  if (rest.front() == '=' && rest.size() >= 2) {
    spec.letter = rest.substr(1, 1);
    rest.remove_prefix(2);
  }
  if (rest.starts_with("?")) {
    spec.joinedOnly = true;
  } else if (rest.starts_with(":")) {
    spec.values =
        rest.size() > 1 && std::isdigit(static_cast<unsigned char>(rest[1])) ? rest[1] - '0' : 1;
  }
  return spec;
}

// The long option `name` abbreviates as getopt_long reads it: the listed name it
// equals, else the first listed name it begins (where several do, the program
// refuses the word and runs nothing, so any reading of it is safe).
std::optional<LongSpec> findLongOption(std::string_view list, std::string_view name,
                                       bool exact = false) {
  if (name.empty()) return std::nullopt;
  std::optional<LongSpec> prefix;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    const LongSpec spec = parseLongSpec(list.substr(at, end - at));
    if (spec.name == name) return spec;
    if (!exact && !prefix && spec.name.starts_with(name)) prefix = spec;
    at = end + 1;
  }
  return prefix;
}

// 0 when the short option takes no value, 1 when it takes one, 2 when only a
// joined one.
int shortValueKind(std::string_view options, char letter) {
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i] == ':' || options[i] != letter) continue;
    if (i + 1 >= options.size() || options[i + 1] != ':') return 0;
    return i + 2 < options.size() && options[i + 2] == ':' ? 2 : 1;
  }
  return 0;
}

bool listed(std::string_view list, std::string_view name) {
  size_t at = 0;
  while (at <= list.size() && !list.empty()) {
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// Reads the options of a program that parses them as getopt_long does, from
// words[from]: clusters of short options ("-dw0"), values joined ("-w0",
// "--wrap=0") or in the next word, and long options by any abbreviation
// ("--de" for --decode). "--" ends the options. Without `operands` it stops at
// the first operand and returns its index; with it, it collects every operand
// and reads on, as GNU tools take options after their operands. A last option
// ends the reading either way.
template <class OnOption>
size_t readOptions(const std::vector<std::string_view>& words, size_t from,
                   const OptionSyntax& syntax, OnOption&& onOption,
                   std::vector<size_t>* operands = nullptr) {
  size_t i = from;
  while (i < words.size()) {
    const std::string_view w = words[i];
    if (w == "--") {
      ++i;
      if (!operands) return i;
      for (; i < words.size(); ++i) operands->push_back(i);
      return i;
    }
    if (w.size() < 2 || (w[0] != '-' && !(syntax.xToolkit && w[0] == '+'))) {
      if (!operands) return i;
      operands->push_back(i++);
      continue;
    }
    const size_t at = i++;
    if (syntax.xToolkit && (w[0] == '+' || w[1] != '-')) {
      const std::string_view name = w.substr(1);
      const std::optional<LongSpec> spec = findLongOption(syntax.longOptions, name, true);
      ReadOption o{.name = name, .word = at};
      if (w[0] == '-' && (!spec || spec->values > 0) && i < words.size()) {
        o.valueWord = i;
        o.value = words[i++];
      }
      onOption(o);
      if (listed(syntax.lastOptions, o.name)) return i;
      continue;
    }
    if (w[1] == '-') {
      const size_t eq = w.find('=');
      const std::string_view name = w.substr(2, eq == std::string_view::npos ? eq : eq - 2);
      const std::optional<LongSpec> spec = findLongOption(syntax.longOptions, name);
      ReadOption o{.name = spec ? (spec->letter.empty() ? spec->name : spec->letter) : name,
                   .word = at};
      if (eq != std::string_view::npos) {
        o.value = w.substr(eq + 1);
      } else if (spec && !spec->joinedOnly) {
        for (int k = 0; k < spec->values && i < words.size(); ++k) {
          o.valueWord = i;
          o.value = words[i++];
        }
      }
      onOption(o);
      if (listed(syntax.lastOptions, o.name)) return i;
      continue;
    }
    bool last = false;
    for (size_t k = 1; k < w.size(); ++k) {
      const int kind = shortValueKind(syntax.shortOptions, w[k]);
      ReadOption o{.name = w.substr(k, 1), .word = at};
      if (kind > 0 && k + 1 < w.size()) {
        o.value = w.substr(k + 1);
        k = w.size();
      } else if (kind == 1 && i < words.size()) {
        o.valueWord = i;
        o.value = words[i++];
      }
      onOption(o);
      last = last || listed(syntax.lastOptions, o.name);
    }
    if (last) return i;
  }
  return i;
}

enum WrapperFlags : unsigned {
  // Given no command, it starts a shell, which reads its script from the input.
  kShellWhenBare = 1,
  // Its operands are one shell command, joined with spaces as it joins them.
  kTextOperands = 2,
  // The command's last arguments are read from the input, not the input itself.
  kArgumentsFromInput = 4,
  // Given no command, each line of its input is one.
  kInputIsCommands = 8,
  // Its first word is an operand, before any option (setarch ARCH).
  kOperandFirst = 16,
  // Its operands are files, never a command: it runs a shell or its text option.
  kNoCommand = 32,
  // Its text option's value is the first words of the command, the operands the rest.
  kTextTakesRest = 64,
  // With kTextOperands: each operand is a command of its own (pee, hyperfine).
  kEachOperandACommand = 128,
  // Its operands are never the command: only the words after a last option are.
  kCommandAfterLastOnly = 256,
};

// Programs whose job is to run the command they are given, by kind: scheduling
// and processors, privileges and identity, namespaces and sandboxes, locks, time
// limits, buffering, tracers, argument builders, sessions and environments.
// Each with its options as it reads them, the operands that come before the
// command, the options whose value is a shell command (su -c, flock -c, env -S),
// those that make the operands a shell command (sudo -s) and those that make
// them a command again (watch -x).
struct CommandWrapper {
  std::string_view names;
  OptionSyntax syntax;
  int operands = 0;
  std::string_view textOptions;
  std::string_view shellOptions;
  std::string_view execOptions;
  unsigned flags = 0;
};
constexpr CommandWrapper kCommandWrappers[] = {
    // The shell's own and the environment's.
    {.names = "env",
     .syntax = {"iu:C:S:0vP:a:",
                "ignore-environment unset=u: chdir=C: split-string=S: argv0=a: block-signal? "
                "default-signal? ignore-signal?"},
     .textOptions = "S",
     .flags = kTextTakesRest},
    {.names = "exec", .syntax = {"a:cl", ""}},
    {.names = "nohup"},
    {.names = "command builtin", .syntax = {"pvV", ""}},
    {.names = "busybox toybox"},
    // Scheduling and processors.
    {.names = "nice", .syntax = {"n:", "adjustment=n:"}},
    {.names = "ionice", .syntax = {"c:n:p:P:u:t", "class=c: classdata=n: pid=p: pgid=P: uid=u:"}},
    {.names = "taskset", .syntax = {"acp", "all-tasks cpu-list pid"}, .operands = 1},
    {.names = "chrt",
     .syntax = {"bdfiorRT:P:D:ampv", "sched-runtime=T: sched-period=P: sched-deadline=D:"},
     .operands = 1},
    {.names = "numactl",
     .syntax = {"i:p:m:N:C:P:w:b:alsH",
                "interleave=i: preferred=p: membind=m: cpunodebind=N: physcpubind=C: "
                "preferred-many=P: weighted-interleave=w:"}},
    {.names = "cpulimit", .syntax = {"l:p:e:zikqv", "limit=l: pid=p: exe=e:"}},
    {.names = "schedtool", .syntax = {"0123456789N:F:B:I:D:a:p:t:n:M:e", ""}},
    // Privileges and identity.
    {.names = "sudo",
     .syntax = {"C:D:g:h::p:R:r:t:T:U:u:AbEeHiKkLlnPSsVv",
                "close-from=C: chdir=D: group=g: host? prompt=p: chroot=R: role=r: type=t: "
                "command-timeout=T: other-user=U: user=u: login=i shell=s"},
     .shellOptions = "i s"},
    {.names = "doas", .syntax = {"C:u:Lns", ""}, .shellOptions = "s", .flags = kShellWhenBare},
    {.names = "pkexec",
     .syntax = {"", "user: keep-cwd disable-internal-agent"},
     .flags = kShellWhenBare},
    {.names = "run0",
     .syntax = {"u:g:D:",
                "user=u: group=g: nice: chdir=D: setenv: property: slice: unit: description: "
                "machine: background: pty-late"},
     .flags = kShellWhenBare},
    {.names = "setpriv",
     .syntax = {"d",
                "ambient-caps: inh-caps: bounding-set: ruid: euid: rgid: egid: reuid: regid: "
                "groups: securebits: pdeathsig: selinux-label: apparmor-profile: landlock-access: "
                "landlock-rule: seccomp-filter:"}},
    {.names = "fakeroot fakeroot-sysv fakeroot-tcp",
     .syntax = {"l:i:s:b:uhv", "lib=l: faked: unknown-is-real"},
     .flags = kShellWhenBare},
    {.names = "setuidgid envuidgid envdir", .operands = 1},
    {.names = "aa-exec", .syntax = {"p:n:id", "profile=p: namespace=n: immediate debug"}},
    {.names = "sshpass", .syntax = {"f:d:p:P:ev", ""}},
    {.names = "kdesu kdesudo gksu gksudo lxsudo",
     .syntax = {"c:u:", "command=c: user=u:"},
     .textOptions = "c"},
    // Namespaces, roots and sandboxes.
    {.names = "unshare",
     .syntax = {"S:G:R:w:",
                "setuid=S: setgid=G: root=R: wd=w: map-user: map-group: map-users: map-groups: "
                "propagation: setgroups: monotonic: boottime:"},
     .flags = kShellWhenBare},
    {.names = "nsenter",
     .syntax = {"t:S:G:W:", "target=t: setuid=S: setgid=G: wdns=W:"},
     .flags = kShellWhenBare},
    {.names = "chroot",
     .syntax = {"", "groups: userspec: skip-chdir"},
     .operands = 1,
     .flags = kShellWhenBare},
    {.names = "setarch",
     .syntax = {"3BFILRSTXZv", "uname-2.6"},
     .flags = kShellWhenBare | kOperandFirst},
    {.names = "linux32 linux64 i386 x86_64 uname26",
     .syntax = {"3BFILRSTXZv", "uname-2.6"},
     .flags = kShellWhenBare},
    {.names = "bwrap",
     .syntax = {"",
                "args: userns: userns2: pidns: uid: gid: hostname: chdir: unsetenv: lock-file: "
                "sync-fd: remount-ro: exec-label: file-label: proc: dev: tmpfs: mqueue: dir: "
                "seccomp: add-seccomp-fd: block-fd: userns-block-fd: info-fd: json-status-fd: "
                "cap-add: cap-drop: perms: size: overlay-src: tmp-overlay: ro-overlay: setenv:2 "
                "bind:2 bind-try:2 dev-bind:2 dev-bind-try:2 ro-bind:2 ro-bind-try:2 bind-fd:2 "
                "ro-bind-fd:2 file:2 bind-data:2 ro-bind-data:2 symlink:2 chmod:2 overlay:3"}},
    {.names = "firejail"},
    {.names = "systemd-nspawn",
     .syntax = {"D:i:M:u:E:",
                "directory=D: image=i: machine=M: user=u: setenv=E: chdir: bind: bind-ro: "
                "template: uuid: slice: property: network-interface: network-bridge: port: "
                "overlay: overlay-ro: tmpfs: capability: drop-capability: personality: register: "
                "link-journal: resolv-conf: timezone:"},
     .flags = kShellWhenBare},
    {.names = "systemd-run",
     .syntax =
         {"H:M:u:p:E:",
          "host=H: machine=M: unit=u: property=p: description: slice: service-type: uid: gid: "
          "nice: working-directory: setenv=E: path-property: socket-property: on-active: on-boot: "
          "on-startup: on-unit-active: on-unit-inactive: on-calendar: timer-property: shell=S"},
     .shellOptions = "S"},
    {.names = "prlimit", .syntax = {"p:o:", "pid=p: output=o:"}},
    {.names = "cgexec", .syntax = {"g:", "sticky"}},
    {.names = "softlimit", .syntax = {"a:c:d:f:l:m:o:p:r:s:t:", ""}},
    {.names = "chpst", .syntax = {"u:U:b:e:/:n:l:L:m:d:o:p:f:c:r:t:", ""}},
    // Locks and time limits.
    {.names = "flock",
     .syntax = {"sexunw:E:oc:F",
                "shared exclusive unlock nonblock timeout=w: wait=w: conflict-exit-code=E: close "
                "command=c: no-fork verbose"},
     .operands = 1,
     .textOptions = "c"},
    {.names = "lckdo", .syntax = {"qw", ""}, .operands = 1},
    {.names = "setlock", .syntax = {"nNxX", ""}, .operands = 1},
    {.names = "timeout",
     .syntax = {"s:k:v", "signal=s: kill-after=k: foreground preserve-status verbose"},
     .operands = 1},
    {.names = "timelimit", .syntax = {"pqs:S:t:T:", ""}},
    {.names = "faketime", .syntax = {"mf:", "exclude-monotonic date-prog:"}, .operands = 1},
    // Buffering, terminals and wrappers of input and output.
    {.names = "stdbuf", .syntax = {"i:o:e:", "input=i: output=o: error=e:"}},
    {.names = "unbuffer", .syntax = {"p", ""}},
    {.names = "setsid", .syntax = {"cfw", "ctty fork wait"}},
    {.names = "script",
     .syntax = {"I:O:B:T:t::m:c:E:o:aefqk",
                "log-in=I: log-out=O: log-io=B: log-timing=T: timing? logging-format=m: command=c: "
                "echo=E: output-limit=o:"},
     .textOptions = "c",
     .flags = kNoCommand},
    {.names = "rlwrap", .syntax = {"b:C:D:e:f:F:g:H:l:M:O:P:q:s:S:t:w:z:", ""}},
    {.names = "eatmydata nocache catchsegv chronic ifne ccache pgrphack", .syntax = {"n:", ""}},
    {.names = "trickle", .syntax = {"hvVsd:u:w:t:l:n:", ""}},
    {.names = "torsocks torify",
     .syntax = {"u:p:a:P:id", "user=u: pass=p: address=a: port=P: isolate"}},
    {.names = "proxychains proxychains4", .syntax = {"qf:", ""}},
    // Tracers and measurers.
    {.names = "strace",
     .syntax =
         {"e:o:p:s:u:a:b:E:I:O:P:S:U:X:",
          "env=E: attach=p: user=u: detach-on=b: interruptible=I: trace=e: signal: status: "
          "trace-path=P: columns=a: output=o: string-limit=s: const-print-style=X: "
          "summary-syscall-overhead=O: summary-sort-by=S: summary-columns=U: inject: fault:"}},
    {.names = "ltrace",
     .syntax = {"a:A:D:e:F:l:n:o:p:s:u:w:x:", "align=a: library=l: output=o: indent=n:"}},
    {.names = "valgrind time", .syntax = {"f:o:", "format=f: output=o:"}},
    // Argument builders and repeaters.
    {.names = "xargs",
     .syntax =
         {"0a:d:E:e::I:i::L:l::n:oP:prs:tx",
          "null arg-file=a: delimiter=d: eof=e? replace=i? max-lines=L: max-args=n: open-tty "
          "interactive max-procs=P: process-slot-var: no-run-if-empty max-chars=s: verbose exit"},
     .flags = kArgumentsFromInput},
    {.names = "parallel sem",
     .syntax = {"j:S:a:d:E:I:n:N:L:",
                "jobs=j: sshlogin=S: arg-file=a: delimiter=d: colsep: joblog: results: tmpdir: "
                "env: replace? max-args=n: max-lines=L:"},
     .flags = kArgumentsFromInput | kInputIsCommands},
    {.names = "hyperfine",
     .syntax = {"w:r:m:M:p:c:s:S:u:n:",
                "warmup=w: runs=r: min-runs=m: max-runs=M: prepare=p: cleanup=c: setup=s: shell=S: "
                "time-unit=u: command-name=n: export-json: export-csv: export-markdown: "
                "parameter-scan:3 parameter-list:2"},
     .flags = kTextOperands | kEachOperandACommand},
    {.names = "entr", .syntax = {"acdnprsz", ""}, .shellOptions = "s"},
    // moreutils' pee hands its input to each command, as shell text.
    {.names = "pee",
     .syntax = {"", "ignore-sigpipe ignore-write-errors"},
     .flags = kTextOperands | kEachOperandACommand},
    {.names = "watch",
     .syntax = {"bcd::egq:n:ptwx",
                "beep color differences? errexit chgexit equexit=q: interval=n: precise no-title "
                "no-wrap exec=x"},
     .execOptions = "x",
     .flags = kTextOperands},
    // Sessions, displays and inhibitors.
    {.names = "xvfb-run",
     .syntax = {"ade:f:hn:lp:s:w:",
                "auto-servernum error-file=e: auth-file=f: server-num=n: xauth-protocol=p: "
                "server-args=s: wait=w:"}},
    {.names = "dbus-run-session", .syntax = {"", "config-file: dbus-daemon:"}},
    {.names = "dbus-launch", .syntax = {"", "autolaunch? config-file?"}},
    {.names = "ssh-agent", .syntax = {"a:E:P:t:O:cdDks", ""}},
    {.names = "systemd-inhibit gnome-session-inhibit",
     .syntax = {"", "what: who: why: mode: app-id: reason: inhibit:"}},
    {.names = "systemd-cat",
     .syntax = {"t:p:", "identifier=t: priority=p: stderr-priority: level-prefix:"}},
    {.names = "systemd-socket-activate", .syntax = {"l:E:", "listen=l: setenv=E: fdname:"}},
    {.names = "gpg-agent", .syntax = {"", "homedir: options: log-file:"}},
    {.names = "daemonize", .syntax = {"c:e:E:o:O:p:l:u:", ""}},
    // Terminals, which run the command in a window of their own: after their
    // last option as words, or as one command line (gnome-terminal -e, which
    // some join with the words after it).
    {.names = "x-terminal-emulator", .syntax = {"", "e", "e", true}},
    // Those of the X toolkit's options that take no value.
    {.names = "xterm uxterm lxterm koi8rxterm",
     .syntax = {"",
                "132 C ah ai aw bc bdc cb cjk_width cm cn cu dc e fbb fbx fullscreen help hm hold "
                "iconic ie im itc j k8 l lc leftbar ls maximized mb mesg mk_width nul pc pob "
                "report-charclass report-colors report-fonts report-icons report-xres rightbar "
                "rv rvc rw s samename sb sf si sk sm sp t u8 uc ulc ulit ut vb version wc wf",
                "e", true}},
    {.names = "urxvt urxvtc urxvtcd rxvt-unicode rxvt",
     .syntax = {"",
                "rv j ss is ls ut vb sb sr st si sk sw ptab bc uc iconic override-redirect dockapp "
                "sbg tcw dpb insecure ssc ssr hold C bl tr ip e help",
                "e", true}},
    {.names = "st stterm", .syntax = {"aivc:f:g:n:o:T:t:l:w:e", "", "e"}},
    {.names = "konsole",
     .syntax = {"p:e",
                "profile: layout: workdir: tabs-from-file: display: stylesheet: platform: "
                "qwindowgeometry: qwindowtitle: qwindowicon:",
                "e"}},
    {.names = "alacritty",
     .syntax = {"T:o:e",
                "title=T: option=o: command=e class: config-file: embed: socket: "
                "working-directory:",
                "e"},
     .flags = kCommandAfterLastOnly},
    {.names = "gnome-terminal gnome-terminal.wrapper",
     .syntax = {"e:t:x",
                "command=e: execute=x title=t: load-config: fd: profile: working-directory: zoom: "
                "geometry: role: class: display: name: gtk-module: tab-with-profile: "
                "window-with-profile: tab-with-profile-internal-id: "
                "window-with-profile-internal-id:",
                "x"},
     .textOptions = "e",
     .flags = kTextTakesRest},
    {.names = "mate-terminal mate-terminal.wrapper",
     .syntax = {"e:t:x",
                "command=e: execute=x title=t: geometry: role: profile: working-directory: zoom: "
                "class: name: screen: gtk-module: sm-client-state-file: sm-client-id: "
                "load-config: save-config: display: tab-with-profile: window-with-profile: "
                "tab-with-profile-internal-id: window-with-profile-internal-id:",
                "x"},
     .textOptions = "e",
     .flags = kTextTakesRest},
    {.names = "xfce4-terminal xfce4-terminal.wrapper",
     .syntax = {"e:T:I:x",
                "command=e: execute=x title=T: icon=I: default-display: "
                "default-working-directory: dynamic-title-mode: initial-title: working-directory: "
                "color-text: color-bg: display: geometry: role: startup-id: font: zoom:",
                "x"},
     .textOptions = "e",
     .flags = kTextTakesRest},
    {.names = "terminator",
     .syntax = {"T:e:xg:r:l:s:p:i:",
                "title=T: command=e: execute2: execute=x geometry: working-directory: config=g: "
                "role=r: layout=l: select-layout=s: profile=p: icon=i: debug-classes: "
                "debug-methods:",
                "x"},
     .textOptions = "e execute2",
     .flags = kTextTakesRest},
    {.names = "sakura",
     .syntax = {"f:n:x:ec:r:d:t:",
                "font=f: ntabs=n: execute=x: xterm-execute=e columns=c: rows=r: "
                "working-directory=d: title=t: display: config-file: class: name: screen: "
                "gtk-module:",
                "e"},
     .textOptions = "x",
     .flags = kTextTakesRest},
    {.names = "lxterminal",
     .syntax = {"e:t:", "command=e: title=t: geometry: tabs: working-directory:"},
     .textOptions = "e",
     .flags = kTextTakesRest},
    {.names = "tilix tilix.wrapper",
     .syntax = {"w:p:t:s:a:e:x:",
                "working-directory=w: profile=p: title=t: session=s: action=a: command=e: "
                "window-style: geometry: display:"},
     .textOptions = "e x",
     .flags = kTextTakesRest},
    {.names = "qterminal",
     .syntax = {"p:w:e:", "profile=p: workdir=w: execute=e:"},
     .textOptions = "e",
     .flags = kTextTakesRest},
    {.names = "kitty",
     .syntax = {"T:c:o:d:",
                "class: name: title=T: config=c: override=o: directory=d: working-directory=d: "
                "session: instance-group: listen-on: start-as: replay-commands: dump-bytes: "
                "watcher:"}},
    {.names = "foot",
     .syntax = {"c:o:f:w:W:t:T:a:D:s::p:d:l::",
                "config=c: override=o: font=f: window-size-pixels=w: window-size-chars=W: "
                "term=t: title=T: app-id=a: working-directory=D: server=s? print-pid=p: "
                "log-level=d: log-colorize=l?"}},
    {.names = "footclient",
     .syntax = {"t:T:a:w:W:D:s:o:d:l::",
                "term=t: title=T: app-id=a: window-size-pixels=w: window-size-chars=W: "
                "working-directory=D: server-socket=s: override=o: log-level=d: log-colorize=l?"}},
    // Terminal sessions that run the command detached from this one.
    {.names = "dtach", .syntax = {"a:A:c:n:N:p:e:r:Ez", ""}},
    {.names = "daemon",
     .syntax = {"v::d::C:n:X:P:F:u:R:D:m:e:a:A:L:M:p::l:b:o:O:E:",
                "verbose=v? debug=d? config=C: name=n: command=X: pidfiles=P: pidfile=F: "
                "user=u: chroot=R: chdir=D: umask=m: env=e: acceptable=a: attempts=A: delay=L: "
                "limit=M: pty=p? errlog=l: dbglog=b: output=o: stdout=O: stderr=E: signal?"},
     .textOptions = "X",
     .flags = kTextTakesRest},
    // Graphics and game launchers.
    {.names = "prime-run optirun primusrun pvkrun vglrun gamemoderun mangohud"},
    {.names = "run-one run-this-one keep-one-running run-one-constantly run-one-until-success "
              "run-one-until-failure"},
};

// Words of the shell's own grammar that may stand in front of a command.
constexpr std::string_view kLeadingKeywords[] = {"if", "then",  "else",  "elif",
                                                 "do", "while", "until", "!"};

bool isShellName(std::string_view name) {
  return std::find(std::begin(kShellNames), std::end(kShellNames), name) != std::end(kShellNames);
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

// Where a simple command's program is, seen through the wrappers that run the
// rest of the words.
struct Located {
  static constexpr size_t kNone = std::string_view::npos;
  // The program word; words.size() when there is none, or when the command is
  // given as shell text or runs a shell named by none of its words.
  size_t program = 0;
  // A shell command given as text (su -c, flock -c, watch, sudo -s), and the
  // word that holds it.
  std::string text;
  size_t textWord = kNone;
  // The words after this one are a shell's arguments (su's after the login,
  // capsh's after "--").
  size_t shellArguments = kNone;
  // A shell started with no command, reading its script from the input.
  bool interactiveShell = false;
  // xargs and parallel: the command's last arguments come from the input; with
  // -I, where `replace` stands in its words.
  bool argumentsFromInput = false;
  std::string_view replace;
};

// Looked up for every simple command the screen reads, so by one hash.
const CommandWrapper* wrapperNamed(std::string_view name) {
  static const auto byName = [] {
    std::unordered_map<std::string_view, const CommandWrapper*> out;
    for (const CommandWrapper& w : kCommandWrappers) {
      for (std::string_view each : base::splitFields(w.names)) out.emplace(each, &w);
    }
    return out;
  }();
  const auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

std::string joinWords(const std::vector<std::string_view>& words, size_t from,
                      char separator = ' ') {
  std::string out;
  for (size_t j = from; j < words.size(); ++j) {
    if (j > from) out += separator;
    out += words[j];
  }
  return out;
}

// perf's subcommands that run a command, some behind another (perf sched record).
constexpr std::string_view kPerfRunners =
    "record stat trace sched lock mem c2c kmem kvm timechart ftrace top script";

enum class Special { kNone, kDone, kGoOn };

// tmux's commands that run a shell command given after their options, by their
// names and aliases, with the options of each that take a value. if-shell's
// other operands are tmux commands; only its first is a shell command.
struct TmuxRunner {
  std::string_view names;
  std::string_view shortOptions;
  bool firstOperandOnly = false;
};
constexpr TmuxRunner kTmuxRunners[] = {
    {"new-session new", "c:e:f:F:n:s:t:x:y:"},
    {"new-window neww", "c:e:F:n:t:"},
    {"split-window splitw", "c:e:l:p:t:F:"},
    {"respawn-pane respawnp", "c:e:t:"},
    {"respawn-window respawnw", "c:e:t:"},
    {"run-shell run", "c:d:t:"},
    {"if-shell if", "t:", true},
    {"pipe-pane pipep", "t:"},
    {"display-popup popup", "b:c:d:e:h:s:S:t:T:w:x:y:"},
};

// tmux takes a command by its name, an alias or a prefix of its name (one that
// begins several names it refuses, so any reading of that is safe).
const TmuxRunner* tmuxRunner(std::string_view word) {
  for (const TmuxRunner& r : kTmuxRunners) {
    if (listed(r.names, word)) return &r;
  }
  if (word.size() < 3) return nullptr;
  for (const TmuxRunner& r : kTmuxRunners) {
    if (r.names.starts_with(word)) return &r;
  }
  return nullptr;
}

// A word that ends one of tmux's commands, the next one following it: ";" (the
// shell's "\;") or a word ending in one.
bool endsTmuxCommand(std::string_view word) { return word.ends_with(";"); }

// The shell commands of tmux's arguments: -c's, and those of each command that
// runs one, as one script, a command to a line.
void locateTmux(const std::vector<std::string_view>& words, size_t i, Located& l) {
  const size_t n = words.size();
  l.program = n;
  i = readOptions(words, i + 1, {"c:f:L:S:T:", ""}, [&](const ReadOption& o) {
    if (o.name != "c") return;
    l.text = o.value;
    l.textWord = o.valueWord != Located::kNone ? o.valueWord : o.word;
  });
  if (l.textWord != Located::kNone) return;
  while (i < n) {
    const TmuxRunner* runner = tmuxRunner(words[i]);
    size_t j = i + 1;
    if (endsTmuxCommand(words[i])) {
      // A command without arguments.
    } else if (runner) {
      j = readOptions(words, j, {runner->shortOptions, ""}, [](const ReadOption&) {});
      bool first = true;
      for (; j < n; ++j) {
        const std::string_view w = words[j];
        if (w != ";" && (first || !runner->firstOperandOnly)) {
          if (l.textWord == Located::kNone) {
            l.textWord = j;
          } else {
            l.text += first ? '\n' : ' ';
          }
          l.text += w;
          first = false;
        }
        if (endsTmuxCommand(w)) {
          ++j;
          break;
        }
      }
    } else {
      while (j < n && !endsTmuxCommand(words[j])) ++j;
      ++j;
    }
    i = j;
  }
}

// The programs whose grammar no table row holds: su and runuser (a login, then
// the shell's own arguments), sg, newgrp, capsh, gdb --args, perf's
// subcommands, tmux's commands, screen (whose -X words are for a running
// session) and start-stop-daemon (whose program is an option's value).
// kGoOn when words[i] is now the command they run.
Special locateSpecial(const std::vector<std::string_view>& words, std::string_view name, size_t& i,
                      Located& l) {
  const size_t n = words.size();
  auto takeText = [&](const ReadOption& o, std::string_view textOptions) {
    if (!listed(textOptions, o.name)) return;
    l.text = o.value;
    l.textWord = o.valueWord != Located::kNone ? o.valueWord : o.word;
  };
  if (name == "su" || name == "runuser") {
    bool commandForm = false;
    i = readOptions(
        words, i + 1,
        {"c:g:G:lmpPs:fw:u:",
         "command=c: session-command=c: group=g: supp-group=G: login=l preserve-environment=p "
         "pty=P shell=s: whitelist-environment=w: fast=f user=u:"},
        [&](const ReadOption& o) {
          takeText(o, "c");
          if (name == "runuser" && o.name == "u") commandForm = true;
        });
    if (commandForm) return Special::kGoOn;  // runuser -u LOGIN COMMAND
    l.program = n;
    if (l.textWord != Located::kNone) return Special::kDone;
    if (i < n && words[i] == "-") ++i;
    if (i < n) {
      l.shellArguments = i;
    } else {
      l.interactiveShell = true;
    }
    return Special::kDone;
  }
  if (name == "sg") {
    // sg [-] [GROUP [-c] COMMAND]: the command is shell text.
    ++i;
    if (i < n && words[i] == "-") ++i;
    if (i < n) ++i;
    if (i < n && words[i] == "-c") ++i;
    l.program = n;
    if (i < n) {
      l.text = joinWords(words, i);
      l.textWord = i;
    } else {
      l.interactiveShell = true;
    }
    return Special::kDone;
  }
  if (name == "newgrp") {
    l.program = n;
    l.interactiveShell = true;
    return Special::kDone;
  }
  if (name == "capsh") {
    // After "--" the rest are bash's arguments ("==" runs capsh again on the rest).
    l.program = n;
    for (size_t j = i + 1; j < n; ++j) {
      if (words[j] == "--") {
        l.shellArguments = j;
        break;
      }
    }
    return Special::kDone;
  }
  if (name == "gdb" || name == "cgdb" || name == "lldb") {
    // Only gdb --args runs what follows it.
    const auto args =
        std::find_if(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end(),
                     [](std::string_view w) { return w == "--args" || w == "-args" || w == "--"; });
    i = args == words.end() ? n : static_cast<size_t>(args - words.begin()) + 1;
    return Special::kGoOn;
  }
  if (name == "tmux" || name == "byobu" || name == "byobu-tmux") {
    locateTmux(words, i, l);
    return Special::kDone;
  }
  if (name == "screen" || name == "byobu-screen") {
    // screen [OPTIONS] [COMMAND]; with -X or -Q the words are a command to a
    // running session's screen, not a program.
    bool toSession = false;
    i = readOptions(words, i + 1, {"c:e:h:p:s:S:t:T:", ""}, [&](const ReadOption& o) {
      toSession = toSession || o.name == "X" || o.name == "Q";
    });
    if (!toSession) return Special::kGoOn;
    l.program = n;
    return Special::kDone;
  }
  if (name == "start-stop-daemon") {
    // The program is --startas's, else --exec's; its arguments are the operands,
    // after "--" or anywhere, as getopt_long reads them.
    bool start = false;
    ReadOption program;
    std::vector<size_t> operands;
    readOptions(
        words, i + 1,
        {"SKTx:n:u:p:g:c:s:a:r:d:N:P:I:k:O:R:",
         "start=S stop=K status=T exec=x: name=n: user=u: pidfile=p: pid: ppid: group=g: "
         "chuid=c: signal=s: startas=a: chroot=r: chdir=d: nicelevel=N: procsched=P: "
         "iosched=I: umask=k: notify-timeout: output=O: retry=R:"},
        [&](const ReadOption& o) {
          start = start || o.name == "S";
          if (o.name == "a" || (o.name == "x" && program.name != "a")) program = o;
        },
        &operands);
    l.program = n;
    if (!start || program.name.empty()) return Special::kDone;
    // Its words given as one line, as su -c's are.
    l.text = program.value;
    for (size_t k : operands) l.text += ' ' + std::string(words[k]);
    l.textWord = program.valueWord != Located::kNone ? program.valueWord : program.word;
    return Special::kDone;
  }
  if (name == "perf") {
    ++i;
    if (i >= n || !listed(kPerfRunners, words[i])) {
      l.program = n;
      return Special::kDone;
    }
    while (i < n && listed(kPerfRunners, words[i])) ++i;
    i = readOptions(
        words, i,
        {"e:o:p:t:c:F:m:C:G:u:j:r:I:x:D:",
         "event=e: output=o: pid=p: tid=t: count=c: freq=F: mmap-pages=m: cpu=C: cgroup=G: uid=u: "
         "call-graph: repeat=r: interval-print=I: field-separator=x: delay=D:"},
        [](const ReadOption&) {});
    return Special::kGoOn;
  }
  return Special::kNone;
}

// Where the program of a simple command's words is: past assignments, the
// shell's own leading words and every program whose job is to run the command
// it is given, each with its options read as it reads them.
Located locateProgram(const std::vector<std::string_view>& words) {
  Located l;
  const size_t n = words.size();
  size_t i = 0;
  // Each round passes one wrapper word at least, so the rounds are bounded.
  while (true) {
    while (i < n && (isAssignment(words[i]) || isLeadingKeyword(words[i]))) ++i;
    l.program = i;
    if (i >= n) return l;
    const std::string_view name = programName(words[i]);
    if (const Special special = locateSpecial(words, name, i, l); special == Special::kDone) {
      return l;
    } else if (special == Special::kGoOn) {
      continue;
    }
    const CommandWrapper* wrapper = wrapperNamed(name);
    if (!wrapper) return l;
    ++i;
    if ((wrapper->flags & kOperandFirst) && i < n && !words[i].starts_with("-")) ++i;
    bool textOperands = wrapper->flags & kTextOperands;
    auto onOption = [&](const ReadOption& o) {
      if (listed(wrapper->textOptions, o.name)) {
        l.text = o.value;
        l.textWord = o.valueWord != Located::kNone ? o.valueWord : o.word;
      }
      if (listed(wrapper->shellOptions, o.name)) textOperands = true;
      if (listed(wrapper->execOptions, o.name)) textOperands = false;
      if ((wrapper->flags & kArgumentsFromInput) && (o.name == "I" || o.name == "i")) {
        l.replace = o.value.empty() ? std::string_view("{}") : o.value;
      }
    };
    if (wrapper->flags & kCommandAfterLastOnly) {
      std::vector<size_t> notTheCommand;
      i = readOptions(words, i, wrapper->syntax, onOption, &notTheCommand);
    } else {
      i = readOptions(words, i, wrapper->syntax, onOption);
    }
    if (wrapper->names == "env") {
      while (i < n && isAssignment(words[i])) ++i;
    }
    for (int k = 0; k < wrapper->operands && i < n; ++k) ++i;
    // flock FILE -c COMMAND: the text option may follow the operands.
    if (!wrapper->textOptions.empty() && l.textWord == Located::kNone && i < n &&
        words[i].starts_with("-")) {
      i = readOptions(words, i, wrapper->syntax, onOption);
    }
    if (l.textWord != Located::kNone) {
      if ((wrapper->flags & kTextTakesRest) && i < n) l.text += ' ' + joinWords(words, i);
      l.program = n;
      return l;
    }
    if (wrapper->flags & kNoCommand) {
      l.program = n;
      l.interactiveShell = true;
      return l;
    }
    if (textOperands) {
      l.program = n;
      if (i < n) {
        l.text = joinWords(words, i, (wrapper->flags & kEachOperandACommand) ? '\n' : ' ');
        l.textWord = i;
      } else {
        l.interactiveShell = true;
      }
      return l;
    }
    if (wrapper->flags & kArgumentsFromInput) l.argumentsFromInput = true;
    if (i >= n) {
      l.program = n;
      l.interactiveShell = (wrapper->flags & (kShellWhenBare | kInputIsCommands)) != 0;
      return l;
    }
  }
}

// The index of the program in a simple command's words; words.size() when none
// stands among them.
size_t programIndex(const std::vector<std::string_view>& words) {
  return locateProgram(words).program;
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
    {"python", "c", "m", "", "WXQ"},  {"pypy", "c", "m", "", "WXQ"}, {"perl", "eE", "", "", ""},
    {"ruby", "e", "", "", "ICEr"},    {"node", "ep", "", "", "r"},   {"nodejs", "ep", "", "", "r"},
    {"php", "rBRE", "", "fF", "cdz"}, {"lua", "e", "", "", "l"},     {"luajit", "e", "", "", "l"},
    {"tclsh", "", "", "", ""},
};

const InterpreterSyntax* interpreterNamed(std::string_view name) {
  while (!name.empty() &&
         (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.')) {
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
bool readsScriptFromInput(std::string_view command, int depth);

// Past this depth a shell command given as text (su -c "sh -c '…'") is taken as
// reading its input.
constexpr int kMaxTextDepth = 8;

// A shell command given as text, run as the shell runs it.
Invocation textInvocation(const Located& l, int depth) {
  return {.runsCode = true,
          .readsInput = depth >= kMaxTextDepth || readsScriptFromInput(l.text, depth + 1),
          .code = l.textWord};
}

// What the simple command of `words`, its program at `l`, runs as a program.
Invocation invocationAt(const std::vector<std::string_view>& words, const Located& l, int depth) {
  if (l.textWord != Located::kNone) return textInvocation(l, depth);
  if (l.shellArguments != Located::kNone) return shellInvocation(words, l.shellArguments);
  if (l.interactiveShell) return {.runsCode = true, .readsInput = true};
  const size_t i = l.program;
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
  if (name == "at" || name == "batch") {
    // The job is a shell script from the input, or from the file of -f.
    Invocation inv{.runsCode = true, .readsInput = true};
    readOptions(words, i + 1, {"q:f:t:", ""}, [&](const ReadOption& o) {
      if (o.name != "f") return;
      inv.readsInput = false;
      inv.script = o.valueWord;
    });
    return inv;
  }
  if (const InterpreterSyntax* syntax = interpreterNamed(name)) {
    return interpreterInvocation(words, i, *syntax);
  }
  return {};
}

// xargs or parallel builds its command's program text from what it reads: the
// command is a shell or interpreter left without its program text or script,
// or given the replace string as one.
bool runsArgumentsAsCode(const std::vector<std::string_view>& words, const Located& l,
                         const Invocation& inv) {
  if (!l.argumentsFromInput || !inv.runsCode) return false;
  if (inv.readsInput || (inv.code >= words.size() && inv.script >= words.size())) return true;
  if (l.replace.empty()) return false;
  for (size_t k : {inv.code, inv.script}) {
    if (k < words.size() && words[k].find(l.replace) != std::string_view::npos) return true;
  }
  return false;
}

// One simple command: whether a shell it runs reads its script from its input.
bool segmentReadsInput(const std::vector<std::string_view>& words, int depth = 0) {
  const Located l = locateProgram(words);
  if (l.textWord != Located::kNone) return textInvocation(l, depth).readsInput;
  if (l.shellArguments != Located::kNone)
    return shellInvocation(words, l.shellArguments).readsInput;
  if (l.interactiveShell) return true;
  const size_t i = l.program;
  if (i >= words.size()) return false;
  // The shell itself reading its input as a script: ". /dev/stdin".
  if (words[i] == "." || words[i] == "source") {
    return i + 1 < words.size() && namesInput(words[i + 1]);
  }
  const std::string_view name = programName(words[i]);
  if (l.argumentsFromInput) return runsArgumentsAsCode(words, l, invocationAt(words, l, depth));
  if (name == "at" || name == "batch") return invocationAt(words, l, depth).readsInput;
  return isShellName(name) && shellInvocation(words, i).readsInput;
}

bool readsScriptFromInput(std::string_view command, int depth) {
  // Simple commands end at pipes, lists, groups and substitutions; quotes end
  // them too, so a shell inside a quoted -c script is looked at on its own.
  std::string text(command);
  for (char& c : text) {
    if (std::string_view("|&;()`{}\n'\"").find(c) != std::string_view::npos) c = '\n';
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view segment = std::string_view(text).substr(start, end - start);
    if (auto dollar = segment.rfind('$');
        dollar != std::string_view::npos && dollar + 1 == segment.size()) {
      segment.remove_suffix(1);  // the $ of a "$(" substitution
    }
    if (segmentReadsInput(base::splitFields(segment), depth)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

namespace {

// How deep the words of ${NAME:-word} inside each other are expanded.
constexpr int kMaxWordDepth = 16;

std::string substituteIn(std::string_view text, const ShellVariables& variables, int depth) {
  if (variables.empty() || text.find('$') == std::string_view::npos) return std::string(text);
  // The brace that closes each opening one, found in one pass.
  std::vector<size_t> closing;
  auto closeOf = [&](size_t open) {
    if (closing.empty()) {
      closing.assign(text.size(), std::string_view::npos);
      std::vector<size_t> opened;
      for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '{') {
          opened.push_back(k);
        } else if (text[k] == '}' && !opened.empty()) {
          closing[opened.back()] = k;
          opened.pop_back();
        }
      }
    }
    return closing[open];
  };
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
    const std::string_view name = text.substr(start, end - start);
    const std::string* value = nullptr;
    if (!name.empty()) {
      // The last entry of a name wins, as it does in the environment it builds.
      for (const auto& [key, v] : variables) {
        if (key == name) value = &v;
      }
    }
    // ${NAME:-word}, ${NAME?word}, ...: the operator and its word, up to the brace.
    const size_t close = braced ? closeOf(i + 1) : end;
    const std::string_view op = braced && close != std::string_view::npos
                                    ? text.substr(end, close - end)
                                    : std::string_view();
    const bool colon = op.starts_with(":");
    const char kind = op.size() > (colon ? 1u : 0u) ? op[colon ? 1 : 0] : '\0';
    const bool known = op.empty() || std::string_view("-=?+").find(kind) != std::string_view::npos;
    if (!value || (braced && close == std::string_view::npos) || !known) {
      out += text[i++];
      continue;
    }
    // With a colon an empty value counts as unset. The word is expanded as the
    // shell expands it; a value is not.
    const bool set = !colon || !value->empty();
    const std::string_view word = op.empty() ? op : op.substr(colon ? 2 : 1);
    auto expandWord = [&] {
      out += depth < kMaxWordDepth ? substituteIn(word, variables, depth + 1) : std::string(word);
    };
    if (kind == '+') {
      if (set) expandWord();
    } else if (set || op.empty()) {
      out += *value;
    } else {
      expandWord();  // ${NAME:-word} of an empty value; ${NAME:?} would stop the shell
    }
    i = braced ? close + 1 : end;
  }
  return out;
}

}  // namespace

std::string substituteVariables(const std::string& text, const ShellVariables& variables) {
  return substituteIn(text, variables, 0);
}

bool shellReadsScriptFromInput(const std::string& command) {
  return readsScriptFromInput(command, 0);
}

CommandFilter checkShellRequestFiltered(const overrideState& state, const std::string& command,
                                        const std::string& stdinText,
                                        const ShellVariables& variables,
                                        const std::string& workingFolder) {
  std::vector<std::string> texts{command};
  auto add = [&](std::string text) {
    if (std::find(texts.begin(), texts.end(), text) == texts.end())
      texts.push_back(std::move(text));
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
constexpr char kDestructiveRm[] = "destructive_rm";

// Programs that fetch from the network.
constexpr std::string_view kDownloaders[] = {
    "curl",  "wget", "wget2", "fetch",       "aria2c",       "axel", "http",
    "https", "xh",   "xhs",   "lwp-request", "lwp-download", "GET",
};

bool isDownloader(std::string_view name) {
  return std::find(std::begin(kDownloaders), std::end(kDownloaders), name) !=
         std::end(kDownloaders);
}

std::vector<std::string_view> wordTexts(const ShellCommand& c) {
  std::vector<std::string_view> out;
  out.reserve(c.words.size());
  for (const ShellWord& w : c.words) out.emplace_back(w.text);
  return out;
}

// Some option of the program at `program`, read as the program reads its
// options, is one of `names`.
bool hasOption(const std::vector<std::string_view>& words, size_t program,
               const OptionSyntax& syntax, std::string_view names) {
  bool found = false;
  std::vector<size_t> operands;
  readOptions(
      words, program + 1, syntax,
      [&](const ReadOption& o) { found = found || listed(names, o.name); }, &operands);
  return found;
}

// Turns data into something else to run: base64 -d, xxd -r, uudecode, openssl
// and gpg decrypting; each option spelled in any way its program accepts.
bool isDecoder(const std::vector<std::string_view>& words, size_t program) {
  const std::string_view name = programName(words[program]);
  if (name == "base64" || name == "base32" || name == "basenc") {
    return hasOption(words, program,
                     {"dDiw:",
                      "decode=d ignore-garbage=i wrap=w: base64 base64url base32 base32hex base16 "
                      "base2msbf base2lsbf z85"},
                     name == "base64" ? "d D" : "d");
  }
  if (name == "xxd") {
    // xxd reads an option by its first letter, with one dash or two.
    return std::any_of(words.begin() + static_cast<std::ptrdiff_t>(program) + 1, words.end(),
                       [](std::string_view w) {
                         return w.starts_with("--r") ||
                                (w.size() > 1 && w[0] == '-' && w[1] != '-' &&
                                 w.find('r') != std::string_view::npos);
                       });
  }
  if (name == "uudecode") return true;
  if (name == "openssl") {
    // OpenSSL takes its options with one dash or two, never abbreviated.
    return std::any_of(words.begin() + static_cast<std::ptrdiff_t>(program), words.end(),
                       [](std::string_view w) {
                         if (w.starts_with("--")) w.remove_prefix(1);
                         return w == "-d" || w == "-decrypt";
                       });
  }
  if (name == "gpg" || name == "gpg2") {
    return hasOption(
        words, program,
        {"o:r:u:R:f:z:",
         "decrypt=d decrypt-files output=o: recipient=r: local-user=u: hidden-recipient=R: "
         "recipient-file=f: homedir: passphrase: passphrase-file: passphrase-fd: default-key: "
         "keyring: trust-model: cipher-algo: compress-level=z:"},
        "d decrypt-files");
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
  // Where the walk of the command's cd, pushd and popd stands, and the
  // descriptors it opens on paths (by number, as written).
  std::string current;
  std::vector<std::pair<std::string, std::string>> descriptors;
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
  // Each read as it reads its options: joined, abbreviated or apart.
  const OptionSyntax syntax =
      curl
          ? OptionSyntax{"A:b:c:C:d:D:e:E:F:H:K:m:P:Q:r:t:T:u:U:w:x:X:y:Y:z:o:",
                         "output=o: remote-name=O remote-name-all remote-header-name=J output-dir: "
                         "config=K: header=H: user-agent=A: data=d: data-raw: data-binary: "
                         "data-urlencode: form=F: request=X: user=u: referer=e: cookie=b: "
                         "cookie-jar=c: cert=E: key: cacert: proxy=x: max-time=m: connect-timeout: "
                         "retry: range=r: resolve: upload-file=T: write-out=w: url:"}
      : wget ? OptionSyntax{"a:A:B:D:e:I:l:P:Q:R:t:T:U:w:X:o:O:i:",
                            "output-document=O: output-file=o: append-output=a: recursive=r "
                            "mirror=m input-file=i: content-disposition directory-prefix=P: "
                            "execute=e: user-agent=U: tries=t: timeout=T: wait=w: level=l: "
                            "accept=A: reject=R: base=B: domains=D: include-directories=I: "
                            "exclude-directories=X: quota=Q: header: user: password: post-data: "
                            "post-file: body-data: method: load-cookies: save-cookies: referer: "
                            "ca-certificate: certificate: private-key:"}
      : aria ? OptionSyntax{"d:j:k:l:s:t:x:o:i:",
                            "out=o: dir=d: input-file=i: max-concurrent-downloads=j: "
                            "min-split-size=k: log=l: split=s: timeout=t: "
                            "max-connection-per-server=x:"}
             : OptionSyntax{"o:", "output=o: out=o: output-document=o:"};
  const std::string_view output = wget ? "O" : "o";
  bool named = false;
  bool remoteNames = !curl;
  std::vector<size_t> operandWords;
  std::vector<std::string_view> operands;
  readOptions(
      words, program + 1, syntax,
      [&](const ReadOption& o) {
        if (o.name == output) {
          noteWritten(s, o.value);
          named = true;
        } else if (curl && (o.name == "O" || o.name == "remote-name-all")) {
          remoteNames = true;
        } else if ((curl && o.name == "J") ||
                   (wget && (o.name == "r" || o.name == "m" || o.name == "i" ||
                             o.name == "content-disposition")) ||
                   (aria && o.name == "i")) {
          s.unknownWritten = true;
        } else if (curl && o.name == "url") {
          operands.push_back(o.value);
        }
      },
      &operandWords);
  for (size_t j : operandWords) operands.push_back(words[j]);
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
    const Located l = locateProgram(words);
    const size_t p = l.program;
    // $(curl …) as the command itself, or a file a download wrote.
    if (p < words.size() &&
        (wordCarriesDownload(c.words[p], s, depth) || namesWrittenFile(words[p], s) ||
         (s.unknownWritten && !words[p].starts_with("/") &&
          words[p].find('/') != std::string_view::npos))) {
      return true;
    }
    const Invocation inv = invocationAt(words, l, 0);
    if (!inv.runsCode) continue;
    // curl … | xargs sh -c: the download becomes the program text.
    if (fed && runsArgumentsAsCode(words, l, inv)) return true;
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
    // watch 'sh -c "$(curl …)"': the substitution is in the text's own words.
    if (l.textWord != Located::kNone) {
      for (size_t j = l.textWord; j < c.words.size(); ++j) {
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

// `word` with what the shell puts in for it before running anything, where that
// is known here: "~" and "~login" at its start (the login's home in the password
// database), "~+" (the working folder `pwd`, when given), and $HOME in every
// form whose value is HOME's own or the word given with it ("${HOME:?}",
// "${HOME:-x}", "${HOME:+x}", ...). Other text stays as written.
std::string expandKnownParameters(std::string_view word, const std::string& home,
                                  const std::string& pwd = {}, bool tilde = true) {
  if (word.find_first_of("~$") == std::string_view::npos) return std::string(word);
  std::string out;
  size_t i = 0;
  if (tilde && word.starts_with("~")) {
    const size_t slash = std::min(word.find('/'), word.size());
    const std::string login(word.substr(1, slash - 1));
    std::string dir;
    if (login.empty()) {
      dir = home;
    } else if (login == "+") {
      dir = pwd;
    } else if (login.find_first_of("$`\"'\\") == std::string::npos && !login.starts_with("-") &&
               !login.starts_with("+")) {
      dir = platform::homeDirOf(login);
    }
    if (!dir.empty()) {
      out = dir;
      i = slash;
    }
  }
  while (i < word.size()) {
    const std::string_view rest = word.substr(i);
    if (home.empty() || rest.front() != '$') {
      out += word[i++];
      continue;
    }
    if (rest.starts_with("$HOME") && (rest.size() == 5 || !isNameChar(rest[5]))) {
      out += home;
      i += 5;
      continue;
    }
    if (rest.starts_with("${HOME") && rest.size() > 6 && !isNameChar(rest[6])) {
      const size_t close = rest.find('}');
      std::string_view op = rest.substr(6, close == std::string_view::npos ? 0 : close - 6);
      if (op.starts_with(":")) op.remove_prefix(1);
      if (close != std::string_view::npos &&
          (op.empty() || std::string_view("-=?").find(op.front()) != std::string_view::npos)) {
        out += home;  // HOME is set and not empty: its own value
        i += close + 1;
        continue;
      }
      if (close != std::string_view::npos && op.front() == '+') {
        out += expandKnownParameters(op.substr(1), home, pwd, false);
        i += close + 1;
        continue;
      }
    }
    out += word[i++];
  }
  return out;
}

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

// The paths a word names from folder `here` when the command runs: expanded as
// far as it is known, absolute, or relative to `here`; none when it depends on
// what runs first.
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

// The folders the command moves to, followed as the shell follows them: each
// cd and pushd from where the one before left it, popd back along pushd's
// stack, "cd -" to the folder before; and the descriptors it opens on the way.
// Returns the folder each command starts in.
std::vector<std::string> noteFolders(const std::vector<ShellCommand>& commands, Screen& s) {
  std::vector<std::string> starts;
  starts.reserve(commands.size());
  std::string here = s.current.empty() ? s.cwd : s.current;
  std::string previous = here;
  std::vector<std::string> stack;
  for (const ShellCommand& c : commands) {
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

// One word as the shell passes it: expanded as far as that is known before it
// runs, absolute, or relative to the command's folders. A relative word is a
// path when it holds a slash, begins with a dot or names an entry of the
// folder; other words are data.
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

// `path` is a login's home, as the password database has it: its owner's
// (/home/ann, /root). A folder that is not there is no one's home to delete.
bool isOwnersHome(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string home = platform::homeDirOfUid(st.st_uid);
  return !home.empty() && home != "/" && deployment::cleanPath(home) == path;
}

// rm told to delete recursively and by force, with an operand that names the
// root, /home, the home, the home of a "~login" or of any login, or everything
// in one of them, however it is spelled: "${HOME:?}", "/usr/..", a relative word
// from `folder`, where rm runs. rm itself refuses an operand whose last name is "." or "..".
bool deletesRootOrHome(const std::vector<std::string_view>& words, size_t program,
                       const std::string& folder, const Screen& s) {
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
  for (size_t j : operands) {
    // ~login names that login's home, whatever its last name.
    std::string loginHome;
    if (words[j].starts_with("~")) {
      const std::string_view login = words[j].substr(1, words[j].find('/') - 1);
      if (!login.empty() && login.find_first_of("$`\"'\\") == std::string_view::npos) {
        loginHome = platform::homeDirOf(std::string(login));
        if (!loginHome.empty()) loginHome = deployment::cleanPath(loginHome);
      }
    }
    std::string text = expandKnownParameters(words[j], s.home, folder);
    bool everything = false;
    if (text == "*") {
      text = ".";
      everything = true;
    } else if (text.ends_with("/*")) {
      text.resize(text.size() - 2);
      if (text.empty()) text = "/";
      everything = true;
    }
    if (text.find_first_of("*?[") != std::string::npos) continue;
    if (!everything) {
      const std::string_view bare =
          std::string_view(text).substr(0, text.find_last_not_of('/') + 1);
      const std::string_view last = bare.substr(bare.rfind('/') + 1);
      if (last == "." || last == "..") continue;
    }
    for (const std::string& path : pathsNamed(text, folder, s)) {
      if (path == "/" || path == "/home" ||
          (!s.home.empty() && path == deployment::cleanPath(s.home)) ||
          (!loginHome.empty() && path == loginHome) || isOwnersHome(path)) {
        return true;
      }
    }
  }
  return false;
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
    const Located l = locateProgram(words);
    const size_t p = l.program;
    // su -c TEXT, watch TEXT, env -S TEXT: the text is a script of its own.
    if (l.textWord != Located::kNone) out.push_back(l.text);
    if (l.shellArguments != Located::kNone) {
      const Invocation inv = shellInvocation(words, l.shellArguments);
      if (inv.code < words.size()) out.push_back(c.words[inv.code].text);
    }
    for (size_t k = p; k < words.size(); ++k) {
      if (!isShellName(programName(words[k]))) continue;
      const Invocation inv = shellInvocation(words, k);
      if (inv.code < words.size()) out.push_back(c.words[inv.code].text);
    }
    const Invocation inv = invocationAt(words, l, 0);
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
  const std::vector<std::string> starts = noteFolders(commands, s);
  if (!s.state.isActive(kDestructiveRm)) {
    for (size_t i = 0; i < commands.size(); ++i) {
      const auto words = wordTexts(commands[i]);
      const size_t p = programIndex(words);
      if (p < words.size() && programName(words[p]) == "rm" &&
          deletesRootOrHome(words, p, starts[i], s)) {
        return {kDestructiveRm, kDenylistBefore + std::string(kDestructiveRm) + kDenylistAfter};
      }
    }
  }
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
