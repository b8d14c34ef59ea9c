#include "rizodiv/permissions/command_filter.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "internal/deployment/url.h"
#include "rizodiv/permissions/command_downloads.h"
#include "rizodiv/permissions/command_expansion.h"
#include "rizodiv/permissions/command_invocation.h"
#include "rizodiv/permissions/command_paths.h"
#include "rizodiv/permissions/command_programs.h"
#include "rizodiv/permissions/command_rm.h"
#include "rizodiv/permissions/command_screen.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/permissions/shell_syntax.h"

namespace rizodiv::permissions::command_screen {

namespace {

constexpr char kDenylistBefore[] = "Command blocked by safety denylist (";
constexpr char kDenylistAfter[] =
    "). Grant a time-limited override in the Nimbrook Rizodiv app if you really mean it.";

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

constexpr char kPipeToShell[] = "pipe_to_shell";
constexpr char kDestructiveRm[] = "destructive_rm";

// The screen reads at most this multiple of the request's own size, and for at
// most this long: a command it cannot read whole within them is refused.
constexpr size_t kWorkPerByte = 64;
constexpr size_t kWorkFloor = 1 << 20;
constexpr auto kScreenTime = std::chrono::seconds(5);

// What the screen gave up reading (nesting deeper than it follows, more text
// than its budget): every kind could hide there, so only the master override
// opens it.
CommandFilter unreadable() {
  return {kGrantAll, kDenylistBefore + std::string(kGrantAll) + kDenylistAfter};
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
  if (command.size() > s.workLeft || std::chrono::steady_clock::now() > s.deadline) {
    return unreadable();
  }
  s.workLeft -= command.size();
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
  if (s.gaveUp) return unreadable();
  if (!s.state.isActive(kDestructiveRm)) {
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commandDeletesRootOrHome(commands, i, starts, s)) {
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
  const std::vector<std::string> inner = innerScripts(commands);
  if (depth >= kMaxNesting && !inner.empty()) return unreadable();
  for (const std::string& script : inner) {
    if (CommandFilter f = screenText(s, script, depth + 1); !f.kind.empty()) return f;
  }
  return {};
}

}  // namespace
}  // namespace rizodiv::permissions::command_screen

namespace rizodiv::permissions {

CommandFilter checkShellRequestFiltered(const overrideState& state, const std::string& command,
                                        const std::string& stdinText,
                                        const ShellVariables& variables,
                                        const std::string& workingFolder) {
  std::vector<std::string> texts{command};
  auto add = [&](std::string text) {
    if (std::find(texts.begin(), texts.end(), text) == texts.end())
      texts.push_back(std::move(text));
  };
  // The values put in for the request's variables may grow the text only to a
  // small multiple of the request itself.
  size_t requestSize = command.size() + stdinText.size();
  for (const auto& [name, value] : variables) requestSize += name.size() + value.size();
  const size_t limit = 4 * requestSize + 64 * 1024;
  auto substituted = [&](const std::string& text) -> bool {
    std::optional<std::string> out = command_screen::substituteWithin(text, variables, limit);
    if (!out) return false;
    add(std::move(*out));
    return true;
  };
  if (!substituted(command)) return command_screen::unreadable();
  if (!stdinText.empty() && shellReadsScriptFromInput(command)) {
    add(stdinText);
    if (!substituted(stdinText)) return command_screen::unreadable();
  }
  for (const std::string& text : texts) {
    if (CommandFilter filtered = checkCommandFiltered(state, text, workingFolder);
        !filtered.kind.empty()) {
      return filtered;
    }
  }
  return {};
}

CommandFilter checkCommandFiltered(const overrideState& state, const std::string& command,
                                   const std::string& workingFolder) {
  command_screen::Screen s{.state = state, .home = homeFolder(), .cwd = workingFolder};
  s.workLeft = command_screen::kWorkPerByte * command.size() + command_screen::kWorkFloor;
  s.deadline = std::chrono::steady_clock::now() + command_screen::kScreenTime;
  if (s.cwd.empty() || s.cwd.front() != '/') {
    // The shell starts where this program is, or in a folder named from there.
    std::error_code ec;
    const std::string here = std::filesystem::current_path(ec).string();
    s.cwd = here.empty() ? std::string() : command_screen::joinClean(here, s.cwd);
  }
  if (!s.cwd.empty()) s.folders.push_back(deployment::cleanPath(s.cwd));
  return command_screen::screenText(s, command, 0);
}

}  // namespace rizodiv::permissions
