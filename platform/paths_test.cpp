#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace platform {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathsTest, ExplicitWindowsVariablesWinOverXdg) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
  ScopedEnv xdgData("XDG_DATA_HOME", "relative/ignored");
  {
    ScopedEnv appData("AppData", "/override/roaming");
    EXPECT_EQ(appDataDir(), "/override/roaming");
  }
  ScopedEnv appData("AppData", nullptr);
  ScopedEnv local("LOCALAPPDATA", nullptr);
  EXPECT_EQ(appDataDir(), "/xdg/config");
  EXPECT_EQ(localAppDataDir(), "/home/u/.local/share");
}

TEST(PathsTest, MissingHomeFallsBackToPasswordDatabase) {
  ScopedEnv home("HOME", nullptr);
  auto h = homeDir();
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->empty());
}

}  // namespace
}  // namespace platform
