#include "rizodiv/account/device_signout.h"

#include <gtest/gtest.h>

#include "testing/cloud_fixture.h"
#include "testing/log_capture.h"

namespace rizodiv::account {
namespace {

using namespace std::chrono_literals;
using testing_peers::unsignedToken;

constexpr char kSignOutPath[] = "/api/device/sign-out";

class SignOutTest : public testing_peers::CloudFixture {
 protected:
  std::vector<nlohmann::json> revokes() { return httpCalls(kSignOutPath); }
  void signInWithHint(const std::string& token) {
    signIn(token);
    std::lock_guard lock(app_->mu);
    app_->agentHintApplied = true;
  }
  void expectSignedOut() {
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->token, "");
    EXPECT_FALSE(app_->agentHintApplied);
  }
};

TEST_F(SignOutTest, ADeviceTokenIsRevokedAtTheServiceBeforeTheProgramForgetsIt) {
  cloud_.route("POST", kSignOutPath, {{{"status", 200}, {"json", nlohmann::json::object()}}});
  testing_peers::LogCapture log;
  const std::string token = deviceToken();
  signInWithHint(token);
  EXPECT_EQ(SignOut(*app_), "");
  auto calls = revokes();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "POST");
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(calls[0]["body"], "");
  EXPECT_TRUE(log.contains("sign-out: token revoked on " + cloud_.server()));
  EXPECT_FALSE(log.contains(token));
  expectSignedOut();
}

TEST_F(SignOutTest, ARefusalThatQuotesTheTokenLeavesItOutOfTheLog) {
  const std::string token = deviceToken();
  // The shown 256 bytes would end inside the token.
  cloud_.route("POST", kSignOutPath,
               {{{"status", 401}, {"body", std::string(200, 'x') + " bad token " + token}}});
  testing_peers::LogCapture log;
  signInWithHint(token);
  EXPECT_EQ(SignOut(*app_), "");
  EXPECT_TRUE(log.contains("sign-out: server refused the revoke (HTTP 401): ")) << log.text();
  EXPECT_TRUE(log.contains("bad token REDACTED")) << log.text();
  EXPECT_FALSE(log.contains(token.substr(0, 20))) << log.text();
  expectSignedOut();
}

TEST_F(SignOutTest, ARefusedOrUnreachableRevokeStillSignsOut) {
  cloud_.route("POST", kSignOutPath, {{{"status", 500}, {"body", "  down for maintenance \n"}}});
  testing_peers::LogCapture log;
  signInWithHint(deviceToken());
  EXPECT_EQ(SignOut(*app_), "");
  EXPECT_TRUE(log.contains("sign-out: server refused the revoke (HTTP 500): down for maintenance"))
      << log.text();
  expectSignedOut();

  // A server nobody listens on.
  {
    std::lock_guard lock(app_->mu);
    app_->server = "https://127.0.0.1:9";
    app_->token = deviceToken();
  }
  EXPECT_EQ(SignOut(*app_), "");
  EXPECT_TRUE(log.contains("sign-out: could not reach https://127.0.0.1:9 to revoke the token"));
  expectSignedOut();
}

TEST_F(SignOutTest, OnlyDeviceTokensAreRevoked) {
  // An older agent token and a web session are not the service's device tokens.
  for (const std::string& token :
       {unsignedToken(R"({"device":true,"agent_slug":"sales"})"), unsignedToken(R"({"sub":"u1"})")}) {
    signInWithHint(token);
    EXPECT_EQ(SignOut(*app_), "");
    expectSignedOut();
  }
  EXPECT_TRUE(revokes().empty());
}

}  // namespace
}  // namespace rizodiv::account
