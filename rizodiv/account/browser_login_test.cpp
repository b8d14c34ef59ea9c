#include "rizodiv/account/browser_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/hash.h"
#include "base/http_client.h"
#include "base/testing/no_free_descriptor.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/account/login.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/i18n.h"
#include "testing/cloud_fixture.h"
#include "testing/log_capture.h"
#include "testing/recording_frontend.h"

namespace rizodiv::account {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_peers::eventually;
using testing_peers::unsignedToken;

constexpr char kAppLoginExchangePath[] = "/api/auth/app-login/exchange";

const char kPairingSentences[] =
    R"({"login.err_pairing_cancelled": "sign-in changed", "login.err_other_account": "other account"})";

// A window that hands every URL the program opens to the test, which plays the
// person's browser.
class BrowserWindow : public testing_peers::RecordingFrontend {
 public:
  // When set, the desktop has no browser to open a page in.
  std::atomic<bool> noBrowser = false;

  base::Status openURL(const std::string& url) override {
    RecordingFrontend::openURL(url);
    if (noBrowser) return base::fail("Unable to open default system browser");
    std::lock_guard lock(urlsMu_);
    urls_.push_back(url);
    opened_.notify_all();
    return {};
  }
  // The `n`-th URL opened (from 1), once it was.
  std::optional<std::string> waitOpened(size_t n) {
    std::unique_lock lock(urlsMu_);
    if (!opened_.wait_for(lock, 10s, [&] { return urls_.size() >= n; })) return std::nullopt;
    return urls_[n - 1];
  }
  size_t openedCount() {
    std::lock_guard lock(urlsMu_);
    return urls_.size();
  }
  bool broughtToFront() {
    std::lock_guard lock(mu);
    return std::find(ops.begin(), ops.end(), "show") != ops.end();
  }

 private:
  std::mutex urlsMu_;
  std::condition_variable opened_;
  std::vector<std::string> urls_;
};

// The app-login page the program opened: where it points and its query.
struct loginPage {
  std::string origin;
  std::string path;
  std::vector<std::string> keys;
  std::map<std::string, std::string> query;
};

loginPage parsePage(const std::string& url) {
  loginPage page;
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme + 3);
  size_t question = url.find('?');
  page.origin = url.substr(0, slash);
  page.path = url.substr(slash, question - slash);
  std::string rest = url.substr(question + 1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    std::string pair =
        rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    page.keys.push_back(pair.substr(0, eq));
    page.query[pair.substr(0, eq)] = pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return page;
}

class BrowserLoginTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    setI18nSourceForTest([](std::string_view path) -> std::optional<std::string> {
      if (path == "frontend/dist/i18n/en.json") return kPairingSentences;
      return std::nullopt;
    });
    windowCtx_ = base::withCancel(base::background());
    auto runtime = std::make_shared<webhost::RuntimeContext>();
    runtime->ctx = windowCtx_.context;
    runtime->frontend = &window_;
    std::lock_guard lock(app_->mu);
    app_->ctx = runtime;
  }
  void TearDown() override {
    CancelBrowserLogin(*app_);
    for (auto& login : logins_) {
      if (login.valid()) login.wait();
    }
    {
      std::lock_guard lock(app_->mu);
      app_->ctx.reset();
    }
    setI18nSourceForTest(nullptr);
    CloudFixture::TearDown();
  }

  // Starts LoginWithBrowser on a task of its own, as the page's call runs.
  std::future<std::string>& startLogin() {
    logins_.push_back(std::async(std::launch::async,
                                 [this] { return LoginWithBrowser(*app_, cloud_.server()); }));
    return logins_.back();
  }
  static bool returned(std::future<std::string>& login, base::Duration within = 10s) {
    return login.wait_for(within) == std::future_status::ready;
  }

  // What the service's page does at the end: sends the browser to the
  // program's callback.
  static base::Result<base::HttpResponse> callback(const loginPage& page, const std::string& query,
                                                   const std::string& path = "/callback") {
    base::HttpRequest request;
    request.url = "http://127.0.0.1:" + page.query.at("port") + path + "?" + query;
    request.timeout = 20s;
    return base::httpDo(request);
  }
  static std::future<base::Result<base::HttpResponse>> callbackLater(const loginPage& page,
                                                                     const std::string& query) {
    return std::async(std::launch::async, [page, query] { return callback(page, query); });
  }

  void routeExchange(nlohmann::json responses) {
    cloud_.route("POST", kAppLoginExchangePath, std::move(responses));
  }
  std::vector<nlohmann::json> exchanges() { return httpCalls(kAppLoginExchangePath); }
  std::string token() { return heldToken(); }
  uint64_t generation() {
    std::lock_guard lock(app_->mu);
    return app_->cloudWebLoginGeneration;
  }
  bool adopted() {
    for (const auto& [name, payload] : uiEvents()) {
      if (name == "auth:adopted") return true;
    }
    return false;
  }
  // True once nothing listens on the page's port any more.
  static bool listenerClosed(const loginPage& page) {
    return eventually([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(std::stoi(page.query.at("port"))));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
      ::close(fd);
      return refused;
    });
  }

  BrowserWindow window_;
  base::CancelableContext windowCtx_;
  // A list, so a reference to one login stays good while more start.
  std::list<std::future<std::string>> logins_;
};

TEST_F(BrowserLoginTest, OpensTheAppLoginPageWithStateAndPkceChallenge) {
  auto& login = startLogin();
  auto url = window_.waitOpened(1);
  ASSERT_TRUE(url);
  auto page = parsePage(*url);

  EXPECT_EQ(page.origin, cloud_.server());
  EXPECT_EQ(page.path, "/api/auth/app-login");
  EXPECT_EQ(page.keys,
            (std::vector<std::string>{"challenge", "device", "fp", "port", "state", "web"}));
  EXPECT_EQ(page.query["challenge"].size(), 43u);
  EXPECT_EQ(page.query["device"], "1");
  EXPECT_EQ(page.query["fp"], deviceFingerprint());
  EXPECT_EQ(page.query["state"].size(), 32u);
  EXPECT_TRUE(base::base64RawUrlDecode(page.query["state"]).has_value());
  EXPECT_EQ(page.query["web"], "0");
  EXPECT_GT(std::stoi(page.query["port"]), 0);

  CancelBrowserLogin(*app_);
  ASSERT_TRUE(returned(login));

  // A second login draws a fresh state and challenge.
  auto& again = startLogin();
  auto second = window_.waitOpened(2);
  ASSERT_TRUE(second);
  auto page2 = parsePage(*second);
  EXPECT_NE(page2.query["state"], page.query["state"]);
  EXPECT_NE(page2.query["challenge"], page.query["challenge"]);
  CancelBrowserLogin(*app_);
  ASSERT_TRUE(returned(again));
}

TEST_F(BrowserLoginTest, CallbackCodeIsExchangedWithTheVerifierAndTheTokenAdopted) {
  struct Case {
    std::string name;
    bool done;
  } cases[] = {{"answer page", false}, {"redirect to the done page", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = deviceToken("u9", 0, "j-" + std::to_string(c.done));
    routeExchange({{{"status", 200}, {"json", {{"token", device}}}}});
    const size_t exchangesBefore = exchanges().size();
    clearUIEvents();
    cloudWebSession earlier{"earlier-web-token", {}, {}};
    ASSERT_TRUE(storeCloudWeb(cloud_.server(), &earlier));

    auto& login = startLogin();
    auto url = window_.waitOpened(c.done ? 2 : 1);
    ASSERT_TRUE(url);
    auto page = parsePage(*url);
    auto answer = callback(
        page, "state=" + page.query["state"] + "&code=the-code" + (c.done ? "&done=1" : ""));
    ASSERT_TRUE(returned(login));
    EXPECT_EQ(login.get(), "");

    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->header("Cache-Control"), "no-store");
    EXPECT_EQ(answer->header("Referrer-Policy"), "no-referrer");
    if (c.done) {
      EXPECT_EQ(answer->status, 302);
      EXPECT_EQ(answer->header("Location"), cloud_.server() + "/api/auth/app-login/done?r=ok");
    } else {
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_THAT(answer->body, HasSubstr("You&#39;re signed in to Nimbrook Rizodiv"));
    }

    auto calls = exchanges();
    ASSERT_EQ(calls.size(), exchangesBefore + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call["headers"]["content-type"], "application/json");
    EXPECT_FALSE(call["headers"].contains("authorization"));
    auto body = nlohmann::json::parse(call["body"].get<std::string>());
    EXPECT_EQ(body["code"], "the-code");
    EXPECT_EQ(body["fingerprint"], deviceFingerprint());
    const std::string verifier = body["verifier"];
    EXPECT_EQ(verifier.size(), 43u);
    auto digest = base::sha256(verifier);
    EXPECT_EQ(base::base64RawUrlEncode(std::string(digest.begin(), digest.end())),
              page.query["challenge"]);

    EXPECT_EQ(token(), device);
    EXPECT_TRUE(adopted());
    EXPECT_FALSE(std::filesystem::exists(cloudWebPath())) << "the earlier session is gone";
    EXPECT_TRUE(window_.broughtToFront());
    EXPECT_TRUE(listenerClosed(page));
  }
}

TEST_F(BrowserLoginTest, BadCallbacksGetTheFailedAnswerAtOnceAndNeverReachTheExchange) {
  routeExchange({{{"status", 200}, {"json", {{"token", deviceToken()}}}}});
  auto& login = startLogin();
  auto url = window_.waitOpened(1);
  ASSERT_TRUE(url);
  auto page = parsePage(*url);
  const std::string state = page.query["state"];

  struct Case {
    std::string name;
    std::string query;
    int status;
    std::string location;
  } cases[] = {
      {"wrong state", "state=" + state + "x&code=c", 400, ""},
      {"no state", "code=c", 400, ""},
      {"the service page's error, no code", "state=" + state + "&error=access_denied", 400, ""},
      {"empty code", "state=" + state + "&code=", 400, ""},
      {"wrong state asking for the done page", "state=nope&code=c&done=1", 302,
       cloud_.server() + "/api/auth/app-login/done?r=failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = callback(page, c.query);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("Location"), c.location);
    if (c.status == 400) {
      EXPECT_THAT(answer->body, HasSubstr("The sign-in did not finish"));
    }
  }
  auto stray = callback(page, "state=" + state + "&code=c", "/other");
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->status, 404);
  EXPECT_EQ(stray->body, "404 page not found\n");

  // None of them ended the login or reached the service.
  EXPECT_FALSE(returned(login, 50ms));
  EXPECT_TRUE(exchanges().empty());
  EXPECT_TRUE(token().empty());
}

TEST_F(BrowserLoginTest, RefusedExchangeIsShownToTheBrowserAndThePageAndAdoptsNothing) {
  struct Case {
    std::string name;
    nlohmann::json response;
    std::string pageWants;
    std::string browserTitle;
  } cases[] = {
      {"expired code",
       {{"status", 400},
        {"json",
         {{"detail", {{"code", "app_login_expired"}, {"error", "This sign-in expired."}}}}}},
       "This sign-in expired.",
       "That sign-in took too long"},
      {"other refusal with a sentence",
       {{"status", 403}, {"json", {{"detail", {{"code", "denied"}, {"error", "Not for you."}}}}}},
       "Not for you.",
       "The sign-in did not finish"},
      {"refusal without a sentence",
       {{"status", 500}, {"body", "<html>broken</html>"}},
       "the server answered 500",
       "The sign-in did not finish"},
      {"a refusal page longer than is read",
       {{"status", 502}, {"body", std::string((size_t{1} << 20) + 100, 'x')}},
       "the server answered 502",
       "The sign-in did not finish"},
      {"redirect is not followed",
       {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}},
       "the server answered 302",
       "The sign-in did not finish"},
      {"a portal session instead of this computer's token",
       {{"status", 200}, {"json", {{"token", unsignedToken(R"({"sub":"u1"})")}}}},
       kBrowserNotDeviceToken,
       "The sign-in did not finish"},
  };
  size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routeExchange({c.response});
    auto& login = startLogin();
    auto url = window_.waitOpened(++opened);
    ASSERT_TRUE(url);
    auto page = parsePage(*url);
    auto answer = callback(page, "state=" + page.query["state"] + "&code=c");
    ASSERT_TRUE(returned(login));
    EXPECT_EQ(login.get(), c.pageWants);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 400);
    EXPECT_THAT(answer->body, HasSubstr(c.browserTitle));
  }
  EXPECT_EQ(exchanges().size(), std::size(cases));
  EXPECT_TRUE(token().empty());
  EXPECT_FALSE(adopted());
}

TEST_F(BrowserLoginTest, CancelEndsTheLoginClosesTheListenerAndVoidsTheAttempt) {
  auto& login = startLogin();
  auto url = window_.waitOpened(1);
  ASSERT_TRUE(url);
  auto page = parsePage(*url);
  const uint64_t before = generation();

  CancelBrowserLogin(*app_);
  ASSERT_TRUE(returned(login));
  EXPECT_EQ(login.get(), kBrowserNotFinished);
  EXPECT_EQ(generation(), before + 1);
  EXPECT_TRUE(listenerClosed(page));
  EXPECT_FALSE(callback(page, "state=" + page.query["state"] + "&code=c").has_value());
  EXPECT_TRUE(exchanges().empty());

  // Nothing left to cancel: the sign-in generation stays.
  CancelBrowserLogin(*app_);
  EXPECT_EQ(generation(), before + 1);
}

TEST_F(BrowserLoginTest, CancelWhileTheCodeIsBeingExchangedDropsTheResult) {
  routeExchange({{{"status", 200}, {"json", {{"token", deviceToken()}}}, {"delay_ms", 2000}}});
  auto& login = startLogin();
  auto url = window_.waitOpened(1);
  ASSERT_TRUE(url);
  auto page = parsePage(*url);
  auto answer = callbackLater(page, "state=" + page.query["state"] + "&code=c");
  ASSERT_TRUE(eventually([&] { return !exchanges().empty(); }));

  CancelBrowserLogin(*app_);
  ASSERT_TRUE(returned(login));
  EXPECT_NE(login.get(), "");
  auto browser = answer.get();
  ASSERT_TRUE(browser) << browser.error().message();
  EXPECT_EQ(browser->status, 400);
  EXPECT_THAT(browser->body, HasSubstr("The sign-in did not finish"));
  EXPECT_TRUE(token().empty());
  EXPECT_FALSE(adopted());
}

TEST_F(BrowserLoginTest, LoginEndsAfterTenMinutesOnTheClock) {
  auto& login = startLogin();
  auto url = window_.waitOpened(1);
  ASSERT_TRUE(url);
  auto page = parsePage(*url);

  clock_.advance(kBrowserLoginTimeout - 1s);
  EXPECT_FALSE(returned(login, 50ms));
  clock_.advance(1s);
  ASSERT_TRUE(returned(login));
  EXPECT_EQ(login.get(), kBrowserNotFinished);
  EXPECT_TRUE(listenerClosed(page));
}

TEST_F(BrowserLoginTest, NewerBrowserLoginVoidsTheOlderOne) {
  const std::string device = deviceToken("u2");
  routeExchange({{{"status", 200}, {"json", {{"token", device}}}}});
  auto& first = startLogin();
  auto firstURL = window_.waitOpened(1);
  ASSERT_TRUE(firstURL);
  auto firstPage = parsePage(*firstURL);

  auto& second = startLogin();
  ASSERT_TRUE(returned(first));
  EXPECT_EQ(first.get(), kBrowserNotFinished);
  EXPECT_TRUE(listenerClosed(firstPage));

  auto secondURL = window_.waitOpened(2);
  ASSERT_TRUE(secondURL);
  auto secondPage = parsePage(*secondURL);
  auto answer = callback(secondPage, "state=" + secondPage.query["state"] + "&code=second");
  ASSERT_TRUE(returned(second));
  EXPECT_EQ(second.get(), "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  auto calls = exchanges();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(calls[0]["body"].get<std::string>())["code"], "second");
  EXPECT_EQ(token(), device);
}

TEST_F(BrowserLoginTest, AnotherSignInAttemptEndsAWaitingBrowserLogin) {
  auto& login = startLogin();
  auto url = window_.waitOpened(1);
  ASSERT_TRUE(url);
  auto page = parsePage(*url);

  // A sign-in with a bad server still moves the sign-in generation.
  EXPECT_NE(LoginWithToken(*app_, "ftp://nope", "x"), "");
  // The run notices at its next ownership check.
  ASSERT_TRUE(eventually([&] {
    clock_.advance(kOwnershipWatchPeriod);
    return returned(login, 5ms);
  }));
  EXPECT_EQ(login.get(), kBrowserNotFinished);
  EXPECT_TRUE(listenerClosed(page));
  EXPECT_FALSE(callback(page, "state=" + page.query["state"] + "&code=c").has_value());
}

TEST_F(BrowserLoginTest, BrowserThatGivesUpGetsNoAnswerAndTheLoginStillCompletes) {
  const std::string device = deviceToken("u3");
  routeExchange({{{"status", 200}, {"json", {{"token", device}}}, {"delay_ms", 300}}});
  auto& login = startLogin();
  auto url = window_.waitOpened(1);
  ASSERT_TRUE(url);
  auto page = parsePage(*url);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(page.query["port"])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request =
      "GET /callback?state=" + page.query["state"] + "&code=c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(eventually([&] { return !exchanges().empty(); }));
  ::close(fd);

  ASSERT_TRUE(returned(login));
  EXPECT_EQ(login.get(), "");
  EXPECT_EQ(token(), device);
}

// A connection that comes in while the program has no descriptor to spare waits
// for one: the listener is not given up while the person's page still waits.
TEST_F(BrowserLoginTest, RunningOutOfDescriptorsDoesNotEndTheListener) {
  const std::string device = deviceToken("u5");
  routeExchange({{{"status", 200}, {"json", {{"token", device}}}}});
  auto& login = startLogin();
  auto url = window_.waitOpened(1);
  ASSERT_TRUE(url);
  auto page = parsePage(*url);

  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    base::testing::NoFreeDescriptor none;
    ASSERT_TRUE(base::testing::connectTo(waiting, static_cast<uint16_t>(std::stoi(page.query["port"]))));
    std::this_thread::sleep_for(300ms);
  }
  ::close(waiting);
  auto answer = callback(page, "state=" + page.query["state"] + "&code=the-code");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  ASSERT_TRUE(returned(login));
  EXPECT_EQ(login.get(), "");
  EXPECT_EQ(token(), device);
}

TEST_F(BrowserLoginTest, CallbackWaitsThirtySecondsForTheOutcomeThenFails) {
  const std::string device = deviceToken("u4");
  routeExchange({{{"status", 200}, {"json", {{"token", device}}}, {"delay_ms", 1500}}});
  auto& login = startLogin();
  auto url = window_.waitOpened(1);
  ASSERT_TRUE(url);
  auto page = parsePage(*url);
  auto answer = callbackLater(page, "state=" + page.query["state"] + "&code=c");
  ASSERT_TRUE(eventually([&] { return !exchanges().empty(); }));

  clock_.advance(kCallbackOutcomeWait - 1s);
  EXPECT_NE(answer.wait_for(50ms), std::future_status::ready);
  ASSERT_TRUE(eventually([&] {
    clock_.advance(1s);
    return answer.wait_for(20ms) == std::future_status::ready;
  }));
  auto browser = answer.get();
  ASSERT_TRUE(browser) << browser.error().message();
  EXPECT_EQ(browser->status, 400);
  EXPECT_THAT(browser->body, HasSubstr("The sign-in did not finish"));

  // The browser's patience does not decide the sign-in.
  ASSERT_TRUE(returned(login));
  EXPECT_EQ(login.get(), "");
  EXPECT_EQ(token(), device);
}

TEST_F(BrowserLoginTest, UpgradeKeepsTheAccountAndRefusesABrowserOfAnotherOne) {
  auto legacy = [](const std::string& sub) {
    nlohmann::json claims = {{"device", true}, {"agent_slug", "sales"}};
    if (!sub.empty()) claims["sub"] = sub;
    return unsignedToken(claims.dump());
  };
  struct Case {
    std::string name;
    std::string current;
    std::string returned;
    nlohmann::json web;
    std::string want;
  } cases[] = {
      {"same account", legacy("u1"), deviceToken("u1", 0, "a"), nullptr, ""},
      {"another account", legacy("u1"), deviceToken("u2", 0, "b"), nullptr, "other account"},
      {"a web session of another account",
       legacy("u1"),
       deviceToken("u1", 0, "c"),
       {{"token", unsignedToken(R"({"sub":"u2"})")}, {"user", nullptr}, {"prefs", nullptr}},
       "other account"},
      {"the current token names no account", legacy(""), deviceToken("u2", 0, "d"), nullptr, ""},
  };
  size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signIn(c.current, "sales");
    nlohmann::json answer = {{"token", c.returned}};
    if (!c.web.is_null()) answer["web"] = c.web;
    routeExchange({{{"status", 200}, {"json", answer}}});
    auto upgrade = std::async(std::launch::async, [this] { return UpgradeSignIn(*app_); });
    auto url = window_.waitOpened(++opened);
    ASSERT_TRUE(url);
    auto page = parsePage(*url);
    EXPECT_EQ(page.origin, cloud_.server());
    auto browser = callback(page, "state=" + page.query["state"] + "&code=c");
    ASSERT_EQ(upgrade.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(upgrade.get(), c.want);
    EXPECT_EQ(token(), c.want.empty() ? c.returned : c.current);
  }
}

TEST_F(BrowserLoginTest, UpgradeRestartsACloudLaneThatWasRunning) {
  signIn(deviceToken("u1", 0, "old"));
  startTunnel(*app_);
  auto first = waitUpgrade();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["query"]["token"], deviceToken("u1", 0, "old"));

  const std::string renewed = deviceToken("u1", 0, "new");
  routeExchange({{{"status", 200}, {"json", {{"token", renewed}}}}});
  auto upgrade = std::async(std::launch::async, [this] { return UpgradeSignIn(*app_); });
  auto url = window_.waitOpened(1);
  ASSERT_TRUE(url);
  auto page = parsePage(*url);
  ASSERT_TRUE(callback(page, "state=" + page.query["state"] + "&code=c"));
  ASSERT_EQ(upgrade.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(upgrade.get(), "");

  auto second = waitUpgrade();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["query"]["token"], renewed);
}

TEST_F(BrowserLoginTest, BadServerIsRefusedWithoutOpeningTheBrowser) {
  EXPECT_EQ(LoginWithBrowser(*app_, "ftp://example.com"),
            "URL trebuie sa fie http:// sau https:// si sa includa un host valid");
  EXPECT_EQ(window_.openedCount(), 0u);
}

// A desktop without a browser: the sign-in ends at once with a sentence in the
// language the person chose; the desktop's own English error goes to the app log.
TEST_F(BrowserLoginTest, ABrowserThatCannotBeOpenedIsSaidInTheChosenLanguage) {
  setI18nSourceForTest(nullptr);
  window_.noBrowser = true;
  for (const std::string lang : {"ro", "en"}) {
    SCOPED_TRACE(lang);
    {
      std::lock_guard lock(app_->mu);
      app_->language = lang;
    }
    testing_peers::LogCapture log;
    auto& login = startLogin();
    ASSERT_TRUE(returned(login));
    const std::string said = login.get();
    EXPECT_EQ(said, uiString(lang, kErrBrowserOpen));
    EXPECT_NE(said, kErrBrowserOpen) << "the table lacks the key";
    EXPECT_THAT(said, ::testing::Not(HasSubstr("Unable to open")));
    EXPECT_TRUE(log.contains("browser sign-in: could not open the browser: Unable to open default "
                             "system browser"));
  }
}

TEST(LoginOutcome, NamesTheOutcomeTheBrowserIsShown) {
  EXPECT_EQ(loginOutcome(nullptr), kOutcomeOK);
  base::Error plain("the server answered 500");
  EXPECT_EQ(loginOutcome(&plain), kOutcomeFailed);
}

TEST(BrowserPage, EscapesItsTextsAndLoadsNothingFromOutside) {
  const std::string page = browserPage("<b>&'\"", "<script>x</script>", "note");
  EXPECT_THAT(page, HasSubstr("&lt;b&gt;&amp;&#39;&quot;"));
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;x&lt;/script&gt;"));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("<script")));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("src=")));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("href=")));
  EXPECT_THAT(page, HasSubstr("<title>Nimbrook Rizodiv</title>"));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("%!")));
}

}  // namespace
}  // namespace rizodiv::account
