#include "testing/fake_cloud.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/websocket.h"

namespace testing_peers {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits for I/O of another process, not timing rules: generous on purpose.
constexpr auto kWait = seconds(10);

base::TimePoint in(base::Duration d) { return base::Clock::real().now() + d; }

std::string wssURL(const FakeCloud& cloud, const std::string& path) {
  std::string url = cloud.server() + path;
  url.replace(0, std::string("https").size(), "wss");
  return url;
}

base::DialOptions dialOptions(const FakeCloud& cloud, base::Duration timeout = kWait) {
  base::DialOptions options;
  options.caFile = cloud.caFile();
  options.timeout = timeout;
  return options;
}

std::unique_ptr<base::WebSocketConn> mustDial(const FakeCloud& cloud, const std::string& path) {
  auto conn = base::WebSocketConn::dial(wssURL(cloud, path), dialOptions(cloud));
  if (!conn) throw std::runtime_error(conn.error().message());
  return std::move(*conn);
}

TEST(FakeCloudTest, DeviceSocketCarriesMessagesBothWaysAndIsRecorded) {
  FakeCloud cloud;
  auto conn = mustDial(cloud, "/ws/device?token=abc");
  ASSERT_TRUE(conn->writeText(R"({"type":"device.hello","platform":"linux"})", in(kWait)));

  auto upgrade = cloud.waitForKind("upgrade", kWait);
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)["path"], "/ws/device");
  EXPECT_EQ((*upgrade)["query"]["token"], "abc");
  EXPECT_EQ((*upgrade)["conn"], 1);
  EXPECT_EQ((*upgrade)["headers"]["upgrade"], "websocket");
  auto hello = cloud.waitForKind("message", kWait);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["conn"], 1);
  EXPECT_EQ((*hello)["json"]["type"], "device.hello");
  EXPECT_EQ((*hello)["text"], R"({"type":"device.hello","platform":"linux"})");
  EXPECT_EQ(cloud.sockets(), std::vector<std::string>{"1"});

  // A ping first: the client answers it while reading the message behind it.
  ASSERT_TRUE(cloud.ping());
  ASSERT_TRUE(cloud.send({{"type", "status"}, {"id", "c-1"}}));
  auto command = conn->readMessage(in(kWait));
  ASSERT_TRUE(command) << command.error().message();
  EXPECT_EQ(*command, R"({"id":"c-1","type":"status"})");
  EXPECT_TRUE(cloud.waitForKind("pong", kWait));

  // The cursor moved past the hello: only a later message matches now.
  EXPECT_FALSE(cloud.waitForKind("message", milliseconds(100)));
  ASSERT_TRUE(conn->writeText("not json", in(kWait)));
  auto raw = cloud.waitForKind("message", kWait);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["text"], "not json");
  EXPECT_TRUE((*raw)["json"].is_null());

  conn->closeTransport();
  auto closed = cloud.waitForKind("closed", kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["conn"], 1);
  EXPECT_TRUE((*closed)["code"].is_null());  // no close frame came
  EXPECT_TRUE(cloud.sockets().empty());
  EXPECT_FALSE(cloud.sendText("anyone?"));
  EXPECT_FALSE(cloud.ping(1));
}

TEST(FakeCloudTest, ScriptedUpgradeAnswersAreTakenInOrderThenAccepted) {
  FakeCloud cloud;
  cloud.queueUpgrades({{{"status", 403}, {"body", "device revoked"}},
                       {{"status", 404}, {"body", "no such agent"}}});
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : {Case{403, "device revoked"}, Case{404, "no such agent"}}) {
    SCOPED_TRACE(c.status);
    auto conn = base::WebSocketConn::dial(wssURL(cloud, "/ws/device/agent-7?token=old"),
                                          dialOptions(cloud));
    ASSERT_FALSE(conn);
    auto refusal = base::dialRefusal(conn.error());
    ASSERT_TRUE(refusal) << conn.error().message();
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->body, c.body);
    auto upgrade = cloud.waitForKind("upgrade", kWait);
    ASSERT_TRUE(upgrade);
    EXPECT_EQ((*upgrade)["agent"], "agent-7");
    EXPECT_TRUE((*upgrade)["conn"].is_null());
  }
  auto conn = mustDial(cloud, "/ws/device/agent-7?token=old");
  auto upgrade = cloud.waitForKind("upgrade", kWait);
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)["conn"], 1);  // refusals use up no socket id
}

TEST(FakeCloudTest, CloseFrameAndDropReachTheClient) {
  FakeCloud cloud;
  auto first = mustDial(cloud, "/ws/device?token=abc");
  auto second = mustDial(cloud, "/ws/device?token=abc");
  ASSERT_TRUE(cloud.waitFor(
      [](const nlohmann::json& e) { return e["kind"] == "upgrade" && e["conn"] == 2; }, kWait));

  ASSERT_TRUE(cloud.close(4001, "token_revoked", 1));
  auto read = first->readMessage(in(kWait));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), base::kWebSocketClosedCode) << read.error().message();
  auto info = first->closeInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 4001);
  EXPECT_EQ(info->reason, "token_revoked");
  auto closed = cloud.waitForKind("closed", kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["conn"], 1);
  EXPECT_EQ((*closed)["code"], 4001);  // the client's answering close frame

  // 0 is the newest open socket: the second.
  ASSERT_TRUE(cloud.drop());
  read = second->readMessage(in(kWait));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().code(), base::kWebSocketTimeoutCode) << read.error().message();
  EXPECT_FALSE(second->closeInfo());
  closed = cloud.waitForKind("closed", kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["conn"], 2);
  EXPECT_TRUE((*closed)["code"].is_null());
  EXPECT_FALSE(cloud.close(1000, "again", 1));
}

TEST(FakeCloudTest, StalledConnectionsHoldTheHandshakeUntilReleased) {
  FakeCloud cloud;
  cloud.stallNext(1);
  auto stalled = base::WebSocketConn::dial(wssURL(cloud, "/ws/device?token=abc"),
                                           dialOptions(cloud, milliseconds(300)));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().code(), base::kWebSocketTimeoutCode) << stalled.error().message();
  auto tcp = cloud.waitForKind("tcp", kWait);
  ASSERT_TRUE(tcp);
  EXPECT_EQ((*tcp)["stalled"], true);

  // A stall left pending is cancelled by the release too.
  cloud.stallNext(1);
  cloud.releaseStalled();
  auto conn = mustDial(cloud, "/ws/device?token=abc");
  tcp = cloud.waitForKind("tcp", kWait);
  ASSERT_TRUE(tcp);
  EXPECT_EQ((*tcp)["stalled"], false);
  EXPECT_TRUE(cloud.waitForKind("upgrade", kWait));
}

TEST(FakeCloudTest, ScriptedRouteAnswersInOrderRepeatsItsLastAndRecordsRequests) {
  FakeCloud cloud;
  const std::string path = "/api/auth/device-token/refresh";
  cloud.route("POST", path,
              {{{"status", 200}, {"json", {{"token", "t-2"}}}},
               {{"status", 401}, {"body", "expired"}, {"headers", {{"X-Reason", "old"}}}}});
  cloud.route("GET", "/slow", {{{"status", 200}, {"body", "late"}, {"delay_ms", 3000}}});

  auto post = [&](const std::string& where) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = cloud.server() + where;
    request.caFile = cloud.caFile();
    request.headers = {{"Authorization", "Bearer t-1"}, {"Content-Type", "application/json"}};
    request.body = R"({"device":"d-1"})";
    request.timeout = kWait;
    auto response = base::httpDo(request);
    if (!response) throw std::runtime_error(response.error().message());
    return *response;
  };
  struct Want {
    int status;
    std::string body;
  };
  for (const Want& want :
       {Want{200, R"({"token":"t-2"})"}, Want{401, "expired"}, Want{401, "expired"}}) {
    const base::HttpResponse response = post(path);
    EXPECT_EQ(response.status, want.status);
    EXPECT_EQ(response.body, want.body);
  }
  EXPECT_EQ(post(path).header("X-Reason"), "old");
  EXPECT_EQ(post(path).header("Content-Type"), "text/plain; charset=utf-8");
  const base::HttpResponse unrouted = post("/api/other");
  EXPECT_EQ(unrouted.status, 404);
  EXPECT_EQ(unrouted.body, "no route");

  auto request = cloud.waitForKind("http", kWait);
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["method"], "POST");
  EXPECT_EQ((*request)["path"], path);
  EXPECT_EQ((*request)["headers"]["authorization"], "Bearer t-1");
  EXPECT_EQ((*request)["body"], R"({"device":"d-1"})");
  EXPECT_EQ((*request)["json"]["device"], "d-1");

  base::HttpRequest slow;
  slow.url = cloud.server() + "/slow";
  slow.caFile = cloud.caFile();
  slow.timeout = milliseconds(300);
  auto late = base::httpDo(slow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().codeInChain(), base::kHttpTimeoutCode) << late.error().message();
}

}  // namespace
}  // namespace testing_peers
