#include "platform/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/private_file.h"
#include "base/testing/as_nobody.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace platform {
namespace {

using base::ScopedEnv;

TEST(PathsTest, ExplicitWindowsVariablesWinOverXdg) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
  ScopedEnv xdgData("XDG_DATA_HOME", "relative/ignored");
  {
    ScopedEnv appData("AppData", "/override/roaming");
    EXPECT_EQ(appDataDir(), "/override/roaming");
  }
  ScopedEnv appData("AppData", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(appDataDir(), "/xdg/config");
  EXPECT_EQ(localAppDataDir(), "/home/u/.local/share");
}

TEST(PathsTest, MissingHomeFallsBackToPasswordDatabase) {
  ScopedEnv home("HOME", std::nullopt);
  auto h = homeDir();
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->empty());
}

TEST(PathsTest, LoginsHomesComeFromThePasswordDatabase) {
  ScopedEnv home("HOME", "/elsewhere");
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string mine = me->pw_dir;
  EXPECT_EQ(homeDirOf(me->pw_name), mine);
  EXPECT_EQ(homeDirOf("no-such-login-4f2a"), "");
  EXPECT_EQ(homeDirOfUid(::getuid()), mine);
  EXPECT_EQ(homeDirOf(""), "");
}

// A folder of ours that only we may enter.
::testing::AssertionResult isPrivateFolderOfOurs(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return ::testing::AssertionFailure() << path << " is missing";
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return ::testing::AssertionFailure()
           << path << " mode " << std::oct << st.st_mode << " uid " << std::dec << st.st_uid;
  }
  return ::testing::AssertionSuccess();
}

// A /tmp of our own (sticky, open to all) and a data folder for the record.
class PrivateTmpRuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
    usual = tmp.path() + "/nimbrook-rizodiv-" + std::to_string(::geteuid());
    record = home.path() + "/.nimbrook/runtime-folder";
  }
  // Runs `fn` as another real user.
  static std::string asOtherUser(const std::function<std::string()>& fn) {
    return base::testing::inChild(fn, true);
  }
  base::TempDir tmp, home;
  std::string usual, record;
};

TEST_F(PrivateTmpRuntimeDirTest, UsesTheUsualFolderWhileItIsOurs) {
  EXPECT_EQ(privateTmpRuntimeDir(tmp.path(), record), usual);
  EXPECT_TRUE(isPrivateFolderOfOurs(usual));
  // One of ours left open is closed again.
  ASSERT_EQ(::chmod(usual.c_str(), 0755), 0);
  EXPECT_EQ(privateTmpRuntimeDir(tmp.path(), record), usual);
  EXPECT_TRUE(isPrivateFolderOfOurs(usual));
  EXPECT_FALSE(std::filesystem::exists(record));
}

// Another user who makes the usual folder first gets nothing from it: a folder
// nobody could name in advance is used, and every instance finds the same one.
TEST_F(PrivateTmpRuntimeDirTest, AFolderAnotherUserTookFirstIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(asOtherUser([&] {
              return ::mkdir(usual.c_str(), 0777) == 0 && ::chmod(usual.c_str(), 0777) == 0
                         ? std::string("made")
                         : std::string(std::strerror(errno));
            }),
            "made");
  const std::string first = privateTmpRuntimeDir(tmp.path(), record);
  ASSERT_TRUE(first.starts_with(usual + "-")) << first;
  EXPECT_TRUE(isPrivateFolderOfOurs(first));
  EXPECT_EQ(base::fileContents(record), first + "\n");
  EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second instance, another process, finds the same folder.
  EXPECT_EQ(base::testing::inChild([&] { return privateTmpRuntimeDir(tmp.path(), record); }, false),
            first);
  // The other user cannot put anything into it.
  EXPECT_EQ(asOtherUser([&] {
              const int fd = ::open((first + "/x.sock").c_str(), O_CREAT | O_WRONLY, 0600);
              if (fd >= 0) ::close(fd);
              return std::string(fd >= 0 ? "made" : "refused");
            }),
            "refused");
}

// The record is followed only to a private folder of ours in the same /tmp;
// anything else gets a new folder, which the record then names.
TEST_F(PrivateTmpRuntimeDirTest, ARecordNamingAnythingElseGetsANewFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(asOtherUser([&] { return std::to_string(::mkdir(usual.c_str(), 0755)); }), "0");
  const std::string theirs = usual + "-theirs";
  ASSERT_EQ(asOtherUser([&] { return std::to_string(::mkdir(theirs.c_str(), 0700)); }), "0");
  const std::string outside = home.path() + "/nimbrook-rizodiv-0-outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const std::string link = usual + "-link";
  ASSERT_EQ(::mkdir((usual + "-target").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((usual + "-target").c_str(), link.c_str()), 0);
  struct recordCase {
    const char* name;
    std::string named;
  };
  const recordCase cases[] = {
      {"another user's folder", theirs},    {"a folder outside the /tmp", outside},
      {"a link to a folder of ours", link}, {"a folder that is gone", usual + "-gone"},
      {"the usual folder", usual},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::writePrivateFile(record, c.named + "\n")) << c.name;
    const std::string got = privateTmpRuntimeDir(tmp.path(), record);
    EXPECT_NE(got, c.named) << c.name;
    EXPECT_TRUE(got.starts_with(usual + "-")) << c.name << ": " << got;
    EXPECT_TRUE(isPrivateFolderOfOurs(got)) << c.name;
    EXPECT_EQ(base::fileContents(record), got + "\n") << c.name;
  }
}

}  // namespace
}  // namespace platform
