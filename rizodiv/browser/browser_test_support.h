// What the agent browser's tests share: Debian's Chromium, pages as data
// addresses, agent requesters, and an App whose browser runs headless in a
// profile of its own and leaves no process behind.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/webhost/chromium_launch.h"
#include "testing/app_fixture.h"

namespace rizodiv::browser {

inline bool chromiumInstalled() { return ::access(webhost::kChromiumBinary, X_OK) == 0; }

inline std::string dataPage(const std::string& html) {
  std::string escaped;
  for (unsigned char c : html) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  return "data:text/html," + escaped;
}

inline nlohmann::json agent(const std::string& slug, const std::string& conversation) {
  return {{"kind", "agent"}, {"agent_slug", slug}, {"conversation_id", conversation}};
}

using namespace std::chrono_literals;

class AgentBrowserTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    if (!chromiumInstalled()) GTEST_SKIP() << webhost::kChromiumBinary << " is not installed";
    AppFixture::SetUp();
    runtime_ = useOwnRuntimeFolder();
    profile_ = home + "/test-profile";
    controller().testHeadless = true;
    controller().testProfileDir = profile_;
    app_->overrides->grant("browser_control", clock_.now() + 1h, 3600);
  }
  void TearDown() override {
    if (app_) {
      app_->browser->Close();
      // Nothing of the browser outlives its close.
      if (!profile_.empty()) {
        EXPECT_EQ(profileHolders(profile_), std::vector<pid_t>{});
      }
    }
  }
  browserController& controller() { return *app_->browser; }
  // The pages the browser has, by target id: their addresses.
  std::map<std::string, std::string> pagesOfTheBrowser() {
    std::map<std::string, std::string> pages;
    auto root = controller().rootTab();
    if (!root) return pages;
    auto targets = root->client->call("Target.getTargets", nlohmann::json::object(), {}, 5s);
    EXPECT_TRUE(targets.has_value()) << (targets ? "" : targets.error().message());
    if (!targets) return pages;
    for (const auto& info : (*targets)["targetInfos"]) {
      if (info["type"] == "page") pages[info["targetId"]] = info["url"];
    }
    return pages;
  }
  // Closes a page as a person closing its tab does, and waits until the browser no
  // longer lists it.
  void closeBehindTheProgramsBack(const std::string& targetId) {
    auto root = controller().rootTab();
    ASSERT_TRUE(root);
    auto closed = root->client->call("Target.closeTarget", {{"targetId", targetId}}, {}, 5s);
    ASSERT_TRUE(closed.has_value()) << closed.error().message();
    for (int i = 0; i < 200 && pagesOfTheBrowser().contains(targetId); i++) {
      std::this_thread::sleep_for(50ms);
    }
  }
  nlohmann::json run(nlohmann::json cmd) {
    return executeBrowserInContext(*app_, base::background(), cmd);
  }

  std::string profile_;
  std::string runtime_;
};

}  // namespace rizodiv::browser
