#include "rizodiv/token_refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rizodiv/account/fingerprint.h"
#include "rizodiv/token_claims.h"
#include "testing/cloud_fixture.h"
#include "testing/log_capture.h"

namespace rizodiv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_peers::eventually;
using testing_peers::unsignedToken;

constexpr char kRefreshPath[] = "/api/auth/device-token/refresh";

TEST(RotationDelayTest, ADayBeforeExpiryButNeverWithinAMinute) {
  const base::TimePoint now = base::TimePoint{} + 1'800'000'000s;
  const int64_t t = 1'800'000'000;
  struct Case {
    int64_t exp;
    base::Duration want;
  } cases[] = {
      {t + 72 * 3600, 48h},
      {t + 24 * 3600 + 61, 61s},
      {t + 20 * 3600, 60s},
      {t - 3600, 60s},
  };
  for (const auto& c : cases) EXPECT_EQ(rotationDelay(now, c.exp), c.want) << c.exp;
}

class TokenRefreshTest : public testing_peers::CloudFixture {
 protected:
  // Requests the fake service got on the refresh path.
  std::vector<nlohmann::json> refreshCalls() { return httpCalls(kRefreshPath); }
  std::string storedToken() { return heldToken(); }
};

TEST_F(TokenRefreshTest, RenewsWithinTwoDaysOfExpiryOnly) {
  const std::string fresh = deviceToken("u1", unixNow() + 30 * 86400, "j2");
  cloud_.route("POST", kRefreshPath,
               {{{"status", 200}, {"json", {{"token", fresh}, {"scope", "device"}}}}});

  const std::string later = deviceToken("u1", unixNow() + 49 * 3600);
  signIn(later);
  maybeRefreshToken(*app_);
  EXPECT_TRUE(refreshCalls().empty());
  EXPECT_EQ(storedToken(), later);

  signIn(deviceToken("u1", 0));  // no expiry: never renewed
  maybeRefreshToken(*app_);
  EXPECT_TRUE(refreshCalls().empty());

  testing_peers::LogCapture log;
  const std::string due = deviceToken("u1", unixNow() + 47 * 3600);
  signIn(due);
  const uint64_t generation = app_->websiteEventsGeneration;
  maybeRefreshToken(*app_);
  auto calls = refreshCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "POST");
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer " + due);
  EXPECT_EQ(calls[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(calls[0]["body"].get<std::string>()),
            (nlohmann::json{{"fingerprint", account::deviceFingerprint()}}));
  EXPECT_EQ(storedToken(), fresh);
  EXPECT_EQ(app_->websiteEventsGeneration, generation) << "same account";
  ASSERT_EQ(entries("token_refresh").size(), 1u);
  EXPECT_EQ(entries("token_refresh")[0].Status, "ok");
  EXPECT_EQ(entries("token_refresh")[0].Path, cloud_.server());
  EXPECT_THAT(log.text(), HasSubstr("token_refresh: rotated, scope=\"device\" new exp=" +
                                    std::to_string(decodeTokenClaims(fresh).Exp)));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr(fresh)));
}

TEST_F(TokenRefreshTest, EveryOtherAnswerKeepsTheToken) {
  struct Case {
    const char* name;
    nlohmann::json response;
    std::string entry;  // empty: no activity entry
  } cases[] = {
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, "eroare: raspuns invalid"},
      {"no token", {{"status", 200}, {"json", {{"scope", "device"}}}}, "eroare: raspuns invalid"},
      {"token of the wrong type",
       {{"status", 200}, {"json", {{"token", 5}, {"scope", "device"}}}},
       "eroare: raspuns invalid"},
      {"session token",
       {{"status", 200}, {"json", {{"token", unsignedToken(R"({"sub":"u1"})")}, {"scope", "web"}}}},
       "eroare: serverul a trimis un token de tip \"session\", care nu poate conecta"},
      {"server error", {{"status", 500}, {"body", "  boom \n"}}, "eroare HTTP 500: boom"},
      {"not yet claimed",
       {{"status", 403}, {"body", "Connect this computer once from the app"}},
       ""},
      {"other refusal", {{"status", 403}, {"body", "revoked"}}, "eroare HTTP 403: revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.route("POST", kRefreshPath, nlohmann::json::array({c.response}));
    const std::string due = deviceToken("u1", unixNow() + 3600);
    signIn(due);
    const size_t before = entries("token_refresh").size();
    maybeRefreshToken(*app_);
    EXPECT_EQ(storedToken(), due);
    auto after = entries("token_refresh");
    if (c.entry.empty()) {
      EXPECT_EQ(after.size(), before);
    } else {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back().Status, c.entry);
    }
  }
}

TEST_F(TokenRefreshTest, AnExpiredTokenIsRenewedAndTheAgeNoted) {
  const std::string fresh = deviceToken("u1", unixNow() + 30 * 86400, "j2");
  cloud_.route("POST", kRefreshPath,
               {{{"status", 200}, {"json", {{"token", fresh}, {"scope", "device"}}}}});
  signIn(deviceToken("u1", unixNow() - 5 * 3600 - 100));
  maybeRefreshToken(*app_);
  EXPECT_EQ(storedToken(), fresh);
  EXPECT_EQ(entries("token_refresh").back().Status, "ok (token expirat de 5h, reinnoit)");
}

TEST_F(TokenRefreshTest, ATokenOfAnotherAccountSwitchesTheAccount) {
  const std::string fresh = deviceToken("u2", unixNow() + 30 * 86400, "j2");
  cloud_.route("POST", kRefreshPath,
               {{{"status", 200}, {"json", {{"token", fresh}, {"scope", "device"}}}}});
  signIn(deviceToken("u1", unixNow() + 3600));
  const uint64_t generation = app_->websiteEventsGeneration;
  maybeRefreshToken(*app_);
  EXPECT_EQ(storedToken(), fresh);
  EXPECT_EQ(app_->websiteEventsGeneration, generation + 1);
}

TEST_F(TokenRefreshTest, SignInThatChangedDuringTheRequestKeepsItsToken) {
  const std::string fresh = deviceToken("u1", unixNow() + 30 * 86400, "j2");
  cloud_.route("POST", kRefreshPath,
               {{{"status", 200},
                 {"delay_ms", 500},
                 {"json", {{"token", fresh}, {"scope", "device"}}}}});
  signIn(deviceToken("u1", unixNow() + 3600));
  std::thread refresh([&] { maybeRefreshToken(*app_); });
  ASSERT_TRUE(eventually([&] { return !refreshCalls().empty(); }));
  {
    std::lock_guard lock(app_->mu);  // signed out meanwhile
    app_->token.clear();
    ++app_->cloudWebLoginGeneration;
  }
  refresh.join();
  EXPECT_EQ(storedToken(), "");
  EXPECT_TRUE(entries("token_refresh").empty());
}

TEST_F(TokenRefreshTest, TheLaneRenewsBeforeDiallingAndRotatesADayBeforeExpiry) {
  // Every refresh fails: the lane dials with the token it has, and is closed
  // and reopened a minute later because the token expires within a day.
  cloud_.route("POST", kRefreshPath, {{{"status", 500}, {"body", "later"}}});
  const std::string token = deviceToken("u1", unixNow() + 20 * 3600);
  signIn(token);
  startTunnel(*app_);
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitStatus("connected"));
  EXPECT_EQ(refreshCalls().size(), 1u);
  EXPECT_EQ(entries("token_refresh").back().Status, "eroare HTTP 500: later");

  ASSERT_TRUE(writesSettled());
  ASSERT_TRUE(timerArmed(kRotateMinDelay)) << "the rotation timer";
  ASSERT_TRUE(timerArmed(kLanePingPeriod)) << "the pinger sleeps";
  clock_.advance(30s);  // a ping, whose pong moves the read deadline past the rotation
  ASSERT_TRUE(cloud_.waitForKind("ping", 10s));
  ASSERT_TRUE(timerArmed(kLanePongWait)) << "the pong moved the read deadline";
  EXPECT_TRUE(entries("token_rotate").empty());
  clock_.advance(30s);
  ASSERT_TRUE(eventually([&] { return !entries("token_rotate").empty(); }));
  EXPECT_EQ(entries("token_rotate")[0].Status,
            "rotatie planificata (exp-24h) — reconectez cu token nou");
  EXPECT_EQ(entries("token_rotate")[0].Path, cloud_.server());
  ASSERT_TRUE(waitEntries("disconnect", 1));
  auto wait = armedWait(2s);
  ASSERT_TRUE(wait);
  clock_.advance(*wait);
  ASSERT_TRUE(waitHello());
  EXPECT_EQ(refreshCalls().size(), 2u);
}

}  // namespace
}  // namespace rizodiv
