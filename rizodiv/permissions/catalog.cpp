#include "rizodiv/permissions/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/strings.h"
#include "rizodiv/apps/apps_services.h"

namespace rizodiv::permissions {

namespace {

// The platform whose texts this build shows.
constexpr std::string_view kBuildPlatform = "linux";

struct PlatformText {
  std::string_view platform;
  std::string_view label;
  std::string_view description;
};

// One source row: the default text and the platform texts that replace it.
struct CatalogRow {
  std::string_view kind;
  std::string_view risk;
  std::string_view label;
  std::string_view description;
  std::array<PlatformText, 2> platforms;
};

constexpr CatalogRow kRows[] = {
    {"shell_access",
     kRiskHigh,
     "Run shell commands",
     "Let the agent run commands in a shell on this computer. Anything you can run, it can run.",
     {}},
    {"sudo",
     kRiskHigh,
     "sudo / privileged commands",
     "Allow sudo, su, doas. The agent can run anything as root.",
     {{{"windows", "Elevation / administrator commands",
        "runas, Start-Process -Verb RunAs, psexec -s. The agent can run as Administrator."}}}},
    {"pipe_to_shell",
     kRiskHigh,
     "curl/wget | sh",
     "Allow piping HTTP downloads into a shell or interpreter.",
     {{{"windows", "Downloads piped into a shell",
        "iwr/irm piped into Invoke-Expression, DownloadString cradles, certutil -urlcache."}}}},
    {"destructive_rm",
     kRiskHigh,
     "rm -rf at $HOME or /",
     "Allow recursive removal at sensitive roots.",
     {{{"windows", "Recursive delete at a drive root",
        "rd /s /q and Remove-Item -Recurse -Force at a drive root or your profile."}}}},
    {"disk_write",
     kRiskHigh,
     "raw disk / mkfs / format",
     "dd of=/dev/disk, mkfs, diskutil erase, format C:.",
     {{{"windows", "Raw disk / format / shadow copies",
        "diskpart, format, cipher /w, vssadmin delete shadows."},
       {"linux", "raw disk / mkfs / wipefs",
        "dd of=/dev/sda, mkfs, wipefs, format of a mounted volume."}}}},
    {"keychain",
     kRiskHigh,
     "macOS Keychain dump",
     "security unlock-keychain, dump-keychain, find-*-password.",
     {{{"windows", "Windows credential store",
        "cmdkey, vaultcmd, the DPAPI vaults, reg save of the SAM/SYSTEM hives."},
       {"linux", "Secret store dump",
        "gnome-keyring / kwallet secrets, secret-tool lookups, ~/.local/share/keyrings."}}}},
    {"reverse_shell",
     kRiskHigh,
     "reverse shells / netcat -e",
     "bash -i .../dev/tcp/, nc -e /bin/sh.",
     {{{"windows", "Reverse shells", "System.Net.Sockets.TCPClient one-liners, nc -e."}}}},
    {"system_firmware",
     kRiskHigh,
     "nvram / csrutil / SIP",
     "Firmware variables and System Integrity Protection toggles.",
     {{{"windows", "Boot config / Defender / firewall",
        "bcdedit, Defender exclusions or real-time protection off, firewall off."},
       {"linux", "Boot and kernel protections", "Bootloader and integrity-protection toggles."}}}},
    {"ssh_keys",
     kRiskHigh,
     "Access ~/.ssh keys",
     "id_rsa, id_ed25519, authorized_keys, known_hosts.",
     {{{"windows", "Access your .ssh keys",
        "id_rsa, id_ed25519, authorized_keys, known_hosts under %USERPROFILE%\\.ssh."}}}},
    {"cloud_creds",
     kRiskHigh,
     "Access cloud credentials",
     "~/.aws, ~/.gcp, ~/.azure, gcloud, gh, kubectl, docker configs.",
     {{{"windows", "Access cloud credentials",
        ".aws, %APPDATA%\\gcloud, Azure, GitHub CLI, kubectl and Docker configs."}}}},
    {"env_files", kRiskMedium, "Access .env files", ".env, .env.local, .env.production etc.", {}},
    {"browser_data",
     kRiskHigh,
     "Access browser data",
     "Cookies, Chrome/Firefox/Arc/Brave/Edge profiles.",
     {{{"windows", "Access browser data",
        "Cookies and login data in the Chrome, Edge, Firefox and Brave profiles."},
       {"linux", "Access browser data",
        "Cookies and profiles for Chrome, Chromium, Firefox, Brave and Edge."}}}},
    {"messaging",
     kRiskHigh,
     "Access Messages/Mail",
     "~/Library/Messages, ~/Library/Mail.",
     {{{"windows", "Access mail stores", "Outlook data files and Thunderbird profiles."},
       {"linux", "Access mail stores", "Thunderbird and Evolution profiles."}}}},
    {"wallets",
     kRiskHigh,
     "Access crypto wallets",
     "~/.ethereum, ~/.bitcoin, wallet.dat / wallet.json.",
     {{{"windows", "Access crypto wallets",
        "%APPDATA%\\Exodus, Electrum, wallet.dat / wallet.json."}}}},
    {"etc_system",
     kRiskHigh,
     "Access /etc/sudoers etc.",
     "/etc/sudoers, /etc/shadow, /etc/master.passwd.",
     {{{"windows", "Access registry hives / hosts file",
        "The SAM, SYSTEM and SECURITY hives and drivers\\etc\\hosts."}}}},
    {"secret_filename",
     kRiskMedium,
     "Filename-based secret shield",
     "Files with 'credentials', 'secret', 'api_key', 'private_key' in the name.",
     {}},
    {"browser_control",
     kRiskHigh,
     "Control browser (mouse/tastatură)",
     "Lasă zuvuded să deschidă pagini și să dea click/scrie în Chrome-ul tău, cu sesiunile tale "
     "logate.",
     {}},
    {"browser_js",
     kRiskHigh,
     "Injectare JavaScript în browser",
     "Lasă zuvuded să ruleze JavaScript arbitrar în pagina curentă. Cel mai riscant — cont logat "
     "+ cod arbitrar.",
     {}},
    {"rizodiv_control",
     kRiskHigh,
     "Control ecran: captură + mouse + tastatură",
     "Lasă zuvuded să vadă ecranul și să folosească mouse-ul și tastatura în orice aplicație, "
     "până când oprești.",
     {}},
    {"all",
     kRiskHigh,
     "🚨 Disable ALL security gates",
     "Master key: every gate, this computer's screen and browser included.",
     {}},
};

constexpr char kLabelAgentAccess[] = "Acces la acest computer";
constexpr char kLabelAppInstall[] = "Install app: ";
constexpr char kLabelVaultUse[] = "Use a key kept on this computer";
constexpr char kLabelLocalApp[] = "Use an app on this computer (port {})";

constexpr size_t kMaxAgentSlug = 64;

struct Alias {
  std::string_view word;
  std::string_view kind;
};
constexpr Alias kAliases[] = {
    {"shell", kKindShellAccess},
    {"rizodiv", kKindRizodivControl},
    {"screen", kKindRizodivControl},
    {"browser", kKindBrowserControl},
};

}  // namespace

std::vector<overrideMeta> buildOverrideCatalog(std::string_view platform) {
  std::vector<overrideMeta> out;
  out.reserve(std::size(kRows));
  for (const CatalogRow& row : kRows) {
    std::string_view label = row.label;
    std::string_view description = row.description;
    for (const PlatformText& text : row.platforms) {
      if (!text.platform.empty() && text.platform == platform) {
        label = text.label;
        description = text.description;
        break;
      }
    }
    out.push_back({std::string(row.kind), std::string(label), std::string(description),
                   std::string(row.risk)});
  }
  return out;
}

const std::vector<overrideMeta>& overrideCatalog() {
  static const std::vector<overrideMeta> catalog = buildOverrideCatalog(kBuildPlatform);
  return catalog;
}

const overrideMeta* catalogEntry(std::string_view kind) {
  for (const overrideMeta& meta : overrideCatalog()) {
    if (meta.Kind == kind) return &meta;
  }
  return nullptr;
}

std::string aliasKind(std::string_view word) {
  std::string lowered(base::trimSpace(word));
  for (char& c : lowered) c = base::asciiLower(c);
  for (const Alias& alias : kAliases) {
    if (alias.word == lowered) return std::string(alias.kind);
  }
  return {};
}

std::optional<int> localAppPort(std::string_view kind) {
  if (!kind.starts_with(kKindPrefixLocalApp)) return std::nullopt;
  std::string_view digits = kind.substr(std::string_view(kKindPrefixLocalApp).size());
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

bool validAgentSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > kMaxAgentSlug) return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool askedEachTime(std::string_view kind) {
  return kind == kKindVaultUse || kind.starts_with(kKindPrefixApp);
}

bool strictKind(std::string_view kind) {
  return kind == kKindShellAccess || localAppPort(kind).has_value();
}

std::string labelFor(std::string_view kind) {
  if (kind.starts_with(kKindPrefixAgent)) return kLabelAgentAccess;
  if (auto slug = apps::appInstallSlug(kind)) return kLabelAppInstall + *slug;
  if (kind == kKindVaultUse) return kLabelVaultUse;
  if (auto port = localAppPort(kind)) return fmt::format(kLabelLocalApp, *port);
  if (const overrideMeta* meta = catalogEntry(kind)) return meta->Label;
  return std::string(kind);
}

std::string riskFor(std::string_view kind) {
  if (kind.starts_with(kKindPrefixAgent)) return kRiskMedium;
  if (apps::appInstallSlug(kind) || localAppPort(kind)) return kRiskHigh;
  if (const overrideMeta* meta = catalogEntry(kind)) return meta->Risk;
  return kRiskHigh;
}

nlohmann::ordered_json SecurityCatalog(App& app) {
  (void)app;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const overrideMeta& meta : overrideCatalog()) {
    list.push_back({{"kind", meta.Kind},
                    {"label", meta.Label},
                    {"description", meta.Description},
                    {"risk", meta.Risk}});
  }
  return list;
}

}  // namespace rizodiv::permissions
