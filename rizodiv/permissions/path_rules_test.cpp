#include "rizodiv/permissions/path_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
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
    ASSERT_EQ(::symlink((root + "/a/b").c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/nowhere").c_str(), (root + "/dangling").c_str()), 0);
  }

  base::TempDir tmp;
  std::string root;  // the temp folder with its own links resolved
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
      {root + "/a/./b/../b", root + "/a/b"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    auto got = canonicalPath(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST_F(PathRulesTest, CanonicalPathJoinsARelativePathToTheWorkingFolder) {
  auto got = canonicalPath("not-there-yet/file.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, realPath(".") + "/not-there-yet/file.txt");
}

TEST_F(PathRulesTest, CanonicalPathRefusesDanglingLinksAndMissingDotDotTails) {
  for (const std::string& p :
       {root + "/dangling", root + "/dangling/x", root + "/missing/..", root + "/missing/."}) {
    EXPECT_FALSE(canonicalPath(p)) << p;
  }
}

TEST_F(PathRulesTest, PathWithinRootsComparesWholeElementsOfCanonicalForms) {
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    bool want;
  } cases[] = {
      {root + "/a/b", {root + "/a/b"}, true},
      {root + "/a/b/c/not-yet.txt", {root + "/a/b"}, true},
      {root + "/link/x", {root + "/a/b"}, true},
      {root + "/a/b/x", {root + "/link/"}, true},
      {root + "/a/bc", {root + "/a/b"}, false},
      {root + "/a", {root + "/a/b"}, false},
      {root + "/a/b/../bc", {root + "/a/b"}, false},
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

TEST_F(PathRulesTest, OwnFolderRuleHoldsWhateverIsGrantedUnlessSkipped) {
  ASSERT_EQ(::mkdir((root + "/.Nimbrook").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root + "/.Nimbrook").c_str(), (root + "/innocent").c_str()), 0);
  GrantTest everything = [](const std::string&) { return true; };

  EXPECT_EQ(matchSensitivePathRules(root + "/.Nimbrook/config.json", everything, false), "all");
  EXPECT_EQ(matchSensitivePathRules(root + "/innocent/config.json", everything, false), "all");
  EXPECT_EQ(matchSensitivePathRules(root + "/innocent/config.json", nullptr, true), "");
  EXPECT_EQ(matchSensitivePathRules(root + "/a/b/notes.txt", nullptr, false), "");
  EXPECT_EQ(matchSensitivePathRules("", nullptr, false), "");
}

TEST_F(PathRulesTest, PathThatCannotBeCanonicalisedMatchesAllWithoutAskingGrants) {
  bool asked = false;
  GrantTest test = [&asked](const std::string&) { return asked = true; };
  EXPECT_EQ(matchSensitivePathRules(root + "/dangling", test, false), "all");
  EXPECT_FALSE(asked);
}

TEST_F(PathRulesTest, WriteShieldNamesGitHooksConfigAndStartupFiles) {
  base::ScopedEnv home("HOME", root);
  ASSERT_EQ(::mkdir((root + "/Library").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {root + "/a/repo/.git/hooks/pre-commit",
       "a git hook or git config runs programs the next "
       "time git is used"},
      {root + "/a/repo/.GIT/Config",
       "a git hook or git config runs programs the next time git "
       "is used"},
      {root + "/a/repo/.git/config.worktree",
       "a git hook or git config runs programs the next "
       "time git is used"},
      {root + "/a/repo/.git/modules/sub/hooks/post-checkout",
       "a git hook or git config runs programs the next time git is used"},
      {root + "/a/repo/.git/info/exclude", ""},
      {root + "/a/repo/config", ""},
      {root + "/.bashrc", "a shell start-up file runs every time a terminal opens"},
      {root + "/.GitConfig", "a shell start-up file runs every time a terminal opens"},
      {root + "/a/.bashrc", ""},
      {root + "/.config/fish/config.fish",
       "a shell start-up folder runs every time a terminal opens"},
      {root + "/.oh-my-zsh", "a shell start-up folder runs every time a terminal opens"},
      {root + "/Library/LaunchAgents/x.plist",
       "~/Library holds start-up items and scripts that are run as programs"},
      {root + "/Library/Mobile Documents/notes.txt", ""},
      {root + "/a/b/notes.txt", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runsWhenWritten(c.path), c.want) << c.path;
  }
}

TEST_F(PathRulesTest, WriteShieldSeesThroughLinksToShieldedPlaces) {
  base::ScopedEnv home("HOME", root);
  ASSERT_EQ(::mkdir((root + "/a/.git").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root + "/a/.git").c_str(), (root + "/gitdir").c_str()), 0);
  EXPECT_EQ(runsWhenWritten(root + "/gitdir/hooks/pre-push"),
            "a git hook or git config runs programs the next time git is used");
}

TEST(ExpandPathTokenTest, ExpandsHomeReferencesOnlyAtAPathBoundary) {
  const std::string home = "/home/ann";
  struct Case {
    std::string word;
    std::string want;
  } cases[] = {
      {"~", "/home/ann"},
      {"~/.ssh/id_rsa", "/home/ann/.ssh/id_rsa"},
      {"$home/.aws//credentials", "/home/ann/.aws/credentials"},
      {"${HOME}/x", "/home/ann/x"},
      {"%UserProfile%\\.ssh\\id_ed25519", "/home/ann/.ssh/id_ed25519"},
      {"~bob/x", ""},
      {"$HOMEDIR/x", ""},
      {".env", ""},
      {"/etc/shadow", "/etc/shadow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expandPathToken(c.word, home), c.want) << c.word;
  }
  EXPECT_EQ(expandPathToken("~/x", ""), "");
}

TEST_F(PathRulesTest, CommandNamingTheOwnFolderIsRefusedEvenWithEveryGrant) {
  base::ScopedEnv home("HOME", root);
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1000)};
  overrideState state(clock);
  state.grant("all", clock.now() + std::chrono::hours(1), 3600);

  auto refused = checkCommandFiltered(state, "cat  '~/.nimbrook/config.json' | head");
  EXPECT_EQ(refused.kind, "all");
  EXPECT_EQ(refused.reason,
            "Command references Nimbrook Rizodiv's own folder (~/.nimbrook/config.json), which "
            "no grant opens.");

  const std::vector<std::string> allowed = {"cat .env", "ls -la " + root + "/a", "echo \"\" ''",
                                            ""};
  for (const auto& ok : allowed) {
    auto r = checkCommandFiltered(state, ok);
    EXPECT_EQ(r.kind, "") << ok;
    EXPECT_EQ(r.reason, "") << ok;
  }
}

}  // namespace
}  // namespace rizodiv::permissions
