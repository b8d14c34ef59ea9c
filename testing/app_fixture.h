// A test with a fresh `App` on a manual clock, its program folder in a temporary
// home: activity entries and settings land there, never in the real home.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/app.h"

namespace testing_peers {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    app_ = rizodiv::NewApp(clock_);
  }

  base::TempDir home_;
  base::ManualClock clock_{base::TimePoint{} + std::chrono::hours(1000)};
  std::shared_ptr<rizodiv::App> app_;
};

}  // namespace testing_peers
