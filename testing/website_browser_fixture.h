// A test whose App drives the agent's browser in Debian's headless Chromium on a
// profile of its own, with "browser_control" granted for an hour and certificate
// errors ignored (the fixture sites use a test authority). Skipped without
// Chromium. `Base` is AppFixture or a fixture built on it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/webhost/chromium_launch.h"

namespace testing_peers {

template <class Base>
class WebsiteBrowserFixture : public Base {
 protected:
  void SetUp() override {
    if (::access(rizodiv::webhost::kChromiumBinary, X_OK) != 0) GTEST_SKIP() << "no Chromium";
    Base::SetUp();
    this->useOwnRuntimeFolder();
    // The website runner compares expiries with the page's own clock.
    this->clock_.set(base::Clock::real().now());
    this->app_->overrides->grant("browser_control", this->clock_.now() + std::chrono::hours(1),
                                 3600);
    controller().testHeadless = true;
    controller().testIgnoreCert = true;
    controller().testProfileDir = this->home + "/test-profile";
  }
  void TearDown() override {
    if (!this->app_) return;  // skipped before the App was made
    if (this->app_->browser) this->app_->browser->Close();
    Base::TearDown();
  }
  rizodiv::browser::browserController& controller() {
    std::lock_guard lock(this->app_->mu);
    if (!this->app_->browser) {
      this->app_->browser = std::make_shared<rizodiv::browser::browserController>();
      this->app_->browser->app = this->app_.get();
    }
    return *this->app_->browser;
  }
};

}  // namespace testing_peers
