// The home and override state every command screen test runs in.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/permissions/override_state.h"

// Named, so every test file of the screen shares one fixture type.
namespace rizodiv::permissions::screen_test {

using namespace std::chrono_literals;

inline std::string denied(const std::string& kind) {
  return "Command blocked by safety denylist (" + kind +
         "). Grant a time-limited override in the Nimbrook Rizodiv app if you really mean it.";
}

class CommandFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::realpath(tmp.path().c_str(), buf), nullptr);
    home = buf;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("LOCALAPPDATA", (home + "/local").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/local").c_str(), 1);
  }

  base::TempDir tmp;
  std::string home;
  base::ScopedEnv homeEnv{"HOME", std::nullopt};
  base::ScopedEnv localEnv{"LOCALAPPDATA", std::nullopt};
  base::ScopedEnv dataEnv{"XDG_DATA_HOME", std::nullopt};
  base::ScopedEnv appDataEnv{"APPDATA", std::nullopt};
  base::ManualClock clock{base::TimePoint{} + 1000h};
  overrideState state{clock};
};

}  // namespace rizodiv::permissions::screen_test
