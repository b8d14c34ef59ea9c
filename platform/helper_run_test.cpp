#include "platform/helper_run.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "testing/recorder_program.h"

namespace platform {
namespace {

using testing_peers::RecorderProgram;

constexpr size_t kCap = 1 << 16;
constexpr auto kLimit = std::chrono::seconds(10);

TEST(RunHelperTest, HandsBackAnyExitStatusWithWhatTheProgramPrinted) {
  base::TempDir dir;
  RecorderProgram tool(dir.path(), "tool", "cat; echo 'bad thing' >&2; exit 3");
  auto run = runHelper({tool.path(), "-x"}, "typed in", kCap, kCap, kLimit);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_TRUE(run->status.exited);
  EXPECT_EQ(run->status.code, 3);
  EXPECT_EQ(run->out, "typed in");
  EXPECT_EQ(run->err, "bad thing\n");
  EXPECT_EQ(tool.calls(), (std::vector<std::vector<std::string>>{{"-x"}}));
}

TEST(RunHelperTest, ASignalOrTheWaitLimitEndingTheProgramIsAnError) {
  base::TempDir dir;
  RecorderProgram killed(dir.path(), "killed", "kill -9 $$");
  auto run = runHelper({killed.path()}, "", kCap, kCap, kLimit);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), killed.path() + ": signal 9");

  RecorderProgram slow(dir.path(), "slow", "exec sleep 30");
  run = runHelper({slow.path()}, "", kCap, kCap, std::chrono::milliseconds(200));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), slow.path() + ": no answer in time");

  EXPECT_FALSE(runHelper({dir.join("missing")}, "", kCap, kCap, kLimit).has_value());
}

TEST(HelperExitErrorTest, NamesTheStatusAndTheReasonWhenThereIsOne) {
  EXPECT_EQ(helperExitError("xrandr", 1, "Can't open display").message(),
            "xrandr: exit status 1: Can't open display");
  EXPECT_EQ(helperExitError("xclip", 2, "").message(), "xclip: exit status 2");
}

}  // namespace
}  // namespace platform
