#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/testing/temp_dir.h"
#include "testing/recorder_program.h"

namespace platform {
namespace {

using testing_peers::RecorderProgram;

TEST(OpenerTest, HandsTheTargetOverAsOneArgumentThatNeverReadsAsAnOption) {
  struct Case {
    std::string target;
    std::string passed;
  };
  const Case cases[] = {
      {"/home/u/My Files/report 1.pdf", "/home/u/My Files/report 1.pdf"},
      {"https://example.com/a?b=1&c=$(id);x", "https://example.com/a?b=1&c=$(id);x"},
      {"-notes.txt", "./-notes.txt"},
      {"--help", "./--help"},
  };
  for (const Case& c : cases) {
    base::TempDir tmp;
    RecorderProgram recorder(tmp.path(), "xdg-open");
    Opener opener(recorder.path());
    auto status = opener.open(c.target);
    ASSERT_TRUE(status.has_value()) << c.target << ": " << status.error().message();
    ASSERT_TRUE(status->has_value()) << c.target;
    EXPECT_EQ((*status)->code, 0);
    EXPECT_EQ(recorder.calls(), (std::vector<std::vector<std::string>>{{c.passed}})) << c.target;
  }
}

TEST(OpenerTest, ReportsTheExitStatusForTheCallerToJudge) {
  base::TempDir tmp;
  RecorderProgram recorder(tmp.path(), "xdg-open", "exit 4");
  auto status = Opener(recorder.path()).open("/tmp");
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->has_value());
  EXPECT_TRUE((*status)->exited);
  EXPECT_EQ((*status)->code, 4);
}

TEST(OpenerTest, FailsWhenTheProgramCannotStart) {
  base::TempDir tmp;
  auto status = Opener(tmp.join("no-such-opener")).open("/tmp");
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message().find("no-such-opener"), std::string::npos);
}

TEST(OpenerTest, RefusesAnEmptyTargetWithoutStartingAnything) {
  base::TempDir tmp;
  RecorderProgram recorder(tmp.path(), "xdg-open");
  EXPECT_FALSE(Opener(recorder.path()).open("").has_value());
  EXPECT_TRUE(recorder.calls().empty());
}

TEST(OpenerTest, LeavesAProgramStillRunningAtTheLimitAliveAndReturns) {
  base::TempDir tmp;
  const std::string marker = tmp.join("finished");
  // Like xdg-open without a desktop, running the viewer in the foreground.
  RecorderProgram recorder(tmp.path(), "xdg-open", "sleep 1; : > '" + marker + "'");
  Opener opener(recorder.path(), std::chrono::milliseconds(50));

  auto started = std::chrono::steady_clock::now();
  auto status = opener.open("/tmp/doc.txt");
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));

  // The program was not killed: it gets to finish its work.
  struct stat st {};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::stat(marker.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(::stat(marker.c_str(), &st), 0);
}

}  // namespace
}  // namespace platform
