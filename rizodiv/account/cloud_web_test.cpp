#include "rizodiv/account/cloud_web.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "rizodiv/account/server_url.h"
#include "testing/cloud_fixture.h"
#include "testing/log_capture.h"
#include "testing/recording_frontend.h"

namespace rizodiv::account {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_peers::eventually;
using testing_peers::unsignedToken;

constexpr char kRenewPath[] = "/api/auth/refresh";

class CloudWebTest : public testing_peers::CloudFixture {
 protected:
  // A web session token expiring `left` from the test clock's now, scoped to this
  // installation unless `device` is empty.
  std::string webToken(base::Duration left, const std::string& device = "dev-1",
                       const std::string& jti = "w1") {
    nlohmann::json claims = {
        {"sub", "u1"},
        {"jti", jti},
        {"exp", unixNow() + std::chrono::duration_cast<std::chrono::seconds>(left).count()}};
    if (!device.empty()) claims["rizodiv_device_id"] = device;
    return unsignedToken(claims.dump());
  }
  std::shared_ptr<cloudWebSession> session(const std::string& token) {
    auto s = std::make_shared<cloudWebSession>();
    s->token = token;
    s->user = nlohmann::ordered_json::parse(R"({"id":"u1","name":"Ana","plan":{"z":1,"a":2}})");
    s->prefs = {{"nimbrook_theme", "dark"}};
    return s;
  }
  // Sets the current session as a sign-in would, file included.
  std::shared_ptr<cloudWebSession> holdSession(const std::string& token) {
    auto s = session(token);
    std::lock_guard lock(app_->mu);
    app_->cloudWeb = s;
    EXPECT_TRUE(storeCloudWeb(app_->server, s.get()));
    return s;
  }
  std::shared_ptr<cloudWebSession> current() {
    std::lock_guard lock(app_->mu);
    return app_->cloudWeb;
  }
  std::string fileText() {
    std::ifstream in(cloudWebPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void writeFile(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(cloudWebPath()).parent_path());
    std::ofstream(cloudWebPath()) << text;
  }
  bool fileExists() { return std::filesystem::exists(cloudWebPath()); }
  std::vector<nlohmann::json> renewCalls() { return httpCalls(kRenewPath); }
};

TEST_F(CloudWebTest, StoredPrivatelyAndRestoredForTheSameServer) {
  const std::string token = webToken(48h);
  auto s = session(token);
  ASSERT_TRUE(storeCloudWeb(cloud_.server() + "/", s.get()));

  struct stat st {};
  ASSERT_EQ(::stat(cloudWebPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(cloudWebPath()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fileText(), R"({"server":")" + cloud_.server() + R"(","web":{"token":")" + token +
                            R"(","user":{"id":"u1","name":"Ana","plan":{"z":1,"a":2}},)"
                            R"("prefs":{"nimbrook_theme":"dark"}}})");
  // Nothing but the file itself is left in the folder.
  size_t entries = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(cloudWebPath()).parent_path())) {
    entries += e.path().filename() == "cloud-web.json" ? 0 : 1;
  }
  EXPECT_EQ(entries, 0u);

  auto loaded = loadCloudWeb(cloud_.server(), clock_.now());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->token, token);
  EXPECT_EQ(loaded->user.dump(), s->user.dump());
  EXPECT_EQ(loaded->prefs, s->prefs);

  ASSERT_TRUE(storeCloudWeb(cloud_.server(), nullptr));
  EXPECT_FALSE(fileExists());
  EXPECT_TRUE(storeCloudWeb(cloud_.server(), nullptr)) << "removing no file is fine";
}

TEST_F(CloudWebTest, UnusableFilesAreRemovedAndNeverCrashTheLoad) {
  const std::string good = webToken(48h);
  const std::string server = cloud_.server();
  auto record = [&](const std::string& srv, const std::string& web) {
    return R"({"server":")" + srv + R"(","web":)" + web + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    bool restored;
    bool kept;
  } cases[] = {
      {"good", record(server, R"({"token":")" + good + R"(","user":{"id":"u1"}})"), true, true},
      {"without device claim",
       record(server, R"({"token":")" + webToken(48h, "") + R"(","user":{}})"), false, true},
      {"another server", record("https://other.example", R"({"token":")" + good + R"("})"), false,
       false},
      {"expired", record(server, R"({"token":")" + webToken(-1s) + R"("})"), false, false},
      {"no expiry",
       record(server, R"({"token":")" + unsignedToken(R"({"rizodiv_device_id":"d"})") + R"("})"),
       false, false},
      {"no session", record(server, "null"), false, false},
      {"empty token", record(server, R"({"token":""})"), false, false},
      {"not JSON", "{\"server\":", false, false},
      {"a list", "[1,2]", false, false},
      {"token of the wrong type", record(server, R"({"token":5})"), false, false},
      {"server of the wrong type", R"({"server":7,"web":{"token":")" + good + R"("}})", false,
       false},
      {"prefs of the wrong type", record(server, R"({"token":")" + good + R"(","prefs":{"a":1}})"),
       false, false},
  };
  for (const auto& c : cases) {
    writeFile(c.text);
    auto loaded = loadCloudWeb(server, clock_.now());
    EXPECT_EQ(loaded != nullptr, c.restored) << c.name;
    EXPECT_EQ(fileExists(), c.kept) << c.name;
  }

  // A folder in the file's place cannot be read: no session, and it stays.
  std::filesystem::remove(cloudWebPath());
  std::filesystem::create_directories(cloudWebPath());
  EXPECT_EQ(loadCloudWeb(server, clock_.now()), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(cloudWebPath()));
}

TEST_F(CloudWebTest, RenewsOnlyWithinTwelveHoursKeepingUserAndPrefs) {
  signIn(deviceToken());
  const std::string fresh = webToken(7 * 24h, "dev-1", "w2");
  cloud_.route("POST", kRenewPath, {{{"status", 200}, {"json", {{"token", fresh}}}}});

  auto far = holdSession(webToken(13h));
  keepCloudWebFresh(*app_);
  EXPECT_TRUE(renewCalls().empty());
  EXPECT_EQ(current(), far);

  const std::string due = webToken(11h);
  auto old = holdSession(due);
  keepCloudWebFresh(*app_);
  auto calls = renewCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer " + due);
  EXPECT_EQ(calls[0]["body"], "");
  auto now = current();
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, old) << "replaced whole, not changed in place";
  EXPECT_EQ(old->token, due);
  EXPECT_EQ(now->token, fresh);
  EXPECT_EQ(now->user.dump(), old->user.dump());
  EXPECT_EQ(now->prefs, old->prefs);
  auto stored = loadCloudWeb(cloud_.server(), clock_.now());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->token, fresh);
  EXPECT_FALSE(app_->cloudWebRenewing.load());

  // A token whose expiry cannot be read counts as due.
  holdSession(unsignedToken(R"({"rizodiv_device_id":"dev-1"})"));
  keepCloudWebFresh(*app_);
  EXPECT_EQ(renewCalls().size(), 2u);
  EXPECT_EQ(current()->token, fresh);
}

TEST_F(CloudWebTest, RefusedOrUnusableRenewalAnswers) {
  signIn(deviceToken());
  struct Case {
    const char* name;
    nlohmann::json answer;
    bool ended;
    std::string logged;
  } cases[] = {
      {"403",
       {{"status", 403}, {"body", "no"}},
       true,
       "cloud portal: the session ended; the next visit asks for the browser"},
      {"401", {{"status", 401}, {"body", "no"}}, true, "the session ended"},
      {"empty token",
       {{"status", 200}, {"json", {{"token", ""}}}},
       false,
       "cloud portal: session not renewed yet: no token in the renewal"},
      {"token of the wrong type",
       {{"status", 200}, {"json", {{"token", 42}}}},
       false,
       "session not renewed yet: no token in the renewal"},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, false, "no token in the renewal"},
      {"longer than is read",
       {{"status", 200}, {"json", {{"token", std::string(70000, 't')}}}},
       false,
       "session not renewed yet: no token in the renewal"},
      {"server error",
       {{"status", 500}, {"body", "boom"}},
       false,
       "session not renewed yet: 500 Internal Server Error"},
      {"maintenance behind a proxy",
       {{"status", 511}, {"body", "sign in to the network"}},
       false,
       "session not renewed yet: 511 Network Authentication Required"},
  };
  for (const auto& c : cases) {
    cloud_.route("POST", kRenewPath, {c.answer});
    auto held = holdSession(webToken(1h));
    const std::string before = fileText();
    testing_peers::LogCapture log;
    keepCloudWebFresh(*app_);
    EXPECT_THAT(log.text(), HasSubstr(c.logged)) << c.name;
    if (c.ended) {
      EXPECT_EQ(current(), nullptr) << c.name;
      EXPECT_FALSE(fileExists()) << c.name;
    } else {
      EXPECT_EQ(current(), held) << c.name;
      EXPECT_EQ(fileText(), before) << c.name;
    }
  }
}

TEST(HttpStatusLineTest, EveryRegisteredStatusHasItsPhrase) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {307, "307 Temporary Redirect"},
      {402, "402 Payment Required"},
      {408, "408 Request Timeout"},
      {413, "413 Request Entity Too Large"},
      {418, "418 I'm a teapot"},
      {451, "451 Unavailable For Legal Reasons"},
      {502, "502 Bad Gateway"},
      {507, "507 Insufficient Storage"},
      {511, "511 Network Authentication Required"},
      {299, "299"},
      {599, "599"},
  };
  for (const auto& [status, line] : cases) EXPECT_EQ(httpStatusLine(status), line);
}

TEST_F(CloudWebTest, OneRenewalAtATimeAndALateOneIsDropped) {
  signIn(deviceToken());
  cloud_.route("POST", kRenewPath,
               {{{"status", 200}, {"delay_ms", 1000}, {"json", {{"token", webToken(48h)}}}}});
  holdSession(webToken(1h));

  testing_peers::LogCapture log;
  std::thread first([&] { keepCloudWebFresh(*app_); });
  ASSERT_TRUE(eventually([&] { return renewCalls().size() == 1; }));
  keepCloudWebFresh(*app_);  // returns at once: a renewal runs
  // The person signs in again while the renewal is out.
  auto newer = holdSession(webToken(30h, "dev-1", "w9"));
  first.join();
  EXPECT_EQ(renewCalls().size(), 1u);
  EXPECT_EQ(current(), newer);
  EXPECT_EQ(loadCloudWeb(cloud_.server(), clock_.now())->token, newer->token);
  EXPECT_THAT(log.text(), HasSubstr("signed out or in again while renewing — the renewed "
                                    "session is dropped"));
}

TEST_F(CloudWebTest, TheTokenTravelsOnlyOverTLSOrToThisComputer) {
  auto refused = renewCloudWebToken(base::background(), "http://portal.example", "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kServerURLError);
}

TEST_F(CloudWebTest, ClearPortalCacheAsksTheWindowForThePortalOrigin) {
  for (const char* server : {"file:///srv/portal", "portal"}) {
    {
      std::lock_guard lock(app_->mu);
      app_->server = server;
    }
    EXPECT_EQ(ClearPortalCache(*app_), "no portal host") << server;
  }
  {
    std::lock_guard lock(app_->mu);
    app_->server = "https://Portal.Example:8443/";
  }
  EXPECT_EQ(ClearPortalCache(*app_), "no web view yet") << "no window";

  testing_peers::RecordingFrontend window;
  {
    std::lock_guard lock(app_->mu);
    app_->ctx = std::make_shared<webhost::RuntimeContext>(
        webhost::RuntimeContext{base::background(), &window});
  }
  struct Case {
    int64_t answer;
    std::string said;
  } cases[] = {
      {-1, "WebKit did not answer in time"},     {-2, "no web view yet"},
      {-3, "nothing to clear on this platform"}, {-7, "nothing to clear on this platform"},
      {0, "0 cached records removed"},           {4, "4 cached records removed"},
  };
  for (const auto& c : cases) {
    window.clearAnswer = c.answer;
    EXPECT_EQ(ClearPortalCache(*app_), c.said) << c.answer;
  }
  ASSERT_EQ(window.cleared.size(), std::size(cases));
  EXPECT_EQ(window.cleared[0].first, "https://portal.example:8443");
  EXPECT_EQ(window.cleared[0].second, 10s);
  std::lock_guard lock(app_->mu);
  app_->ctx.reset();
}

TEST(JwtExpiryTest, ReadsExpOrGivesZero) {
  using testing_peers::unsignedToken;
  EXPECT_EQ(jwtExpiryMillis(unsignedToken(R"({"exp":1700000000})")), 1'700'000'000'000);
  EXPECT_EQ(jwtExpiry(unsignedToken(R"({"exp":1700000000})")),
            base::TimePoint{} + std::chrono::seconds(1'700'000'000));
  for (const std::string& token : {unsignedToken(R"({"exp":0})"), unsignedToken(R"({"sub":"u"})"),
                                   unsignedToken(R"({"exp":"soon"})"), std::string("a.b"),
                                   std::string("a.!!.c"), unsignedToken("[1]") + ".extra"}) {
    EXPECT_EQ(jwtExpiryMillis(token), 0) << token;
    EXPECT_EQ(jwtExpiry(token), base::TimePoint{}) << token;
  }
}

TEST(PortalSessionScriptTest, CarriesTheSessionForThePortalOriginAndOnlyAllowedPreferences) {
  cloudWebSession session;
  session.token = unsignedToken(R"({"exp":2000000000,"rizodiv_device_id":"d"})");
  session.user = nlohmann::ordered_json::parse(R"({"id":"u1","name":"</script>"})");
  session.prefs = {{"cookie_consent", "accepted"},
                   {"disclaimer_accepted", "2"},
                   {"nimbrook.ui.mode", "expert"},
                   {"sidebar_teams_open", "{}"}};
  const std::string script = portalSessionScript("HTTPS://Portal.Example:8443/", &session);
  const size_t start = script.find("var d=") + 6;
  const size_t end = script.find(";var app=");
  ASSERT_NE(end, std::string::npos) << script;
  auto data = nlohmann::json::parse(script.substr(start, end - start));
  EXPECT_EQ(data["origin"], "https://portal.example:8443");
  EXPECT_EQ(data["token"], session.token);
  EXPECT_EQ(data["user"], R"({"id":"u1","name":"</script>"})");
  EXPECT_EQ(data["prefs"], nlohmann::json({{"cookie_consent", "accepted"},
                                           {"nimbrook.ui.mode", "expert"}}));
  EXPECT_EQ(data["exp"], int64_t{2000000000} * 1000);
  // Nothing in it can close a script element around it.
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_THAT(script, HasSubstr(R"(var app="http://rizodiv.localhost")"));

  cloudWebSession noUser = session;
  noUser.user = "text";
  cloudWebSession noToken = session;
  noToken.token.clear();
  struct Case {
    const char* name;
    std::string server;
    const cloudWebSession* session;
  } empty[] = {
      {"no session", "https://portal.example", nullptr},
      {"no token", "https://portal.example", &noToken},
      {"user not an object", "https://portal.example", &noUser},
      {"no host", "file:///x", &session},
  };
  for (const auto& c : empty) EXPECT_EQ(portalSessionScript(c.server, c.session), "") << c.name;
}

}  // namespace
}  // namespace rizodiv::account
