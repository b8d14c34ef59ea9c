#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/task_runner.h"
#include "platform/machine_id.h"
#include "platform/secret_store.h"
#include "rizodiv/app.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/account/locked_signin.h"
#include "rizodiv/account/token_store.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/config.h"
#include "rizodiv/credentials.h"
#include "testing/app_fixture.h"
#include "testing/fake_tokens.h"
#include "testing/keyring_session.h"
#include "testing/recording_frontend.h"

namespace rizodiv::account {
namespace {

using namespace std::chrono_literals;

using testing_peers::unsignedToken;

TEST(DescribeTokenTest, PairingCodesAndTokens) {
  const base::TimePoint now = base::TimePoint{} + 1'800'000'000s;
  struct Case {
    std::string text, kind;
  } cases[] = {
      {"abcdefghijklmnopqrstu-", "pairing_code"},
      {"ABCDEFGHIJKLMNOPQRSTU_", "pairing_code"},
      {"abcdefghijklmnopqrstu", "invalid"},    // 21
      {"abcdefghijklmnopqrstuvw", "invalid"},  // 23
      {"abcdefghijklmnopqrstu.", "invalid"},
      {"abcdefghijklmnopqrstu+", "invalid"},
      {"a.b", "invalid"},
      {unsignedToken(R"({"device":true,"scope":"device","jti":"","agent_slug":"ada"})"),
       "legacy_agent"},
      {unsignedToken(R"({"device":true,"sub":"u1"})"), "invalid"},
      {unsignedToken(R"({"sub":"u1"})"), "session"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeToken(c.text, now).Kind, c.kind) << c.text;

  auto plain = describeToken("plain text", now);
  EXPECT_EQ(
      toJson(plain).dump(),
      R"({"kind":"invalid","agentHint":"","agentSlug":"","expiresAt":0,"expired":false,"fingerprint":""})");

  auto info = describeToken(
      unsignedToken(
          R"({"device":true,"scope":"device","jti":"j","agent_hint":"ada","fp":"f0","exp":1799999999})"),
      now);
  EXPECT_EQ(info.Kind, "device");
  EXPECT_EQ(info.AgentHint, "ada");
  EXPECT_EQ(info.Fingerprint, "f0");
  EXPECT_TRUE(info.Expired);
  EXPECT_FALSE(describeToken(unsignedToken(R"({"sub":"u","exp":1800000000})"), now).Expired);
  EXPECT_FALSE(describeToken(unsignedToken(R"({"sub":"u","exp":0})"), now).Expired);
}

TEST(FingerprintTest, MachineIdentityOrHostName) {
  EXPECT_EQ(computeDeviceFingerprint("0123456789abcdef0123456789abcdef", "ignored"),
            "2b6820b27f61aba212e4984778e5ca6e");
  EXPECT_EQ(computeDeviceFingerprint("", "build-box"), "db68a852e93bd2f7842f04866b9e5924");
  EXPECT_EQ(computeDeviceFingerprint("", ""), "f746dd34f030f062b90a2d069d8e94af");
  EXPECT_EQ(deviceFingerprint(),
            computeDeviceFingerprint(platform::machineID(), platform::hostName()));
  EXPECT_EQ(&deviceFingerprint(), &deviceFingerprint());
}

// Saves whatever it is given but reads back something else.
class ForgetfulStore : public deviceTokenStore {
 public:
  base::Status Delete() override { return {}; }
  base::Result<std::string> Load() override { return std::string("other"); }
  base::Status Save(const std::string&) override { return {}; }
};

TEST(TokenStoreTest, ReadBackMustMatch) {
  ForgetfulStore store;
  auto r = storeToken(store, "token");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "token store: read-back did not match what was written");
}

TEST(TokenStoreTest, KeepsTheTokenInTheKeyStore) {
  auto session = testing_peers::ensureKeyringSession();
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto store = openTokenStore();
  ASSERT_NE(store, nullptr);
  // The test keyring is shared by the whole process: start from no token.
  ASSERT_TRUE(store->Delete().has_value());
  auto missing = store->Load();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(errNoSuchSecret()));

  ASSERT_TRUE(storeToken(*store, "device-token-bytes").has_value());
  EXPECT_EQ(store->Load().value(), "device-token-bytes");
  EXPECT_TRUE(store->Delete().has_value());
  EXPECT_TRUE(store->Delete().has_value());
  EXPECT_FALSE(store->Load().has_value());
}

// The keyring as the token store sees it: locked until the test opens it, then
// holding `token` (or nothing). Shared by every store the program opens.
struct keyringState {
  std::mutex mu;
  bool locked = true;
  std::optional<std::string> token;
  int deletes = 0;
  int unlockRequests = 0;
};

class KeyringStandIn : public deviceTokenStore {
 public:
  explicit KeyringStandIn(std::shared_ptr<keyringState> state) : state_(std::move(state)) {}
  base::Status Delete() override {
    std::lock_guard lock(state_->mu);
    ++state_->deletes;
    return {};
  }
  base::Result<std::string> Load() override {
    std::lock_guard lock(state_->mu);
    if (state_->locked) {
      return base::fail(base::Error::wrap("credential read: secret service: the keyring holding "
                                          "NimbrookRizodiv/device-token is locked",
                                          platform::errSecretStoreLocked()));
    }
    if (!state_->token) return base::fail(errNoSuchSecret());
    return *state_->token;
  }
  base::Status Save(const std::string&) override { return base::fail("not in this test"); }
  base::Status RequestUnlock() override {
    std::lock_guard lock(state_->mu);
    ++state_->unlockRequests;
    return {};
  }

 private:
  std::shared_ptr<keyringState> state_;
};

class LockedSignInTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    saved_ = newDeviceTokenStore;
    newDeviceTokenStore = [state = state]() -> base::Result<std::unique_ptr<deviceTokenStore>> {
      return std::make_unique<KeyringStandIn>(state);
    };
    app_->uiEvent = [this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(eventsMu);
      events.push_back(name + " " + payload.dump());
    };
  }
  void TearDown() override {
    ctx.cancel();
    EXPECT_TRUE(base::waitForSpawnedTasks(30s));
    newDeviceTokenStore = saved_;
  }
  // The wait, started as the start-up starts it.
  void startWaiting() {
    loadConfig(*app_);
    base::spawnTask("locked-sign-in", [this] {
      waitForLockedSignIn(*app_, ctx.context);
      ended = true;
    });
    ASSERT_TRUE(clock_.waitForTimers(1, 30s));
  }
  // Moves the test clock a look at a time until the wait has ended (false when
  // it does not within a wide real-time bound).
  bool lookUntilTheWaitEnds() {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !ended && std::chrono::steady_clock::now() < until;) {
      clock_.advance(kKeyringLookPeriod);
      std::this_thread::sleep_for(20ms);
    }
    return ended;
  }
  void openKeyring(std::optional<std::string> token) {
    std::lock_guard lock(state->mu);
    state->locked = false;
    state->token = std::move(token);
  }
  std::vector<std::string> eventsSeen() {
    std::lock_guard lock(eventsMu);
    return events;
  }

  std::shared_ptr<keyringState> state = std::make_shared<keyringState>();
  std::atomic<bool> ended{false};
  base::CancelableContext ctx = base::withCancel(base::background());
  std::mutex eventsMu;
  std::vector<std::string> events;

 private:
  TokenStoreFactory saved_;
};

TEST_F(LockedSignInTest, ALockedKeyringIsWaitedForNeverTakenForASignOut) {
  startWaiting();
  EXPECT_TRUE(app_->token.empty());
  EXPECT_TRUE(GetConfig(*app_)["keyringLocked"].get<bool>());
  // Saves while waiting never remove the sign-in the keyring holds.
  SetNotify(*app_, false);
  EXPECT_EQ(state->deletes, 0);

  // Still locked: the next look changes nothing, and the wait goes on.
  clock_.advance(kKeyringLookPeriod);
  ASSERT_TRUE(clock_.waitForTimers(1, 30s));
  EXPECT_TRUE(GetConfig(*app_)["keyringLocked"].get<bool>());

  // The person asks from the window: the keyring is asked, the wait looks again.
  EXPECT_EQ(UnlockKeyring(*app_), "");
  EXPECT_EQ(state->unlockRequests, 1);

  // Opened, and it holds no sign-in after all: signed out, and the page is told.
  openKeyring(std::nullopt);
  ASSERT_TRUE(lookUntilTheWaitEnds());
  EXPECT_FALSE(GetConfig(*app_)["keyringLocked"].get<bool>());
  EXPECT_TRUE(app_->token.empty());
  EXPECT_EQ(eventsSeen(), std::vector<std::string>{"keyring:locked false"});
  // Nothing waits any more: no keyring is asked.
  EXPECT_EQ(UnlockKeyring(*app_), "");
  EXPECT_EQ(state->unlockRequests, 1);
}

TEST_F(LockedSignInTest, ASignInMadeWhileWaitingIsKeptWhenTheKeyringOpens) {
  startWaiting();
  {
    std::lock_guard lock(app_->mu);
    app_->token = "signed-in-meanwhile";
  }
  openKeyring("stored-before");
  ASSERT_TRUE(lookUntilTheWaitEnds());
  EXPECT_EQ(app_->token, "signed-in-meanwhile");
  EXPECT_TRUE(eventsSeen().empty());
}

TEST(TokenStoreTest, NoSecretStoreIsQuietlyNone) {
  auto saved = newDeviceTokenStore;
  newDeviceTokenStore = []() -> base::Result<std::unique_ptr<deviceTokenStore>> {
    return base::fail(base::Error::wrap("open: " + errNoTokenStore().message(), errNoTokenStore()));
  };
  EXPECT_EQ(openTokenStore(), nullptr);
  newDeviceTokenStore = saved;
}

}  // namespace
}  // namespace rizodiv::account

#include "rizodiv/account/server_url.h"

namespace rizodiv::account {
namespace {

TEST(ServerURLTest, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"https://portal.example.org/", "https://portal.example.org"},
      {"HTTPS://portal.example.org:443", "HTTPS://portal.example.org:443"},
      {"https://portal.example.org/base/path", "https://portal.example.org/base/path"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173"},
      {"http://LocalHost:3000", "http://LocalHost:3000"},
      {"", "https://nimbrook.ai"},
      {"nimbrook.ai", "https://nimbrook.ai"},
      {"http://portal.example.org", std::nullopt},  // a password would travel in the clear
      {"http://::1:8080", std::nullopt},
      {"https://portal.example.org:", std::nullopt},
      {"https://portal.example.org:70000", std::nullopt},
      {"ftp://portal.example.org", std::nullopt},
      {"https://user@portal.example.org", std::nullopt},
      {"https://portal.example.org?x=1", std::nullopt},
      {"https://portal.example.org/?", std::nullopt},
      {"https://portal.example.org#top", std::nullopt},
      {"https://", std::nullopt},
      {"portal.example.org", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validatedServerURL(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in << " -> " << *r;
      EXPECT_EQ(r.error().message(), kServerURLError);
    }
  }
}

TEST(ServerURLTest, OnlyThisComputersOwnNamesAreLoopback) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "::1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"", "localhost.example.org", "127.0.0.2", "[::1]", "0.0.0.0"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

// The window's microphone grant follows the service and the local runtime's
// protected origin: set once the window exists, moved when either changes, and not
// repeated while nothing changes.
class PortalWatchTest : public testing_peers::AppFixture {
 protected:
  std::vector<std::vector<std::string>> mediaOps() {
    std::lock_guard lock(window_.mu);
    return window_.media;
  }
  bool waitMediaOps(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (mediaOps().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  testing_peers::RecordingFrontend window_;
};

TEST_F(PortalWatchTest, MediaOriginsFollowTheServerAndTheLocalOrigin) {
  {
    std::lock_guard lock(app_->mu);
    app_->server = "https://cloud.example.test";
  }
  auto [ctx, cancel] = base::withCancel(base::background());
  std::thread watch([&, ctx = ctx] { watchPortal(*app_, ctx); });

  // No window yet: nothing to tell; the watch looks again when the window is there.
  ASSERT_TRUE(clock_.waitForTimers(1, 5s));
  {
    std::lock_guard lock(app_->mu);
    app_->ctx = std::make_shared<webhost::RuntimeContext>(webhost::RuntimeContext{ctx, &window_});
  }
  app_->portal->wake.post();
  ASSERT_TRUE(waitMediaOps(1));
  EXPECT_EQ(mediaOps()[0], std::vector<std::string>{"https://cloud.example.test"});

  {
    std::lock_guard lock(app_->mu);
    app_->protectedLocalOrigin = "http://local.nimbrook.localhost";
  }
  ASSERT_TRUE(clock_.waitForTimers(1, 30s));
  clock_.advance(5s);
  ASSERT_TRUE(waitMediaOps(2));
  EXPECT_EQ(mediaOps()[1], (std::vector<std::string>{"https://cloud.example.test",
                                                      "http://local.nimbrook.localhost"}));

  // Looks that find nothing new send nothing.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.waitForTimers(1, 5s));
    clock_.advance(5s);
  }
  ASSERT_TRUE(clock_.waitForTimers(1, 5s));
  EXPECT_EQ(mediaOps().size(), 2u);

  cancel();
  watch.join();
}

}  // namespace
}  // namespace rizodiv::account
