#include "rizodiv/app_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/build_info.h"

namespace rizodiv {
namespace {

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override { base::setEnvForTest("HOME", home.path().c_str()); }
  void TearDown() override { base::setLogFile(-1); }
  base::TempDir home;
};

TEST_F(AppLogTest, OpensPrivateLogUnderProgramFolderWithStartLine) {
  startAppLog();
  base::logf("hello %q", "world");
  std::string path = home.path() + "/.nimbrook/app.log";
  EXPECT_EQ(appLogPath(), path);
  std::string text = base::fileContents(path);
  EXPECT_NE(text.find(" Nimbrook Rizodiv " + std::string(buildVersion()) + " started\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" hello \"world\"\n"), std::string::npos);
  // "2006/01/02 15:04:05 " stamp in front of every line.
  ASSERT_GE(text.size(), 20u);
  EXPECT_EQ(text[4], '/');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[13], ':');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.path() + "/.nimbrook").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AppLogTest, RotatesOnlyWhenLargerThanFourMiB) {
  std::string dir = home.path() + "/.nimbrook";
  ::mkdir(dir.c_str(), 0700);
  { std::ofstream(dir + "/app.log") << std::string(kAppLogRotateBytes, 'a'); }
  startAppLog();
  base::setLogFile(-1);
  EXPECT_FALSE(std::ifstream(dir + "/app.log.1").good());

  { std::ofstream(dir + "/app.log", std::ios::trunc) << std::string(kAppLogRotateBytes + 1, 'b'); }
  startAppLog();
  base::setLogFile(-1);
  EXPECT_EQ(base::fileContents(dir + "/app.log.1"), std::string(kAppLogRotateBytes + 1, 'b'));
  EXPECT_NE(base::fileContents(dir + "/app.log").find("started"), std::string::npos);
}

TEST_F(AppLogTest, UnwritableFolderLeavesLoggingOnStandardError) {
  // A file where the program's folder should be: nothing can be created below it.
  std::ofstream(home.path() + "/.nimbrook") << "not a folder";
  startAppLog();
  EXPECT_FALSE(base::logFileAttached());
  base::logf("still logging");
}

TEST_F(AppLogTest, MigrationMessagesAreReplayedIntoTheLogOnce) {
  migrationLogf("Windows migration: rename: %v; keeping current executable", "busy");
  startAppLog();
  replayMigrationLogs();
  migrationLog("after replay");
  replayMigrationLogs();
  std::string text = base::fileContents(home.path() + "/.nimbrook/app.log");
  auto first = text.find("Windows migration: rename: busy; keeping current executable");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Windows migration", first + 1), std::string::npos);
  auto after = text.find("after replay");
  ASSERT_NE(after, std::string::npos);
  EXPECT_EQ(text.find("after replay", after + 1), std::string::npos);
}

}  // namespace
}  // namespace rizodiv
