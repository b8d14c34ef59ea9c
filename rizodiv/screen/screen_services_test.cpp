#include "rizodiv/screen/screen_services.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "platform/machine_id.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "testing/app_fixture.h"

namespace rizodiv::screen {
namespace {

using namespace std::chrono_literals;

constexpr char kNoDisplayMsg[] =
    "Rizodiv Control found no desktop session on this computer — start Nimbrook Rizodiv from "
    "inside the logged-in desktop";

using ScreenServicesTest = testing_peers::AppFixture;

TEST(SortedScreenOffTest, SortsTheSlugsAndGivesNoneForAnEmptySet) {
  EXPECT_EQ(sortedScreenOff({}), std::nullopt);
  EXPECT_EQ(sortedScreenOff({"zed", "alpha", "mid"}),
            (std::vector<std::string>{"alpha", "mid", "zed"}));
}

TEST(UnsupportedErrorForTest, WordsTheRefusalForTheReason) {
  const struct {
    std::string reason;
    std::string msgStart;
  } cases[] = {
      {"wayland", "This computer is running a Wayland session."},
      {"no_display", "Rizodiv Control found no desktop session"},
      {"missing_extension", "This computer's X server lacks"},
      {"", kMsgRizodivUnsupported},
      {"something_else", kMsgRizodivUnsupported},
  };
  for (const auto& c : cases) {
    auto err = unsupportedErrorFor(c.reason);
    EXPECT_EQ(err.Code, "rizodiv_unsupported") << c.reason;
    EXPECT_TRUE(err.Msg.starts_with(c.msgStart)) << c.reason << ": " << err.Msg;
  }
}

TEST(FlattenTest, AddsRetryOnlyWhenPositiveAndLaysExtraKeysOver) {
  EXPECT_EQ(flatten(errRizodivUnsupported()),
            (nlohmann::json{{"error", kMsgRizodivUnsupported}, {"code", "rizodiv_unsupported"}}));
  rizodivError err{"rate_limited", "slow down", 250, {{"code", "other"}, {"prompted", false}}};
  EXPECT_EQ(
      flatten(err),
      (nlohmann::json{
          {"error", "slow down"}, {"code", "other"}, {"retry_ms", 250}, {"prompted", false}}));
}

TEST_F(ScreenServicesTest, ScreenControlFollowsTheScreenOffSet) {
  {
    std::lock_guard lock(app_->mu);
    app_->screenOff = {"blocked"};
  }
  EXPECT_FALSE(screenControlAllowed(*app_, "blocked"));
  EXPECT_TRUE(screenControlAllowed(*app_, "other"));
}

TEST_F(ScreenServicesTest, LaneDownTimeCountsFromTheDisconnect) {
  EXPECT_EQ(wsDownFor(*app_, clock_.now()), base::Duration::zero());
  {
    std::lock_guard lock(app_->mu);
    app_->disconnectedAt = clock_.now();
  }
  EXPECT_EQ(wsDownFor(*app_, clock_.now() + 61s), 61s);
}

TEST_F(ScreenServicesTest, OutboundChargeSparesFreeReplies) {
  const int64_t huge = int64_t{1} << 40;
  for (const char* action : {"website_viewer", "chat_history_read", "chat_history_discover"}) {
    EXPECT_TRUE(chargeOutbound(*app_, action, huge).ok) << action;
  }
  // Nothing of the free replies was recorded against the hour's budget.
  EXPECT_TRUE(chargeOutbound(*app_, "read_file", 104857600).ok);
}

TEST_F(ScreenServicesTest, OutboundChargeRefusesPastTheHourlyLimitAndRecordsOnlyAllowed) {
  EXPECT_TRUE(chargeOutbound(*app_, "read_file", 104857600 - 10).ok);
  auto refused = chargeOutbound(*app_, "exec", 11);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "Outbound rate limit: ~100 MB/h reached. Try again later.");
  EXPECT_TRUE(chargeOutbound(*app_, "exec", 10).ok);
  clock_.advance(1h + 1s);
  EXPECT_TRUE(chargeOutbound(*app_, "exec", 104857600).ok);
}

TEST_F(ScreenServicesTest, HelloBlockSaysDesktopControlIsUnavailable) {
  EXPECT_EQ(
      app_->rizodiv->helloBlock(),
      (nlohmann::json{{"supported", false},
                      {"displays", nlohmann::json::array()},
                      {"permissions", {{"screen_recording", false}, {"accessibility", false}}},
                      {"unsupported_reason", "no_display"}}));
}

TEST_F(ScreenServicesTest, HandleAnswersEveryCommandWithAReplyMap) {
  auto& controller = *app_->rizodiv;
  EXPECT_EQ(controller.handle({{"action", "rizodiv_fly"}}),
            (nlohmann::json{{"error", "unknown_action: rizodiv_fly"}, {"code", "unknown_action"}}));
  for (const char* action : {"rizodiv_click", "rizodiv_screenshot", "rizodiv_stop"}) {
    EXPECT_EQ(controller.handle({{"action", action}}),
              (nlohmann::json{{"error", kNoDisplayMsg}, {"code", "rizodiv_unsupported"}}))
        << action;
  }
}

TEST_F(ScreenServicesTest, StatusWorksOnAnUnsupportedComputerAndReportsTheGrant) {
  auto status = app_->rizodiv->handle({{"action", "rizodiv_status"}});
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["supported"], false);
  EXPECT_EQ(status["granted"], false);
  EXPECT_FALSE(status.contains("grant_expires_at"));
  EXPECT_EQ(status["session"]["state"], "none");
  EXPECT_EQ(status["platform"], "linux/amd64");
  EXPECT_EQ(status["unsupported_reason"], "no_display");
  EXPECT_EQ(status["hostname"], platform::hostName());
  EXPECT_EQ(status["device_id"], account::deviceFingerprint());

  auto expiry = clock_.now() + 10min;
  app_->overrides->grant("rizodiv_control", expiry, 600);
  status = app_->rizodiv->status();
  EXPECT_EQ(status["granted"], true);
  EXPECT_EQ(status["grant_expires_at"],
            std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count());
}

TEST_F(ScreenServicesTest, AcknowledgementsKeepTheHighestSequence) {
  auto& controller = *app_->rizodiv;
  controller.onAck(5);
  controller.onAck(3);
  EXPECT_EQ(controller.ackedSequence(), 5u);
}

TEST_F(ScreenServicesTest, ControllerLanguageFallsBackToEnglish) {
  EXPECT_EQ(app_->rizodiv->lang(), "en");
  {
    std::lock_guard lock(app_->mu);
    app_->language = "ro";
  }
  EXPECT_EQ(app_->rizodiv->lang(), "ro");
  {
    std::lock_guard lock(app_->mu);
    app_->language = "";
  }
  EXPECT_EQ(app_->rizodiv->lang(), "en");
  EXPECT_EQ(rizodivController(nullptr, nullptr, base::Clock::real()).lang(), "en");
}

TEST_F(ScreenServicesTest, LiveViewOpenReportsTheRefusedStreamAndStaysClosed) {
  EXPECT_EQ(LocalScreencastOpen(*app_, "local"), kNoDisplayMsg);
  ASSERT_TRUE(app_->localView);
  EXPECT_EQ(app_->localView->streamID(), "");
  // Messages and a close with no open view change nothing.
  LocalScreencastSend(*app_, R"({"type":"key","keys":"a"})");
  LocalScreencastClose(*app_);
  EXPECT_EQ(app_->localView->streamID(), "");
}

TEST_F(ScreenServicesTest, LiveViewWithoutControllerIsUnavailable) {
  {
    std::lock_guard lock(app_->mu);
    app_->rizodiv.reset();
  }
  EXPECT_EQ(LocalScreencastOpen(*app_, "local"),
            "Rizodiv control is not available on this computer.");
  LocalScreencastSend(*app_, "{}");
  LocalScreencastClose(*app_);
  EXPECT_FALSE(app_->localView);
}

TEST_F(ScreenServicesTest, PageMethodsWithoutAController) {
  {
    std::lock_guard lock(app_->mu);
    app_->rizodiv.reset();
  }
  EXPECT_EQ(RizodivStatus(*app_), (nlohmann::json{{"ok", true},
                                                  {"supported", false},
                                                  {"session", {{"state", "none"}}}}));
  EXPECT_EQ(RizodivSessionState(*app_), (nlohmann::json{{"state", "none"}, {"revision", 0}}));
  EXPECT_EQ(RizodivPermissions(*app_),
            (nlohmann::json{{"screen_recording", false}, {"accessibility", false}}));
  EXPECT_FALSE(RequestPermission(*app_, "screen"));
  EXPECT_EQ(OpenPermissionPane(*app_, "screen"), kMsgRizodivUnsupported);
  StopRizodivControl(*app_);
}

TEST(AppIdentityTest, NamesThisComputer) {
  EXPECT_EQ(AppIdentity(), (nlohmann::json{{"fingerprint", account::deviceFingerprint()},
                                           {"hostname", platform::hostName()}}));
  EXPECT_EQ(account::deviceFingerprint().size(), 32u);
}

}  // namespace
}  // namespace rizodiv::screen
