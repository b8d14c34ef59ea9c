#include "rizodiv/browser/browser_services.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/testing/temp_dir.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/website/website_viewer.h"
#include "rizodiv/permissions/override_state.h"
#include "testing/app_fixture.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

TEST(BrowserAgentLabelTest, PrefersTheAgentSlugThenAgentIdThenFallback) {
  const struct {
    std::string name;
    nlohmann::json cmd;
    std::string fallback;
    std::string want;
  } cases[] = {
      {"agent with slug",
       {{"requester", {{"kind", "agent"}, {"agent_slug", "scout"}}}, {"agent_id", "id-1"}},
       "fb",
       "scout"},
      {"agent without slug",
       {{"requester", {{"kind", "agent"}, {"name", "Scout"}}}, {"agent_id", "id-1"}},
       "fb",
       "id-1"},
      {"user with agent id",
       {{"requester", {{"kind", "user"}, {"agent_slug", "scout"}}}, {"agent_id", "id-2"}},
       "fb",
       "id-2"},
      {"agent id not text", {{"agent_id", 7}}, "fb", "fb"},
      {"nothing at all", nlohmann::json::object(), "", "An agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(browserAgentLabel(c.cmd, c.fallback), c.want) << c.name;
}

TEST(BrowserTargetURLTest, UsesTheCommandsURLAndNeverInventsOne) {
  base::ManualClock clock{base::TimePoint{} + 1000h};
  auto app = NewApp(clock);
  EXPECT_EQ(browserTargetURL(*app, {{"url", "https://example.test/a"}}), "https://example.test/a");
  EXPECT_EQ(browserTargetURL(*app, {{"url", ""}}), "");
  EXPECT_EQ(browserTargetURL(*app, nlohmann::json::object()), "");
}

TEST(OffloadObservedIPTest, KeepsTheLastAddressForEveryThread) {
  setOffloadObservedIP("203.0.113.7");
  std::string seen;
  std::thread([&] { seen = currentOffloadObservedIP(); }).join();
  EXPECT_EQ(seen, "203.0.113.7");
  setOffloadObservedIP("");
  EXPECT_EQ(currentOffloadObservedIP(), "");
}

class BrowserEntryTest : public testing_peers::AppFixture {
 protected:
  nlohmann::json run(const nlohmann::json& cmd) {
    return executeBrowserInContext(*app_, base::background(), cmd);
  }
};

TEST_F(BrowserEntryTest, AgentsWebsiteViewerIsReadOnly) {
  auto reply = run({{"action", "website_viewer"}, {"requester", {{"kind", "agent"}}}});
  EXPECT_EQ(reply,
            (nlohmann::json{
                {"ok", false}, {"code", "website_read_only"}, {"error", "website_read_only"}}));
}

TEST_F(BrowserEntryTest, StatusSaysNoTabIsActiveAndWhetherControlIsGranted) {
  EXPECT_EQ(run({{"action", "local_browser_status"}}),
            (nlohmann::json{{"ok", true},
                            {"active", false},
                            {"chrome_busy", false},
                            {"browser_control_granted", false}}));
  app_->overrides->grant("browser_control", clock_.now() + 5min, 300);
  EXPECT_EQ(run({{"action", "local_browser_status"}, {"lane", "offload"}}),
            (nlohmann::json{{"ok", true}, {"lane", "offload"}, {"browser_control_granted", true}}));
}

TEST_F(BrowserEntryTest, WebsiteCommandsNeedASessionAndOpenInBrowserIsRefusedPlainly) {
  app_->overrides->grant("browser_control", clock_.now() + 5min, 300);
  auto reply = run({{"action", "website_open"}, {"url", "https://example.test"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["code"], "invalid_session");
  EXPECT_EQ(openInBrowserConsented(*app_, {{"path", "https://example.test"}})["ok"], false);
}

TEST_F(BrowserEntryTest, PermissionIsGrantedAtOnceOrAskedForAtMost45Seconds) {
  app_->overrides->grant("browser_control", clock_.now() + 5min, 300);
  auto held = requestBrowserPermissionFor(*app_, "scout", "", nullptr);
  EXPECT_TRUE(held.granted);
  EXPECT_FALSE(held.prompted);
  app_->overrides->revoke("browser_control");

  // Nobody answers: the prompt gives up after the throttle's default of 45 s.
  nlohmann::json cmd = {{"action", "local_browser_navigate"},
                        {"requester", {{"kind", "agent"}, {"agent_slug", "scout"}}}};
  const auto start = clock_.now();
  auto asked = std::async(std::launch::async, [&] {
    return requestBrowserPermissionFor(*app_, "scout", "https://example.test", &cmd);
  });
  while (asked.wait_for(20ms) != std::future_status::ready) clock_.advance(1s);
  auto answer = asked.get();
  EXPECT_FALSE(answer.granted);
  EXPECT_TRUE(answer.prompted);
  EXPECT_FALSE(answer.id.empty());
  EXPECT_GE(clock_.now() - start, 45s);
  EXPECT_LT(clock_.now() - start, 60s);
}

// A failed input action: a named tab that is gone is the answer first, whatever
// else went wrong; a cancelled action in a tab still there says it was cancelled.
TEST_F(BrowserEntryTest, AFailedInputActionInAGoneTabAnswersTabClosedBeforeCancelled) {
  std::shared_ptr<browserController> controller;
  {
    std::lock_guard lock(app_->mu);
    controller = app_->browser;
  }
  ASSERT_NE(controller, nullptr);
  const base::Error cancelled =
      base::Error::wrap("mouse action cancelled: overlay gone", kMouseActionCancelled);
  const base::Error other("socket closed");
  const struct {
    nlohmann::json cmd;
    const base::Error& err;
    nlohmann::json want;
  } cases[] = {
      {{{"tab_id", "T1"}},
       cancelled,
       {{"ok", false},
        {"error", "tab_closed"},
        {"code", "tab_closed"},
        {"detail", "That tab is closed. List your tabs and capture the current page again."},
        {"tab_id", "T1"}}},
      {nlohmann::json::object(),
       cancelled,
       {{"ok", false},
        {"error", "cancelled"},
        {"code", "cancelled"},
        {"detail", cancelled.message()}}},
      {nlohmann::json::object(),
       other,
       {{"ok", false},
        {"error", "browser_disconnected"},
        {"code", "browser_disconnected"},
        {"detail", "socket closed"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controller->browserInputError(c.cmd, nullptr, c.err), c.want) << c.cmd.dump();
  }
}

TEST_F(BrowserEntryTest, LocalWebsiteViewIsUnavailable) {
  auto reply = website::LocalWebsiteView(*app_, "https://portal.test",
                                         "0123456789abcdef0123456789abcdef0123", "frame", "",
                                         nlohmann::json::object(), 1);
  EXPECT_EQ(reply, (nlohmann::json{{"ok", false},
                                   {"code", "website_local_view_unavailable"},
                                   {"error", "website_local_view_unavailable"}}));
}

}  // namespace
}  // namespace rizodiv::browser
