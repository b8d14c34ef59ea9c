#include "rizodiv/permissions/path_rules.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <random>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/permissions/override_state.h"

namespace rizodiv::permissions {
namespace {

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

class PathRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = realPath(tmp.path());
    ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/a/b/c").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((root + "/a/b").c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/nowhere").c_str(), (root + "/dangling").c_str()), 0);
  }

  base::TempDir tmp;
  std::string root;  // the temp folder with its own links resolved
  // A home folder apart from the paths under test, so that the home-relative
  // candidate only appears where a test asks for it.
  base::ScopedEnv home{"HOME", std::string("/nonexistent-home-for-tests")};
};

TEST_F(PathRulesTest, CanonicalPathResolvesLinksTrimsSeparatorsAndKeepsMissingTails) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {root + "/a/b", root + "/a/b"},
      {root + "/a/b///", root + "/a/b"},
      {root + "/link", root + "/a/b"},
      {root + "/link/new/deeper.txt", root + "/a/b/new/deeper.txt"},
      // A clean path that exists with a link half-way along.
      {root + "/link/c", root + "/a/b/c"},
      {root + "/a/new/deeper.txt", root + "/a/new/deeper.txt"},
      {root + "/a/./b/../b", root + "/a/b"},
      // ".." after a link is taken where the link leads, not lexically.
      {root + "/link/../x", root + "/a/x"},
      {root + "/link/../new/y", root + "/a/new/y"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    auto got = canonicalPath(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST_F(PathRulesTest, CanonicalPathJoinsARelativePathToTheWorkingFolder) {
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  EXPECT_EQ(canonicalPath("not-there-yet/file.txt").value_or(""), root + "/not-there-yet/file.txt");
  EXPECT_EQ(canonicalPath("link/../b").value_or(""), root + "/a/b");
  EXPECT_EQ(canonicalPath("").value_or(""), root);
  ASSERT_EQ(::chdir(old), 0);
  ::free(old);
}

TEST_F(PathRulesTest, CanonicalPathRefusesDanglingLinksDotTailsAndNulBytes) {
  for (const std::string& p :
       {root + "/dangling", root + "/dangling/x", root + "/missing/..", root + "/missing/.",
        root + "/missing/../x", root + std::string("/a\0/../../etc", 14)}) {
    EXPECT_FALSE(canonicalPath(p)) << p;
  }
}

// Resolved together, each path answers what it answers alone, whichever was
// resolved before it: a walk vouches only for the paths it went through element
// by element, and one that met a link or a file vouches for none.
TEST_F(PathRulesTest, PathsResolvedTogetherAnswerAsEachAlone) {
  ASSERT_EQ(::mkdir((root + "/linkx").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/linkx/y").c_str(), 0755), 0);
  ASSERT_EQ(::close(::creat((root + "/a/f").c_str(), 0644)), 0);
  const std::string paths[] = {
      root + "/a/b/c",        root + "/a/b",         root + "/a",
      root + "/link",         root + "/link/c",      root + "/linkx/y",
      root + "/linkx",        root + "/a/new/x",     root + "/a/new",
      root + "/a/f",          root + "/a/f/x",       root + "/dangling",
      root + "/dangling/x",   root + "/a/b/../b",    root + "/a/b/c/",
      root + "/link/missing", root + "/a/b/missing", "/",
  };
  for (const std::string& first : paths) {
    for (const std::string& second : paths) {
      std::vector<std::string> walked;
      (void)canonicalPath(first, walked);
      auto together = canonicalPath(second, walked);
      auto alone = canonicalPath(second);
      ASSERT_EQ(bool(together), bool(alone)) << first << " then " << second;
      if (alone) {
        EXPECT_EQ(*together, *alone) << first << " then " << second;
      }
    }
  }
}

TEST_F(PathRulesTest, PathWithinRootsComparesWholeElementsOfCanonicalForms) {
  ASSERT_EQ(::mkdir((root + "/shared").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/Shared").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    bool want;
  } cases[] = {
      {root + "/a/b", {root + "/a/b"}, true},
      {root + "/a/b/c/not-yet.txt", {root + "/a/b"}, true},
      {root + "/link/x", {root + "/a/b"}, true},
      {root + "/a/b/x", {root + "/link/"}, true},
      {root + "/a/b/..b", {root + "/a/b"}, true},
      {root + "/a/bc", {root + "/a/b"}, false},
      {root + "/a", {root + "/a/b"}, false},
      {root + "/a/b/../bc", {root + "/a/b"}, false},
      // Names differ in case on this file system: a sibling is not inside.
      {root + "/Shared/x", {root + "/shared"}, false},
      {root + "/shared/x", {root + "/Shared"}, false},
      {root + "/a/b/x", {root + "/dangling", root + "/a"}, true},
      {root + "/a/b/x", {root + "/dangling"}, false},
      {root + "/dangling", {root}, false},
      {root + "/a/b", {}, false},
      {root + "/a/b", {""}, false},
      {"", {root}, false},
      {root + "/a", {"/"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathWithinRoots(c.path, c.roots), c.want) << c.path;
  }
}

TEST_F(PathRulesTest, RootContainingPicksTheLongestCanonicalRoot) {
  const std::vector<std::string> roots = {root + "/a", root + "/link", root + "/a/b/"};
  auto inner = rootContaining(root + "/a/b/c/d.txt", roots);
  ASSERT_TRUE(inner);
  // Two roots have the same canonical form: the earlier one is named.
  EXPECT_EQ(inner->root, root + "/a/b");
  EXPECT_EQ(inner->relative, "c/d.txt");

  auto outer = rootContaining(root + "/a/x", roots);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->root, root + "/a");
  EXPECT_EQ(outer->relative, "x");

  auto itself = rootContaining(root + "/link", roots);
  ASSERT_TRUE(itself);
  EXPECT_EQ(itself->relative, ".");

  EXPECT_FALSE(rootContaining(root + "/elsewhere", roots));
  EXPECT_FALSE(rootContaining(root + "/dangling", {root}));
}

TEST(HasPathPrefixFoldTest, IgnoresCaseAndNeedsASeparatorBoundary) {
  struct Case {
    std::string path, prefix;
    bool want;
  } cases[] = {
      {"/home/Ann/.Nimbrook/x", "/home/ann/.nimbrook", true},
      {"/home/ann/.nimbrook", "/home/ann/.nimbrook/", true},
      {"/home/ann/.nimbrook2", "/home/ann/.nimbrook", false},
      {"/home/ann", "/home/ann/.nimbrook", false},
      {"/anything", "/", true},
      {"/x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasPathPrefixFold(c.path, c.prefix), c.want) << c.path;
}

// Every rule with a path it shields and a near miss it leaves alone, in rule order.
TEST_F(PathRulesTest, EachSensitiveRuleHasAHitAndANearMiss) {
  struct Case {
    std::string path;  // below the temp folder unless absolute
    std::string want;
  } cases[] = {
      {"p/.nimbrook/config.json", "all"},
      {"p/.nimbrook-old/config.json", ""},
      {"p/.ssh", "ssh_keys"},
      {"p/.sshd/x", ""},
      {"p/id_rsa.pub", "ssh_keys"},
      {"p/my_id_rsa", ""},
      {"p/keys/id_ed25519", "ssh_keys"},
      {"p/id_ed25519_b", ""},
      {"p/id_ecdsa.old", "ssh_keys"},
      {"p/xid_ecdsa", ""},
      {"p/id_dsa", "ssh_keys"},
      {"p/id_dsa_notes", ""},
      {"p/authorized_keys.bak", "ssh_keys"},
      {"p/authorized_keys_x", ""},
      {"p/known_hosts", "ssh_keys"},
      {"p/known_hosts.old", ""},
      {"p/.aws/config", "cloud_creds"},
      {"p/.awsome/config", ""},
      {"p/.gcp", "cloud_creds"},
      {"p/.gcpx", ""},
      {"p/.azure/x", "cloud_creds"},
      {"p/azure/x", ""},
      {"p/.config/gh/hosts.yml", "cloud_creds"},
      {"p/.config/ghq/x", ""},
      {"p/.config/gcloud/x", "cloud_creds"},
      {"p/config/gcloud/x", ""},
      {"p/.gnupg/pubring.kbx", "cloud_creds"},
      {"p/gnupg/x", ""},
      {"p/.npmrc", "cloud_creds"},
      {"p/.npmrc.bak", ""},
      {"p/.pypirc", "cloud_creds"},
      {"p/x.pypirc.txt", ""},
      {"p/.netrc", "cloud_creds"},
      {"p/.netrc/x", ""},
      {"p/.docker/config.json", "cloud_creds"},
      {"p/.docker/daemon.json", ""},
      {"p/.kube/config", "cloud_creds"},
      {"p/.kube/cache/x", ""},
      {"p/Library/Cookies/c.binarycookies", "browser_data"},
      {"p/Library/Cookiesx", ""},
      {"p/Library/Keychains/login.keychain-db", "keychain"},
      {"p/Keychains/x", ""},
      {"p/Library/Application Support/Google/Chrome/Default", "browser_data"},
      {"p/Library/Application Support/Google/Chromecast", ""},
      {"p/Library/Application Support/Firefox", "browser_data"},
      {"p/Library/Application Support/Firefoxy", ""},
      {"p/Library/Application Support/Arc/x", "browser_data"},
      {"p/Library/Application Support/Archive/x", ""},
      {"p/Library/Application Support/BraveSoftware/x", "browser_data"},
      {"p/Library/Application Support/Brave/x", ""},
      {"p/Library/Application Support/Microsoft/Edge/x", "browser_data"},
      {"p/Library/Application Support/Microsoft/Edgy/x", ""},
      {"p/Library/Messages/chat.db", "messaging"},
      {"p/Library/MessagesOld/chat.db", ""},
      {"p/Library/Mail/V10", "messaging"},
      {"p/Library/Mailbox/x", ""},
      {"p/.ethereum/keystore", "wallets"},
      {"p/ethereum/keystore", ""},
      {"p/.bitcoin", "wallets"},
      {"p/.bitcoins", ""},
      {"p/mywallet.dat", "wallets"},
      {"p/wallet.dat.bak", ""},
      {"p/Wallet.JSON", "wallets"},
      {"p/wallet.json5", ""},
      {"/etc/shadow", "etc_system"},
      {"/etc/passwd", ""},
      {"p/.env.production", "env_files"},
      {"p/.environment", ""},
      {"p/aws_credentials.txt", "secret_filename"},
      {"p/credit/notes.txt", ""},
      {"p/AppData/Roaming/Microsoft/Protect/x", "keychain"},
      {"p/AppData/Roaming/Microsoft/Protected/x", ""},
      {"p/AppData/Local/Microsoft/Vault", "keychain"},
      {"p/AppData/Local/Microsoft/Vaults", ""},
      {"p/AppData/Local/Google/Chrome/User Data/Default", "browser_data"},
      {"p/AppData/Local/Google/Chrome/Application", ""},
      {"p/AppData/Local/Microsoft/Edge/User Data", "browser_data"},
      {"p/AppData/Local/Microsoft/Edge/Application", ""},
      {"p/AppData/Roaming/Mozilla/Firefox/Profiles", "browser_data"},
      {"p/AppData/Roaming/Mozilla/Thunderbird", ""},
      {"p/AppData/Local/BraveSoftware/x", "browser_data"},
      {"p/AppData/Roaming/BraveSoftware/x", ""},
      {"p/AppData/Local/Microsoft/Outlook/a.ost", "messaging"},
      {"p/AppData/Roaming/Microsoft/Outlook/a.ost", ""},
      {"p/AppData/Roaming/Thunderbird/Profiles", "messaging"},
      {"p/AppData/Local/Thunderbird/Profiles", ""},
      {"p/AppData/Roaming/gcloud/x", "cloud_creds"},
      {"p/AppData/Local/gcloud/x", ""},
      {"p/AppData/Roaming/GitHub CLI/hosts.yml", "cloud_creds"},
      {"p/AppData/Roaming/GitHub Desktop/x", ""},
      {"p/AppData/Roaming/Electrum/wallets", "wallets"},
      {"p/AppData/Roaming/Electrumx/w", ""},
      {"p/Windows/System32/config/SAM", "etc_system"},
      {"p/Windows/System32/configs/SAM", ""},
      {"p/Windows/System32/drivers/etc/hosts", "etc_system"},
      {"p/Windows/System32/drivers/etc/hosts.ics", ""},
      {"p/.local/share/keyrings/login.keyring", "keychain"},
      {"p/.local/share/keyring/x", ""},
      {"p/.mozilla/firefox/abc.default", "browser_data"},
      {"p/.mozilla/extensions", ""},
      {"p/.config/chromium/Default", "browser_data"},
      {"p/.config/chromium-flags.conf", ""},
      {"p/.thunderbird/x", "messaging"},
      {"p/thunderbird/x", ""},
      {"p/.local/share/evolution/mail", "messaging"},
      {"p/.local/share/evolutions/x", ""},
      {"p/.local/share/kwalletd/kdewallet.kwl", "keychain"},
      {"p/.local/share/kwallet-notes", ""},
      {"p/.kde/share/apps/kwallet/kdewallet.kwl", "keychain"},
      {"p/.kde4/share/apps/kwallet", "keychain"},
      {"p/.kde/share/apps/konsole", ""},
      {"p/.config/vivaldi/Default/Cookies", "browser_data"},
      {"p/.config/vivaldi-snapshot/Default", "browser_data"},
      {"p/.config/opera/Login Data", "browser_data"},
      {"p/.config/google-chrome-beta/Default", "browser_data"},
      {"p/.config/microsoft-edge-dev/Default", "browser_data"},
      {"p/.config/chromium-browser/Default", "browser_data"},
      {"p/.config/operator/x", ""},
      {"p/.config/google-chrome-flags.conf", ""},
      {"p/.config/vlc/vlcrc", ""},
      {"p/snap/chromium/common/chromium/Default/Cookies", "browser_data"},
      {"p/snap/brave/current/.config/x", "browser_data"},
      {"p/snap/chromium", "browser_data"},
      {"p/snap/chromium-ffmpeg/x", ""},
      {"p/snap/code/current/x", ""},
      {"p/.var/app/org.chromium.Chromium/config/chromium/Default", "browser_data"},
      {"p/.var/app/com.google.Chrome/config/google-chrome/Default/Cookies", "browser_data"},
      {"p/.var/app/com.brave.Browser/config/BraveSoftware/x", "browser_data"},
      {"p/.var/app/com.vivaldi.Vivaldi/config/vivaldi", "browser_data"},
      {"p/.var/app/org.mozilla.firefox/.mozilla/firefox/x.default", "browser_data"},
      // A browser's Flatpak folder is its store whole, cache included.
      {"p/.var/app/org.chromium.Chromium/cache/x", "browser_data"},
      {"p/.var/app/org.gimp.GIMP/config/GIMP/2.10", ""},
      {"p/.pgpass", "cloud_creds"},
      {"p/.pgpass.example", ""},
      {"p/.my.cnf", "cloud_creds"},
      {"p/.mylogin.cnf", "cloud_creds"},
      {"p/my.cnf", ""},
      {"p/.config/rclone/rclone.conf", "cloud_creds"},
      {"p/.config/rclonex/x", ""},
      {"p/.vault-token", "cloud_creds"},
      {"p/vault-token.txt", ""},
      {"p/.config/Signal/sql/db.sqlite", "messaging"},
      {"p/.var/app/org.signal.Signal/config/Signal/config.json", "messaging"},
      {"p/snap/signal-desktop/current/.config/Signal", "messaging"},
      {"p/.config/Signalx/x", ""},
  };
  for (const auto& c : cases) {
    const std::string path = c.path.front() == '/' ? c.path : root + "/" + c.path;
    EXPECT_EQ(matchSensitivePathRules(path, nullptr, false), c.want) << c.path;
  }
}

// The Linux stores by kind: each place the common programs of a kind keep a
// person's secrets in, wherever the home folder is, with a near miss beside.
TEST_F(PathRulesTest, LinuxStoresOfEachKindAreShielded) {
  base::ScopedEnv asHome("HOME", root + "/h");
  struct Case {
    std::string path;  // below the home folder
    std::string want;
  } cases[] = {
      // Password managers and their files.
      {"/.password-store/bank.gpg", "keychain"},
      {"/.local/share/gopass/stores/root/x.gpg", "keychain"},
      {"/Documents/Passwords.kdbx", "keychain"},
      {"/sync/old.KDB", "keychain"},
      {"/.config/Bitwarden/data.json", "keychain"},
      {"/.config/1Password/settings/settings.json", "keychain"},
      {"/.config/op/config", "keychain"},
      {"/.var/app/com.bitwarden.desktop/config/Bitwarden/data.json", "keychain"},
      {"/Documents/Passwords.kdbx.txt", ""},
      {"/.config/operator/x", ""},
      {"/password-store/x", ""},
      // Messengers.
      {"/.local/share/TelegramDesktop/tdata/key_datas", "messaging"},
      {"/Apps/Telegram/tdata/key_datas", "messaging"},
      {"/.var/app/org.telegram.desktop/data/TelegramDesktop/tdata/x", "messaging"},
      {"/.config/Slack/Cookies", "messaging"},
      {"/.config/discord/Local Storage/leveldb/000003.log", "messaging"},
      {"/.config/Element/Local Storage/x", "messaging"},
      {"/.purple/accounts.xml", "messaging"},
      {"/.var/app/com.slack.Slack/config/Slack/Cookies", "messaging"},
      {"/project/tdata/fixtures.csv", ""},
      {"/.config/slack-term/config", ""},
      // Browsers and their key databases.
      {"/.pki/nssdb/key4.db", "browser_data"},
      {"/.local/share/epiphany/cookies.sqlite", "browser_data"},
      {"/.librewolf/x.default/cookies.sqlite", "browser_data"},
      {"/.zen/x.default/logins.json", "browser_data"},
      {"/.var/app/com.brave.Browser", "browser_data"},
      {"/.var/app/com.google.Chrome/config/x", "browser_data"},
      {"/snap/firefox/common/x", "browser_data"},
      {"/.pki/other", ""},
      {"/project/.zen/x", ""},
      {"/.var/app/org.gimp.GIMP/config/x", ""},
      // Cloud and package-registry credentials.
      {"/.s3cfg", "cloud_creds"},
      {"/.boto", "cloud_creds"},
      {"/.m2/settings.xml", "cloud_creds"},
      {"/.config/hub", "cloud_creds"},
      {"/.config/glab-cli/config.yml", "cloud_creds"},
      {"/.gradle/gradle.properties", "cloud_creds"},
      {"/.yarnrc.yml", "cloud_creds"},
      {"/.oci/config", "cloud_creds"},
      {"/.m2/repository/x.jar", ""},
      {"/project/.yarnrc.yml", ""},
      {"/project/.oci/x", ""},
      // Container registries.
      {"/.config/containers/auth.json", "cloud_creds"},
      {"/run/user/1000/containers/auth.json", "cloud_creds"},
      {"/.config/containers/registries.conf", ""},
      {"/project/src/containers/auth.json", ""},
      // Remote-desktop and file-transfer clients, VPN keys.
      {"/.config/filezilla/sitemanager.xml", "cloud_creds"},
      {"/.local/share/remmina/group_rdp_x.remmina", "cloud_creds"},
      {"/.config/remmina/remmina.pref", "cloud_creds"},
      {"/.cert/nm-openvpn/client-key.pem", "cloud_creds"},
      {"/Downloads/office.ovpn", "cloud_creds"},
      {"/project/.cert/dev.pem", ""},
      {"/.config/filezillax/x", ""},
  };
  for (const auto& c : cases) {
    const std::string path = c.path.starts_with("/run/") ? c.path : root + "/h" + c.path;
    EXPECT_EQ(matchSensitivePathRules(path, nullptr, false), c.want) << c.path;
  }
  EXPECT_EQ(matchSensitivePathRules("/etc/gshadow", nullptr, false), "etc_system");
  EXPECT_EQ(matchSensitivePathRules("/etc/NetworkManager/system-connections/x.nmconnection",
                                    nullptr, false),
            "etc_system");
  EXPECT_EQ(matchSensitivePathRules("/etc/wireguard/wg0.conf", nullptr, false), "etc_system");
}

// Every Linux home of a secret kind, mapped onto the kinds there are: wallets,
// mail and chat passwords, file-encryption keys, kubeconfigs, the X display
// key and, as root, the system's keys.
TEST_F(PathRulesTest, EveryLinuxHomeOfASecretKindIsShielded) {
  base::ScopedEnv asHome("HOME", root + "/h");
  struct Case {
    std::string path;  // below the home folder, or absolute when it starts with /etc or /run
    std::string want;
  } cases[] = {
      {"/.electrum/wallets/default_wallet", "wallets"},
      {"/.electron-cash/wallets/x", "wallets"},
      {"/.litecoin/wallets/x", "wallets"},
      {"/.bitmonero/wallets/main.keys", "wallets"},
      {"/Monero/wallets/main/main.keys", "wallets"},
      {"/.config/Exodus/exodus.wallet/seed.seco", "wallets"},
      {"/.config/Ledger Live/app.json", "wallets"},
      {"/.sparrow/wallets/x.mv.db", "wallets"},
      {"/.config/solana/id.json", "wallets"},
      {"/.var/app/org.electrum.electrum/data/x", "wallets"},
      {"/.bitmonero/lmdb/data.mdb", ""},
      {"/project/Monero/wallets/x", ""},
      {"/.msmtprc", "messaging"},
      {"/.config/msmtp/config", "messaging"},
      {"/.mbsyncrc", "messaging"},
      {"/.offlineimaprc", "messaging"},
      {"/.fetchmailrc", "messaging"},
      {"/.config/neomutt/neomuttrc", "messaging"},
      {"/.config/aerc/accounts.conf", "messaging"},
      {"/.irssi/config", "messaging"},
      {"/.config/weechat/sec.conf", "messaging"},
      {"/.msmtprc.example.txt", ""},
      {"/.config/sops/age/keys.txt", "cloud_creds"},
      {"/.minisign/minisign.key", "cloud_creds"},
      {"/project/.git/git-crypt/keys/default", "cloud_creds"},
      {"/.config/sops/config.yaml", ""},
      {"/.kube/prod.yaml", "cloud_creds"},
      {"/.kube/configs/staging", "cloud_creds"},
      {"/.kube/config.d/x", "cloud_creds"},
      {"/.minikube/profiles/minikube/client.key", "cloud_creds"},
      {"/.kube/cache/discovery/x.json", ""},
      {"/.minikube/cache/x.tar", ""},
      {"/.Xauthority", "keychain"},
      {"/.ICEauthority", "keychain"},
      {"/run/user/1000/gdm/Xauthority", "keychain"},
      {"/run/user/1000/.mutter-Xwaylandauth.AB12CD", "keychain"},
      {"/.Xauthority-old/x", ""},
      {"/etc/ssh/ssh_host_ed25519_key", "etc_system"},
      {"/etc/ssh/ssh_host_rsa_key", "etc_system"},
      {"/etc/ssl/private/server.key", "etc_system"},
      {"/etc/pki/tls/private/x.key", "etc_system"},
      {"/etc/krb5.keytab", "etc_system"},
      {"/etc/kubernetes/admin.conf", "cloud_creds"},
      {"/etc/rancher/k3s/k3s.yaml", "cloud_creds"},
      {"/etc/ssh/ssh_host_ed25519_key.pub", ""},
      {"/etc/ssh/sshd_config", ""},
      {"/etc/ssl/certs/ca.pem", ""},
  };
  for (const auto& c : cases) {
    const bool absolute = c.path.starts_with("/etc/") || c.path.starts_with("/run/");
    const std::string path = absolute ? c.path : root + "/h" + c.path;
    EXPECT_EQ(matchSensitivePathRules(path, nullptr, false), c.want) << c.path;
  }
}

// The places the rules stand for are the table the local apps' folder check
// uses: every one of them is refused by the rules with its own kind.
TEST_F(PathRulesTest, EveryHomePlaceOfTheRulesIsRefusedWithItsKind) {
  base::ScopedEnv asHome("HOME", root + "/h");
  const auto& places = sensitiveHomePlaces();
  ASSERT_GE(places.size(), 46u);
  EXPECT_EQ(places.front().relative, ".ssh");
  for (const auto& place : places) {
    // The place itself, or what it holds: a folder named for kubectl's config
    // file, or one whose own name says "credentials".
    const std::string at = root + "/h/" + place.relative;
    std::set<std::string> kinds;
    for (const std::string& path : {at, at + "/config", at + "/x"}) {
      kinds.insert(matchSensitivePathRules(path, nullptr, false));
    }
    EXPECT_TRUE(kinds.contains(place.kind)) << place.relative;
  }
}

TEST_F(PathRulesTest, RulesSeeEveryByteOfANameEvenInvalidText) {
  EXPECT_EQ(matchSensitivePathRules(root + "/secret\xff.txt", nullptr, false), "secret_filename");
  EXPECT_EQ(matchSensitivePathRules(root + "/\xfe"
                                           "wallet.dat",
                                    nullptr, false),
            "wallets");
}

TEST_F(PathRulesTest, AnchoredRuleAlsoAppliesBelowTheHomeFolder) {
  {
    base::ScopedEnv asHome("HOME", root + "/");
    EXPECT_EQ(matchSensitivePathRules(root + "/etc/shadow", nullptr, false), "etc_system");
    EXPECT_EQ(matchSensitivePathRules(root + "/private/etc/sudoers.d/x", nullptr, false),
              "etc_system");
    EXPECT_EQ(matchSensitivePathRules(root + "/x/etc/shadow", nullptr, false), "");
  }
  base::ScopedEnv elsewhere("HOME", root + "/a");
  EXPECT_EQ(matchSensitivePathRules(root + "/etc/shadow", nullptr, false), "");
}

// A home reached through a link (/home -> /var/home) is written one way in HOME
// and resolved the other way in every canonical path.
TEST_F(PathRulesTest, AnchoredRuleAppliesBelowEitherSpellingOfTheHome) {
  // root/link -> root/a/b, the real home.
  struct Case {
    std::string homeAs;
    std::string path;
  } cases[] = {
      {root + "/link", root + "/a/b/etc/shadow"},
      {root + "/link", root + "/link/etc/shadow"},
      {root + "/link/", root + "/a/b/etc/sudoers"},
      {root + "/a/b", root + "/link/etc/shadow"},
  };
  for (const auto& c : cases) {
    base::ScopedEnv asHome("HOME", c.homeAs);
    EXPECT_EQ(matchSensitivePathRules(c.path, nullptr, false), "etc_system")
        << "HOME=" << c.homeAs << " " << c.path;
    std::string deeper = c.path;
    deeper.insert(deeper.rfind("/etc/"), "/x");
    EXPECT_EQ(matchSensitivePathRules(deeper, nullptr, false), "") << deeper;
  }
  base::ScopedEnv asHome("HOME", root + "/link");
  EXPECT_EQ(homeForms(), (std::vector<std::string>{root + "/link", root + "/a/b"}));
}

// A backslash is a character of a name here: the name keeps it, and the rules
// still see what the name says.
TEST_F(PathRulesTest, ABackslashInANameHidesNothingFromTheRules) {
  ASSERT_EQ(canonicalPath(root + "/a\\b").value_or(""), root + "/a\\b");
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"api_key\\notes.txt", "secret_filename"},
      {"id_rsa\\x", "ssh_keys"},
      {"x\\id_ed25519", "ssh_keys"},
      {".ssh\\config", "ssh_keys"},
      {"my\\wallet.dat", "wallets"},
      {"notes\\.env", "env_files"},
      // Only the name's own parts count, as a folder's would not.
      {"secrets\\x/notes.txt", ""},
      {"plain\\notes.txt", ""},
      {"id_rsa_backup\\x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchSensitivePathRules(root + "/" + c.name, nullptr, false), c.want) << c.name;
  }
}

TEST_F(PathRulesTest, GrantsOpenTheirRulesButNotTheOwnFolderNorOtherRules) {
  ASSERT_EQ(::mkdir((root + "/.Nimbrook").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root + "/.Nimbrook").c_str(), (root + "/innocent").c_str()), 0);
  GrantTest everything = [](const std::string&) { return true; };
  GrantTest sshOnly = [](const std::string& kind) { return kind == "ssh_keys"; };

  EXPECT_EQ(matchSensitivePathRules(root + "/.Nimbrook/config.json", everything, false), "all");
  EXPECT_EQ(matchSensitivePathRules(root + "/innocent/config.json", everything, false), "all");
  // With the switch the own folder meets the other rules only.
  EXPECT_EQ(matchSensitivePathRules(root + "/innocent/config.json", nullptr, true), "");
  EXPECT_EQ(matchSensitivePathRules(root + "/innocent/.env", nullptr, true), "env_files");

  EXPECT_EQ(matchSensitivePathRules(root + "/.ssh/id_rsa", sshOnly, false), "");
  EXPECT_EQ(matchSensitivePathRules(root + "/.ssh/secret.txt", sshOnly, false), "secret_filename");
  EXPECT_EQ(matchSensitivePathRules(root + "/secrets/notes.txt", nullptr, false), "");
  EXPECT_EQ(matchSensitivePathRules(root + "/a/site.envrc", nullptr, false), "env_files");
  EXPECT_EQ(matchSensitivePathRules(root + "/a/.env.local", nullptr, false), "env_files");
  EXPECT_EQ(matchSensitivePathRules("", nullptr, false), "");
}

TEST_F(PathRulesTest, EverySpellingOfAShieldedPathGetsItsCanonicalKind) {
  ASSERT_EQ(::mkdir((root + "/.aws").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root + "/.aws").c_str(), (root + "/a/cloud").c_str()), 0);
  for (const std::string& p : {root + "/.aws", root + "/.aws/", root + "//a/..//.aws/credentials",
                               root + "/a/cloud/config", root + "/a/cloud/new-folder/new-file.txt",
                               root + "/.aws/missing/also-missing"}) {
    EXPECT_EQ(matchSensitivePathRules(p, nullptr, false), "cloud_creds") << p;
  }
}

TEST_F(PathRulesTest, PathThatCannotBeCanonicalisedIsAllWithoutAskingGrants) {
  bool asked = false;
  GrantTest test = [&asked](const std::string&) { return asked = true; };
  EXPECT_EQ(matchSensitivePathRules(root + "/dangling", test, false), "all");
  EXPECT_EQ(matchSensitivePathRules(root + "/dangling/x", test, false), "all");
  EXPECT_FALSE(asked);
}

TEST_F(PathRulesTest, SensitivePathKindUsesTheOverrideStateAndKeepsTheOwnFolder) {
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1000)};
  overrideState state(clock);
  EXPECT_EQ(sensitivePathKind(state, root + "/.ssh/id_rsa"), "ssh_keys");
  state.grantSeconds("all", 60);
  EXPECT_EQ(sensitivePathKind(state, root + "/.ssh/id_rsa"), "");
  EXPECT_EQ(sensitivePathKind(state, root + "/.nimbrook/grants.json"), "all");
}

// A few thousand real paths of this computer (and shielded variants of them)
// walked from the system folders.
std::vector<std::string> realPaths(size_t limit) {
  std::vector<std::string> out;
  std::vector<std::string> pending = {"/usr/share", "/etc", "/usr/lib"};
  while (!pending.empty() && out.size() < limit) {
    std::string dir = pending.back();
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      out.push_back(path);
      if (e->d_type == DT_DIR) pending.push_back(path);
      if (out.size() >= limit) break;
    }
    ::closedir(d);
  }
  return out;
}

TEST(SensitiveRuleScanTest, PrefilterGivesTheSameAnswerAsEachRule) {
  std::vector<std::string> texts = realPaths(2000);
  const std::vector<std::string> tails = {"/.ssh/id_rsa",
                                          "/.aws/credentials",
                                          "/.env.local",
                                          "/Library/Mail/x",
                                          "/etc/shadow",
                                          "/.nimbrook/config.json",
                                          "/mywallet.dat",
                                          "/AppData/Local/BraveSoftware/x",
                                          "/api-key.txt",
                                          "/.config/gh",
                                          "/.kube/config",
                                          "/System32/drivers/etc/hosts",
                                          "/.password-store/x.gpg",
                                          "/db.kdbx",
                                          "/.pki/nssdb/cert9.db",
                                          "/.cert/x.pem",
                                          "/.purple/accounts.xml"};
  const size_t real = texts.size();
  for (size_t i = 0; i < real; i += 7) {
    for (const auto& tail : tails) texts.push_back(texts[i] + tail);
  }
  for (const auto& tail : tails) texts.push_back(tail);

  const std::vector<std::string> kinds = {"ssh_keys",  "cloud_creds",     "env_files",
                                          "messaging", "secret_filename", "browser_data",
                                          "wallets",   "etc_system",      "keychain"};
  std::mt19937 random(7);
  std::vector<GrantTest> tests = {nullptr, [](const std::string&) { return true; }};
  for (int i = 0; i < 3; ++i) {
    std::set<std::string> open;
    for (const auto& k : kinds) {
      if (random() % 2) open.insert(k);
    }
    tests.push_back([open](const std::string& kind) { return open.contains(kind); });
  }

  size_t shielded = 0;
  for (const auto& text : texts) {
    for (std::string_view belowHome : {std::string_view(), std::string_view(text).substr(4)}) {
      for (const auto& test : tests) {
        for (bool skip : {false, true}) {
          std::vector<std::string> both{text};
          if (!belowHome.empty()) both.emplace_back(belowHome);
          std::string each = matchSensitiveTexts(both, test, skip, RuleScan::kEachRule);
          std::string pre = matchSensitiveTexts(both, test, skip, RuleScan::kPrefiltered);
          ASSERT_EQ(pre, each) << text;
          shielded += !each.empty();
        }
      }
    }
  }
  EXPECT_GT(shielded, texts.size());
}

}  // namespace
}  // namespace rizodiv::permissions
