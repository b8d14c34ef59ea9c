#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing/temp_dir.h"

namespace platform {
namespace {

TEST(AutostartTest, ExecCodecRoundTripsQuotedPathsAndPlainCommands) {
  const std::string cases[] = {
      "\"/opt/nimbrook/nimbrook-rizodiv\"",
      "\"/home/a b/My $HOME `x` \\ \"",
      "\"/tmp/100%/run\"",
      "/usr/bin/nimbrook-rizodiv --minimized",
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execToCommand(commandToExec(c)), c) << c;
  }
  EXPECT_EQ(commandToExec("\"/a b/$x\""), "\"/a b/\\\\$x\"");
  EXPECT_EQ(commandToExec("\"/p/100%\""), "\"/p/100%%\"");
}

TEST(AutostartTest, WriteReadDeleteAgainstRealFolder) {
  base::TempDir tmp;
  XdgAutostart ops(tmp.path() + "/autostart");

  auto missing = ops.read("NimbrookRizodiv");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotExist());

  ASSERT_TRUE(ops.write("NimbrookRizodiv", "\"/opt/x y/nimbrook-rizodiv\"").has_value());
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/autostart/NimbrookRizodiv.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ops.read("NimbrookRizodiv").value(), "\"/opt/x y/nimbrook-rizodiv\"");

  ASSERT_TRUE(ops.del("NimbrookRizodiv").has_value());
  auto gone = ops.del("NimbrookRizodiv");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().isNotExist());
}

TEST(AutostartTest, HiddenEntryCountsAsMissing) {
  base::TempDir tmp;
  std::ofstream(tmp.path() + "/NimbrookLocal.desktop")
      << "[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n";
  XdgAutostart ops(tmp.path());
  auto r = ops.read("NimbrookLocal");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isNotExist());
}

}  // namespace
}  // namespace platform
