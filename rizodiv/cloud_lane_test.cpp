#include "rizodiv/cloud_lane.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/socket_owner.h"
#include "base/task_runner.h"
#include "base/testing/file_contents.h"
#include "base/testing/tinyproxy.h"
#include "rizodiv/account/auth_client.h"
#include "rizodiv/account/device_signout.h"
#include "rizodiv/account/server_url.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/config.h"
#include "rizodiv/i18n.h"
#include "rizodiv/live_poke.h"
#include "rizodiv/token_refresh.h"
#include "testing/cloud_fixture.h"
#include "testing/log_capture.h"
#include "testing/other_user.h"

namespace rizodiv {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_peers::eventually;
using testing_peers::unsignedToken;

// --- Pure parts ---

TEST(JitterDelayTest, StaysWithinHalfToOneAndAHalf) {
  EXPECT_EQ(jitterDelay(0s), 0s);
  EXPECT_EQ(jitterDelay(-3s), 0s);
  for (base::Duration d : {base::Duration(1s), base::Duration(30s), base::Duration(7ms)}) {
    base::Duration low = d * 2, high = base::Duration::zero();
    for (int i = 0; i < 2000; ++i) {
      const base::Duration j = jitterDelay(d);
      ASSERT_GE(j, d / 2);
      ASSERT_LT(j, d / 2 + d);
      low = std::min(low, j);
      high = std::max(high, j);
    }
    // Spread over the range, not stuck at one end.
    EXPECT_LT(low, d * 3 / 4);
    EXPECT_GT(high, d * 5 / 4);
  }
}

// The redial spread waits through base::sleepFor.
TEST(RedialWaitTest, TrueOnlyWhenTheWholeTimePassed) {
  base::ManualClock clock(base::TimePoint{} + 1000h);
  auto live = base::withCancel(base::background());
  EXPECT_TRUE(base::sleepFor(clock, *live.context, 0s));
  EXPECT_TRUE(base::sleepFor(clock, *live.context, -1s));

  bool slept = false;
  std::thread sleeper([&] { slept = base::sleepFor(clock, *live.context, 5s); });
  ASSERT_TRUE(clock.waitForTimers(1, 5s));
  clock.advance(5s);
  sleeper.join();
  EXPECT_TRUE(slept);

  std::thread cut([&] { slept = base::sleepFor(clock, *live.context, 5s); });
  ASSERT_TRUE(clock.waitForTimers(1, 5s));
  live.cancel();
  cut.join();
  EXPECT_FALSE(slept);
  EXPECT_FALSE(base::sleepFor(clock, *live.context, 0s));
}

// --- Connect ---

class ConnectTest : public testing_peers::CloudFixture {};

TEST_F(ConnectTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string memToken;
    std::string server;
    std::string token;
    std::string want;
  } cases[] = {
      {"no token at all", "", "", "", "Your sign-in has expired. Please sign in again."},
      {"session token", "", "", unsignedToken(R"({"sub":"u1"})"),
       "That is not a sign-in token for this computer. Copy the sign-in token from your "
       "Nimbrook account and paste it here."},
      {"server change without a new token", deviceToken(), "https://elsewhere.example", "",
       "Sign in to the new server before connecting this computer."},
      {"plain http to a remote host", "", "http://remote.example", deviceToken(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(app_->mu);
      app_->server = cloud_.server();
      app_->token = c.memToken;
      app_->cloudWebLoginGeneration = 7;
    }
    const std::string got = Connect(*app_, c.server, {"/tmp"}, c.token);
    if (c.want.empty()) {
      EXPECT_THAT(got, HasSubstr("https"));  // the validation's own sentence
    } else {
      EXPECT_EQ(got, c.want);
    }
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->server, cloud_.server());
    EXPECT_EQ(app_->token, c.memToken);
    EXPECT_TRUE(app_->folders.empty());
    EXPECT_EQ(app_->cloudWebLoginGeneration, 7u);
    EXPECT_FALSE(app_->cancel) << "no loop was started";
  }
}

TEST_F(ConnectTest, NewTokenIsStoredAndTheLaneOpens) {
  const std::string token = deviceToken("u1");
  EXPECT_EQ(Connect(*app_, cloud_.server(), {"/srv/a"}, "  " + token + "\n"), "");
  auto upgrade = waitUpgrade();
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)["query"]["token"], token);
  ASSERT_TRUE(waitHello());
  EXPECT_TRUE(waitStatus("connected"));
  {
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->token, token);
    EXPECT_EQ(app_->folders, std::vector<std::string>{"/srv/a"});
    EXPECT_EQ(app_->cloudWebLoginGeneration, 1u);
    EXPECT_EQ(app_->websiteEventsGeneration, 1u);
  }
  EXPECT_EQ(serverURL(*app_), cloud_.server());

  // The same token and server again: saved and restarted, not a new sign-in.
  EXPECT_EQ(Connect(*app_, "", {"/srv/b"}, ""), "");
  ASSERT_TRUE(waitHello());
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->cloudWebLoginGeneration, 1u);
  EXPECT_EQ(app_->folders, std::vector<std::string>{"/srv/b"});
}

TEST_F(ConnectTest, LegacyAgentTokenDialsAsItsAgent) {
  const std::string token = unsignedToken(R"({"device":true,"agent_slug":"ada"})");
  EXPECT_EQ(Connect(*app_, cloud_.server(), {}, token), "");
  auto upgrade = waitUpgrade();
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)["path"], "/ws/device/ada");
  EXPECT_EQ(agentSlug(*app_), "ada");
}

// --- The loop ---

class CloudLaneTest : public testing_peers::CloudFixture {};

TEST_F(CloudLaneTest, ConnectsSaysHelloAndHandlesItsOwnMessages) {
  testing_peers::LogCapture log;
  const std::string token = deviceToken();
  signIn(token, "sales");
  startTunnel(*app_);

  auto hello = waitHello();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["platform"], "linux/amd64");
  EXPECT_EQ((*hello)["capabilities"].size(), 22u);
  EXPECT_TRUE(waitStatus("connected"));
  ASSERT_EQ(entries("connect").size(), 1u);
  EXPECT_EQ(entries("connect")[0].Path, cloud_.server());
  EXPECT_EQ(entries("connect")[0].Status, "ok");

  // Frames that are not JSON objects are skipped; the lane reads on.
  ASSERT_TRUE(cloud_.sendText("not json"));
  ASSERT_TRUE(cloud_.sendText("[1,2]"));
  ASSERT_TRUE(cloud_.send({{"type", "device.pair_request"}, {"fingerprint", "fp-1"},
                           {"agent_id", 5}}));
  auto pair = waitUIEvent("device:pair_request");
  ASSERT_TRUE(pair);
  EXPECT_EQ((*pair)["agent"], "sales");
  EXPECT_EQ((*pair)["agentName"], "");
  EXPECT_FALSE((*pair)["hostname"].get<std::string>().empty());
  EXPECT_EQ((*pair)["fingerprint"], "fp-1");
  {
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->pendingPairFingerprint, "fp-1");
  }

  ASSERT_TRUE(cloud_.send({{"type", "device.bindings"}, {"revoke_hangup", true}}));
  ASSERT_TRUE(cloud_.send({{"type", "device.paired"}}));
  ASSERT_TRUE(waitUIEvent("device:paired"));
  {
    std::lock_guard lock(app_->mu);
    EXPECT_TRUE(app_->cloudAcked);
    EXPECT_TRUE(app_->revokeHangup);
  }
  EXPECT_THAT(log.text(), Not(HasSubstr(token)));
}

TEST_F(CloudLaneTest, LivePokesCountOnlyOnTheDeclaredSocketAndCarryOnlyValidNames) {
  signIn(deviceToken());
  startTunnel(*app_);
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitStatus("connected"));
  const std::string origin = "https://" + cloud_.server().substr(std::string("https://").size());
  auto pokes = [&] {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [name, payload] : uiEvents()) {
      if (name == "live:poke") out.push_back(payload);
    }
    return out;
  };
  // Everything before is in once this marker's poke arrived.
  auto marked = [&](const std::string& topic) {
    return eventually([&] {
      auto all = pokes();
      return !all.empty() && all.back()["topics"] == nlohmann::json::array({topic});
    });
  };

  // Before the service declares pokes, they are ignored.
  ASSERT_TRUE(cloud_.send({{"type", "live.poke"}, {"topics", {"early"}}}));
  ASSERT_TRUE(cloud_.send({{"type", "device.bindings"}, {"live_poke_v1", "true"}}));
  // Messages are handled in order: once the next one shows, that one was handled.
  ASSERT_TRUE(cloud_.send({{"type", "device.pair_request"}, {"fingerprint", "marker"}}));
  ASSERT_TRUE(waitUIEvent("device:pair_request"));
  LivePokeState down = LivePokeStatus(*app_);
  EXPECT_FALSE(down.Up);
  EXPECT_EQ(toJson(down)["caps"], nullptr);

  ASSERT_TRUE(cloud_.send({{"type", "device.bindings"}, {"live_poke_v1", true}}));
  auto state = waitUIEvent("live:state");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (nlohmann::ordered_json{{"up", true}}));
  LivePokeState up = LivePokeStatus(*app_);
  EXPECT_TRUE(up.Up);
  EXPECT_EQ(up.Origin, origin);
  EXPECT_EQ(toJson(up)["caps"], nlohmann::json::array({"live_poke_v1"}));

  nlohmann::json twenty = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back("c" + std::to_string(i));
  ASSERT_TRUE(cloud_.send({{"type", "live.poke"},
                           {"topics", {"agents", "Agents", "agents", 5, "a_2"}},
                           {"conv_ids", twenty},
                           {"run_slugs", {"run-1", "bad slug", std::string(65, 'r')}},
                           {"company", "acme_1"}}));
  // Only an invalid company, and invalid names: nothing.
  ASSERT_TRUE(cloud_.send({{"type", "live.poke"}, {"topics", {"9x", ""}}, {"company", "acme"}}));
  ASSERT_TRUE(cloud_.send({{"type", "live.poke"}, {"topics", {"marker"}}, {"company", "no good"}}));
  ASSERT_TRUE(marked("marker"));
  auto got = pokes();
  ASSERT_EQ(got.size(), 2u) << "the early poke and the one without names emit nothing";
  nlohmann::json first16 = twenty;
  first16.erase(first16.begin() + 16, first16.end());
  EXPECT_EQ(got[0], (nlohmann::ordered_json{{"topics", {"agents", "a_2"}},
                                            {"conv_ids", first16},
                                            {"run_slugs", {"run-1"}},
                                            {"company", "acme_1"},
                                            {"origin", origin}}));
  EXPECT_EQ(got[1]["company"], "");

  // Stale after 45 s without a declaration or a poke, with no event said.
  clearUIEvents();
  {
    std::lock_guard lock(app_->mu);
    app_->livePokeSeen = clock_.now() - 46s;
  }
  EXPECT_FALSE(LivePokeStatus(*app_).Up);
  EXPECT_TRUE(uiEvents().empty());

  // A later declaration without the flag takes the channel down.
  ASSERT_TRUE(cloud_.send({{"type", "device.bindings"}, {"live_poke_v1", true}}));
  ASSERT_TRUE(eventually([&] { return LivePokeStatus(*app_).Up; }));
  clearUIEvents();
  ASSERT_TRUE(cloud_.send({{"type", "device.bindings"}}));
  state = waitUIEvent("live:state");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (nlohmann::ordered_json{{"up", false}}));
  ASSERT_TRUE(cloud_.send({{"type", "live.poke"}, {"topics", {"after"}}}));
  ASSERT_TRUE(cloud_.send({{"type", "device.bindings"}, {"live_poke_v1", true}}));
  ASSERT_TRUE(cloud_.send({{"type", "live.poke"}, {"topics", {"marker"}}}));
  ASSERT_TRUE(marked("marker"));
  EXPECT_EQ(pokes().size(), 1u) << "a poke on an undeclared socket is dropped";
}

TEST_F(CloudLaneTest, ThePortalOriginDropsOnlyTheSchemesDefaultPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Portal.Example:443/x", "https://portal.example"},
      {"https://portal.example:8443", "https://portal.example:8443"},
      {"http://portal.example:80", "http://portal.example"},
      {"http://[::1]:8080", "http://[::1]:8080"},
  };
  for (const auto& [server, want] : cases) {
    std::lock_guard lock(app_->mu);
    app_->server = server;
    EXPECT_EQ(portalOriginLocked(*app_), want) << server;
  }
}

TEST_F(CloudLaneTest, ReachesTheServiceThroughTheEnvironmentsProxy) {
  auto proxy = base::TinyProxy::start();
  ASSERT_TRUE(proxy) << proxy.error().message();
  base::ScopedEnv viaProxy("https_proxy", (*proxy)->url());
  base::ScopedEnv noBypass("no_proxy", std::nullopt);
  base::ScopedEnv noBypassUpper("NO_PROXY", std::nullopt);
  // Due for renewal, so the refresh call goes out first, through the proxy too.
  cloud_.route("POST", "/api/auth/device-token/refresh", {{{"status", 500}, {"body", "later"}}});
  signIn(deviceToken("u1", unixNow() + 3600));
  startTunnel(*app_);
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitEntries("token_refresh", 1));
  const std::string port = cloud_.server().substr(cloud_.server().rfind(':') + 1);
  const std::string log = (*proxy)->log();
  size_t tunnels = 0;
  for (size_t at = log.find("CONNECT 127.0.0.1:" + port); at != std::string::npos;
       at = log.find("CONNECT 127.0.0.1:" + port, at + 1)) {
    ++tunnels;
  }
  EXPECT_EQ(tunnels, 2u) << log;
}

// A listener on 127.0.0.2: this computer, so the test sends nothing away, but
// not a name the clear-text rule accepts, so it stands for any other host. It
// counts the connections it is offered.
class ClearTextTrap {
 public:
  ClearTextTrap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000002);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      ADD_FAILURE() << "no listener on 127.0.0.2";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        ++accepted_;
        ::close(conn);
      }
    });
  }
  ~ClearTextTrap() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.2:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

TEST_F(CloudLaneTest, NoTokenGoesInClearToAnotherComputer) {
  ClearTextTrap trap;
  testing_peers::LogCapture log;
  const std::string token = deviceToken("u1", unixNow() + 60);  // due for renewal too
  const std::string refusedLine = "refused to send a token or password to \"" + trap.url();

  // Each sender on its own, with the server as a saved config could hold it.
  struct Sender {
    const char* name;
    std::function<void()> send;
  } senders[] = {
      {"auth", [&] { (void)account::nativeAuthDo(account::jsonPost(trap.url() + "/x", {})); }},
      {"pairing", [&] { (void)account::pairingAuthDo(account::jsonPost(trap.url() + "/x", {})); }},
      {"auth", [&] { account::revokeDeviceToken(trap.url(), token); }},
      {"auth",
       [&] {
         {
           std::lock_guard lock(app_->mu);
           app_->server = trap.url();
           app_->token = token;
         }
         maybeRefreshToken(*app_);
       }},
  };
  for (const Sender& sender : senders) {
    sender.send();
    EXPECT_TRUE(log.contains(std::string(sender.name) + ": " + refusedLine)) << log.text();
  }

  // The lane started with such a server stops before its first send.
  {
    std::lock_guard lock(app_->mu);
    app_->server = trap.url();
    app_->token = token;
  }
  startTunnel(*app_);
  auto failed = waitUIEvent("tunnel:auth_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["message"], account::kServerURLError);
  EXPECT_TRUE(waitStatus("disconnected"));
  EXPECT_TRUE(log.contains("tunnelLoop: " + refusedLine)) << log.text();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(trap.accepted(), 0);
  EXPECT_EQ(heldToken(), token);
}

// Whether the system's resolver names the IPv6 loopback for "localhost": the
// lane's dial asks it, while the HTTP client tries both loopbacks for that name.
bool resolverNamesIpv6Localhost() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", "80", &hints, &found) != 0) return false;
  bool six = false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) six = six || a->ai_family == AF_INET6;
  ::freeaddrinfo(found);
  return six;
}

// The person's server on this computer is down and another user's program took
// its port, on either loopback, with the server given by address or by name:
// the token refresh, the lane's dial and a device API call send that program
// nothing (not the token in the lane's address, not the bearer header), and
// the activity entry the window shows and the app log say why.
TEST_F(CloudLaneTest, NothingGoesToAnotherUsersListenerOnTheServersPort) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string token = deviceToken("u1", unixNow() + 60);  // due for renewal too
  size_t dials = 0;
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    testing_peers::OtherUserPeer other({"listen", ip, "0"});
    const std::string port = other.line();
    const std::string literal = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    for (const std::string& host : {literal, std::string("localhost")}) {
      const std::string server = "http://" + host + ":" + port;
      SCOPED_TRACE(server);
      // Where "localhost" never leads the lane to [::1], its dial is refused
      // by the empty port instead.
      const bool laneReaches = host != "localhost" || ip != "::1" || resolverNamesIpv6Localhost();
      testing_peers::LogCapture log;
      {
        std::lock_guard lock(app_->mu);
        app_->server = server;
        app_->token = token;
      }
      startTunnel(*app_);
      ASSERT_TRUE(waitEntries("connect", ++dials));
      const std::string shown = entries("connect").back().Status;
      if (laneReaches) {
        EXPECT_THAT(shown, HasSubstr("another user holds the port"));
      }
      EXPECT_TRUE(eventually([&] { return log.contains("another user holds the port"); }))
          << log.text();
      Disconnect(*app_);
      ASSERT_TRUE(base::waitForSpawnedTasks(10s));

      auto asked = account::websiteRequestAt(base::background(), server, token, "GET",
                                             "/api/device/website-policy", "", nullptr);
      ASSERT_FALSE(asked);
      EXPECT_EQ(asked.error().codeInChain(), base::kOtherUserListensCode)
          << asked.error().message();
      EXPECT_THAT(asked.error().message(), HasSubstr("another user holds the port"));

      for (const std::string& text : {shown, log.text(), asked.error().message()}) {
        EXPECT_THAT(text, Not(HasSubstr(token)));
      }
      // The refresh, the dial and the call (tried twice) each reached the
      // listener and left it with nothing read. Another program on this
      // computer may knock on the port meanwhile (a port scan of a test beside
      // this one); nothing it sends is the program's.
      const int expected = laneReaches ? 4 : 3;
      int reached = 0;
      for (;;) {
        std::string got;
        try {
          got = other.line(reached < expected ? 60s : 3s);
        } catch (const std::runtime_error&) {
          break;
        }
        for (const std::string& ours : {token, std::string("/api/"), std::string("/ws/")}) {
          EXPECT_THAT(got, Not(HasSubstr(ours)));
        }
        ++reached;
      }
      EXPECT_GE(reached, expected);
    }
  }
}

TEST_F(CloudLaneTest, ASignInChangedWhileDiallingDropsTheNewConnection) {
  cloud_.queueUpgrades({{{"accept", true}, {"delay_ms", 400}}});
  signIn(deviceToken("u1"));
  startTunnel(*app_);
  ASSERT_TRUE(waitUpgrade());
  {
    std::lock_guard lock(app_->mu);  // another sign-in lands meanwhile
    app_->token = deviceToken("u2");
    ++app_->websiteEventsGeneration;
  }
  ASSERT_TRUE(cloud_.waitForKind("closed", 10s)) << "the new connection is closed unused";
  ASSERT_TRUE(base::waitForSpawnedTasks(10s)) << "the loop ended";
  EXPECT_TRUE(entries("connect").empty());
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->conn, nullptr);
}

TEST_F(CloudLaneTest, RefusedUpgradeStopsTheLaneForGood) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    cloud_.queueUpgrades({{{"status", status}, {"body", "  bad token\n"}}});
    clearUIEvents();
    signIn(deviceToken());
    startTunnel(*app_);
    auto failed = waitUIEvent("tunnel:auth_failed");
    ASSERT_TRUE(failed);
    const std::string message = (*failed)["message"];
    EXPECT_THAT(message,
                AllOf(HasSubstr("eroare: "),
                      HasSubstr("(HTTP " + std::to_string(status) + " bad token)"),
                      EndsWith(" — oprit; reconectarea nu ajuta. Autentifica-te din nou.")));
    EXPECT_THAT(message, HasSubstr("token=REDACTED"));
    EXPECT_EQ((*failed)["boundAgent"], "");
    EXPECT_TRUE(waitStatus("disconnected"));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(app_->mu);
      return !app_->logs.empty() && app_->logs.back().Status == message;
    }));
  }
  // Nothing more is tried, however long one waits.
  clock_.advance(10min);
  std::this_thread::sleep_for(200ms);
  int upgrades = 0;
  for (const auto& e : cloud_.events()) upgrades += e["kind"] == "upgrade";
  EXPECT_EQ(upgrades, 2);
}

// A refusal whose answer quotes the token, whole or a part of it, is written
// down with the token blanked, in the entry and in activity.log.
TEST_F(CloudLaneTest, ARefusalQuotingTheTokenIsLoggedWithoutIt) {
  const std::string plain = deviceToken();
  const std::string signature = "c2lnbmF0dXJlLW9mLXRoZS10b2tlbg";
  const std::string token = plain.substr(0, plain.rfind('.') + 1) + signature;
  const size_t firstDot = token.find('.');
  const std::string claims = token.substr(firstDot + 1, token.rfind('.') - firstDot - 1);
  const std::string secrets[] = {token, claims, signature};
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {500, "rejected " + token},
      {500, "claims " + claims + " expired"},
      {401, "bad signature:" + signature},
  };
  size_t connects = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cloud_.queueUpgrades({{{"status", c.status}, {"body", c.body}}});
    signIn(token);
    startTunnel(*app_);
    ASSERT_TRUE(waitEntries("connect", ++connects));
    const std::string status = entries("connect").back().Status;
    EXPECT_THAT(status, HasSubstr("(HTTP " + std::to_string(c.status)));
    EXPECT_THAT(status, HasSubstr("REDACTED"));
    for (const auto& secret : secrets) EXPECT_THAT(status, Not(HasSubstr(secret)));
    Disconnect(*app_);
    ASSERT_TRUE(base::waitForSpawnedTasks(10s));
  }
  const std::string written = base::fileContents(activityLogPath());
  EXPECT_THAT(written, HasSubstr("REDACTED"));
  for (const auto& secret : secrets) EXPECT_THAT(written, Not(HasSubstr(secret)));
}

TEST_F(CloudLaneTest, LegacyTokenOfAnotherAgentNamesBoth) {
  cloud_.queueUpgrades({{{"status", 403}, {"body", "wrong agent"}}});
  signIn(unsignedToken(R"({"device":true,"agent_slug":"ada"})"), "bob");
  startTunnel(*app_);
  auto failed = waitUIEvent("tunnel:auth_failed");
  ASSERT_TRUE(failed);
  EXPECT_THAT((*failed)["message"].get<std::string>(),
              EndsWith(" — tokenul este emis pentru zuvuded \"ada\", nu \"bob\". Selecteaza "
                       "\"ada\" in lista de agenti."));
  EXPECT_EQ((*failed)["agent"], "bob");
  EXPECT_EQ((*failed)["boundAgent"], "ada");
}

TEST_F(CloudLaneTest, NotFoundEndsOnlyOnTheDevicePath) {
  cloud_.queueUpgrades({{{"status", 404}, {"body", "no such route"}}});
  signIn(deviceToken());
  startTunnel(*app_);
  auto failed = waitUIEvent("tunnel:auth_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["message"],
            "This Nimbrook server is older than the app and cannot connect a whole computer yet. "
            "Ask for the server to be updated, then connect again.");
  Disconnect(*app_);
  ASSERT_TRUE(base::waitForSpawnedTasks(10s));

  // On the legacy agent path a 404 is an ordinary failure: written down and retried.
  cloud_.queueUpgrades({{{"status", 404}, {"body", "no such route"}}});
  signIn(unsignedToken(R"({"device":true,"agent_slug":"ada"})"), "ada");
  startTunnel(*app_);
  ASSERT_TRUE(waitEntries("connect", 2));
  auto wait = armedWait();
  ASSERT_TRUE(wait);
  EXPECT_THAT(entries("connect").back().Status, HasSubstr("(HTTP 404 no such route)"));
  clock_.advance(*wait);
  ASSERT_TRUE(waitHello());
}

TEST_F(CloudLaneTest, FailuresBackOffWithJitterUpToThirtySeconds) {
  nlohmann::json refusals = nlohmann::json::array();
  for (int i = 0; i < 7; ++i) refusals.push_back({{"status", 500}, {"body", "busy"}});
  cloud_.queueUpgrades(refusals);
  signIn(deviceToken());
  startTunnel(*app_);

  const std::pair<base::Duration, base::Duration> windows[] = {
      {500ms, 1500ms}, {1s, 3s}, {2s, 6s}, {4s, 12s}, {8s, 24s}, {15s, 45s}, {15s, 45s},
  };
  size_t failures = 0;
  for (const auto& [low, high] : windows) {
    ASSERT_TRUE(waitEntries("connect", ++failures));
    auto wait = armedWait();
    ASSERT_TRUE(wait);
    EXPECT_GE(*wait, low);
    EXPECT_LT(*wait, high);
    EXPECT_EQ(status(), "connecting");
    clock_.advance(*wait);
  }
  ASSERT_TRUE(waitHello());
  EXPECT_EQ(entries("connect").size(), 8u);
  EXPECT_THAT(entries("connect")[0].Status, HasSubstr("(HTTP 500 busy)"));
}

TEST_F(CloudLaneTest, ALongConnectionRestartsTheBackoffAShortOneDoesNot) {
  signIn(deviceToken());
  startTunnel(*app_);
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitStatus("connected"));
  ASSERT_TRUE(writesSettled());
  clock_.advance(12s);
  cloud_.queueUpgrades({{{"status", 500}, {"body", "busy"}}});
  ASSERT_TRUE(cloud_.drop());
  ASSERT_TRUE(waitEntries("disconnect", 1));
  auto wait = armedWait(1500ms);
  ASSERT_TRUE(wait);
  EXPECT_GE(*wait, 500ms);
  EXPECT_THAT(entries("disconnect").back().Status, HasSubstr("Connection lost: "));
  clock_.advance(*wait);
  // That dial fails: the backoff is still one second.
  ASSERT_TRUE(waitEntries("connect", 2));
  wait = armedWait(1500ms);
  ASSERT_TRUE(wait);
  EXPECT_GE(*wait, 500ms);
  clock_.advance(*wait);

  // Now at two seconds; a connection of 3 s keeps doubling.
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitStatus("connected"));
  ASSERT_TRUE(writesSettled());
  clock_.advance(3s);
  ASSERT_TRUE(cloud_.drop());
  ASSERT_TRUE(waitEntries("disconnect", 2));
  wait = armedWait(3s);
  ASSERT_TRUE(wait);
  EXPECT_GE(*wait, 1s);
}

TEST_F(CloudLaneTest, RedialAbortsADialStuckInTheTlsHandshake) {
  testing_peers::LogCapture log;
  cloud_.stallNext(1);
  signIn(deviceToken());
  startTunnel(*app_);
  ASSERT_TRUE(cloud_.waitFor([](const nlohmann::json& e) { return e["kind"] == "tcp"; }, 10s));
  app_->tunnelRedial.post();
  auto wait = armedWait(2s);
  ASSERT_TRUE(wait) << "the redial's short wait";
  EXPECT_TRUE(entries("connect").empty()) << "an aborted dial is not a failure";
  // ...but the log says why the lane dials again.
  EXPECT_TRUE(log.contains("cloud lane: dial cut short by a redial; dialling again within 2s"))
      << log.text();
  clock_.advance(*wait);
  ASSERT_TRUE(waitHello());
}

TEST_F(CloudLaneTest, RedialPostedWhileConnectedCutsTheNextWait) {
  nlohmann::json refusals = nlohmann::json::array();
  for (int i = 0; i < 4; ++i) refusals.push_back({{"status", 500}, {"body", "busy"}});
  cloud_.queueUpgrades(refusals);
  signIn(deviceToken());
  startTunnel(*app_);
  for (size_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(waitEntries("connect", i));
    auto wait = armedWait();
    ASSERT_TRUE(wait);
    clock_.advance(*wait);
  }
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitStatus("connected"));
  app_->tunnelRedial.post();  // stays pending while connected
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status(), "connected");
  ASSERT_TRUE(cloud_.drop());
  ASSERT_TRUE(waitEntries("disconnect", 1));
  // A backoff of 16 s would wait at least 8 s.
  ASSERT_TRUE(armedWait(2s)) << "the redial's short wait";
}

TEST_F(CloudLaneTest, DisconnectWhileDiallingEndsQuietly) {
  cloud_.stallNext(1);
  signIn(deviceToken());
  startTunnel(*app_);
  ASSERT_TRUE(cloud_.waitFor([](const nlohmann::json& e) { return e["kind"] == "tcp"; }, 10s));
  Disconnect(*app_);
  ASSERT_TRUE(base::waitForSpawnedTasks(10s));
  EXPECT_EQ(status(), "disconnected");
  EXPECT_TRUE(entries("connect").empty());
  for (const auto& e : uiEvents()) EXPECT_NE(e.first, "tunnel:auth_failed");
}

TEST_F(CloudLaneTest, CloseFramesThatEndTheLane) {
  struct Case {
    int code;
    std::string reason;
    std::string message;  // empty: the lane reconnects
  } cases[] = {
      {4001, "token_revoked",
       "This sign-in token was revoked. Sign in again to reconnect this computer."},
      {1008, "  Invalid Token ",
       "The server does not recognise this sign-in token. Sign in again to reconnect this "
       "computer."},
      {4003, "fingerprint_required",
       "The server could not tell which computer this is. Update the app, then sign in again."},
      {4001, "maintenance", ""},
      {1000, "token_revoked", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + " " + std::to_string(c.code));
    clearUIEvents();
    signIn(deviceToken());
    startTunnel(*app_);
    ASSERT_TRUE(waitHello());
    ASSERT_TRUE(waitStatus("connected"));
    ASSERT_TRUE(cloud_.close(c.code, c.reason));
    if (!c.message.empty()) {
      auto failed = waitUIEvent("tunnel:auth_failed");
      ASSERT_TRUE(failed);
      EXPECT_EQ((*failed)["message"], c.message);
    } else {
      ASSERT_TRUE(eventually([&] {
        auto lost = entries("disconnect");
        return !lost.empty() && lost.back().Status.find(c.reason) != std::string::npos;
      }));
      auto wait = armedWait(2s);  // the first backoff, 0.5-1.5 s
      ASSERT_TRUE(wait);
      clock_.advance(*wait);
      ASSERT_TRUE(waitHello()) << "reconnects";
    }
    Disconnect(*app_);
    ASSERT_TRUE(base::waitForSpawnedTasks(10s));
  }
}

TEST_F(CloudLaneTest, AnotherInstanceTakingOverEndsWithAnEntryOnly) {
  signIn(deviceToken());
  startTunnel(*app_);
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitStatus("connected"));
  ASSERT_TRUE(cloud_.close(4000, "replaced"));
  ASSERT_TRUE(eventually([&] { return !entries("disconnect").empty(); }));
  EXPECT_EQ(entries("disconnect").back().Status, kAnotherInstanceText);
  ASSERT_TRUE(base::waitForSpawnedTasks(10s)) << "the loop ended";
  EXPECT_EQ(status(), "disconnected");
  for (const auto& e : uiEvents()) EXPECT_NE(e.first, "tunnel:auth_failed");
}

TEST_F(CloudLaneTest, SilenceBeyondThePongWaitDropsTheConnection) {
  testing_peers::LogCapture log;
  {
    std::lock_guard lock(app_->mu);
    app_->wsPingPeriod = 24h;  // no pings: only messages move the deadline
  }
  signIn(deviceToken());
  startTunnel(*app_);
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitStatus("connected"));
  ASSERT_TRUE(writesSettled());
  clock_.advance(30s);
  ASSERT_TRUE(cloud_.send({{"type", "device.paired"}}));
  ASSERT_TRUE(waitUIEvent("device:paired"));
  // The event goes out before the lane reads again: moving the clock before that
  // read arms its deadline would move the deadline along with it.
  ASSERT_TRUE(timerArmed(kLanePongWait)) << "the message moved the read deadline";
  clock_.advance(30s);  // 60 s after connecting, 30 s after the last message
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status(), "connected");
  // Past the read deadline, but short of the earliest redial (the jitter keeps at
  // least half of the first backoff): a clock moved further could let the lane redial
  // within the same move, and "disconnected" would pass before anyone saw it.
  clock_.advance(10s + kBackoffStart / 4);
  ASSERT_TRUE(waitStatus("disconnected"));
  // The activity entry is written just after the status changes.
  ASSERT_TRUE(waitEntries("disconnect", 1));
  const std::string lost = entries("disconnect").back().Status;
  ASSERT_THAT(lost, HasSubstr("Connection lost: "));
  // The app log says the same, a network drop as any other.
  EXPECT_TRUE(eventually([&] {
    return log.contains("cloud lane: closed: " + lost.substr(lost.find(": ") + 2));
  })) << log.text();
}

TEST_F(CloudLaneTest, PongsKeepAQuietConnectionOpen) {
  signIn(deviceToken());
  startTunnel(*app_);
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitStatus("connected"));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(writesSettled());
    ASSERT_TRUE(timerArmed(kLanePingPeriod)) << "the pinger sleeps";
    clock_.advance(30s);  // a ping goes out; the service's pong moves the deadline
    ASSERT_TRUE(cloud_.waitForKind("ping", 10s));
    ASSERT_TRUE(timerArmed(kLanePongWait)) << "the pong moved the read deadline";
  }
  EXPECT_EQ(status(), "connected") << "120 s without a message";
}

TEST_F(CloudLaneTest, OversizedMessageEndsTheConnection) {
  signIn(deviceToken());
  startTunnel(*app_);
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitStatus("connected"));
  // The program may close the connection before the service has written the whole
  // message, so the send's own answer says nothing here.
  cloud_.sendRepeated(std::string(1024, 'x'), (size_t{64} << 10) + 1);
  ASSERT_TRUE(waitStatus("disconnected"));
  // The activity entry is written just after the status changes.
  ASSERT_TRUE(waitEntries("disconnect", 1));
  EXPECT_THAT(entries("disconnect").back().Status, HasSubstr("Connection lost: "));
}

}  // namespace
}  // namespace rizodiv
