#include "rizodiv/apps/folder_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/permissions/catalog.h"

namespace rizodiv::apps {
namespace {

class FolderRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() + "/home";
    other = tmp.path() + "/srv";
    root = home + "/.local/share/nimbrook/apps";
    mk(home);
    mk(other);
    mk(home + "/Documents");
  }
  static void mk(const std::string& path) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
  }
  static void touch(const std::string& path) { std::ofstream(path) << "x"; }
  std::string check(const std::string& path, const std::string& mode) {
    auto r = checkAppFolder(root, path, mode);
    return r ? "ok " + *r : r.error().message();
  }

  base::TempDir tmp;
  std::string home, other, root;
  base::ScopedEnv homeEnv{"HOME", ""};
  base::ScopedEnv appData{"APPDATA", ""};
};

TEST_F(FolderRulesTest, RefusalsForReadingAndWriting) {
  base::setEnvForTest("HOME", home.c_str());
  base::setEnvForTest("APPDATA", (tmp.path() + "/roaming").c_str());
  const std::string docs = home + "/Documents";
  mk(docs + "/plain");
  mk(docs + "/.config");
  mk(docs + "/repo");
  mk(docs + "/repo/.git");
  mk(docs + "/gitfile");
  touch(docs + "/gitfile/.git");
  mk(docs + "/bare");
  touch(docs + "/bare/HEAD");
  mk(docs + "/bare/objects");
  mk(docs + "/bare/refs");
  mk(other + "/holder");
  mk(other + "/holder/.aws");
  mk(home + "/bin");
  mk(home + "/.ssh");
  mk(home + "/Library");
  mk(home + "/Library/Mobile Documents");
  mk(home + "/Library/Mobile Documents/x");
  mk(home + "/Library/Other");
  mk(tmp.path() + "/roaming");
  ASSERT_EQ(::symlink((docs + "/plain").c_str(), (other + "/link").c_str()), 0);
  touch(other + "/file");
  mk(home + "/.nimbrook");

  const std::string readOnly =
      " It can be given that folder to read only.";
  const struct {
    std::string path;
    std::string mode;
    std::string want;
  } cases[] = {
      {docs + "/plain", "write", "ok " + docs + "/plain"},
      {"~/Documents", "read", "ok " + docs},
      {"~\\Documents", "read", "The path must be absolute."},
      {"Documents", "read", "The path must be absolute."},
      {"/" + std::string(1024, 'a'), "read", "The path is not valid."},
      {docs + "/missing", "read", "That folder does not exist on this computer."},
      {other + "/file", "read", "That is not a folder."},
      {"/", "read", "That is the whole disk."},
      {other + "/link", "write", "ok " + docs + "/plain"},
      {home + "/.nimbrook", "read",
       "That folder holds this app's own settings or the installed apps' data, which no app may "
       "use."},
      {home, "read",
       "That folder holds this app's own settings or the installed apps' data, which no app may "
       "use."},
      {other + "/holder", "read",
       "That folder contains sensitive files (" + permissions::labelFor("cloud_creds") +
           "), which no app may use. Choose a more specific folder."},
      {docs + "/.config", "read", "ok " + docs + "/.config"},
      {docs + "/.config", "write",
       "An app may not change files in a hidden folder (.config): hidden folders hold settings "
       "and start-up code." + readOnly},
      {docs + "/repo", "read", "ok " + docs + "/repo"},
      {docs + "/repo", "write",
       "An app may not change files in a folder that holds a git repository: its hooks run "
       "programs." + readOnly},
      {docs + "/gitfile", "write",
       "An app may not change files in a folder that holds a git repository: its hooks run "
       "programs." + readOnly},
      {docs + "/bare", "write",
       "An app may not change files in a folder that holds a git repository: its hooks run "
       "programs." + readOnly},
      {home + "/bin", "read", "ok " + home + "/bin"},
      {home + "/bin", "write",
       "An app may not change files there: " + home +
           "/bin is where programs and start-up items live." + readOnly},
      {tmp.path() + "/roaming", "write",
       "An app may not change files there: " + tmp.path() +
           "/roaming/Microsoft/Windows/Start Menu/Programs/Startup is where programs and start-up "
           "items live." + readOnly},
      {home + "/Library/Mobile Documents/x", "write", "ok " + home + "/Library/Mobile Documents/x"},
      {home + "/Library/Other", "write",
       "An app may not change files there: " + home +
           "/Library is where programs and start-up items live." + readOnly},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.path, c.mode), c.want) << c.path << " " << c.mode;

  // Inside a sensitive place: one of the permission system's own rules.
  EXPECT_TRUE(check(home + "/.ssh", "read").starts_with("That folder holds sensitive files ("))
      << check(home + "/.ssh", "read");
}

// The sensitive places are the permission rules' own: a store the rules refuse
// to agents is refused to apps too, whether the folder is the store, lies in it,
// contains it or holds a copy of it.
TEST_F(FolderRulesTest, SensitivePlacesAreTheRulesOwn) {
  base::setEnvForTest("HOME", home.c_str());
  for (const char* place : {"/.var/app/com.brave.Browser", "/.var/app/com.google.Chrome/config",
                            "/.kde4/share/apps/kwallet", "/.password-store",
                            "/.local/share/TelegramDesktop", "/.config/containers"}) {
    ASSERT_TRUE(std::filesystem::create_directories(home + place)) << place;
  }
  touch(home + "/.config/containers/auth.json");
  mk(other + "/db");
  touch(other + "/db/.mylogin.cnf");
  mk(other + "/pass");
  mk(other + "/pass/.password-store");
  auto holds = [](const std::string& kind) {
    return "That folder holds sensitive files (" + permissions::labelFor(kind) + ").";
  };
  auto contains = [](const std::string& kind) {
    return "That folder contains sensitive files (" + permissions::labelFor(kind) +
           "), which no app may use. Choose a more specific folder.";
  };
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {home + "/.var/app/com.brave.Browser", holds("browser_data")},
      {home + "/.var/app/com.google.Chrome", holds("browser_data")},
      // The first store in rule order that it contains: a password manager's.
      {home + "/.var", contains("keychain")},
      {home + "/.kde4", contains("keychain")},
      {home + "/.password-store", holds("keychain")},
      {home + "/.config/containers", contains("cloud_creds")},
      {other + "/db", contains("cloud_creds")},
      {other + "/pass", contains("keychain")},
      {home + "/Documents", "ok " + home + "/Documents"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.path, "read"), c.want) << c.path;
}

TEST_F(FolderRulesTest, TheProgramsOwnFolderIsAWriteTarget) {
  base::setEnvForTest("HOME", home.c_str());
  mk(other + "/install");
  auto saved = ownInstallPath;
  ownInstallPath = [&] { return std::optional<std::string>(other + "/install/nimbrook-rizodiv"); };
  const auto targets = appWriteTargets();
  ASSERT_GE(targets.size(), 3u);
  EXPECT_EQ(targets[targets.size() - 3], other + "/install/nimbrook-rizodiv");
  EXPECT_EQ(targets[targets.size() - 2], other + "/install/nimbrook-shell-supervisor");
  EXPECT_EQ(targets.back(), other + "/install/nimbrook-pdf-text");
  EXPECT_EQ(check(other, "write"),
            "An app may not change files there: " + other +
                "/install/nimbrook-rizodiv is where programs and start-up items live. It can be "
                "given that folder to read only.");
  EXPECT_EQ(check(other, "read"), "ok " + other);
  ownInstallPath = saved;
}

TEST_F(FolderRulesTest, StoredFoldersMustStayTheAgreedOnes) {
  base::setEnvForTest("HOME", home.c_str());
  mk(other + "/a");
  mk(other + "/b");
  mk(other + "/gone");
  mk(other + "/parent");
  mk(other + "/parent/inner");
  appPermissions perms;
  perms.Folders = {{"a", "write", other + "/a"},
                   {"unset", "read", ""},
                   {"inner", "read", other + "/parent/inner"}};
  EXPECT_FALSE(checkStoredFolders(root, perms));

  // Replaced by a link to another folder.
  ASSERT_EQ(::rmdir((other + "/a").c_str()), 0);
  ASSERT_EQ(::symlink((other + "/b").c_str(), (other + "/a").c_str()), 0);
  auto failure = checkStoredFolders(root, perms);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name, "a");
  EXPECT_TRUE(failure->error.is(errFolderChanged()));

  // A folder above the stored one became a link.
  perms.Folders.erase(perms.Folders.begin());
  ASSERT_EQ(::rename((other + "/parent").c_str(), (other + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink((other + "/moved").c_str(), (other + "/parent").c_str()), 0);
  failure = checkStoredFolders(root, perms);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name, "inner");
  EXPECT_TRUE(failure->error.is(errFolderChanged()));

  // Deleted.
  perms.Folders = {{"gone", "read", other + "/gone"}};
  ASSERT_EQ(::rmdir((other + "/gone").c_str()), 0);
  failure = checkStoredFolders(root, perms);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error.message(), "That folder does not exist on this computer.");
  EXPECT_FALSE(failure->error.is(errFolderChanged()));
}

TEST(FolderRulesHelpersTest, HiddenElementsAndRelatedPaths) {
  EXPECT_EQ(hiddenComponent("/a/b/.c/d"), ".c");
  EXPECT_EQ(hiddenComponent("C:\\x\\.y"), ".y");
  EXPECT_EQ(hiddenComponent("/a/b"), "");
  EXPECT_TRUE(pathsRelated("/A/b", "/a"));
  EXPECT_TRUE(pathsRelated("/a", "/a/b/c"));
  EXPECT_FALSE(pathsRelated("/ab", "/a"));
}

}  // namespace
}  // namespace rizodiv::apps
