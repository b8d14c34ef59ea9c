#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/testing/scoped_env.h"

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

}  // namespace
}  // namespace platform
