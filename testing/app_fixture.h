// A test with a fresh `App` on a manual clock, its program folder in a temporary
// home: activity entries and settings land there, never in the real home.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/app.h"

namespace testing_peers {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::filesystem::canonical(home_.path()).string();
    ::setenv("HOME", home.c_str(), 1);
    app_ = rizodiv::NewApp(clock_);
  }

  // Makes `folders` the shared folders, as if the person had chosen them.
  void shareFolders(std::vector<std::string> folders) {
    std::lock_guard lock(app_->mu);
    app_->folders = std::move(folders);
    app_->foldersSet = true;
  }

  base::TempDir home_;
  // The home folder with its links resolved, as the program's path checks see it.
  std::string home;
  base::ManualClock clock_{base::TimePoint{} + std::chrono::hours(1000)};
  std::shared_ptr<rizodiv::App> app_;
};

}  // namespace testing_peers
