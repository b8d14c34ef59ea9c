#include "rizodiv/account/adoption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/vm_flags.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/login.h"
#include "rizodiv/account/server_url.h"
#include "rizodiv/account/token_store.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/config.h"
#include "rizodiv/credentials.h"
#include "rizodiv/i18n.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/localrt/sync.h"
#include "rizodiv/webhost/frontend.h"
#include "testing/cloud_fixture.h"
#include "testing/keyring_session.h"
#include "testing/log_capture.h"

namespace rizodiv::account {
namespace {

using namespace std::chrono_literals;
using testing_peers::eventually;
using testing_peers::sessionToken;
using testing_peers::unsignedToken;

constexpr char kPasswordLoginPath[] = "/api/auth/login";
constexpr char kDeviceTokenPath[] = "/api/auth/device-token";


class AdoptionTest : public testing_peers::CloudFixture {
 protected:
  // Per-account state of an earlier sign-in, for the clean-ups to clear.
  void fillAccountState() {
    std::lock_guard lock(app_->mu);
    app_->server = cloud_.server();
    app_->token = deviceToken("old");
    app_->cloudWebServer = "https://old.example";
    app_->computerAgents = {"sales"};
    app_->computerAgentsKnown = true;
    app_->agentNames = {{"sales", "Sales"}};
    app_->screenOff = {"sales"};
    localrt::localServiceDecl service;
    service.port = 8080;
    app_->localServices = {service};
    app_->agentHintApplied = true;
    app_->allowUnrestrictedShell = true;
    app_->grantsSignedOut = true;
  }
  uint64_t generation() {
    std::lock_guard lock(app_->mu);
    return app_->cloudWebLoginGeneration;
  }
  // The service's password sign-in ends with `device` as this computer's token.
  void servePasswordSignIn(const std::string& device) {
    cloud_.route("POST", kPasswordLoginPath,
                 {{{"status", 200}, {"json", {{"token", sessionToken()}}}}});
    cloud_.route("POST", kDeviceTokenPath,
                 {{{"status", 200}, {"json", {{"token", device}, {"scope", "device"}}}}});
  }
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : uiEvents()) out.push_back(name);
    return out;
  }
};

TEST_F(AdoptionTest, AdoptionSwitchesEveryPerAccountFieldAndTellsThePage) {
  fillAccountState();
  const std::string fresh =
      unsignedToken(R"({"device":true,"scope":"device","jti":"j","sub":"u9","company_id":"c3"})");
  const uint64_t g = generation();
  const uint64_t events = app_->websiteEventsGeneration;
  // A session scoped to this installation, which no retirement removes: the
  // next start would give it to whoever is signed in then.
  cloudWebSession stored{
      unsignedToken(R"({"exp":4000000000,"rizodiv_device_id":"dev-1","rizodiv_policy_version":1})"),
      {},
      {}};
  ASSERT_TRUE(storeCloudWeb(cloud_.server(), &stored));

  ASSERT_TRUE(adoptTokenGeneration(*app_, cloud_.server(), fresh, g));
  EXPECT_FALSE(std::filesystem::exists(cloudWebPath())) << "the earlier account's session";
  {
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->token, fresh);
    EXPECT_EQ(app_->cloudWebLoginGeneration, g + 1);
    EXPECT_EQ(app_->websiteEventsGeneration, events + 1);
    EXPECT_EQ(app_->cloudWebServer, "");
    EXPECT_TRUE(app_->computerAgents.empty());
    EXPECT_FALSE(app_->computerAgentsKnown);
    EXPECT_TRUE(app_->screenOff.empty());
    EXPECT_TRUE(app_->localServices.empty());
    EXPECT_FALSE(app_->agentHintApplied);
    EXPECT_FALSE(app_->grantsSignedOut) << "the new account may use grants";
    EXPECT_EQ(app_->agentNames.size(), 1u) << "kept";
    EXPECT_TRUE(app_->allowUnrestrictedShell) << "kept";
  }
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"website:policy", "auth:adopted"}));
  auto policy = uiEvents()[0].second;
  EXPECT_EQ(policy["website_allowed"], false);
  auto adopted = uiEvents()[1].second;
  EXPECT_EQ(adopted["account"]["accountId"], "u9");
  EXPECT_EQ(adopted["account"]["companyId"], "c3");
}

TEST_F(AdoptionTest, AdoptionClosesTheOldAccountsLaneAndLeavesItDown) {
  signIn(deviceToken("old"));
  ASSERT_EQ(Connect(*app_, cloud_.server(), {}, ""), "");
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(adoptTokenGeneration(*app_, cloud_.server(), deviceToken("new"), std::nullopt));
  EXPECT_TRUE(cloud_.waitForKind("closed", 2s));
  EXPECT_TRUE(waitStatus("disconnected"));
  // Only Connect opens the lane for the new account.
  EXPECT_FALSE(cloud_.waitForKind("upgrade", 300ms));
}

TEST_F(AdoptionTest, TokenWithoutAccountClaimsIsAdoptedWithAnEmptyAccount) {
  const std::string bare = unsignedToken(R"({"device":true,"agent_slug":"sales"})");
  ASSERT_TRUE(adoptTokenGeneration(*app_, cloud_.server(), bare, std::nullopt));
  auto adopted = waitUIEvent("auth:adopted");
  ASSERT_TRUE(adopted);
  EXPECT_EQ((*adopted)["account"],
            (nlohmann::ordered_json{{"server", ""}, {"accountId", ""}, {"companyId", ""}}));
}

TEST_F(AdoptionTest, StaleGenerationChangesNothing) {
  fillAccountState();
  const uint64_t g = generation();
  beginNativeLogin(*app_);
  EXPECT_FALSE(adoptTokenGeneration(*app_, cloud_.server(), deviceToken("new"), g));
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->token, deviceToken("old"));
  EXPECT_EQ(app_->cloudWebLoginGeneration, g + 1);
  EXPECT_TRUE(app_->computerAgentsKnown);
  EXPECT_TRUE(app_->grantsSignedOut);
  EXPECT_TRUE(uiEvents().empty());
}

TEST_F(AdoptionTest, AGenerationThatMovesDuringThePauseLeavesTheStoredSessionAlone) {
  fillAccountState();
  // A stored portal session without the installation claim: an adoption retires it.
  cloudWebSession stored{unsignedToken(R"({"exp":4000000000,"sub":"old"})"), {}, {}};
  ASSERT_TRUE(storeCloudWeb(cloud_.server(), &stored));

  // A syncer whose status is not the fresh one, so the adoption's sync pause
  // reports the reset; that report is where a newer sign-in moves the generation,
  // after the first check and before the second.
  auto syncer = std::make_shared<localrt::localSyncer>();
  std::atomic<bool> armed{false};
  std::atomic<int> moved{0};
  localrt::syncHooks hooks;
  hooks.dsn = [] { return localrt::syncHooks::database{"dbname=none", true}; };
  hooks.creds = [this] {
    return localrt::syncHooks::credentials{cloud_.server(), sessionToken(), "fp"};
  };
  hooks.onStatus = [&](const localrt::SyncStatus& status) {
    if (!armed || !(status == localrt::SyncStatus{})) return;
    // A newer sign-in began (its own sign-in lock waits for this adoption).
    std::lock_guard lock(app_->mu);
    ++app_->cloudWebLoginGeneration;
    ++moved;
  };
  syncer->setHooks(std::move(hooks));
  {
    // One pass of the loop: a portal session cannot sync, which it reports.
    base::CancelableContext loop = base::withCancel(base::background());
    std::thread run([&] { syncer->Run(loop.context); });
    EXPECT_TRUE(eventually([&] { return !syncer->Status().Error.empty(); }));
    loop.cancel();
    run.join();
  }
  {
    std::lock_guard lock(app_->mu);
    app_->sync = syncer;
  }
  const uint64_t g = generation();
  armed = true;
  EXPECT_FALSE(adoptTokenGeneration(*app_, cloud_.server(), deviceToken("new"), g));
  EXPECT_EQ(moved.load(), 1);

  // Nothing but the pause and the notices: the stored session is kept and not
  // queued for retirement, and the account is the old one.
  EXPECT_TRUE(std::filesystem::exists(cloudWebPath()));
  EXPECT_TRUE(loadWebsiteRetirements().empty());
  {
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->token, deviceToken("old"));
    EXPECT_EQ(app_->cloudWebLoginGeneration, g + 1);
    EXPECT_TRUE(app_->computerAgentsKnown);
    EXPECT_TRUE(app_->grantsSignedOut);
    app_->sync.reset();
  }
  EXPECT_TRUE(uiEvents().empty());
}

TEST_F(AdoptionTest, LogoutClearsTheSignInAndASecondOneOnlyMovesTheCounters) {
  fillAccountState();
  const uint64_t g = generation();
  const uint64_t events = app_->websiteEventsGeneration;
  cloudWebSession stored{
      unsignedToken(R"({"exp":4000000000,"rizodiv_device_id":"dev-1","rizodiv_policy_version":1})"),
      {},
      {}};
  ASSERT_TRUE(storeCloudWeb(cloud_.server(), &stored));
  Logout(*app_);
  EXPECT_FALSE(std::filesystem::exists(cloudWebPath()));
  {
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->token, "");
    EXPECT_EQ(app_->server, cloud_.server()) << "kept";
    EXPECT_EQ(app_->cloudWebLoginGeneration, g + 1);
    EXPECT_EQ(app_->websiteEventsGeneration, events + 1);
    EXPECT_TRUE(app_->agentNames.empty());
    EXPECT_TRUE(app_->computerAgents.empty());
    EXPECT_TRUE(app_->localServices.empty());
    EXPECT_FALSE(app_->allowUnrestrictedShell);
    EXPECT_TRUE(app_->agentHintApplied) << "kept";
    EXPECT_TRUE(app_->grantsSignedOut);
  }
  EXPECT_EQ(eventNames(), std::vector<std::string>{"website:policy"});

  Logout(*app_);
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->token, "");
  EXPECT_EQ(app_->cloudWebLoginGeneration, g + 2);
  EXPECT_EQ(app_->websiteEventsGeneration, events + 2);
}

TEST_F(AdoptionTest, SetServerKeepsTheSignInOnlyForTheSameServer) {
  const std::string device = deviceToken();
  auto configure = [&](const std::string& server) {
    std::lock_guard lock(app_->mu);
    app_->server = server;
    app_->token = device;
    app_->agentHintApplied = true;
  };
  struct Case {
    std::string stored;
    std::string typed;
    std::string wantResult;
    std::string wantServer;
    bool keepsToken;
  } cases[] = {
      {"https://a.example", "  https://a.example/ ", "", "https://a.example", true},
      {"https://a.example", "https://b.example", "", "https://b.example", false},
      {"", "https://b.example", "", "https://b.example", false},
      {"https://a.example", "ftp://a.example", kServerURLError, "https://a.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    configure(c.stored);
    const uint64_t g = generation();
    EXPECT_EQ(SetServer(*app_, c.typed), c.wantResult);
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->server, c.wantServer);
    EXPECT_EQ(app_->token, c.keepsToken ? device : "");
    EXPECT_EQ(app_->agentHintApplied, c.keepsToken);
    EXPECT_EQ(app_->cloudWebLoginGeneration, c.keepsToken ? g : g + 1);
  }
  // A token that is already gone still signs out on a server change.
  configure("https://a.example");
  {
    std::lock_guard lock(app_->mu);
    app_->token.clear();
  }
  const uint64_t g = generation();
  EXPECT_EQ(SetServer(*app_, "https://c.example"), "");
  EXPECT_EQ(generation(), g + 1);
}

TEST_F(AdoptionTest, StartupKeepsADeviceTokenWithoutAnyCall) {
  for (const std::string& token :
       {deviceToken(), unsignedToken(R"({"device":true,"agent_slug":"sales"})"), std::string()}) {
    signIn(token);
    EXPECT_EQ(migrateStoredSession(*app_), tokenKind(token));
    EXPECT_EQ(serverAndToken(*app_).second, token);
  }
  EXPECT_TRUE(cloud_.events().empty());
}

TEST_F(AdoptionTest, StartupTradesAStoredPortalSession) {
  testing_peers::LogCapture log;
  const std::string session = sessionToken();
  const std::string device = deviceToken("u1");
  cloud_.route("POST", kDeviceTokenPath,
               {{{"status", 200}, {"json", {{"token", device}, {"scope", "device"}}}}});
  signIn(session);
  EXPECT_EQ(migrateStoredSession(*app_), "device");
  EXPECT_EQ(serverAndToken(*app_).second, device);
  EXPECT_TRUE(log.contains(
      "startup: traded the stored portal session for this computer's own sign-in token"));
  EXPECT_TRUE(waitUIEvent("auth:adopted"));
}

TEST_F(AdoptionTest, StartupNeverKeepsAPortalSession) {
  struct Case {
    std::string name;
    bool reachable;
    nlohmann::json answer;
    bool quarantineLine;
  } cases[] = {
      {"unreachable", false, nullptr, true},
      {"busy", true, {{"status", 503}, {"body", "later"}}, true},
      {"refused", true, {{"status", 403}, {"body", "no"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_peers::LogCapture log;
    if (!c.answer.is_null()) cloud_.route("POST", kDeviceTokenPath, {c.answer});
    signIn(sessionToken());
    if (!c.reachable) {
      std::lock_guard lock(app_->mu);
      app_->server = "https://127.0.0.1:1";
    }
    EXPECT_EQ(migrateStoredSession(*app_), "invalid");
    EXPECT_EQ(serverAndToken(*app_).second, "");
    EXPECT_EQ(log.contains("quarantined for retirement"), c.quarantineLine);
    EXPECT_TRUE(log.contains("would not trade"));
    EXPECT_TRUE(log.contains("signing this computer out"));
  }
}

// A window whose message dialog answers as scripted and records what it was asked.
class ScriptedFrontend : public webhost::Frontend {
 public:
  base::Result<std::string> answer;
  std::vector<webhost::MessageDialogOptions> asked;

  void emitEvent(const std::string&, const nlohmann::ordered_json&) override {}
  void show() override {}
  void hide() override {}
  void unminimise() override {}
  void quit() override {}
  base::Status openURL(const std::string&) override { return {}; }
  base::Result<std::string> messageDialog(const webhost::MessageDialogOptions& o) override {
    asked.push_back(o);
    return answer;
  }
};

// `window` is the App's window for the scope's lifetime.
class WindowOpen {
 public:
  WindowOpen(App& app, webhost::Frontend& window) : app_(app) {
    std::lock_guard lock(app_.mu);
    app_.ctx = std::make_shared<webhost::RuntimeContext>(
        webhost::RuntimeContext{base::background(), &window});
  }
  ~WindowOpen() {
    std::lock_guard lock(app_.mu);
    app_.ctx.reset();
  }

 private:
  App& app_;
};

TEST_F(AdoptionTest, ConfirmAsksTheWindowAndOnlyYesIsYes) {
  EXPECT_FALSE(Confirm(*app_, "Delete?")) << "no window: nobody said yes";

  ScriptedFrontend window;
  WindowOpen open(*app_, window);
  struct Case {
    base::Result<std::string> answer;
    bool want;
  } cases[] = {
      {"Yes", true},
      {"Da", true},
      {"No", false},
      {"", false},
      {base::fail("dialog crashed"), false},
  };
  for (const auto& c : cases) {
    window.answer = c.answer;
    EXPECT_EQ(Confirm(*app_, "Delete?"), c.want);
  }
  ASSERT_FALSE(window.asked.empty());
  EXPECT_EQ(window.asked[0].type, "question");
  EXPECT_EQ(window.asked[0].title, "Nimbrook Rizodiv");
  EXPECT_EQ(window.asked[0].message, "Delete?");
}

// The buttons are the program's own, in the language the person chose, with yes as
// the default; the pressed one's label is the answer.
TEST_F(AdoptionTest, ConfirmButtonsSpeakTheChosenLanguage) {
  ScriptedFrontend window;
  WindowOpen open(*app_, window);
  struct Case {
    std::string lang, yes, no;
  } cases[] = {{"ro", "Da", "Nu"}, {"en", "Yes", "No"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    {
      std::lock_guard lock(app_->mu);
      app_->language = c.lang;
    }
    window.asked.clear();
    window.answer = c.yes;
    EXPECT_TRUE(Confirm(*app_, "Sign out?"));
    window.answer = c.no;
    EXPECT_FALSE(Confirm(*app_, "Sign out?"));
    ASSERT_EQ(window.asked.size(), 2u);
    EXPECT_EQ(window.asked[0].okLabel, c.yes);
    EXPECT_EQ(window.asked[0].cancelLabel, c.no);
    EXPECT_EQ(window.asked[0].defaultButton, c.yes);
  }
}

// A question that cannot be asked is a no, and not a silent one: the error says in
// the person's language that nothing was done, and the app log says why.
TEST_F(AdoptionTest, AQuestionThatCannotBeAskedSaysWhyInTheChosenLanguageAndLogsIt) {
  ScriptedFrontend window;
  WindowOpen open(*app_, window);
  struct Case {
    std::string lang;
    base::Error failure;
    std::string key;
  } cases[] = {
      {"en", base::Error("cannot ask: the dialog program zenity is not installed", "dialog_missing"),
       "confirm.err_no_dialog_program"},
      {"ro", base::Error("cannot ask: the dialog program zenity is not installed", "dialog_missing"),
       "confirm.err_no_dialog_program"},
      {"ro", base::Error("cannot ask: no display to show a dialog on", "no_display"),
       "confirm.err_no_display"},
      {"en", base::Error("zenity: exit status 5"), "confirm.err_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.failure.message());
    {
      std::lock_guard lock(app_->mu);
      app_->language = c.lang;
    }
    window.answer = base::fail(c.failure);
    testing_peers::LogCapture log;
    auto answer = askConfirm(*app_, "Sign this computer out?");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), uiString(c.lang, c.key));
    EXPECT_NE(answer.error().message(), c.key) << "the table lacks the key";
    EXPECT_TRUE(log.contains("confirm: could not ask \"Sign this computer out?\", so the answer is no: " +
                             c.failure.message()));
    EXPECT_FALSE(Confirm(*app_, "Sign this computer out?"));
  }
}

TEST_F(AdoptionTest, PasswordSignInConnectsAndSignOutClosesAndForgetsTheToken) {
  auto session = testing_peers::ensureKeyringSession();
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto store = openTokenStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Delete().has_value());

  const std::string device = deviceToken("u5");
  servePasswordSignIn(device);
  ASSERT_EQ(LoginWithPassword(*app_, cloud_.server(), "a@b.c", "pw"), "");
  EXPECT_EQ(store->Load().value_or(""), device);

  ASSERT_EQ(Connect(*app_, "", {}, ""), "");
  auto upgrade = waitUpgrade();
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)["query"]["token"], device);
  ASSERT_TRUE(waitHello());

  const auto start = std::chrono::steady_clock::now();
  Logout(*app_);
  auto closed = cloud_.waitForKind("closed", 2s);
  EXPECT_TRUE(closed) << "the lane did not close within 2 s";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto gone = store->Load();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(rizodiv::errNoSuchSecret()));
}


// What is at `at` now, read through /proc/self/mem so that pages given back read
// as nothing instead of crashing the test.
std::optional<std::string> bytesAt(const void* at, size_t size) {
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(size, '\0');
  const ssize_t got =
      ::pread(fd, out.data(), size, static_cast<off_t>(reinterpret_cast<uintptr_t>(at)));
  ::close(fd);
  if (got != static_cast<ssize_t>(size)) return std::nullopt;
  return out;
}

// The bytes a holder keeps, whatever string type it keeps them in.
template <class Held>
std::string_view heldBytes(const Held& held) {
  if constexpr (requires { held.view(); }) {
    return held.view();
  } else {
    return std::string_view(held);
  }
}

// A core dump must not carry the sign-in, and signing out must leave nothing of
// it where it was held.
TEST_F(AdoptionTest, TheSignInIsHeldOutOfCoreDumpsAndGoneAfterSignOut) {
  auto session = testing_peers::ensureKeyringSession();
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto store = openTokenStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Delete().has_value());

  const std::string device = deviceToken("u7");
  servePasswordSignIn(device);
  ASSERT_EQ(LoginWithPassword(*app_, cloud_.server(), "a@b.c", "pw"), "");
  ASSERT_EQ(Connect(*app_, "", {}, ""), "");
  ASSERT_TRUE(waitHello());

  struct Holder {
    const char* name;
    std::string_view bytes;
  };
  std::vector<Holder> holders;
  {
    std::lock_guard lock(app_->mu);
    ASSERT_NE(app_->ws, nullptr);
    holders = {{"App::token", heldBytes(app_->token)},
               {"App::tokenStored", heldBytes(app_->tokenStored)},
               {"the lane's event origin", heldBytes(app_->ws->websiteEventOrigin.Token)}};
    for (const auto& h : holders) {
      ASSERT_EQ(h.bytes, device) << h.name;
      const std::string flags = base::vmFlagsAt(h.bytes.data());
      EXPECT_NE(flags.find(" dd "), std::string::npos) << h.name << ": " << flags;
    }
  }

  Logout(*app_);
  ASSERT_TRUE(cloud_.waitForKind("closed", 2s));
  // The App's own holders: their pages are wiped and given back, so what is
  // there now (if anything is) is not the token, not even past a first byte a
  // clear() would have zeroed.
  for (const auto& h : std::span(holders).first(2)) {
    auto now = bytesAt(h.bytes.data(), device.size());
    if (now) {
      EXPECT_NE(now->substr(1), device.substr(1)) << h.name;
    }
  }
}

}  // namespace
}  // namespace rizodiv::account
