#include "rizodiv/permissions/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/app.h"

namespace rizodiv::permissions {
namespace {

const std::vector<std::string> kCatalogOrder = {
    "shell_access",    "sudo",        "pipe_to_shell",   "destructive_rm",
    "disk_write",      "keychain",    "reverse_shell",   "system_firmware",
    "ssh_keys",        "cloud_creds", "env_files",       "browser_data",
    "messaging",       "wallets",     "etc_system",      "secret_filename",
    "browser_control", "browser_js",  "rizodiv_control", "all",
};

TEST(CatalogTest, KindsComeInCatalogOrderWithOnlyTwoMediumRisks) {
  const auto& catalog = overrideCatalog();
  ASSERT_EQ(catalog.size(), kCatalogOrder.size());
  for (size_t i = 0; i < catalog.size(); ++i) {
    EXPECT_EQ(catalog[i].Kind, kCatalogOrder[i]);
    const bool medium = catalog[i].Kind == "env_files" || catalog[i].Kind == "secret_filename";
    EXPECT_EQ(catalog[i].Risk, medium ? "medium" : "high") << catalog[i].Kind;
  }
}

TEST(CatalogTest, EachPlatformTakesItsOwnTextsElseTheDefaults) {
  struct Case {
    std::string platform, kind, label, description;
  } cases[] = {
      {"windows", "keychain", "Windows credential store",
       "cmdkey, vaultcmd, the DPAPI vaults, reg save of the SAM/SYSTEM hives."},
      {"windows", "ssh_keys", "Access your .ssh keys",
       "id_rsa, id_ed25519, authorized_keys, known_hosts under %USERPROFILE%\\.ssh."},
      {"windows", "env_files", "Access .env files", ".env, .env.local, .env.production etc."},
      {"windows", "all", "🚨 Disable ALL security gates",
       "Master key: every gate, this computer's screen and browser included."},
      {"linux", "keychain", "Secret store dump",
       "gnome-keyring / kwallet secrets, secret-tool lookups, ~/.local/share/keyrings."},
      {"linux", "ssh_keys", "Access ~/.ssh keys",
       "id_rsa, id_ed25519, authorized_keys, known_hosts."},
      {"linux", "disk_write", "raw disk / mkfs / wipefs",
       "dd of=/dev/sda, mkfs, wipefs, format of a mounted volume."},
      {"darwin", "keychain", "macOS Keychain dump",
       "security unlock-keychain, dump-keychain, find-*-password."},
  };
  for (const auto& c : cases) {
    auto catalog = buildOverrideCatalog(c.platform);
    auto it = std::find_if(catalog.begin(), catalog.end(),
                           [&](const overrideMeta& m) { return m.Kind == c.kind; });
    ASSERT_NE(it, catalog.end());
    EXPECT_EQ(it->Label, c.label) << c.platform << " " << c.kind;
    EXPECT_EQ(it->Description, c.description) << c.platform << " " << c.kind;
  }
  // This build shows the Linux texts.
  EXPECT_EQ(catalogEntry("keychain")->Label, "Secret store dump");
}

TEST(CatalogTest, LabelsAndRisksOfEveryFormOfKind) {
  struct Case {
    std::string kind, label, risk;
  } cases[] = {
      {"agent:", "Acces la acest computer", "medium"},
      {"agent:helper", "Acces la acest computer", "medium"},
      {"app:notes", "Install app: notes", "high"},
      {"app:-bad", "app:-bad", "high"},
      {"vault_use", "Use a key kept on this computer", "high"},
      {"local_app:8080", "Use an app on this computer (port 8080)", "high"},
      {"local_app:08080", "local_app:08080", "high"},
      {"local_app:65536", "local_app:65536", "high"},
      {"env_files", "Access .env files", "medium"},
      {"browser_js", "Injectare JavaScript în browser", "high"},
      {"made_up", "made_up", "high"},
      {"", "", "high"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labelFor(c.kind), c.label) << c.kind;
    EXPECT_EQ(riskFor(c.kind), c.risk) << c.kind;
  }
}

TEST(CatalogTest, AliasesIgnoreCaseAndSurroundingBlanks) {
  struct Case {
    std::string word, kind;
  } cases[] = {
      {"  SCREEN \t", "rizodiv_control"},
      {"Browser", "browser_control"},
      {"shell", "shell_access"},
      {"rizodiv", "rizodiv_control"},
      {"shell_access", ""},
      {"browsers", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(aliasKind(c.word), c.kind) << c.word;
}

TEST(CatalogTest, LocalAppPortsAreWrittenPlainly) {
  struct Case {
    std::string kind;
    std::optional<int> port;
  } cases[] = {
      {"local_app:1", 1},
      {"local_app:65535", 65535},
      {"local_app:0", std::nullopt},
      {"local_app:65536", std::nullopt},
      {"local_app:+80", std::nullopt},
      {"local_app:080", std::nullopt},
      {"local_app:", std::nullopt},
      {"local_app:99999999999", std::nullopt},
      {"local_app:80 ", std::nullopt},
      {"LOCAL_APP:80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(localAppPort(c.kind), c.port) << c.kind;
}

TEST(CatalogTest, KindsAskedEachTimeAndKindsOnlyTheirOwnGrantOpens) {
  struct Case {
    std::string kind;
    bool asked;
    bool strict;
  } cases[] = {
      {"vault_use", true, false},
      {"app:notes", true, false},
      {"app:", true, false},
      {"shell_access", false, true},
      {"local_app:8080", false, true},
      {"local_app:080", false, false},
      {"all", false, false},
      {"browser_control", false, false},
      {"agent:helper", false, false},
      {"APP:notes", false, false},
      {"vault_use ", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(askedEachTime(c.kind), c.asked) << c.kind;
    EXPECT_EQ(strictKind(c.kind), c.strict) << c.kind;
  }
}

TEST(CatalogTest, SavedAgentSlugsAreShortAndPlain) {
  EXPECT_TRUE(validAgentSlug("Helper.bot_1-x"));
  EXPECT_TRUE(validAgentSlug(std::string(64, 'a')));
  EXPECT_FALSE(validAgentSlug(std::string(65, 'a')));
  for (const std::string bad : {"", "a b", "a/b", "ă", "a:b"})
    EXPECT_FALSE(validAgentSlug(bad)) << bad;
}

TEST(CatalogTest, SecurityCatalogListsAllTwentyKindsWithTheMasterLast) {
  base::TempDir home;
  base::ScopedEnv homeEnv{"HOME", home.path()};
  base::ManualClock clock{base::TimePoint{}};
  auto app = NewApp(clock);
  auto list = SecurityCatalog(*app);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.back().dump(),
            R"({"kind":"all","label":"🚨 Disable ALL security gates","description":"Master key: )"
            R"(every gate, this computer's screen and browser included.","risk":"high"})");
}

}  // namespace
}  // namespace rizodiv::permissions
