// A test with a fresh `App` on a manual clock, its program folder in a temporary
// home: activity entries and settings land there, never in the real home.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/app.h"

namespace testing_peers {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::filesystem::canonical(home_.path()).string();
    base::setEnvForTest("HOME", home.c_str());
    app_ = rizodiv::NewApp(clock_);
  }

  // Makes `folders` the shared folders, as if the person had chosen them.
  void shareFolders(std::vector<std::string> folders) {
    std::lock_guard lock(app_->mu);
    app_->folders = std::move(folders);
    app_->foldersSet = true;
  }

  // Gives the program a runtime folder of the test's own, home/run, where the agent
  // browser's keeper listens: the shared one would outlive the test, and hand it the
  // keeper of another test's browser.
  std::string useOwnRuntimeFolder() {
    const std::string runtime = home + "/run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    runtimeEnv_.emplace("XDG_RUNTIME_DIR", runtime);
    return runtime;
  }

  base::TempDir home_;
  std::optional<base::ScopedEnv> runtimeEnv_;
  // The home folder with its links resolved, as the program's path checks see it.
  std::string home;
  base::ManualClock clock_{base::TimePoint{} + std::chrono::hours(1000)};
  std::shared_ptr<rizodiv::App> app_;
};

}  // namespace testing_peers
