#include "rizodiv/permissions/command_filter.h"

#include <re2/re2.h>
#include <stdlib.h>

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

}  // namespace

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
