#include "base/websocket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "base/testing/ws_peer.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TimePoint in(Duration d) { return Clock::real().now() + d; }

DialOptions withTestCA(Duration timeout = seconds(10)) {
  DialOptions options;
  options.caFile = TestCA::get().caFile();
  options.timeout = timeout;
  return options;
}

std::unique_ptr<WebSocketConn> mustDial(const std::string& url, const DialOptions& options) {
  auto conn = WebSocketConn::dial(url, options);
  if (!conn) throw std::runtime_error(conn.error().message());
  return std::move(*conn);
}

class WebSocketOverBothSchemes : public testing::TestWithParam<bool> {};

TEST_P(WebSocketOverBothSchemes, SendsHeadersAndEchoesTextAndBinary) {
  Peer peer(GetParam());
  DialOptions options = withTestCA();
  options.headers = {{"X-Probe", "probe-value"}};
  auto conn = mustDial(peer.url("/headers"), options);

  auto probe = conn->readMessage(in(seconds(5)));
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(*probe, "probe-value");

  const std::string large(200000, 'z');  // several TCP segments and TLS records
  for (const std::string& message : {std::string("hello"), large}) {
    ASSERT_TRUE(conn->writeText(message, in(seconds(5))));
    auto echoed = conn->readMessage(in(seconds(5)));
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(*echoed, message);
  }
}

TEST_P(WebSocketOverBothSchemes, DialTimesOutWhenTheHandshakeNeverCompletes) {
  Peer peer(GetParam());
  const auto start = std::chrono::steady_clock::now();
  auto conn = WebSocketConn::dial(peer.silentURL(), withTestCA(milliseconds(300)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code(), kWebSocketTimeoutCode) << conn.error().message();
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, seconds(3));
}

INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketOverBothSchemes, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(WebSocketTest, RefusesServerCertificateFromAnUntrustedAuthority) {
  Peer peer(true);
  DialOptions options;  // the system's authorities, which never signed the test CA
  options.timeout = seconds(5);
  auto conn = WebSocketConn::dial(peer.url("/echo"), options);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message().find("tls handshake"), std::string::npos)
      << conn.error().message();
}

TEST(WebSocketTest, RefusedUpgradeCarriesStatusAndBodyAndHidesTheToken) {
  Peer peer(false);
  auto conn = WebSocketConn::dial(peer.url("/refuse?token=s3cret&x=1"), withTestCA());
  ASSERT_FALSE(conn);
  const Error& err = conn.error();
  EXPECT_EQ(err.code(), "http_401");
  auto refusal = dialRefusal(err);
  ASSERT_TRUE(refusal) << err.message();
  EXPECT_EQ(refusal->status, 401);
  EXPECT_EQ(refusal->body, "no entry for you");
  EXPECT_EQ(err.message().find("s3cret"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("token=REDACTED"), std::string::npos) << err.message();
}

TEST(WebSocketTest, OtherDialFailuresCarryNoRefusal) {
  auto conn = WebSocketConn::dial("http://127.0.0.1:1/?token=s3cret", DialOptions{});
  ASSERT_FALSE(conn);
  EXPECT_FALSE(dialRefusal(conn.error()));
  EXPECT_EQ(conn.error().message().find("s3cret"), std::string::npos);
}

TEST(WebSocketTest, ReadLimitAdmitsMessagesUpToItAndEndsTheConnectionBeyond) {
  struct Case {
    int size;
    size_t limit;
    bool fits;
  };
  Peer peer(false);
  for (const Case& c : {Case{1000, 1000, true}, Case{1001, 1000, false}}) {
    SCOPED_TRACE(c.size);
    auto conn = mustDial(peer.url("/big?n=" + std::to_string(c.size)), withTestCA());
    conn->setReadLimit(c.limit);
    auto message = conn->readMessage(in(seconds(5)));
    if (c.fits) {
      ASSERT_TRUE(message) << message.error().message();
      EXPECT_EQ(message->size(), static_cast<size_t>(c.size));
      continue;
    }
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().code(), kWebSocketMessageTooBigCode);
    auto again = conn->readMessage(in(seconds(5)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), kWebSocketMessageTooBigCode);
    EXPECT_FALSE(conn->writeText("still there?", in(seconds(5))));
  }
}

TEST(WebSocketTest, ReadsThePeersCloseCodeAndReason) {
  Peer peer(false);
  auto conn = mustDial(peer.url("/close"), withTestCA());
  EXPECT_FALSE(conn->closeInfo());
  auto message = conn->readMessage(in(seconds(5)));
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().code(), kWebSocketClosedCode) << message.error().message();
  auto info = conn->closeInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 4001);
  EXPECT_EQ(info->reason, "bye now");
}

TEST(WebSocketTest, CancelDuringDialReturnsPromptly) {
  Peer peer(false);
  auto [ctx, cancel] = withCancel(background());
  DialOptions options = withTestCA(seconds(30));
  options.cancel = ctx.get();
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto conn = WebSocketConn::dial(peer.silentURL(), options);
  ASSERT_FALSE(conn);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  EXPECT_TRUE(conn.error().is(kCanceled)) << conn.error().message();
  EXPECT_EQ(conn.error().code(), kWebSocketCanceledCode);
}

TEST(WebSocketTest, DialWithAnEndedContextFailsAtOnce) {
  Peer peer(false);
  auto [ctx, cancel] = withCancel(background());
  cancel();
  DialOptions options = withTestCA();
  options.cancel = ctx.get();
  auto conn = WebSocketConn::dial(peer.url("/echo"), options);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is(kCanceled)) << conn.error().message();
}

TEST(WebSocketTest, PongHandlerRunsAfterPing) {
  Peer peer(false);
  auto conn = mustDial(peer.url("/echo"), withTestCA());
  std::atomic<int> pongs = 0;
  conn->setPongHandler([&] { ++pongs; });
  ASSERT_TRUE(conn->ping(in(seconds(5))));
  // The peer answers the ping before it echoes what follows it.
  ASSERT_TRUE(conn->writeText("after the ping", in(seconds(5))));
  auto echoed = conn->readMessage(in(seconds(5)));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(pongs.load(), 1);
}

TEST(WebSocketTest, CloseTransportFromAnotherThreadUnblocksARead) {
  Peer peer(false);
  auto conn = mustDial(peer.url("/echo"), withTestCA());
  std::jthread closer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    conn->closeTransport();
    conn->closeTransport();
  });
  const auto start = std::chrono::steady_clock::now();
  auto message = conn->readMessage(in(seconds(30)));
  ASSERT_FALSE(message);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  closer.join();
  EXPECT_FALSE(conn->readMessage(in(seconds(5))));
  EXPECT_FALSE(conn->writeText("gone", in(seconds(5))));
}

TEST(WebSocketTest, ReadFailsAtItsDeadline) {
  Peer peer(false);
  auto conn = mustDial(peer.url("/echo"), withTestCA());
  const auto start = std::chrono::steady_clock::now();
  auto message = conn->readMessage(in(milliseconds(150)));
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().code(), kWebSocketTimeoutCode) << message.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(140));
}

TEST(WebSocketTest, ReadDeadlineMovedLaterFromAnotherThreadKeepsTheReadWaiting) {
  Peer peer(false);
  auto conn = mustDial(peer.url("/echo"), withTestCA());
  std::jthread other([&] {
    std::this_thread::sleep_for(milliseconds(50));
    conn->setReadDeadline(in(seconds(5)));
    std::this_thread::sleep_for(milliseconds(250));  // past the first deadline
    (void)conn->writeText("late", in(seconds(5)));
  });
  auto message = conn->readMessage(in(milliseconds(150)));
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(*message, "late");
}

}  // namespace
}  // namespace base
