#include "base/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/private_file.h"
#include "base/process.h"
#include "base/socket_owner.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/testing/tinyproxy.h"
#include "base/testing/ws_peer.h"
#include "testing/other_user.h"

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

class WebSocketOverBothSchemes : public ::testing::TestWithParam<bool> {};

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

TEST_P(WebSocketOverBothSchemes, BatchOfTextsArrivesAsFramesInOrder) {
  Peer peer(GetParam());
  auto conn = mustDial(peer.url("/echo"), withTestCA());
  const std::vector<std::string> batch = {"one", std::string(200000, 'z'), "", "three"};
  ASSERT_TRUE(conn->writeTexts(batch, seconds(5)));
  for (const std::string& message : batch) {
    auto echoed = conn->readMessage(in(seconds(5)));
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(*echoed, message);
  }
}

// Frames handed over without waiting keep their place among the writes that
// wait: the queued ones go first, binary stays binary, and a write queued
// behind them does not overtake them.
TEST_P(WebSocketOverBothSchemes, QueuedFramesGoOutInOrderWithWaitingWrites) {
  Peer peer(GetParam());
  auto conn = mustDial(peer.url("/echo"), withTestCA());
  auto first = conn->queueWrites({"a", std::string(200000, 'b')}, true, seconds(5));
  auto second = conn->queueWrites({"", "d"}, false, seconds(5));
  ASSERT_TRUE(conn->writeText("e", in(seconds(5))));
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(second.wait());
  const std::vector<std::pair<std::string, bool>> want = {
      {"a", true}, {std::string(200000, 'b'), true}, {"", false}, {"d", false}, {"e", false}};
  for (const auto& [message, wantBinary] : want) {
    bool binary = !wantBinary;
    auto echoed = conn->readMessage(in(seconds(5)), &binary);
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(*echoed, message);
    EXPECT_EQ(binary, wantBinary);
  }
}

// Runs of small frames go out gathered into few writes while the peer pings
// after every message it echoes: each pong the stream answers meanwhile must
// land between two frames, so the peer reads every message whole and in order
// (also around frames too large to gather) and every ping gets its pong.
TEST_P(WebSocketOverBothSchemes, GatheredFramesStayWholeBesidePongs) {
  Peer peer(GetParam());
  auto conn = mustDial(peer.url("/ping-echo"), withTestCA());
  std::vector<std::string> sent;
  for (int i = 0; i < 600; ++i) {
    const size_t size = i % 150 == 75 ? 40000 : static_cast<size_t>(i % 97) * 13;
    sent.push_back(std::to_string(i) + ":" + std::string(size, static_cast<char>('a' + i % 26)));
  }
  std::vector<WebSocketConn::PendingWrite> pending;
  for (size_t at = 0; at < sent.size(); at += 50) {
    pending.push_back(conn->queueWrites(
        std::vector<std::string>(sent.begin() + at, sent.begin() + at + 50), false, seconds(10)));
  }
  for (const std::string& want : sent) {
    auto echoed = conn->readMessage(in(seconds(10)));
    ASSERT_TRUE(echoed) << echoed.error().message();
    ASSERT_EQ(*echoed, want);
  }
  for (auto& p : pending) ASSERT_TRUE(p.wait());
  ASSERT_TRUE(conn->writeText("done", in(seconds(10))));
  auto last = conn->readMessage(in(seconds(20)));
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(*last, "pongs ok");
}

// Every length form of a frame header (7 bits, 16 bits, 64 bits) at its edges,
// and payloads that end at every position of the four-byte mask, arrive
// intact: in one queued run, which the connection frames and masks itself up
// to a size, and each alone, where the largest go through Beast.
TEST_P(WebSocketOverBothSchemes, MessagesOfEveryHeaderLengthArriveIntact) {
  Peer peer(GetParam());
  auto conn = mustDial(peer.url("/echo"), withTestCA());
  std::vector<std::string> sent;
  for (size_t size : {0, 1, 3, 7, 8, 9, 13, 125, 126, 127, 65535, 65536, 65537, 200003}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + size);
    sent.push_back(std::move(bytes));
  }
  ASSERT_TRUE(conn->queueWrites(sent, true, seconds(10)).wait());
  for (const std::string& message : sent) {
    ASSERT_TRUE(conn->writeBinary(message, in(seconds(10))));
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& want : sent) {
      bool binary = false;
      auto echoed = conn->readMessage(in(seconds(10)), &binary);
      ASSERT_TRUE(echoed) << echoed.error().message();
      ASSERT_EQ(echoed->size(), want.size());
      EXPECT_EQ(*echoed, want) << "a message of " << want.size() << " bytes";
      EXPECT_TRUE(binary);
    }
  }
}

TEST_P(WebSocketOverBothSchemes, ReadTellsBinaryMessagesFromText) {
  Peer peer(GetParam());
  auto conn = mustDial(peer.url("/echo"), withTestCA());
  const std::string bytes("\x00\x01\xff binary", 10);
  ASSERT_TRUE(conn->writeBinary(bytes, in(seconds(5))));
  ASSERT_TRUE(conn->writeText("text", in(seconds(5))));
  for (const auto& [want, wantBinary] : {std::pair{bytes, true}, std::pair{std::string("text"), false}}) {
    bool binary = !wantBinary;
    auto echoed = conn->readMessage(in(seconds(5)), &binary);
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(*echoed, want);
    EXPECT_EQ(binary, wantBinary);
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

INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketOverBothSchemes, ::testing::Values(false, true),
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

// A dial to a port of this computer that another user's program holds sends it
// nothing (no upgrade with the token, no TLS hello): on either loopback and by
// name, and on this computer's own network address (a listener on every
// address). Nobody's listener prints what it read before the connection closed.
TEST(WebSocketTest, DialSendsNothingToAnotherUsersListenerOnThisComputer) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Place {
    std::string listen;
    std::vector<std::string> hosts;
  };
  std::vector<Place> places = {{"127.0.0.1", {"127.0.0.1", "localhost"}},
                               {"::1", {"[::1]", "localhost"}}};
  if (auto own = testing_peers::networkAddressOfThisComputer()) places.push_back({"0.0.0.0", {*own}});
  for (const Place& place : places) {
    const std::string& ip = place.listen;
    testing_peers::OtherUserPeer other({"listen", ip, "0"});
    const std::string port = other.line();
    for (const std::string& host : place.hosts) {
      for (const std::string scheme : {"ws", "wss"}) {
        const std::string url = scheme + "://" + host + ":" + port + "/ws/device?token=s3cret";
        SCOPED_TRACE(url);
        DialOptions options;
        options.timeout = seconds(20);
        auto conn = WebSocketConn::dial(url, options);
        ASSERT_FALSE(conn);
        // The resolver names the IPv6 loopback only where a machine has IPv6
        // configured beyond it; elsewhere "localhost" never reaches [::1].
        if (host == "localhost" && ip == "::1" &&
            conn.error().message().find("Connection refused") != std::string::npos) {
          continue;
        }
        EXPECT_EQ(conn.error().code(), kOtherUserListensCode) << conn.error().message();
        EXPECT_NE(conn.error().message().find("another user holds the port"), std::string::npos)
            << conn.error().message();
        EXPECT_EQ(conn.error().message().find("s3cret"), std::string::npos);
        EXPECT_EQ(other.line(), "got ");
      }
    }
  }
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

// The peer's close frame decides whether a lane redials, so it must survive a
// teardown that fails after the frame arrived.
TEST(WebSocketTest, KeepsThePeersCloseCodeWhenTheConnectionIsResetAfterwards) {
  Peer peer(false);
  for (int i = 0; i < 5; ++i) {
    auto conn = mustDial(peer.url("/close-reset"), withTestCA());
    auto message = conn->readMessage(in(seconds(5)));
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().code(), kWebSocketClosedCode) << message.error().message();
    auto info = conn->closeInfo();
    ASSERT_TRUE(info) << message.error().message();
    EXPECT_EQ(info->code, 4001);
    EXPECT_EQ(info->reason, "bye now");
  }
}

// A connection that dies without a close frame says so by its errno, not by a close code.
TEST(WebSocketTest, AResetWithoutACloseFrameCarriesItsErrno) {
  Peer peer(false);
  auto conn = mustDial(peer.url("/reset"), withTestCA());
  auto message = conn->readMessage(in(seconds(5)));
  ASSERT_FALSE(message);
  EXPECT_TRUE(message.error().hasErrno(ECONNRESET)) << message.error().message();
  EXPECT_NE(message.error().codeInChain(), kWebSocketClosedCode);
  EXPECT_FALSE(conn->closeInfo());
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

// A peer that stops reading stalls one frame of the batch: that frame's deadline
// ends the batch and the connection.
TEST(WebSocketTest, BatchFailsWhenOneFrameOutlivesItsWait) {
  Peer peer(false);
  auto conn = mustDial(peer.url("/big?n=1"), withTestCA());
  const std::vector<std::string> batch(64, std::string(size_t{1} << 20, 'x'));
  const auto start = std::chrono::steady_clock::now();
  auto written = conn->writeTexts(batch, milliseconds(300));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), kWebSocketTimeoutCode) << written.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(60));
  EXPECT_FALSE(conn->writeText("gone", in(seconds(5))));
}

// A queued frame that outlives its wait fails its own hand-over with the timeout
// code, every frame queued behind it fails instead of waiting, and so does
// whatever is queued later.
TEST(WebSocketTest, QueuedFramesFailBehindOneThatOutlivesItsWait) {
  Peer peer(false);
  auto conn = mustDial(peer.url("/big?n=1"), withTestCA());
  std::vector<WebSocketConn::PendingWrite> pending;
  for (int i = 0; i < 64; ++i) {
    pending.push_back(conn->queueWrites({std::string(size_t{1} << 20, 'x')}, false,
                                        milliseconds(300)));
  }
  const auto start = std::chrono::steady_clock::now();
  // Some go out before the peer's buffers fill; from the first failure on,
  // every one fails, and the first failure is the timeout.
  std::optional<Error> firstFailure;
  for (auto& p : pending) {
    auto written = p.wait();
    if (firstFailure) {
      EXPECT_FALSE(written);
    } else if (!written) {
      firstFailure = written.error();
    }
  }
  ASSERT_TRUE(firstFailure);
  EXPECT_EQ(firstFailure->code(), kWebSocketTimeoutCode) << firstFailure->message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(60));
  EXPECT_FALSE(conn->queueWrites({"later"}, false, seconds(5)).wait());
  EXPECT_FALSE(conn->writeText("gone", in(seconds(5))));
}

// The failure hook of a hand-over runs once it fails (at once when it already
// has), never for one that was written.
TEST(WebSocketTest, FailureHookRunsOnlyForAFailedHandOver) {
  Peer peer(false);
  auto conn = mustDial(peer.url("/echo"), withTestCA());
  std::atomic<int> calls{0};
  auto count = [&calls] { ++calls; };
  auto written = conn->queueWrites({"a"}, false, seconds(5));
  written.onFailure(count);
  ASSERT_TRUE(written.wait());
  written.onFailure(count);
  // The close runs on the I/O thread, and a write queued before it runs may still
  // go out; once a read has failed, it has run.
  conn->closeTransport();
  while (conn->readMessage(in(seconds(10)))) {
  }
  auto failed = conn->queueWrites({"b"}, false, seconds(5));
  failed.onFailure(count);
  EXPECT_FALSE(failed.wait());
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (calls.load() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(calls.load(), 1);
  failed.onFailure(count);
  EXPECT_EQ(calls.load(), 2);
}

// A hand-over is finished once its frames are written or have failed, and not
// before.
TEST(WebSocketTest, PendingWriteIsFinishedOnlyOnceWrittenOrFailed) {
  EXPECT_TRUE(WebSocketConn::PendingWrite().finished());
  Peer peer(false);
  auto conn = mustDial(peer.url("/big?n=1"), withTestCA());
  auto first = conn->queueWrites({"a"}, false, seconds(30));
  ASSERT_TRUE(first.wait());
  EXPECT_TRUE(first.finished());
  // The peer stops reading once its queue of messages is full, so the last of
  // these is never written.
  std::vector<WebSocketConn::PendingWrite> pending;
  for (int i = 0; i < 64; ++i) {
    pending.push_back(conn->queueWrites({std::string(size_t{1} << 20, 'x')}, false, seconds(60)));
  }
  EXPECT_FALSE(pending.back().finished());
  conn->closeTransport();
  EXPECT_FALSE(pending.back().wait());
  EXPECT_TRUE(pending.back().finished());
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
  // The first deadline leaves the other thread a wide margin to move it, even on
  // a busy machine; the message comes only after that deadline has passed.
  const TimePoint first = in(seconds(1));
  std::jthread other([&] {
    std::this_thread::sleep_for(milliseconds(50));
    conn->setReadDeadline(in(seconds(30)));
    std::this_thread::sleep_until(first + milliseconds(250));
    (void)conn->writeText("late", in(seconds(5)));
  });
  auto message = conn->readMessage(first);
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(*message, "late");
}

// Proxies.

// The proxy variables a dial may read, set for one test and put back after it.
class ProxyEnv {
 public:
  ProxyEnv(std::optional<std::string> httpsProxy, std::optional<std::string> httpProxy,
           std::optional<std::string> noProxy = std::nullopt)
      : httpsProxy_("https_proxy", std::move(httpsProxy)),
        httpsProxyUpper_("HTTPS_PROXY", std::nullopt),
        httpProxy_("http_proxy", std::move(httpProxy)),
        httpProxyUpper_("HTTP_PROXY", std::nullopt),
        noProxy_("no_proxy", std::move(noProxy)),
        noProxyUpper_("NO_PROXY", std::nullopt) {}

 private:
  ScopedEnv httpsProxy_, httpsProxyUpper_, httpProxy_, httpProxyUpper_, noProxy_, noProxyUpper_;
};

// "host:port" of a ws or wss URL.
std::string authorityOf(const std::string& url) {
  const size_t start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

TEST(ProxyForURLTest, PicksTheSchemesVariableUnlessNoProxyCoversTheHost) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string url;
    Env env;
    std::optional<std::string> want;
  };
  const std::string p = "http://proxy.test:3128";
  const Case cases[] = {
      {"wss://example.com/x", {{"https_proxy", p}}, p},
      {"wss://example.com/x", {{"HTTPS_PROXY", p}}, p},
      {"wss://example.com/x", {{"https_proxy", p}, {"HTTPS_PROXY", "other:1"}}, p},
      {"wss://example.com/x", {{"https_proxy", ""}, {"HTTPS_PROXY", p}}, p},
      {"wss://example.com/x", {{"http_proxy", p}}, std::nullopt},
      {"ws://example.com/x", {{"http_proxy", p}, {"https_proxy", "other:1"}}, p},
      {"ws://example.com/x", {{"https_proxy", p}}, std::nullopt},
      {"wss://example.com/x", {}, std::nullopt},
      {"https://example.com/x", {{"https_proxy", p}}, std::nullopt},
      // Loopback is not exempt.
      {"wss://127.0.0.1:9000/x", {{"https_proxy", p}}, p},
      {"wss://localhost/x", {{"https_proxy", p}}, p},
      // Domains cover themselves and their subdomains, nothing else.
      {"wss://example.com/x", {{"https_proxy", p}, {"no_proxy", "example.com"}}, std::nullopt},
      {"wss://api.example.com/x", {{"https_proxy", p}, {"no_proxy", "example.com"}}, std::nullopt},
      {"wss://api.example.com/x", {{"https_proxy", p}, {"no_proxy", ".example.com"}}, std::nullopt},
      {"wss://example.com/x", {{"https_proxy", p}, {"no_proxy", ".example.com"}}, std::nullopt},
      {"wss://notexample.com/x", {{"https_proxy", p}, {"no_proxy", "example.com"}}, p},
      {"wss://example.com.evil.test/x", {{"https_proxy", p}, {"no_proxy", "example.com"}}, p},
      {"wss://example.com/x", {{"https_proxy", p}, {"no_proxy", "api.example.com"}}, p},
      // Lists, spaces, case, "*".
      {"wss://API.Example.COM/x",
       {{"https_proxy", p}, {"no_proxy", " other.org ,, EXAMPLE.com "}},
       std::nullopt},
      {"wss://example.com/x", {{"https_proxy", p}, {"no_proxy", "*"}}, std::nullopt},
      {"wss://example.com/x", {{"https_proxy", p}, {"no_proxy", "other.org"}}, p},
      {"wss://example.com/x", {{"https_proxy", p}, {"NO_PROXY", "example.com"}}, std::nullopt},
      {"wss://example.com/x",
       {{"https_proxy", p}, {"no_proxy", ""}, {"NO_PROXY", "example.com"}},
       std::nullopt},
      {"wss://example.com/x",
       {{"https_proxy", p}, {"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}},
       p},
      // Ports: the URL's effective port must match an entry that names one.
      {"wss://example.com/x", {{"https_proxy", p}, {"no_proxy", "example.com:443"}}, std::nullopt},
      {"wss://example.com:8443/x", {{"https_proxy", p}, {"no_proxy", "example.com:443"}}, p},
      {"ws://example.com/x", {{"http_proxy", p}, {"no_proxy", "example.com:80"}}, std::nullopt},
      {"wss://example.com:8443/x",
       {{"https_proxy", p}, {"no_proxy", "example.com:8443"}},
       std::nullopt},
      // IP addresses match exactly, never as a suffix.
      {"wss://127.0.0.1:9000/x", {{"https_proxy", p}, {"no_proxy", "127.0.0.1"}}, std::nullopt},
      {"wss://127.0.0.1:9000/x", {{"https_proxy", p}, {"no_proxy", "0.0.1"}}, p},
      {"wss://10.1.2.3/x", {{"https_proxy", p}, {"no_proxy", "1.2.3"}}, p},
      {"wss://127.0.0.1:9000/x", {{"https_proxy", p}, {"no_proxy", "127.0.0.1:9001"}}, p},
      {"wss://[::1]:9000/x", {{"https_proxy", p}, {"no_proxy", "::1"}}, std::nullopt},
      {"wss://[::1]:9000/x", {{"https_proxy", p}, {"no_proxy", "[::1]"}}, std::nullopt},
      {"wss://[::1]:9000/x", {{"https_proxy", p}, {"no_proxy", "[::1]:9000"}}, std::nullopt},
      {"wss://[::1]:9000/x", {{"https_proxy", p}, {"no_proxy", "[::1]:9001"}}, p},
      {"wss://[::1]:9000/x", {{"https_proxy", p}, {"no_proxy", "[0:0::1]"}}, std::nullopt},
      {"wss://[::2]:9000/x", {{"https_proxy", p}, {"no_proxy", "::1"}}, p},
  };
  for (const Case& c : cases) {
    std::string env;
    for (const auto& [name, value] : c.env) env += name + "=" + value + " ";
    SCOPED_TRACE(c.url + " with " + env);
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(proxyForURL(c.url, lookup), c.want);
  }
}

class WebSocketThroughProxy : public ::testing::TestWithParam<bool> {};

TEST_P(WebSocketThroughProxy, ReachesThePeerThroughTheEnvironmentsProxy) {
  Peer peer(GetParam());
  auto proxy = TinyProxy::start();
  ASSERT_TRUE(proxy) << proxy.error().message();
  ProxyEnv env((*proxy)->url(), (*proxy)->url());
  DialOptions options = withTestCA();
  options.proxyFromEnvironment = true;
  options.headers = {{"X-Probe", "through the tunnel"}};
  const std::string url = peer.url("/headers");
  auto conn = mustDial(url, options);

  // The upgrade reached the right path with our headers, end to end.
  auto probe = conn->readMessage(in(seconds(5)));
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(*probe, "through the tunnel");
  ASSERT_TRUE(conn->writeText("hello", in(seconds(5))));
  auto echoed = conn->readMessage(in(seconds(5)));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, "hello");
  const std::string log = (*proxy)->log();
  EXPECT_NE(log.find("CONNECT " + authorityOf(url) + " HTTP/1.1"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketThroughProxy, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(WebSocketProxyTest, ProxyDemandingCredentialsAdmitsOnlyTheRightOnes) {
  Peer peer(true);
  auto proxy = TinyProxy::start(TinyProxy::BasicAuth{"alice", "s3cr.et"});
  ASSERT_TRUE(proxy) << proxy.error().message();
  const std::string hostPort = "127.0.0.1:" + std::to_string((*proxy)->port());
  struct Case {
    std::string proxyValue;
    bool admitted;
  };
  const Case cases[] = {
      {"http://" + hostPort, false},
      {"http://alice:wrong.pw@" + hostPort, false},
      // Percent-decoded before use; without a scheme the value means http://.
      {"alice:s3cr%2Eet@" + hostPort, true},
      {"http://alice:s3cr.et@" + hostPort + "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxyValue);
    ProxyEnv env(c.proxyValue, std::nullopt);
    DialOptions options = withTestCA();
    options.proxyFromEnvironment = true;
    auto conn = WebSocketConn::dial(peer.url("/echo?token=tok3n-value"), options);
    if (c.admitted) {
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE((*conn)->writeText("admitted", in(seconds(5))));
      auto echoed = (*conn)->readMessage(in(seconds(5)));
      ASSERT_TRUE(echoed) << echoed.error().message();
      EXPECT_EQ(*echoed, "admitted");
      continue;
    }
    ASSERT_FALSE(conn);
    const std::string& text = conn.error().message();
    EXPECT_EQ(conn.error().code(), kWebSocketProxyRefusedCode) << text;
    // tinyproxy answers 407 without credentials and 401 to wrong ones.
    EXPECT_NE(text.find("refused the tunnel: HTTP/1.0 40"), std::string::npos) << text;
    EXPECT_FALSE(dialRefusal(conn.error()));
    for (const char* secret : {"wrong.pw", "s3cr", "tok3n-value"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST(WebSocketProxyTest, DialUsesTheEnvironmentOnlyWhenAskedAndSkipsNoProxyHosts) {
  Peer peer(true);
  struct Case {
    bool fromEnvironment;
    std::optional<std::string> noProxy;
    bool direct;
  };
  const Case cases[] = {
      {false, std::nullopt, true},
      {true, "localhost, 127.0.0.1", true},
      {true, "example.com", false},
      {true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fromEnvironment << " " << c.noProxy.value_or("(unset)"));
    // Nothing listens there: a dial that uses the proxy fails to connect.
    ProxyEnv env("http://127.0.0.1:1", "http://127.0.0.1:1", c.noProxy);
    DialOptions options = withTestCA();
    options.proxyFromEnvironment = c.fromEnvironment;
    auto conn = WebSocketConn::dial(peer.url("/echo"), options);
    if (c.direct) {
      EXPECT_TRUE(conn) << conn.error().message();
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("proxy 127.0.0.1:1: connect"), std::string::npos)
        << conn.error().message();
  }
}

TEST(WebSocketProxyTest, UnusableProxyValuesFailWithoutShowingTheCredentials) {
  struct Case {
    std::string value;
    std::string says;
  };
  const Case cases[] = {
      {"https://user:pa55word@127.0.0.1:3128", "proxy scheme \"https\" not supported"},
      {"SOCKS5://user:pa55word@127.0.0.1:1080", "proxy scheme \"socks5\" not supported"},
      {"http://user:pa55word@[::1", "bad proxy URL"},
      {"http://user:pa55word@127.0.0.1:99999", "bad proxy URL: bad port"},
      {"http://user:pa55word@", "bad proxy URL: missing host"},
      {"http://user:pa55word%zz@127.0.0.1:3128", "bad percent-encoding in proxy credentials"},
      {"user:pa55word://127.0.0.1", "bad proxy URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ProxyEnv env(c.value, std::nullopt);
    DialOptions options = withTestCA();
    options.proxyFromEnvironment = true;
    auto conn = WebSocketConn::dial("wss://127.0.0.1:1/", options);
    ASSERT_FALSE(conn);
    const std::string& text = conn.error().message();
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
  }
}

// A stand-in for a proxy, for answers a real one does not give: it takes one
// connection, records the request head, sends `reply` (nothing when empty) and
// then holds the connection until the client goes.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string reply) : reply_(std::move(reply)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("scripted proxy cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request head once it has arrived whole; nullopt after 10 s without.
  std::optional<std::string> request() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, seconds(10), [&] { return request_.has_value(); })) return std::nullopt;
    return request_;
  }

 private:
  static bool readable(int fd, const std::stop_token& stop) {
    pollfd p{fd, POLLIN, 0};
    while (!stop.stop_requested()) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve(const std::stop_token& stop) {
    if (!readable(listener_.get(), stop)) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!readable(conn.get(), stop)) return;
      const ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      request_ = head;
    }
    cv_.notify_all();
    if (!reply_.empty()) (void)::send(conn.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    while (readable(conn.get(), stop) && ::read(conn.get(), buf, sizeof buf) > 0) {
    }
  }

  std::string reply_;
  UniqueFd listener_;
  int port_ = 0;
  std::mutex mu_;  // guards request_
  std::condition_variable cv_;
  std::optional<std::string> request_;
  std::jthread thread_;  // last: stops and joins before the members it uses go
};

TEST(WebSocketProxyTest, AsksForATunnelToTheURLsHostAndPort) {
  struct Case {
    std::string url;
    std::string userInfo;
    std::string wantRequest;
  };
  const Case cases[] = {
      {"wss://example.com/x?token=tok3n-value", "",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
      {"ws://Example.com/x", "", "CONNECT Example.com:80 HTTP/1.1\r\nHost: Example.com:80\r\n\r\n"},
      {"wss://[::1]:4443/x", "us%40er:p%3Ass@",
       "CONNECT [::1]:4443 HTTP/1.1\r\nHost: [::1]:4443\r\nProxy-Authorization: Basic " +
           base64Encode("us@er:p:ss") + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ScriptedProxy proxy("HTTP/1.1 407 Who are you\r\nContent-Length: 0\r\n\r\n");
    const std::string proxyURL = proxy.url().insert(7, c.userInfo);
    ProxyEnv env(proxyURL, proxyURL);
    DialOptions options = withTestCA();
    options.proxyFromEnvironment = true;
    auto conn = WebSocketConn::dial(c.url, options);
    EXPECT_EQ(proxy.request(), c.wantRequest);
    ASSERT_FALSE(conn);
    const std::string& text = conn.error().message();
    EXPECT_EQ(conn.error().code(), kWebSocketProxyRefusedCode) << text;
    EXPECT_NE(text.find("HTTP/1.1 407 Who are you"), std::string::npos) << text;
    for (const std::string& secret : {std::string("p:ss"), std::string("p%3Ass"),
                                      base64Encode("us@er:p:ss"), std::string("tok3n-value")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST(WebSocketProxyTest, AnswersThatOpenNoUsableTunnelFailTheDial) {
  struct Case {
    std::string reply;
    std::string says;
    std::string code;
  };
  const Case cases[] = {
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "refused the tunnel: HTTP/1.1 502 Bad Gateway",
       kWebSocketProxyRefusedCode},
      {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n",
       "response head longer than 16384 bytes", ""},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed response: SSH-2.0-OpenSSH_9.2", ""},
      {"HTTP/1.1 200 Connection established\r\n\r\nearly", "unexpected data after its response",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ScriptedProxy proxy(c.reply);
    ProxyEnv env(proxy.url(), std::nullopt);
    DialOptions options = withTestCA();
    options.proxyFromEnvironment = true;
    auto conn = WebSocketConn::dial("wss://127.0.0.1:1/", options);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find(c.says), std::string::npos) << conn.error().message();
    EXPECT_EQ(conn.error().code(), c.code);
  }
}

TEST(WebSocketProxyTest, TimeoutAndCancelEndADialWaitingForTheProxy) {
  for (const bool byCancel : {false, true}) {
    SCOPED_TRACE(byCancel ? "cancel" : "timeout");
    ScriptedProxy proxy("");  // takes the CONNECT and never answers
    ProxyEnv env(proxy.url(), std::nullopt);
    ManualClock clock(TimePoint{} + std::chrono::hours(1));
    auto [ctx, cancel] = withCancel(background());
    DialOptions options = withTestCA(seconds(30));
    options.clock = &clock;
    options.cancel = ctx.get();
    options.proxyFromEnvironment = true;
    std::optional<Result<std::unique_ptr<WebSocketConn>>> conn;
    std::atomic<bool> ended = false;
    std::jthread dialer([&] {
      conn = WebSocketConn::dial("wss://127.0.0.1:1/", options);
      ended = true;
    });
    // The dial is now waiting for the proxy's answer.
    ASSERT_TRUE(proxy.request());
    if (byCancel) {
      cancel();
    } else {
      clock.advance(seconds(29));
      std::this_thread::sleep_for(milliseconds(50));
      EXPECT_FALSE(ended) << "ended before its timeout";
      clock.advance(seconds(1));
    }
    dialer.join();
    ASSERT_TRUE(conn.has_value());
    ASSERT_FALSE(*conn);
    EXPECT_EQ(conn->error().code(), byCancel ? kWebSocketCanceledCode : kWebSocketTimeoutCode)
        << conn->error().message();
  }
}

}  // namespace
}  // namespace base
