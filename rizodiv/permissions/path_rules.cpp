#include "rizodiv/permissions/path_rules.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>

#include "base/file_status.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internal/deployment/url.h"
#include "platform/paths.h"
#include "rizodiv/app_data.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/pattern_set.h"

namespace rizodiv::permissions {

namespace {

struct SensitiveRule {
  const char* pattern;
  const char* kind;
  // The places below the home folder that the rule stands for, separated by
  // "|": the local apps' folder check refuses a folder that is, lies in, holds
  // or contains one of them. Empty for a rule about names that may lie anywhere.
  const char* homePlaces = "";
};

// Tried in this order; the first rule that applies decides. Patterns match
// anywhere in the slash-separated text unless they carry anchors. The first rule,
// the program's own folder, is opened by no grant.
constexpr SensitiveRule kSensitiveRules[] = {
    {R"re((?i)(^|/)\.nimbrook(/|$))re", "all"},
    // SSH keys.
    {R"re((?i)(^|/)\.ssh(/|$))re", "ssh_keys", ".ssh"},
    {R"re((?i)(^|/)id_rsa(\.|$))re", "ssh_keys"},
    {R"re((?i)(^|/)id_ed25519(\.|$))re", "ssh_keys"},
    {R"re((?i)(^|/)id_ecdsa(\.|$))re", "ssh_keys"},
    {R"re((?i)(^|/)id_dsa(\.|$))re", "ssh_keys"},
    {R"re((?i)(^|/)authorized_keys($|\.))re", "ssh_keys"},
    {R"re((?i)(^|/)known_hosts$)re", "ssh_keys"},
    // Cloud and tool credentials.
    {R"re((?i)(^|/)\.aws(/|$))re", "cloud_creds", ".aws"},
    {R"re((?i)(^|/)\.gcp(/|$))re", "cloud_creds", ".gcp"},
    {R"re((?i)(^|/)\.azure(/|$))re", "cloud_creds", ".azure"},
    {R"re((?i)(^|/)\.config/gh(/|$))re", "cloud_creds", ".config/gh"},
    {R"re((?i)(^|/)\.config/gcloud(/|$))re", "cloud_creds", ".config/gcloud"},
    {R"re((?i)(^|/)\.gnupg(/|$))re", "cloud_creds", ".gnupg"},
    {R"re((?i)(^|/)\.npmrc$)re", "cloud_creds", ".npmrc"},
    {R"re((?i)(^|/)\.pypirc$)re", "cloud_creds", ".pypirc"},
    {R"re((?i)(^|/)\.netrc$)re", "cloud_creds", ".netrc"},
    {R"re((?i)(^|/)\.docker/config\.json$)re", "cloud_creds", ".docker/config.json"},
    {R"re((?i)(^|/)\.kube/config$)re", "cloud_creds", ".kube"},
    // macOS stores, wherever such a path exists.
    {R"re((?i)(^|/)Library/Cookies(/|$))re", "browser_data", "Library/Cookies"},
    {R"re((?i)(^|/)Library/Keychains(/|$))re", "keychain", "Library/Keychains"},
    {R"re((?i)(^|/)Library/Application Support/Google/Chrome(/|$))re", "browser_data",
     "Library/Application Support/Google/Chrome"},
    {R"re((?i)(^|/)Library/Application Support/Firefox(/|$))re", "browser_data",
     "Library/Application Support/Firefox"},
    {R"re((?i)(^|/)Library/Application Support/Arc(/|$))re", "browser_data",
     "Library/Application Support/Arc"},
    {R"re((?i)(^|/)Library/Application Support/BraveSoftware(/|$))re", "browser_data",
     "Library/Application Support/BraveSoftware"},
    {R"re((?i)(^|/)Library/Application Support/Microsoft/Edge(/|$))re", "browser_data",
     "Library/Application Support/Microsoft/Edge"},
    {R"re((?i)(^|/)Library/Messages(/|$))re", "messaging", "Library/Messages"},
    {R"re((?i)(^|/)Library/Mail(/|$))re", "messaging", "Library/Mail"},
    // Wallets.
    {R"re((?i)(^|/)\.ethereum(/|$))re", "wallets", ".ethereum"},
    {R"re((?i)(^|/)\.bitcoin(/|$))re", "wallets", ".bitcoin"},
    {R"re((?i)wallet\.dat$)re", "wallets"},
    {R"re((?i)wallet\.json$)re", "wallets"},
    // System secrets (case-sensitive, from the start of the text), environment
    // files, and names that say they hold a secret.
    {R"re(^/(private/)?etc/(sudoers|shadow|master\.passwd))re", "etc_system"},
    {R"re((?i)\.env(rc|(\.[a-z0-9_-]+)*)$)re", "env_files"},
    {R"re((?i)(^|/)[^/]*(credentials?|secret|api[_-]?key|access[_-]?token|private[_-]?key)[^/]*$)re",
     "secret_filename"},
    // Windows stores.
    {R"re((?i)(^|/)AppData/Roaming/Microsoft/(Credentials|Protect|Vault)(/|$))re", "keychain",
     "AppData/Roaming/Microsoft/Credentials|AppData/Roaming/Microsoft/Protect|"
     "AppData/Roaming/Microsoft/Vault"},
    {R"re((?i)(^|/)AppData/Local/Microsoft/(Credentials|Vault)(/|$))re", "keychain",
     "AppData/Local/Microsoft/Credentials|AppData/Local/Microsoft/Vault"},
    {R"re((?i)(^|/)AppData/Local/Google/Chrome/User Data(/|$))re", "browser_data",
     "AppData/Local/Google/Chrome/User Data"},
    {R"re((?i)(^|/)AppData/Local/Microsoft/Edge/User Data(/|$))re", "browser_data",
     "AppData/Local/Microsoft/Edge/User Data"},
    {R"re((?i)(^|/)AppData/Roaming/Mozilla/Firefox(/|$))re", "browser_data",
     "AppData/Roaming/Mozilla/Firefox"},
    {R"re((?i)(^|/)AppData/Local/BraveSoftware(/|$))re", "browser_data",
     "AppData/Local/BraveSoftware"},
    {R"re((?i)(^|/)AppData/Local/Microsoft/Outlook(/|$))re", "messaging",
     "AppData/Local/Microsoft/Outlook"},
    {R"re((?i)(^|/)AppData/Roaming/Thunderbird(/|$))re", "messaging",
     "AppData/Roaming/Thunderbird"},
    {R"re((?i)(^|/)AppData/Roaming/gcloud(/|$))re", "cloud_creds", "AppData/Roaming/gcloud"},
    {R"re((?i)(^|/)AppData/Roaming/GitHub CLI(/|$))re", "cloud_creds",
     "AppData/Roaming/GitHub CLI"},
    {R"re((?i)(^|/)AppData/Roaming/(Exodus|Electrum)(/|$))re", "wallets",
     "AppData/Roaming/Exodus|AppData/Roaming/Electrum"},
    {R"re((?i)(^|/)Windows/System32/config(/|$))re", "etc_system"},
    {R"re((?i)(^|/)System32/drivers/etc/hosts$)re", "etc_system"},
    // Linux stores.
    {R"re((?i)(^|/)\.local/share/keyrings(/|$))re", "keychain", ".local/share/keyrings"},
    {R"re((?i)(^|/)\.mozilla/firefox(/|$))re", "browser_data", ".mozilla/firefox"},
    {R"re((?i)(^|/)\.config/(google-chrome|chromium|BraveSoftware|microsoft-edge)(/|$))re",
     "browser_data",
     ".config/google-chrome|.config/chromium|.config/BraveSoftware|.config/microsoft-edge"},
    {R"re((?i)(^|/)\.thunderbird(/|$))re", "messaging", ".thunderbird"},
    {R"re((?i)(^|/)\.local/share/evolution(/|$))re", "messaging", ".local/share/evolution"},

    // The Linux stores by kind, each with the places the common programs of that
    // kind keep them in, as a package, a snap (~/snap/<name>) or a Flatpak
    // (~/.var/app/<id>).

    // Password managers and secret stores: KWallet as KDE 5 and later and as KDE
    // 4 keep it, pass and gopass, KeePass databases wherever they lie, and the
    // vaults and sessions of Bitwarden, 1Password and Enpass.
    {R"re((?i)(^|/)\.local/share/kwalletd(/|$))re", "keychain", ".local/share/kwalletd"},
    {R"re((?i)(^|/)\.kde4?/share/apps/kwallet(/|$))re", "keychain",
     ".kde/share/apps/kwallet|.kde4/share/apps/kwallet"},
    {R"re((?i)(^|/)(\.password-store|\.local/share/gopass|\.config/gopass)(/|$))re", "keychain",
     ".password-store|.local/share/gopass|.config/gopass"},
    {R"re((?i)\.kdbx?$)re", "keychain"},
    {R"re((?i)(^|/)(\.config/(Bitwarden|Bitwarden CLI|1Password|op)|\.1password|\.local/share/Enpass)(/|$))re",
     "keychain",
     ".config/Bitwarden|.config/Bitwarden CLI|.config/1Password|.config/op|.1password|"
     ".local/share/Enpass"},
    {R"re((?i)(^|/)(snap/(bitwarden|1password|keepassxc)|\.var/app/(com\.bitwarden\.desktop|com\.onepassword\.OnePassword|org\.keepassxc\.KeePassXC))(/|$))re",
     "keychain",
     "snap/bitwarden|snap/1password|snap/keepassxc|.var/app/com.bitwarden.desktop|"
     ".var/app/com.onepassword.OnePassword|.var/app/org.keepassxc.KeePassXC"},

    // Browsers and their key databases: the other Chromium-family browsers and
    // channels, the Firefox family, GNOME Web and the other engines' profiles,
    // NSS's key database, which Chromium keeps its client keys and certificates
    // in, and browsers installed as snaps or Flatpaks.
    {R"re((?i)(^|/)\.config/(vivaldi(-snapshot)?|opera(-beta|-developer)?|google-chrome-(beta|unstable)|microsoft-edge-(beta|dev)|chromium-browser|yandex-browser)(/|$))re",
     "browser_data",
     ".config/vivaldi|.config/vivaldi-snapshot|.config/opera|.config/opera-beta|"
     ".config/opera-developer|.config/google-chrome-beta|.config/google-chrome-unstable|"
     ".config/microsoft-edge-beta|.config/microsoft-edge-dev|.config/chromium-browser|"
     ".config/yandex-browser"},
    {R"re((?i)(^|/)(\.librewolf|\.waterfox|\.floorp|\.local/share/torbrowser|\.local/share/epiphany|\.config/epiphany|\.local/share/qutebrowser|\.config/falkon)(/|$))re",
     "browser_data",
     ".librewolf|.waterfox|.floorp|.local/share/torbrowser|.local/share/epiphany|"
     ".config/epiphany|.local/share/qutebrowser|.config/falkon"},
    {R"re((?i)(^|/)\.pki/nssdb(/|$))re", "browser_data", ".pki/nssdb"},
    {R"re((?i)(^|/)snap/(chromium|brave|opera(-beta)?|vivaldi|firefox)(/|$))re", "browser_data",
     "snap/chromium|snap/brave|snap/opera|snap/opera-beta|snap/vivaldi|snap/firefox"},
    {R"re((?i)(^|/)\.var/app/(com\.google\.Chrome|org\.chromium\.Chromium|com\.brave\.Browser|com\.microsoft\.Edge|com\.vivaldi\.Vivaldi|com\.opera\.Opera|io\.github\.ungoogled_software\.ungoogled_chromium|org\.mozilla\.firefox|io\.gitlab\.librewolf-community|net\.waterfox\.waterfox|one\.ablaze\.floorp|app\.zen_browser\.zen|org\.gnome\.Epiphany|org\.torproject\.torbrowser-launcher|org\.qutebrowser\.qutebrowser)(/|$))re",
     "browser_data",
     ".var/app/com.google.Chrome|.var/app/org.chromium.Chromium|.var/app/com.brave.Browser|"
     ".var/app/com.microsoft.Edge|.var/app/com.vivaldi.Vivaldi|.var/app/com.opera.Opera|"
     ".var/app/io.github.ungoogled_software.ungoogled_chromium|.var/app/org.mozilla.firefox|"
     ".var/app/io.gitlab.librewolf-community|.var/app/net.waterfox.waterfox|"
     ".var/app/one.ablaze.floorp|.var/app/app.zen_browser.zen|.var/app/org.gnome.Epiphany|"
     ".var/app/org.torproject.torbrowser-launcher|.var/app/org.qutebrowser.qutebrowser"},
    // A browser of the Chromium family under a Flatpak id not named above.
    {R"re((?i)(^|/)\.var/app/[^/]+/config/(google-chrome(-beta|-unstable)?|chromium|BraveSoftware|microsoft-edge(-beta|-dev)?|vivaldi|opera)(/|$))re",
     "browser_data"},

    // Database, sync and secret-server passwords, cloud command-line tools and
    // package registries.
    {R"re((?i)(^|/)\.pgpass$)re", "cloud_creds", ".pgpass"},
    {R"re((?i)(^|/)\.my(login)?\.cnf$)re", "cloud_creds", ".my.cnf|.mylogin.cnf"},
    {R"re((?i)(^|/)\.config/rclone(/|$))re", "cloud_creds", ".config/rclone"},
    {R"re((?i)(^|/)\.vault-token$)re", "cloud_creds", ".vault-token"},
    {R"re((?i)(^|/)(\.s3cfg|\.boto|\.databrickscfg)$)re", "cloud_creds",
     ".s3cfg|.boto|.databrickscfg"},
    {R"re((?i)(^|/)(\.config/(hub|glab-cli|doctl|hcloud|linode-cli)|\.fly|\.ibmcloud|\.aliyun)(/|$))re",
     "cloud_creds",
     ".config/hub|.config/glab-cli|.config/doctl|.config/hcloud|.config/linode-cli|.fly|"
     ".ibmcloud|.aliyun"},
    {R"re((?i)(^|/)(\.m2/settings(-security)?\.xml|\.gradle/gradle\.properties|\.nuget/NuGet/NuGet\.Config|(\.composer|\.config/composer)/auth\.json)$)re",
     "cloud_creds",
     ".m2/settings.xml|.m2/settings-security.xml|.gradle/gradle.properties|"
     ".nuget/NuGet/NuGet.Config|.composer/auth.json|.config/composer/auth.json"},
    // Container registries: podman, buildah and skopeo keep their logins in
    // containers/auth.json, in the configuration or the runtime folder; helm's
    // beside them.
    {R"re((?i)(^|/)(\.config/containers/auth\.json|run/user/[0-9]+/containers/auth\.json|run/containers/[0-9]+/auth\.json)$)re",
     "cloud_creds", ".config/containers/auth.json"},
    {R"re((?i)(^|/)\.config/helm/registry(/|$))re", "cloud_creds", ".config/helm/registry"},
    // Remote-desktop and file-transfer clients' saved servers and passwords; the
    // VPN keys KDE's network settings keep, and OpenVPN profiles, which embed
    // theirs.
    {R"re((?i)(^|/)(\.config/filezilla|\.filezilla|\.local/share/remmina|\.config/remmina|\.anydesk|\.x2goclient|\.gftp|\.var/app/org\.remmina\.Remmina|\.var/app/org\.filezillaproject\.Filezilla|snap/remmina)(/|$))re",
     "cloud_creds",
     ".config/filezilla|.filezilla|.local/share/remmina|.config/remmina|.anydesk|.x2goclient|"
     ".gftp|.var/app/org.remmina.Remmina|.var/app/org.filezillaproject.Filezilla|snap/remmina"},
    {R"re((?i)(^|/)\.local/share/networkmanagement/certificates(/|$))re", "cloud_creds",
     ".local/share/networkmanagement/certificates"},
    {R"re((?i)\.ovpn$)re", "cloud_creds"},

    // Messengers and mail: Signal, Telegram (its "tdata" folder, also beside a
    // portable copy), Slack, Discord, Element, Pidgin and the other chat clients'
    // accounts and sessions; Thunderbird as a snap or Flatpak; Geary and Claws.
    {R"re((?i)(^|/)(\.config|\.var/app/[^/]+/config)/Signal(/|$))re", "messaging",
     ".config/Signal|.var/app/org.signal.Signal/config/Signal"},
    {R"re((?i)(^|/)(\.local/share/TelegramDesktop|telegram[^/]*/tdata|snap/telegram-desktop|\.var/app/org\.telegram\.desktop)(/|$))re",
     "messaging",
     ".local/share/TelegramDesktop|snap/telegram-desktop|.var/app/org.telegram.desktop"},
    {R"re((?i)(^|/)(\.config/(Slack|discord|discordcanary|discordptb|vesktop|Element|Element-Nightly|Riot|skypeforlinux|teams-for-linux|hexchat|Microsoft/Microsoft Teams)|\.purple)(/|$))re",
     "messaging",
     ".config/Slack|.config/discord|.config/discordcanary|.config/discordptb|.config/vesktop|"
     ".config/Element|.config/Element-Nightly|.config/Riot|.config/skypeforlinux|"
     ".config/teams-for-linux|.config/hexchat|.config/Microsoft/Microsoft Teams|.purple"},
    {R"re((?i)(^|/)(snap/(slack|discord|element-desktop|signal-desktop|skype|thunderbird)|\.var/app/(com\.slack\.Slack|com\.discordapp\.Discord|im\.riot\.Riot|im\.pidgin\.Pidgin|org\.mozilla\.Thunderbird|io\.github\.hexchat|com\.skype\.Client))(/|$))re",
     "messaging",
     "snap/slack|snap/discord|snap/element-desktop|snap/signal-desktop|snap/skype|"
     "snap/thunderbird|.var/app/com.slack.Slack|.var/app/com.discordapp.Discord|"
     ".var/app/im.riot.Riot|.var/app/im.pidgin.Pidgin|.var/app/org.mozilla.Thunderbird|"
     ".var/app/io.github.hexchat|.var/app/com.skype.Client"},
    {R"re((?i)(^|/)(\.local/share/geary|\.claws-mail|\.mutt|\.muttrc)(/|$))re", "messaging",
     ".local/share/geary|.claws-mail|.mutt|.muttrc"},

    // Names too plain to refuse anywhere, refused in the home folder: the Zen
    // browser's profile, the Oracle cloud tool's keys, yarn's registry tokens and
    // the VPN keys NetworkManager keeps in ~/.cert.
    {R"re((?i)^/\.zen(/|$))re", "browser_data", ".zen"},
    {R"re((?i)^/(\.oci(/|$)|\.yarnrc(\.yml)?$))re", "cloud_creds", ".oci|.yarnrc|.yarnrc.yml"},
    {R"re((?i)^/\.cert(/|$))re", "cloud_creds", ".cert"},

    // System secrets Linux keeps beside the shadow file: group passwords, saved
    // network and VPN passwords and WireGuard keys, readable by root alone.
    {R"re(^/etc/(gshadow|NetworkManager/system-connections|wireguard)(/|$|-))re", "etc_system"},

    // Wallets on Linux: Electrum and its forks, the other Bitcoin Core family
    // clients' data folders (each with its wallets inside), Monero's wallet
    // folders, the desktop wallets' and hardware-wallet apps' folders, the key
    // stores of Solana's and Foundry's command-line tools, and the Flatpaks of
    // the same wallets.
    {R"re((?i)(^|/)(\.electrum|\.electrum-ltc|\.electron-cash|\.litecoin|\.dogecoin|\.dashcore|\.zcash|\.sparrow|\.walletwasabi)(/|$))re",
     "wallets",
     ".electrum|.electrum-ltc|.electron-cash|.litecoin|.dogecoin|.dashcore|.zcash|.sparrow|"
     ".walletwasabi"},
    {R"re((?i)(^|/)(\.bitmonero/wallets|\.config/(Exodus|atomic|Ledger Live|@trezor|Guarda|solana)|\.local/share/(Daedalus|Bisq)|\.foundry/keystores)(/|$))re",
     "wallets",
     ".bitmonero/wallets|.config/Exodus|.config/atomic|.config/Ledger Live|.config/@trezor|"
     ".config/Guarda|.config/solana|.local/share/Daedalus|.local/share/Bisq|.foundry/keystores"},
    {R"re((?i)^/Monero/wallets(/|$))re", "wallets", "Monero/wallets"},
    {R"re((?i)(^|/)\.var/app/(org\.electrum\.electrum|io\.exodus\.Exodus|com\.sparrowwallet\.Sparrow|org\.getmonero\.Monero|org\.featherwallet\.Feather)(/|$))re",
     "wallets",
     ".var/app/org.electrum.electrum|.var/app/io.exodus.Exodus|"
     ".var/app/com.sparrowwallet.Sparrow|.var/app/org.getmonero.Monero|"
     ".var/app/org.featherwallet.Feather"},

    // Mail and chat programs' configuration, which holds their passwords or the
    // command that fetches them: msmtp, isync (mbsync), OfflineIMAP, fetchmail,
    // getmail, NeoMutt and Mutt, aerc, himalaya, irssi and WeeChat.
    {R"re((?i)(^|/)(\.msmtprc|\.mbsyncrc|\.offlineimaprc|\.fetchmailrc|\.neomuttrc)$)re",
     "messaging", ".msmtprc|.mbsyncrc|.offlineimaprc|.fetchmailrc|.neomuttrc"},
    {R"re((?i)(^|/)(\.config/(msmtp|isyncrc|offlineimap|neomutt|mutt|aerc|himalaya|weechat)|\.getmail|\.irssi|\.weechat)(/|$))re",
     "messaging",
     ".config/msmtp|.config/isyncrc|.config/offlineimap|.config/neomutt|.config/mutt|"
     ".config/aerc|.config/himalaya|.config/weechat|.getmail|.irssi|.weechat"},

    // Keys of file encryption and signing, beside GnuPG's: sops's age keys,
    // minisign's secret key and a repository's git-crypt keys.
    {R"re((?i)(^|/)(\.config/sops/age|\.minisign|\.git/git-crypt/keys)(/|$))re", "cloud_creds",
     ".config/sops/age|.minisign"},

    // Cluster credentials: every kubeconfig kept in ~/.kube beside "config" (its
    // caches excepted), minikube's client and cluster keys, and, as root, the
    // cluster's own: kubeadm's admin configurations and keys, and k3s's.
    {R"re((?i)(^|/)\.kube/([^/]+$|(configs?|config\.d|kubeconfigs?)(/|$)))re", "cloud_creds"},
    {R"re((?i)(^|/)\.minikube/(profiles/[^/]+/client\.key|ca\.key|proxy-client-ca\.key)$)re",
     "cloud_creds"},
    {R"re(^/etc/(kubernetes/([^/]+\.conf$|pki(/|$))|rancher/k3s/k3s\.yaml$))re", "cloud_creds"},

    // The X display's key, which lets a program read and type into every window
    // of the session, as the display managers and Xwayland keep it, and the
    // session manager's.
    {R"re((?i)(^|/)\.(Xauthority|ICEauthority)$)re", "keychain", ".Xauthority|.ICEauthority"},
    {R"re((^|/)run/user/[0-9]+/(gdm/Xauthority$|xauth_[^/]*$|\.mutter-Xwaylandauth\.[^/]*$))re",
     "keychain"},

    // The system's keys, as root: the SSH host keys, TLS keys of Debian's and
    // Fedora's places and of Let's Encrypt, the Kerberos keytab, IPsec and PPP
    // secrets, and the old passwords PAM keeps.
    {R"re(^/etc/(ssh/ssh_host_[^/]*_key$|ssl/private(/|$)|pki/tls/private(/|$)|letsencrypt/(archive|keys|live)(/|$)|krb5\.keytab$|ipsec\.secrets$|ppp/(chap|pap)-secrets$|security/opasswd$))re",
     "etc_system"},
};
constexpr size_t kRuleCount = std::size(kSensitiveRules);
constexpr size_t kOwnFolderRule = 0;

using RuleHits = std::bitset<kRuleCount>;

// The rules compiled once. The set holds every expression, so one pass over a
// text tells which rules it can meet at all.
class CompiledRules {
 public:
  CompiledRules() : patterns_(patternsOfRules()) {}

  bool matches(size_t rule, std::string_view text) const { return patterns_.matches(rule, text); }

  // Adds the rules that match `text`; false when the set could not tell (its
  // memory budget ran out), and the caller then tries each rule.
  bool hitsInto(std::string_view text, RuleHits& hits) const {
    auto found = patterns_.matching(text);
    if (!found) return false;
    for (int i : *found) hits.set(static_cast<size_t>(i));
    return true;
  }

 private:
  static std::vector<const char*> patternsOfRules() {
    std::vector<const char*> patterns;
    for (const SensitiveRule& rule : kSensitiveRules) patterns.push_back(rule.pattern);
    return patterns;
  }

  PatternSet patterns_;
};

const CompiledRules& compiledRules() {
  static const CompiledRules rules;
  return rules;
}

// Invalid UTF-8 reads as U+FFFD, one per byte, as the rest of the program decodes
// it; the expressions then see every byte of a name as a character.
std::string matchableText(std::string_view text) {
  return base::isValidUtf8(text) ? std::string(text) : base::repairUtf8(text);
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

void addOnce(std::vector<std::string>& texts, std::string text) {
  if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
}

base::Result<std::string> currentDir() {
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) return base::fail(base::Error::fromErrno("getwd", errno));
  return std::string(cwd.get());
}

// What realpath does, for an absolute path too long for it: the path is walked one
// element at a time through folder handles, links resolved as the system does
// (at most 40). Missing last elements are joined back on as they are, unless a
// link leads to them.
base::Result<std::string> resolveByHandles(const std::string& path) {
  constexpr int kMaxLinks = 40;
  auto failure = [&path](int err) { return base::fail(base::Error::fromErrno("resolve " + path, err)); };
  // Each element, and whether it came from a link's target.
  std::deque<std::pair<std::string, bool>> parts;
  auto pushFront = [&parts](const std::string& text, bool fromLink) {
    std::vector<std::pair<std::string, bool>> pieces;
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) pieces.emplace_back(text.substr(start, end - start), fromLink);
      start = end + 1;
    }
    parts.insert(parts.begin(), pieces.begin(), pieces.end());
  };
  pushFront(path, false);
  base::UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return failure(errno);
  std::vector<std::string> out;
  int links = 0;
  while (!parts.empty()) {
    auto [part, fromLink] = parts.front();
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (out.empty()) continue;
      base::UniqueFd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.valid()) return failure(errno);
      current = std::move(up);
      out.pop_back();
      continue;
    }
    struct stat st {};
    if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      const bool plainTail = std::none_of(parts.begin(), parts.end(), [](const auto& p) {
        return p.second || p.first == "." || p.first == "..";
      });
      if (err != ENOENT || fromLink || !plainTail) return failure(err);
      out.push_back(part);
      for (const auto& rest : parts) out.push_back(rest.first);
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return failure(ELOOP);
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlinkat(current.get(), part.c_str(), target.data(), target.size());
      if (n < 0) return failure(errno);
      if (static_cast<size_t>(n) >= target.size()) return failure(ENAMETOOLONG);
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target.front() == '/') {
        current.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current.valid()) return failure(errno);
        out.clear();
      }
      pushFront(target, true);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!parts.empty()) return failure(ENOTDIR);
      out.push_back(part);
      break;
    }
    base::UniqueFd next(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return failure(errno);
    current = std::move(next);
    out.push_back(part);
  }
  std::string resolved;
  for (const std::string& element : out) resolved += "/" + element;
  return resolved.empty() ? std::string("/") : resolved;
}

// The part of `path` inside `root`, both canonical: "." for the root itself.
std::optional<std::string> relativeInside(const std::string& path, const std::string& root) {
  if (path == root) return ".";
  if (root == "/") return path.size() > 1 && path.front() == '/' ? path.substr(1) : std::string();
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string homeFolder() {
  auto home = platform::homeDir();
  // A relative home names no folder of its own; comparing paths with it would
  // depend on the working folder.
  if (!home || home->empty() || home->front() != '/') return {};
  std::string h = *home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h;
}

std::vector<std::string> homeForms() {
  std::vector<std::string> walked;
  return homeForms(walked);
}

std::vector<std::string> homeForms(std::vector<std::string>& walked) {
  std::string home = homeFolder();
  if (home.empty()) return {};
  std::vector<std::string> forms{home};
  if (auto canonical = canonicalPath(home, walked); canonical && *canonical != home) {
    forms.push_back(*canonical);
  }
  return forms;
}

bool cleanAbsolute(const std::string& path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  for (size_t start = 1; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part = std::string_view(path).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {

// A clean absolute path that opens with no link anywhere on it is its own
// canonical form: one walk by the kernel instead of a readlink per element.
// So is one whose walk met a missing element before meeting any link (a link
// stops the walk with ELOOP, whatever it points at): what exists of it holds
// no link and the missing rest is kept as written. True when `path` is such a
// path; `opened`, when given, then receives the handle if the path opened.
bool ownCanonicalForm(const std::string& path, base::UniqueFd* opened) {
  if (!cleanAbsolute(path)) return false;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  base::UniqueFd fd(
      static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
  if (fd.valid()) {
    if (opened) *opened = std::move(fd);
    return true;
  }
  return errno == ENOENT;
}

// canonicalPath of a path that is not its own canonical form.
base::Result<std::string> resolveCanonical(const std::string& path) {
  std::string p = path;
  if (p.empty() || p.front() != '/') {
    auto cwd = currentDir();
    if (!cwd) return cwd;
    // Joined, not cleaned: a ".." must be taken after the links before it are
    // resolved, as the file system will take it.
    p = *cwd + "/" + p;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();

  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(p.c_str(), nullptr), &::free);
  if (resolved) return std::string(resolved.get());
  const int err = errno;
  if (err == ENAMETOOLONG) return resolveByHandles(p);
  auto failure = base::fail(base::Error::fromErrno("resolve " + p, err));
  if (err != ENOENT) return failure;
  // A dangling link exists even though what it names does not: resolving its
  // parent and re-joining would hide where the link points.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return failure;

  // The parent keeps its ".." elements; they are resolved physically with it.
  std::string parent = base::dirName(p);
  std::string last = base::baseName(p);
  if (parent == p || last.empty() || last == "." || last == ".." || last == "/") return failure;
  auto canonicalParent = canonicalPath(parent);
  if (!canonicalParent) return canonicalParent;
  return base::joinPath(*canonicalParent, last);
}

// `path` equals `prefix` or lies below it, element by element.
bool beginsWith(const std::string& path, const std::string& prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

base::Result<std::string> canonicalPath(const std::string& path, base::UniqueFd* opened) {
  if (path.find('\0') != std::string::npos) {
    return base::fail(base::Error::fromErrno("resolve", EINVAL));
  }
  if (ownCanonicalForm(path, opened)) return path;
  return resolveCanonical(path);
}

base::Result<std::string> canonicalPath(const std::string& path, std::vector<std::string>& walked,
                                        base::UniqueFd* opened) {
  // The walk of a path that begins with `p` went through each of its elements
  // without meeting a link, or stopped at a missing element before meeting
  // one; walking `p` would find the same.
  auto vouched = [&](const std::string& p) {
    return std::any_of(walked.begin(), walked.end(),
                       [&](const std::string& w) { return beginsWith(w, p); });
  };
  if (cleanAbsolute(path)) {
    if (vouched(path)) return path;
    // With the folder it lies in vouched for, only its last element may be a
    // link: the status of that element alone tells, and opens nothing.
    const size_t slash = path.rfind('/');
    if (!opened && slash > 0 && vouched(path.substr(0, slash))) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 ? !S_ISLNK(st.st_mode) : errno == ENOENT) {
        walked.push_back(path);
        return path;
      }
    }
  }
  if (path.find('\0') != std::string::npos) {
    return base::fail(base::Error::fromErrno("resolve", EINVAL));
  }
  if (ownCanonicalForm(path, opened)) {
    walked.push_back(path);
    return path;
  }
  return resolveCanonical(path);
}

bool pathWithinRoots(const std::string& path, const std::vector<std::string>& roots) {
  if (path.empty()) return false;
  auto canonical = canonicalPath(path);
  if (!canonical) return false;
  for (const auto& root : roots) {
    // An empty text would canonicalise to the working folder; a root is never
    // meant that way.
    if (root.empty()) continue;
    auto canonicalRoot = canonicalPath(root);
    if (canonicalRoot && relativeInside(*canonical, *canonicalRoot)) return true;
  }
  return false;
}

std::optional<RootMatch> rootContaining(const std::string& path,
                                        const std::vector<std::string>& roots) {
  if (path.empty()) return std::nullopt;
  auto canonical = canonicalPath(path);
  if (!canonical) return std::nullopt;
  std::vector<std::string> canonicalRoots;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    if (auto canonicalRoot = canonicalPath(root)) canonicalRoots.push_back(std::move(*canonicalRoot));
  }
  return rootContainingCanonical(*canonical, canonicalRoots);
}

std::optional<RootMatch> rootContainingCanonical(const std::string& canonical,
                                                 const std::vector<std::string>& canonicalRoots) {
  std::optional<RootMatch> best;
  for (const auto& root : canonicalRoots) {
    auto relative = relativeInside(canonical, root);
    if (relative && (!best || root.size() > best->root.size())) {
      best = RootMatch{root, *relative};
    }
  }
  return best;
}

bool hasPathPrefixFold(std::string_view path, std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty() || path.size() < prefix.size()) return false;
  if (!base::equalFold(path.substr(0, prefix.size()), prefix)) return false;
  return path.size() == prefix.size() || prefix == "/" || path[prefix.size()] == '/';
}

bool mentionsAppData(const std::string& path) {
  for (const std::string& folder : {appDataDir(), apps::appsRootDir()}) {
    if (folder.empty()) continue;
    if (hasPathPrefixFold(deployment::cleanPath(path), deployment::cleanPath(folder))) return true;
    auto canonical = canonicalPath(path);
    if (!canonical) continue;
    auto canonicalFolder = canonicalPath(folder);
    if (canonicalFolder && hasPathPrefixFold(*canonical, *canonicalFolder)) return true;
  }
  return false;
}

std::string matchSensitiveTexts(const std::vector<std::string>& texts, const GrantTest& granted,
                                bool skipOwnFolder, RuleScan scan) {
  const CompiledRules& rules = compiledRules();
  std::vector<std::string> matchable;
  matchable.reserve(texts.size());
  for (const auto& text : texts) matchable.push_back(matchableText(text));

  RuleHits hits;
  bool prefiltered = scan == RuleScan::kPrefiltered;
  for (const auto& text : matchable) {
    prefiltered = prefiltered && rules.hitsInto(text, hits);
  }
  for (size_t i = 0; i < kRuleCount; ++i) {
    if (prefiltered && !hits.test(i)) continue;
    if (i == kOwnFolderRule) {
      if (skipOwnFolder) continue;
    } else if (granted && granted(kSensitiveRules[i].kind)) {
      continue;
    }
    if (prefiltered || std::any_of(matchable.begin(), matchable.end(),
                                   [&](const std::string& t) { return rules.matches(i, t); })) {
      return kSensitiveRules[i].kind;
    }
  }
  return {};
}

std::vector<std::string> sensitiveRuleTexts(const std::string& canonical,
                                            const std::vector<std::string>& homes) {
  std::vector<std::string> readings{canonical};
  if (canonical.find('\\') != std::string::npos) {
    // The rules were written where a backslash separates names. Here it is part
    // of a name: "api_key\notes.txt" is one file whose name says it holds a key.
    // The separator reading still counts, and so does each backslash-separated
    // part of the last name on its own, so that "id_rsa\x" stays a key file's
    // name: a backslash hides nothing from the rules.
    addOnce(readings, slashes(canonical));
    const size_t slash = canonical.rfind('/');
    const std::string dir = canonical.substr(0, slash == std::string::npos ? 0 : slash);
    const std::string_view last =
        std::string_view(canonical).substr(slash == std::string::npos ? 0 : slash + 1);
    size_t start = 0;
    while (start <= last.size()) {
      const size_t end = std::min(last.find('\\', start), last.size());
      if (end > start) addOnce(readings, dir + "/" + std::string(last.substr(start, end - start)));
      start = end + 1;
    }
  }
  std::vector<std::string> texts = readings;
  // Rules anchored at the start of the text then also apply below the home
  // folder, however it was reached.
  for (const auto& reading : readings) {
    for (const auto& home : homes) {
      if (!home.empty() && reading.size() > home.size() && reading.starts_with(home)) {
        addOnce(texts, reading.substr(home.size()));
      }
    }
  }
  return texts;
}

std::string matchSensitivePathRules(const std::string& path, const GrantTest& granted,
                                    bool skipOwnFolder) {
  if (path.empty()) return {};
  auto canonical = canonicalPath(path);
  if (!canonical) return kGrantAll;
  return matchSensitiveTexts(sensitiveRuleTexts(*canonical, homeForms()), granted, skipOwnFolder,
                             RuleScan::kPrefiltered);
}

const std::vector<SensitivePlace>& sensitiveHomePlaces() {
  static const std::vector<SensitivePlace> places = [] {
    std::vector<SensitivePlace> out;
    for (const SensitiveRule& rule : kSensitiveRules) {
      const std::string_view list = rule.homePlaces;
      for (size_t start = 0; start < list.size();) {
        const size_t end = std::min(list.find('|', start), list.size());
        if (end > start) out.push_back({std::string(list.substr(start, end - start)), rule.kind});
        start = end + 1;
      }
    }
    return out;
  }();
  return places;
}

std::string sensitivePathKind(const overrideState& state, const std::string& path) {
  return matchSensitivePathRules(
      path, [&state](const std::string& kind) { return state.isActive(kind); }, false);
}

}  // namespace rizodiv::permissions
