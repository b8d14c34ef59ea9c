#include "rizodiv/localrt/local_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/localrt/local_services.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "testing/app_fixture.h"
#include "testing/other_user.h"
#include "testing/python_peer.h"

namespace rizodiv::localrt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// testing/loopback_app.py on a free port of one loopback address.
class LoopbackApp {
 public:
  explicit LoopbackApp(int family = 4)
      : peer_("loopback_app.py", {"--dir", dir_.path(), "--family", std::to_string(family)}) {}

  int port() const { return peer_.port(); }
  // The exact bytes of the last request the program read.
  std::string lastRequest() const {
    std::ifstream in(dir_.join("last-request"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  base::TempDir dir_;
  testing_peers::PythonPeer peer_;
};

// A "headers" value: a list of [name, value] lists.
nlohmann::json pairs(const std::vector<std::pair<std::string, nlohmann::json>>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, value] : list) out.push_back(nlohmann::json::array({name, value}));
  return out;
}

nlohmann::json command(int port, const std::string& target, nlohmann::json extra = {}) {
  nlohmann::json cmd = {
      {"action", "local_http"}, {"method", "GET"}, {"port", port}, {"target", target}};
  for (auto& [k, v] : extra.items()) cmd[k] = v;
  return cmd;
}

TEST(ParseLocalHTTPTest, BoundsEveryField) {
  const std::string badPort = "port must be a whole number from 1 to 65535.";
  const std::string badTarget =
      "target must be a path that starts with /, up to 8 KiB, with no spaces or control "
      "characters.";
  const std::string badMethod = "method must be an HTTP method name of 1 to 16 letters.";
  struct Case {
    std::string name;
    nlohmann::json cmd;
    std::string error;  // empty: accepted
    std::string code = "bad_request";
  };
  auto base = [](nlohmann::json over) {
    nlohmann::json cmd = {{"method", "GET"}, {"port", 8080}, {"target", "/"}};
    for (auto& [k, v] : over.items()) cmd[k] = v;
    return cmd;
  };
  std::string header8k(8190, 'v');
  std::vector<Case> cases = {
      {"lower-case method", base({{"method", "get"}}), ""},
      {"method with digit", base({{"method", "GET2"}}), badMethod},
      {"17-letter method", base({{"method", std::string(17, 'A')}}), badMethod},
      {"float whole port", base({{"port", 8080.0}}), ""},
      {"fractional port", base({{"port", 8080.5}}), badPort},
      {"port 0", base({{"port", 0}}), badPort},
      {"port 65536", base({{"port", 65536}}), badPort},
      {"port as text", base({{"port", "8080"}}), badPort},
      {"target of 8192 bytes", base({{"target", "/" + std::string(8191, 'a')}}), ""},
      {"target of 8193 bytes", base({{"target", "/" + std::string(8192, 'a')}}), badTarget},
      {"target with space", base({{"target", "/a b"}}), badTarget},
      {"full URL as target", base({{"target", "http://x/"}}), badTarget},
      {"non-ASCII target", base({{"target", "/caf\xc3\xa9"}}), ""},
      {"headers not a list", base({{"headers", "x"}}),
       "headers must be a list of [name, value] pairs."},
      {"101 headers",
       base({{"headers",
              pairs(std::vector<std::pair<std::string, nlohmann::json>>(101, {"a", "b"}))}}),
       "headers has more than 100 pairs."},
      {"header of three",
       base({{"headers", nlohmann::json::array({nlohmann::json::array({"a", "b", "c"})})}}),
       "each header must be a [name, value] pair."},
      {"header value number", base({{"headers", pairs({{"a", 1}})}}),
       "a header name and value must be strings."},
      {"header name with space", base({{"headers", pairs({{"a b", "c"}})}}),
       "a header name is not a valid HTTP header name."},
      {"header value with line feed", base({{"headers", pairs({{"a", "b\nc"}})}}),
       "a header value has a control character in it."},
      {"header value with tab", base({{"headers", pairs({{"a", "b\tc"}})}}), ""},
      {"headers of exactly 16 KiB",
       base({{"headers", pairs({{"ab", header8k}, {"cd", header8k}})}}), ""},
      {"headers over 16 KiB", base({{"headers", pairs({{"ab", header8k}, {"cde", header8k}})}}),
       "headers add up to more than 16 KiB."},
      {"timeout as text", base({{"timeout_s", "10"}}), "timeout_s must be a number of seconds."},
      {"body not text", base({{"body_b64", 5}}), "body_b64 must be a string."},
      {"body not base64", base({{"body_b64", "!!!"}}), "body_b64 must be base64."},
  };
  for (const auto& c : cases) {
    auto [req, bad] = parseLocalHTTP(c.cmd);
    if (c.error.empty()) {
      EXPECT_FALSE(bad) << c.name << ": " << *bad;
    } else {
      ASSERT_TRUE(bad) << c.name;
      EXPECT_EQ((*bad)["error"], c.error) << c.name;
      EXPECT_EQ((*bad)["code"], c.code) << c.name;
    }
  }
}

TEST(ParseLocalHTTPTest, TimeoutsAreClamped) {
  struct Case {
    nlohmann::json given;
    base::Duration want;
  };
  std::vector<Case> cases = {{nullptr, 60s}, {0, 60s},     {0.5, 1s},  {-5, 1s},
                             {2.5, 2500ms},  {1000, 300s}, {300, 300s}};
  for (const auto& c : cases) {
    nlohmann::json cmd = {{"method", "GET"}, {"port", 80}, {"target", "/"}, {"timeout_s", c.given}};
    auto [req, bad] = parseLocalHTTP(cmd);
    ASSERT_FALSE(bad) << c.given;
    EXPECT_EQ(req.timeout, c.want) << c.given;
  }
}

TEST(DecodeLocalHTTPBodyTest, LimitsAndAlphabets) {
  const std::string exact(kLocalHTTPMaxBody, 'q');
  EXPECT_EQ(decodeLocalHTTPBody(base::base64Encode(exact)).bytes.size(), kLocalHTTPMaxBody);
  EXPECT_EQ(decodeLocalHTTPBody(base::base64Encode(exact + "q")).code, "request_too_large");
  EXPECT_EQ(decodeLocalHTTPBody("aGVsbG8").bytes, "hello");
  EXPECT_EQ(decodeLocalHTTPBody("aGVs\r\nbG8=").bytes, "hello");
  EXPECT_EQ(decodeLocalHTTPBody("").code, "");
  EXPECT_EQ(decodeLocalHTTPBody("a").code, "bad_request");
}

TEST(LoopbackTargetTest, EscapesOnlyWhatIsNotAValidPath) {
  EXPECT_EQ(loopbackRequestTarget("/a%20b/c?x=%zz#f"), "/a%20b/c?x=%zz#f");
  EXPECT_EQ(loopbackRequestTarget("/p#frag?q=a#b"), "/p%23frag?q=a#b");
  EXPECT_EQ(loopbackRequestTarget("/caf\xc3\xa9"), "/caf%C3%A9");
  EXPECT_EQ(loopbackRequestTarget("/bad%zz"), "/bad%25zz");
  EXPECT_EQ(loopbackRequestTarget("/end?"), "/end?");
  EXPECT_EQ(logPathOf("/api/x?key=1"), "/api/x");
  EXPECT_EQ(logPathOf("/" + std::string(250, 'a')), "/" + std::string(199, 'a') + "\u2026");
}

TEST(LocalHTTPStateTest, SlidingMinuteAndHourlyNotices) {
  localHTTPState state;
  base::TimePoint now{};
  state.now = [&] { return now; };
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(state.allow()) << i;
  EXPECT_FALSE(state.allow());
  now += 59s;
  EXPECT_FALSE(state.allow()) << "the window still holds all 120";
  now += 1s;
  EXPECT_TRUE(state.allow()) << "calls exactly 60 s old have left the window";

  localHTTPState notices;
  notices.now = [&] { return now; };
  EXPECT_TRUE(notices.shouldNotice(1));
  EXPECT_FALSE(notices.shouldNotice(1)) << "same port within the hour";
  for (int port = 2; port <= 10; ++port) EXPECT_TRUE(notices.shouldNotice(port)) << port;
  EXPECT_FALSE(notices.shouldNotice(11)) << "the eleventh notice of the hour";
  now += 1h;
  EXPECT_TRUE(notices.shouldNotice(11));
}

class LocalHTTPTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app_->uiEvent = [this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(eventsMu_);
      events_.emplace_back(name, payload);
    };
    app_->ensureGrants()->notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(eventsMu_);
      notices_.emplace_back(title, body);
    };
  }
  void declare(int port, const std::string& label, bool allowed) {
    std::lock_guard lock(app_->mu);
    localServiceDecl d;
    d.port = port;
    d.label = label;
    d.source = "builtin";
    app_->localServices.push_back(d);
    app_->localServices = normalizeServiceDecls(app_->localServices);
    if (allowed) app_->localHTTPPorts = normalizePorts({port});
  }
  nlohmann::json run(const nlohmann::json& cmd) {
    return executeLocalHTTP(*app_, base::background(), cmd);
  }

  std::mutex eventsMu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::vector<std::pair<std::string, std::string>> notices_;
};

TEST_F(LocalHTTPTest, SendsExactlyTheBoundedRequest) {
  LoopbackApp peer;
  declare(peer.port(), "Peer", true);
  auto reply = run(command(peer.port(), "/p#frag?q=a#b",
                           {{"method", "post"},
                            {"headers", pairs({{"x-custom", "v1"},
                                               {"Host", "evil.example"},
                                               {"content-length", "99"},
                                               {"Connection", "keep-alive"},
                                               {"Transfer-Encoding", "chunked"},
                                               {"X-CUSTOM", "v2"},
                                               {"accept-encoding", "gzip"}})},
                            {"body_b64", base::base64Encode("hello")}}));
  ASSERT_EQ(reply["status"], 200) << reply;
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(peer.lastRequest(),
            "post /p%23frag?q=a#b HTTP/1.1\r\n"
            "Host: " +
                host +
                "\r\n"
                "Accept-Encoding: gzip\r\n"
                "X-Custom: v1\r\n"
                "X-Custom: v2\r\n"
                "Connection: close\r\n"
                "Content-Length: 5\r\n"
                "\r\n"
                "hello");
}

TEST_F(LocalHTTPTest, AnswersAndFailuresOfTheLocalApp) {
  LoopbackApp peer;
  declare(peer.port(), "Peer", true);
  const std::string port = std::to_string(peer.port());
  struct Case {
    std::string target;
    nlohmann::json want;  // keys that must match
    double timeout = 0;
  };
  const std::string huge(8u << 20, 'z');
  std::vector<Case> cases = {
      {"/status/404",
       {{"status", 404},
        {"body_b64", base::base64Encode("hello world!")},
        {"headers", pairs({{"A-Header", "a"},
                           {"B-Header", "b"},
                           {"Content-Length", "12"},
                           {"X-Multi", "one"},
                           {"X-Multi", "two"}})}}},
      {"/redirect", {{"status", 302}}},
      {"/switch", {{"status", 101}, {"body_b64", ""}}},
      {"/chunked", {{"status", 200}, {"body_b64", base::base64Encode("abcdef")}}},
      {"/exact", {{"status", 200}, {"body_b64", base::base64Encode(huge)}}},
      {"/huge",
       {{"code", "response_too_large"}, {"error", "The local app answered with more than 8 MiB"}}},
      {"/garbage",
       {{"code", "local_service_error"},
        {"error", "The local app on port " + port + " sent a reply that could not be read."}}},
      {"/bigheaders",
       {{"code", "local_service_error"},
        {"error", "The local app on port " + port + " sent a reply that could not be read."}}},
      {"/close",
       {{"code", "local_service_error"},
        {"error", "The local app on port " + port +
                      " closed the connection before it finished answering."}}},
      {"/reset",
       {{"code", "local_service_error"},
        {"error", "The local app on port " + port + " reset the connection."}}},
      {"/slow",
       {{"code", "local_service_timeout"},
        {"error", "The local app on port " + port + " did not answer within 1.5 s."}},
       1.5},
  };
  for (const auto& c : cases) {
    nlohmann::json extra;
    if (c.timeout > 0) extra["timeout_s"] = c.timeout;
    auto reply = run(command(peer.port(), c.target, extra));
    for (const auto& [key, value] : c.want.items()) {
      EXPECT_EQ(reply[key], value) << c.target << " " << key;
    }
    EXPECT_FALSE(reply.contains("ok")) << c.target;
  }
  auto redirect = run(command(peer.port(), "/redirect"));
  EXPECT_THAT(redirect["headers"].dump(), HasSubstr(R"(["Location","/elsewhere"])"));
}

TEST_F(LocalHTTPTest, FallsBackToIPv6AndReportsNothingListening) {
  LoopbackApp six(6);
  declare(six.port(), "Six", true);
  EXPECT_EQ(run(command(six.port(), "/status/200"))["status"], 200);
  EXPECT_THAT(six.lastRequest(), HasSubstr("Host: 127.0.0.1:" + std::to_string(six.port())));

  // A port just freed by a closed listener has nobody on it.
  int freePort = 0;
  {
    LoopbackApp gone;
    freePort = gone.port();
  }
  declare(freePort, "Gone", true);
  auto reply = run(command(freePort, "/"));
  EXPECT_EQ(reply["code"], "local_service_unreachable");
  EXPECT_EQ(reply["error"], "Nothing is listening on 127.0.0.1:" + std::to_string(freePort) + ".");
}

TEST_F(LocalHTTPTest, PortDecisionRefusesWithNoticeAndLogs) {
  LoopbackApp peer;
  declare(peer.port(), "Peer tool", false);
  nlohmann::json who = {{"kind", "agent"}, {"agent_slug", "ada"}, {"name", "Ada"}};
  auto reply = run(command(peer.port(), "/api/x?key=1", {{"requester", who}, {"no_prompt", true}}));
  EXPECT_EQ(reply["code"], "local_service_disabled");
  EXPECT_EQ(reply["reason"], "port_not_allowed");
  EXPECT_EQ(reply["port"], peer.port());
  EXPECT_EQ(reply["error"], "Port " + std::to_string(peer.port()) +
                                " is not on the list of local apps agents may reach. Allow it in "
                                "Nimbrook Rizodiv, under Settings > Local apps.");
  EXPECT_EQ(peer.lastRequest(), "") << "nothing reached the app";
  {
    std::lock_guard lock(eventsMu_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].first, "local_http:refused");
    EXPECT_EQ(events_[0].second["label"], "Peer tool");
    EXPECT_EQ(events_[0].second["agent"], "Ada");
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].first, "Nimbrook Rizodiv \u2014 blocked");
    EXPECT_EQ(notices_[0].second, "Ada tried to reach Peer tool on port " +
                                      std::to_string(peer.port()) +
                                      ". Allow it in Settings > Local apps.");
  }
  // A second refusal of the port within the hour shows nothing more.
  run(command(peer.port(), "/api/x", {{"requester", who}}));
  EXPECT_EQ(notices_.size(), 1u);

  // Another declared port may raise a permission prompt for a local-app grant.
  declare(5998, "Other tool", false);
  auto asked = run(command(5998, "/", {{"requester", who}}));
  EXPECT_EQ(asked["code"], "local_service_disabled");
  EXPECT_EQ(asked["prompted"], true) << asked;
  EXPECT_TRUE(asked.contains("approval_id"));
  EXPECT_EQ(asked["error"],
            "Port 5998 is not allowed yet. The owner has been asked on that "
            "computer to allow it; try again once they approve.");

  auto logs = GetLogs(*app_);
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0].Action, "local_http");
  EXPECT_EQ(logs[0].Status, "local_service_disabled");
  EXPECT_EQ(logs[0].Detail, "GET /api/x \u2192 local_service_disabled (port_not_allowed)");
  EXPECT_EQ(logs[0].Path, "127.0.0.1:" + std::to_string(peer.port()));

  // Once ticked, the call goes through and the entry counts the body bytes.
  EXPECT_EQ(SetLocalHTTPAllowed(*app_, peer.port(), true), "");
  EXPECT_EQ(run(command(peer.port(), "/status/404"))["status"], 404);
  logs = GetLogs(*app_);
  EXPECT_EQ(logs.back().Status, "HTTP 404");
  EXPECT_EQ(logs.back().Detail, "GET /status/404 \u2192 404, 12 B");

  SetLocalHTTPEnabled(*app_, false);
  reply = run(command(peer.port(), "/"));
  EXPECT_EQ(reply["reason"], "master_off");
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("Agents are not allowed"));
}

// Another user's program on the port, on either loopback address, gets neither
// the request nor its credentials, and the agent is told why; the refusal is
// logged as any other.
TEST_F(LocalHTTPTest, AnotherUsersListenerGetsNothing) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // On [::1] the call reaches it only because nothing answers on 127.0.0.1.
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    testing_peers::OtherUserPeer other({"listen", ip, "0"});
    const int port = std::stoi(other.line());
    declare(port, "Tool", true);
    auto reply = run(command(port, "/api/data",
                             {{"method", "POST"},
                              {"headers", pairs({{"Authorization", "Bearer person-secret"}})},
                              {"body_b64", base::base64Encode("private")}}));
    EXPECT_EQ(reply["code"], "local_service_other_user") << reply;
    EXPECT_EQ(reply["error"], "Port " + std::to_string(port) +
                                  " on this computer is held by a program of another user; "
                                  "nothing was sent to it.");
    EXPECT_FALSE(reply.contains("status"));
    // The connection ended before a byte of the request went out.
    EXPECT_EQ(other.line(), "got ");
    auto logs = GetLogs(*app_);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().Status, "local_service_other_user");
    EXPECT_EQ(logs.back().Detail, "POST /api/data \u2192 local_service_other_user");
  }
}

TEST_F(LocalHTTPTest, SettersAndReservedPorts) {
  declare(30200, "Builtin", false);
  EXPECT_EQ(SetLocalHTTPAllowed(*app_, 0, true), "That is not a port number.");
  EXPECT_EQ(SetLocalHTTPAllowed(*app_, 4000, true),
            "Port 4000 is not one of the local apps your agents have asked to reach.");
  EXPECT_EQ(SetLocalHTTPAllowed(*app_, 4000, false), "") << "unticking an unlisted port";
  EXPECT_EQ(SetLocalHTTPAllowed(*app_, 30200, true), "");
  EXPECT_EQ(app_->localHTTPPorts, std::vector<int>{30200});
  EXPECT_TRUE(appPortReserved(*app_, 31415));
  EXPECT_TRUE(appPortReserved(*app_, 30200));
  EXPECT_FALSE(appPortReserved(*app_, 30201));
}

TEST_F(LocalHTTPTest, UndeclaredPortIsRefusedSilently) {
  auto reply = run(command(5999, "/"));
  EXPECT_EQ(reply["reason"], "port_not_allowed");
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(notices_.empty());
}

}  // namespace
}  // namespace rizodiv::localrt
