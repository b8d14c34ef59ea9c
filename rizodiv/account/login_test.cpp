#include "rizodiv/account/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "rizodiv/account/cloud_paths_testing.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/account/server_url.h"
#include "rizodiv/i18n.h"
#include "testing/cloud_fixture.h"
#include "testing/log_capture.h"

namespace rizodiv::account {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_peers::eventually;
using testing_peers::sessionToken;
using testing_peers::unsignedToken;

constexpr char kLoginPath[] = "/api/auth/login";
constexpr char kExchangePath[] = "/api/auth/device-token";
constexpr char kRedeemPath[] = "/api/auth/device-pairing/redeem";
constexpr char kAgentsPath[] = "/api/agents";

std::string legacyToken() {
  return unsignedToken(nlohmann::json{{"device", true}, {"agent_slug", "sales"}}.dump());
}
std::string pairedToken(const std::string& fp) {
  return unsignedToken(nlohmann::json{
      {"device", true}, {"scope", "device"}, {"jti", "p1"}, {"fp", fp}, {"sub", "u1"}}
                           .dump());
}

// The English sentences with their placeholders, so a test sees what the page sees.
const char kEnglishTable[] = R"({
  "login.err_unreachable": "Can't reach the server ({server}): {error}",
  "login.err_server_error": "Server error ({code}): {detail}",
  "login.err_server_busy": "The Nimbrook server is busy right now (HTTP {code}). Try again in a minute.",
  "login.err_server_too_old": "server too old",
  "login.err_wrong_password": "Wrong email or password.",
  "login.err_not_signin_token": "not a sign-in token",
  "login.err_token_bound_elsewhere": "bound elsewhere",
  "login.err_token_invalid": "invalid or expired",
  "login.err_pairing_server": "use https",
  "login.err_pairing_expired": "code expired",
  "login.err_pairing_revoked": "code revoked",
  "login.err_pairing_failed": "could not redeem",
  "login.err_pairing_cancelled": "sign-in changed"
})";

class LoginTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    setI18nSourceForTest([](std::string_view path) -> std::optional<std::string> {
      if (path == "frontend/dist/i18n/en.json") return kEnglishTable;
      return std::nullopt;
    });
  }
  void TearDown() override {
    setI18nSourceForTest(nullptr);
    CloudFixture::TearDown();
  }

  static std::string text(std::string_view key, const I18nPlaceholders& p = {}) {
    return uiString("en", key, p);
  }
  std::vector<nlohmann::json> calls(const std::string& path) { return httpCalls(path); }
  std::string storedToken() { return heldToken(); }
  uint64_t generation() {
    std::lock_guard lock(app_->mu);
    return app_->cloudWebLoginGeneration;
  }
};

TEST_F(LoginTest, PasswordSignInTradesTheWebSessionForADeviceTokenAndAdoptsIt) {
  const std::string session = sessionToken();
  const std::string device = deviceToken("u7");
  cloud_.route("POST", kLoginPath, {{{"status", 200}, {"json", {{"token", session}}}}});
  cloud_.route("POST", kExchangePath,
               {{{"status", 200}, {"json", {{"token", device}, {"scope", "device"}}}}});

  EXPECT_EQ(LoginWithPassword(*app_, cloud_.server(), "ana@example.com", "pa ss"), "");

  auto login = calls(kLoginPath);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(login[0]["headers"].contains("authorization"));
  EXPECT_FALSE(login[0]["headers"].contains("user-agent"));
  EXPECT_EQ(nlohmann::json::parse(login[0]["body"].get<std::string>()),
            (nlohmann::json{{"email", "ana@example.com"}, {"password", "pa ss"}}));
  auto exchange = calls(kExchangePath);
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0]["headers"]["authorization"], "Bearer " + session);
  EXPECT_EQ(nlohmann::json::parse(exchange[0]["body"].get<std::string>()),
            (nlohmann::json{{"scope", "device"}}));

  EXPECT_EQ(storedToken(), device);
  auto adopted = waitUIEvent("auth:adopted");
  ASSERT_TRUE(adopted);
  EXPECT_EQ((*adopted)["account"]["accountId"], "u7");
  EXPECT_EQ((*adopted)["account"]["server"], cloud_.server());
}

TEST_F(LoginTest, PasswordSignInFailuresBecomeOneSentenceAndChangeNothing) {
  const std::string elsewhere = "https://localhost:1/elsewhere";
  struct Case {
    std::string name;
    nlohmann::json login;
    nlohmann::json exchange;
    std::string want;
  } cases[] = {
      {"wrong password", {{"status", 401}, {"body", "no"}}, nullptr, text(kErrWrongPassword)},
      {"empty session",
       {{"status", 200}, {"json", {{"token", ""}}}},
       nullptr,
       kInvalidServerAnswer},
      {"unreadable session", {{"status", 200}, {"body", "<html>"}}, nullptr, kInvalidServerAnswer},
      {"server error",
       {{"status", 500}, {"body", "  broken \n"}},
       nullptr,
       text(kErrServerError, {{"code", "500"}, {"detail", "broken"}})},
      {"redirect to another host",
       {{"status", 302}, {"headers", {{"Location", elsewhere}}}, {"body", "moved"}},
       nullptr,
       text(kErrServerError, {{"code", "302"}, {"detail", "moved"}})},
      {"busy exchange",
       {{"status", 200}, {"json", {{"token", sessionToken()}}}},
       {{"status", 503}, {"body", "later"}},
       text(kErrServerBusy, {{"code", "503"}})},
      {"throttled exchange",
       {{"status", 200}, {"json", {{"token", sessionToken()}}}},
       {{"status", 429}, {"body", "slow down"}},
       text(kErrServerBusy, {{"code", "429"}})},
      {"session token from exchange",
       {{"status", 200}, {"json", {{"token", sessionToken()}}}},
       {{"status", 200}, {"json", {{"token", sessionToken()}, {"scope", "session"}}}},
       text(kErrServerTooOld)},
      {"unreadable exchange",
       {{"status", 200}, {"json", {{"token", sessionToken()}}}},
       {{"status", 200}, {"body", "nope"}},
       text(kErrServerTooOld)},
      {"exchange missing",
       {{"status", 200}, {"json", {{"token", sessionToken()}}}},
       {{"status", 404}, {"body", "not found"}},
       text(kErrServerTooOld)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.route("POST", kLoginPath, {c.login});
    if (!c.exchange.is_null()) cloud_.route("POST", kExchangePath, {c.exchange});
    EXPECT_EQ(LoginWithPassword(*app_, cloud_.server(), "a@b.c", "pw"), c.want);
    EXPECT_EQ(storedToken(), "");
  }
  EXPECT_TRUE(uiEvents().empty()) << "nothing was adopted";
}

TEST_F(LoginTest, ExchangeLogsWhyItRefusedWithoutTheToken) {
  testing_peers::LogCapture log;
  const std::string session = sessionToken("secret-sub");
  cloud_.route("POST", kLoginPath, {{{"status", 200}, {"json", {{"token", session}}}}});
  cloud_.route("POST", kExchangePath,
               {{{"status", 503}, {"body", " down for maintenance "}},
                {{"status", 200}, {"json", {{"token", session}, {"scope", "session"}}}},
                // A successful answer in a shape this build does not read
                // still carries a token.
                {{"status", 200}, {"json", {{"access_token", session}}}}});
  LoginWithPassword(*app_, cloud_.server(), "a@b.c", "pw");
  LoginWithPassword(*app_, cloud_.server(), "a@b.c", "pw");
  LoginWithPassword(*app_, cloud_.server(), "a@b.c", "pw");
  EXPECT_TRUE(log.contains("device-token exchange: HTTP 503 (server busy): down for maintenance"));
  EXPECT_TRUE(log.contains(
      "device-token exchange: server returned a \"session\" token (scope \"session\") — not "
      "storing it"));
  EXPECT_TRUE(log.contains("device-token exchange: unreadable answer ("));
  EXPECT_FALSE(log.contains(session));
}

TEST_F(LoginTest, AnExchangeRefusalThatQuotesTheSessionTokenLeavesItOutOfTheLog) {
  testing_peers::LogCapture log;
  const std::string session = sessionToken("secret-sub");
  cloud_.route("POST", kLoginPath,
               {{{"status", 200}, {"json", {{"token", session}}}},
                {{"status", 200}, {"json", {{"token", session}}}}});
  cloud_.route("POST", kExchangePath,
               {{{"status", 503}, {"body", "busy with " + session}},
                {{"status", 400}, {"json", {{"detail", "unknown session " + session}}}}});
  LoginWithPassword(*app_, cloud_.server(), "a@b.c", "pw");
  LoginWithPassword(*app_, cloud_.server(), "a@b.c", "pw");
  EXPECT_TRUE(log.contains("device-token exchange: HTTP 503 (server busy): busy with REDACTED"))
      << log.text();
  EXPECT_TRUE(log.contains("device-token exchange: HTTP 400: ")) << log.text();
  EXPECT_FALSE(log.contains(session.substr(0, 20))) << log.text();
}

TEST_F(LoginTest, UnreachableServerNamesTheServerAndTheError) {
  const std::string server = "https://127.0.0.1:1";
  const std::string got = LoginWithPassword(*app_, server, "a@b.c", "pw");
  EXPECT_THAT(got, ::testing::StartsWith("Can't reach the server (" + server + "): "));
  EXPECT_GT(got.size(), std::string("Can't reach the server (" + server + "): ").size());
}

TEST_F(LoginTest, InvalidServerIsRefusedButStillMovesTheGeneration) {
  const uint64_t before = generation();
  EXPECT_EQ(LoginWithToken(*app_, "ftp://x", deviceToken()), kServerURLError);
  EXPECT_EQ(LoginWithPassword(*app_, "nope", "a", "b"), kServerURLError);
  EXPECT_EQ(generation(), before + 2);
}

TEST_F(LoginTest, ANewerSignInMakesTheOlderOneVoid) {
  const std::string device = deviceToken("second");
  cloud_.route("POST", kLoginPath,
               {{{"status", 200}, {"delay_ms", 700}, {"json", {{"token", sessionToken("first")}}}},
                {{"status", 200}, {"json", {{"token", sessionToken("second")}}}}});
  cloud_.route("POST", kExchangePath,
               {{{"status", 200}, {"json", {{"token", device}, {"scope", "device"}}}}});
  std::string first;
  std::thread older([&] { first = LoginWithPassword(*app_, cloud_.server(), "a@b.c", "pw"); });
  ASSERT_TRUE(eventually([&] { return calls(kLoginPath).size() == 1; }));
  EXPECT_EQ(LoginWithPassword(*app_, cloud_.server(), "a@b.c", "pw"), "");
  older.join();
  EXPECT_EQ(first, text(kErrPairingCancelled));
  EXPECT_EQ(calls(kExchangePath).size(), 1u) << "the void attempt stopped before trading";
  EXPECT_EQ(storedToken(), device);
}

TEST_F(LoginTest, TokenSignInChecksTheTokenByItsKind) {
  const std::string device = deviceToken("u1");
  // The token is trimmed before it is checked and adopted.
  cloud_.route("GET", kDeviceAgentsPath, {{{"status", 200}, {"json", nlohmann::json::array()}}});
  EXPECT_EQ(LoginWithToken(*app_, cloud_.server(), "  " + device + "\n"), "");
  EXPECT_EQ(storedToken(), device);
  auto check = calls(kDeviceAgentsPath);
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0]["query"]["fingerprint"], deviceFingerprint());
  EXPECT_EQ(check[0]["headers"]["authorization"], "Bearer " + device);

  cloud_.route("GET", kAgentsPath, {{{"status", 200}, {"json", nlohmann::json::array()}}});
  EXPECT_EQ(LoginWithToken(*app_, cloud_.server(), legacyToken()), "");
  EXPECT_EQ(calls(kAgentsPath).size(), 1u);

  const size_t before = cloud_.events().size();
  EXPECT_EQ(LoginWithToken(*app_, cloud_.server(), sessionToken()), text(kErrNotSigninToken));
  EXPECT_EQ(cloud_.events().size(), before) << "a session token makes no call";
}

TEST_F(LoginTest, RefusedDeviceTokenChecks) {
  struct Case {
    std::string name;
    nlohmann::json answer;
    std::string want;
  } cases[] = {
      {"service sentence",
       {{"status", 403}, {"json", {{"detail", "  Token revoked.  "}}}},
       "Token revoked."},
      {"no sentence", {{"status", 401}, {"body", ""}}, text(kErrTokenInvalid)},
      {"bound elsewhere, any status",
       {{"status", 409}, {"json", {{"detail", {{"code", "token_bound_elsewhere"}}}}}},
       text(kErrTokenBoundElsewhere)},
      {"bound elsewhere wins over 403",
       {{"status", 403},
        {"json", {{"detail", {{"code", "token_bound_elsewhere"}, {"error", "x"}}}}}},
       text(kErrTokenBoundElsewhere)},
      {"old server", {{"status", 404}, {"body", "no route"}}, text(kErrServerTooOld)},
      {"other status with code",
       {{"status", 500}, {"json", {{"code", "oops"}, {"error", "It broke."}}}},
       text(kErrServerError, {{"code", "500"}, {"detail", "It broke."}})},
      {"other status, plain body",
       {{"status", 502}, {"body", " gateway "}},
       text(kErrServerError, {{"code", "502"}, {"detail", "gateway"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.route("GET", kDeviceAgentsPath, {c.answer});
    EXPECT_EQ(LoginWithToken(*app_, cloud_.server(), deviceToken()), c.want);
    EXPECT_EQ(storedToken(), "");
  }

  cloud_.route("GET", kAgentsPath, {{{"status", 403}, {"body", "x"}}});
  EXPECT_EQ(LoginWithToken(*app_, cloud_.server(), legacyToken()), text(kErrTokenInvalid));
  cloud_.route("GET", kAgentsPath, {{{"status", 500}, {"body", " raw body "}}});
  EXPECT_EQ(LoginWithToken(*app_, cloud_.server(), legacyToken()),
            text(kErrServerError, {{"code", "500"}, {"detail", "raw body"}}));
}

TEST_F(LoginTest, PairingCodeIsRedeemedForATokenOfThisComputer) {
  const std::string code = "abcdefghijklmnopqrstu_";
  const std::string paired = pairedToken(deviceFingerprint());
  cloud_.route("POST", kRedeemPath,
               {{{"status", 200}, {"json", {{"token", paired}, {"scope", "device"}}}}});
  cloud_.route("GET", kDeviceAgentsPath, {{{"status", 200}, {"json", nlohmann::json::array()}}});
  EXPECT_EQ(LoginWithToken(*app_, cloud_.server(), " " + code + " "), "");
  auto redeem = calls(kRedeemPath);
  ASSERT_EQ(redeem.size(), 1u);
  EXPECT_EQ(redeem[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(redeem[0]["body"].get<std::string>()),
            (nlohmann::json{{"fingerprint", deviceFingerprint()}, {"token", code}}));
  EXPECT_EQ(calls(kDeviceAgentsPath)[0]["headers"]["authorization"], "Bearer " + paired);
  EXPECT_EQ(storedToken(), paired);
}

TEST_F(LoginTest, PairingRefusals) {
  const std::string code = "ABCDEFGHIJKLMNOPQRSTU-";
  const std::string mine = deviceFingerprint();
  struct Case {
    std::string name;
    nlohmann::json answer;
    std::string want;
  } cases[] = {
      {"other computer",
       {{"status", 200},
        {"json",
         {{"token", pairedToken("0123456789abcdef0123456789abcdef")}, {"scope", "device"}}}},
       text(kErrPairingFailed)},
      {"other scope",
       {{"status", 200}, {"json", {{"token", pairedToken(mine)}, {"scope", "agent"}}}},
       text(kErrPairingFailed)},
      {"session token",
       {{"status", 200}, {"json", {{"token", sessionToken()}, {"scope", "device"}}}},
       text(kErrPairingFailed)},
      {"expired",
       {{"status", 410}, {"json", {{"detail", {{"code", "pairing_expired"}}}}}},
       text(kErrPairingExpired)},
      {"invalid",
       {{"status", 400}, {"json", {{"detail", {{"code", "pairing_invalid"}}}}}},
       text(kErrPairingExpired)},
      {"revoked",
       {{"status", 403}, {"json", {{"detail", {{"code", "pairing_revoked"}}}}}},
       text(kErrPairingRevoked)},
      {"agent gone",
       {{"status", 409}, {"json", {{"detail", {{"code", "pairing_agent_unavailable"}}}}}},
       text(kErrPairingRevoked)},
      {"unknown code",
       {{"status", 400}, {"json", {{"detail", {{"code", "what"}}}}}},
       text(kErrPairingFailed)},
      {"not json", {{"status", 500}, {"body", "boom"}}, text(kErrPairingFailed)},
      // Even a redirect to the same origin is not followed with a pairing code.
      {"redirect",
       {{"status", 307}, {"headers", {{"Location", kRedeemPath}}}},
       text(kErrPairingFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = calls(kRedeemPath).size();
    cloud_.route("POST", kRedeemPath, {c.answer});
    EXPECT_EQ(LoginWithToken(*app_, cloud_.server(), code), c.want);
    EXPECT_EQ(calls(kRedeemPath).size(), before + 1);
    EXPECT_EQ(storedToken(), "");
  }
  EXPECT_TRUE(calls(kDeviceAgentsPath).empty());
}

TEST_F(LoginTest, PairingCodeIsNeverSentInClearToAnotherComputer) {
  const std::string code = "abcdefghijklmnopqrstuv";
  struct Case {
    std::string server;
    bool allowed;
  } cases[] = {
      {"http://example.com", false},      {"http://10.0.0.1:8080", false},
      {"https://example.com?x=1", false}, {"https://u@example.com", false},
      {"https://example.com#f", false},
  };
  for (const auto& c : cases) {
    auto redeemed = redeemPairingCode(*app_, c.server, code);
    EXPECT_EQ(redeemed.sentence, text(kErrPairingServer)) << c.server;
    EXPECT_EQ(redeemed.token, "");
  }
  // Plain http to this computer itself is redeemed (here: nothing listens, so the
  // call itself fails, which is the pairing failure, not the server refusal).
  for (const char* local :
       {"http://localhost:1", "http://LOCALHOST:1", "http://127.0.0.1:1", "http://[::1]:1"}) {
    EXPECT_EQ(redeemPairingCode(*app_, local, code).sentence, text(kErrPairingFailed)) << local;
  }
}

TEST_F(LoginTest, TestConnectionChecksTheStoredSignIn) {
  EXPECT_EQ(TestConnection(*app_), kNotSignedIn);
  const std::string device = deviceToken();
  signIn(device);
  cloud_.route("GET", kDeviceAgentsPath, {{{"status", 200}, {"json", nlohmann::json::array()}}});
  EXPECT_EQ(TestConnection(*app_), "");
  cloud_.route("GET", kDeviceAgentsPath, {{{"status", 401}, {"body", ""}}});
  EXPECT_EQ(TestConnection(*app_), text(kErrTokenInvalid));
  EXPECT_EQ(storedToken(), device) << "a test changes nothing";
}

TEST_F(LoginTest, ListAgentsAnswersOnlyAListOfObjectsOfTheCurrentSignIn) {
  EXPECT_TRUE(ListAgents(*app_).is_null());
  signIn(deviceToken());
  const nlohmann::json agents = {{{"slug", "sales"}}, {{"slug", "ops"}}};
  cloud_.route("GET", kAgentsPath, {{{"status", 200}, {"json", agents}}});
  EXPECT_EQ(ListAgents(*app_), agents);
  for (const nlohmann::json& bad : {nlohmann::json{{"status", 200}, {"json", {1, 2}}},
                                    nlohmann::json{{"status", 200}, {"json", {{"a", 1}}}},
                                    nlohmann::json{{"status", 500}, {"json", agents}}}) {
    cloud_.route("GET", kAgentsPath, {bad});
    EXPECT_TRUE(ListAgents(*app_).is_null()) << bad;
  }
  // A sign-in that began while the list was on its way makes the answer stale.
  cloud_.route("GET", kAgentsPath, {{{"status", 200}, {"delay_ms", 400}, {"json", agents}}});
  nlohmann::json late;
  std::thread lister([&] { late = ListAgents(*app_); });
  ASSERT_TRUE(eventually([&] { return calls(kAgentsPath).size() == 5; }));
  beginNativeLogin(*app_);
  lister.join();
  EXPECT_TRUE(late.is_null());
}

TEST_F(LoginTest, PairingApprovalGoesOnlyForTheRequestOnScreen) {
  signIn(deviceToken());
  ASSERT_EQ(Connect(*app_, cloud_.server(), {}, ""), "");
  ASSERT_TRUE(waitHello());
  auto request = [&](const std::string& fp) {
    clearUIEvents();
    ASSERT_TRUE(cloud_.send({{"type", "device.pair_request"}, {"fingerprint", fp}}));
    ASSERT_TRUE(waitUIEvent("device:pair_request"));
  };
  auto approvals = [&] {
    std::vector<std::string> out;
    for (const auto& e : cloud_.events()) {
      if (e["kind"] == "message" && e["json"].is_object() &&
          e["json"].value("type", "") == "device.pair_approve") {
        out.push_back(e["json"].value("fingerprint", ""));
      }
    }
    return out;
  };

  // A newer request replaced the one on screen: approving the old one sends nothing.
  request("fp-old");
  request("fp-new");
  ResolveDevicePairing(*app_, true, "fp-old");
  // Any answer ends the request, so approving it afterwards sends nothing either.
  ResolveDevicePairing(*app_, true, "fp-new");
  // A refusal is never told to the service.
  request("fp-2");
  ResolveDevicePairing(*app_, false, "fp-2");
  request("fp-3");
  ResolveDevicePairing(*app_, true, "fp-3");
  ASSERT_TRUE(eventually([&] { return !approvals().empty(); }));
  EXPECT_EQ(approvals(), std::vector<std::string>{"fp-3"});
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->pendingPairFingerprint, "");
}

TEST_F(LoginTest, ApprovingWhileTheLaneIsDownSendsNothing) {
  {
    std::lock_guard lock(app_->mu);
    app_->pendingPairFingerprint = "fp-1";
  }
  ResolveDevicePairing(*app_, true, "fp-1");
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->pendingPairFingerprint, "");
}

TEST(DeviceDetailTest, CodeAndSentenceOfARefusal) {
  const std::string longText(250, 'x');
  struct Case {
    std::string body;
    std::string code;
    std::string sentence;
  } cases[] = {
      {R"({"detail":{"code":"c","error":" E ","message":"M"}})", "c", "E"},
      {R"({"detail":{"code":"c","message":"M"}})", "c", "M"},
      {R"({"detail":{"other":1}})", "", ""},
      {R"({"detail":" text "})", "", "text"},
      {R"({"detail":5})", "", ""},
      {R"({"code":"k","error":"Err"})", "k", "Err"},
      {R"({"detail":"","code":"k","error":"Err"})", "k", "Err"},
      {" plain words ", "", "plain words"},
      {longText, "", std::string(200, 'x') + "…"},
  };
  for (const auto& c : cases) {
    auto [code, sentence] = parseDeviceDetail(c.body);
    EXPECT_EQ(code, c.code) << c.body;
    EXPECT_EQ(sentence, c.sentence) << c.body;
  }
}

TEST(DeviceDetailTest, TrimSentenceCountsCodePoints) {
  const std::string ro = "ș";  // two bytes, one code point
  std::string text;
  for (int i = 0; i < 200; ++i) text += ro;
  EXPECT_EQ(trimSentence(text), text);
  EXPECT_EQ(trimSentence(text + "a"), text + "…");
  EXPECT_EQ(trimSentence(std::string(199, 'a') + "  tail"), std::string(199, 'a') + "…");
}

}  // namespace
}  // namespace rizodiv::account
