#include "rizodiv/screen/loopback_screen.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/private_file.h"
#include "base/testing/no_free_descriptor.h"
#include "base/testing/thread_count.h"
#include "base/websocket.h"
#include "testing/other_user.h"

namespace rizodiv::screen {
namespace {

using namespace std::chrono_literals;

base::UniqueFd connectNow(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(base::testing::connectTo(fd.get(), port));
  return fd;
}

// Whether the server closed `fd` (unanswered) within 30 s.
bool closedByServer(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return ::read(fd, &c, 1) == 0;
}

// A server whose current stream is "local-1", recording what it hands the page.
class LoopbackScreenTest : public testing::Test {
 protected:
  void SetUp() override {
    loopbackScreenServer::hooks h;
    h.current = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      return id == current_;
    };
    h.emit = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      emitted_.push_back(nlohmann::json::parse(text));
    };
    h.ended = [this] {
      std::lock_guard lock(mu_);
      ++ended_;
      changed_.notify_all();
    };
    auto started = loopbackScreenServer::start(std::move(h));
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    lane_ = server_->laneURL();
    const size_t colon = lane_.find(':', 5);
    port_ = static_cast<uint16_t>(std::stoi(lane_.substr(colon + 1)));
    token_ = lane_.substr(lane_.find("token=") + 6);
  }

  std::string screenURL() const {
    std::string u = lane_;
    return u.replace(u.find("/ws/device?"), 11, "/ws/device-screen?");
  }

  std::unique_ptr<base::WebSocketConn> dial() {
    base::DialOptions options;
    options.timeout = 30s;
    auto conn = base::WebSocketConn::dial(screenURL(), options);
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  }

  // The whole answer of the server to one raw request.
  std::string raw(const std::string& request) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!base::testing::connectTo(fd, port_)) {
      ::close(fd);
      return "";
    }
    return exchange(fd, request);
  }

  // Sends `request` on the connected `fd` and reads until the server closes (or 30 s
  // pass without a byte); closes `fd`.
  static std::string exchange(int fd, const std::string& request) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    }
    ::close(fd);
    return out;
  }

  // The stream of the open view dials and is answered.
  void expectStreamGetsIn() {
    auto conn = dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->writeText(R"({"type":"screen.hello","stream_id":"local-1"})",
                                base::Clock::real().now() + 30s));
    EXPECT_EQ(read(*conn), (nlohmann::json{{"type", "screen.ready"}}));
  }

  static nlohmann::json read(base::WebSocketConn& c) {
    auto m = c.readMessage(base::Clock::real().now() + 30s);
    if (!m) return {{"read_error", m.error().message()}};
    return nlohmann::json::parse(*m);
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::string current_ = "local-1";
  std::vector<nlohmann::json> emitted_;
  int ended_ = 0;
  std::unique_ptr<loopbackScreenServer> server_;
  std::string lane_;
  std::string token_;
  uint16_t port_ = 0;
};

TEST_F(LoopbackScreenTest, LaneAddressIsLoopbackWithA64HexToken) {
  EXPECT_TRUE(lane_.starts_with("ws://127.0.0.1:")) << lane_;
  ASSERT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Only the program's own stream gets through: the token, the loopback host it
// listens on, and no web page's Origin.
TEST_F(LoopbackScreenTest, RequestsThatAreNotTheStreamsOwnAreRefused) {
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  std::string lastDiffers = token_;
  lastDiffers.back() = lastDiffers.back() == '0' ? '1' : '0';
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const struct {
    std::string name, target, headers, status;
  } cases[] = {
      {"other path", "/ws/device?token=" + token_, "Host: " + host + "\r\n" + upgrade, "404"},
      {"no token", "/ws/device-screen", "Host: " + host + "\r\n" + upgrade, "403"},
      {"63 characters", "/ws/device-screen?token=" + token_.substr(1), "Host: " + host + "\r\n" + upgrade, "403"},
      {"65 characters", "/ws/device-screen?token=" + token_ + "a", "Host: " + host + "\r\n" + upgrade, "403"},
      {"last character", "/ws/device-screen?token=" + lastDiffers, "Host: " + host + "\r\n" + upgrade, "403"},
      {"another host", "/ws/device-screen?token=" + token_, "Host: rebound.example:" + std::to_string(port_) + "\r\n" + upgrade, "403"},
      {"a page's origin", "/ws/device-screen?token=" + token_,
       "Host: " + host + "\r\nOrigin: http://127.0.0.1\r\n" + upgrade, "403"},
      {"no upgrade", "/ws/device-screen?token=" + token_, "Host: " + host + "\r\n", "400"},
  };
  for (const auto& c : cases) {
    const std::string answer = raw("GET " + c.target + " HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << answer;
    if (c.status == "403") {
      EXPECT_TRUE(answer.ends_with("forbidden")) << c.name;
    }
  }
}

// A connection that arrives while the process has no descriptor to spare waits: the
// server neither spins on its listener nor gives it up.
TEST_F(LoopbackScreenTest, RunningOutOfDescriptorsNeitherSpinsNorEndsTheServer) {
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::chrono::nanoseconds used;
  {
    base::testing::NoFreeDescriptor none;
    ASSERT_TRUE(base::testing::connectTo(waiting, port_));
    const auto before = base::testing::processCpuTime();
    std::this_thread::sleep_for(2s);
    used = base::testing::processCpuTime() - before;
  }
  // Trying again at once would take a core's share of those two seconds.
  EXPECT_LT(used, 150ms);
  ::close(waiting);
  // (The waiting one may have been taken and dropped when a descriptor freed up for
  // a moment; what counts is that the server still serves.)
  const std::string answer = raw("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
}

TEST_F(LoopbackScreenTest, FramesOfTheCurrentStreamReachThePageAndAreAcknowledged) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  const auto now = [] { return base::Clock::real().now() + 30s; };
  ASSERT_TRUE(conn->writeText(R"({"type":"screen.hello","stream_id":"local-1"})", now()));
  EXPECT_EQ(read(*conn), (nlohmann::json{{"type", "screen.ready"}}));
  // Garbage and other types are passed over without an answer.
  ASSERT_TRUE(conn->writeText("not json", now()));
  ASSERT_TRUE(conn->writeText(R"({"type":"screen.other"})", now()));
  ASSERT_TRUE(conn->writeText(
      R"({"type":"screen.frame","seq":7,"data":"/9j/","display_id":"d1","logical_w":800,"logical_h":600,"width":400,"height":300})",
      now()));
  EXPECT_EQ(read(*conn), (nlohmann::json{{"type", "screen.ack"}, {"seq", 7}}));
  // A frame without a picture is acknowledged too, and shows nothing.
  ASSERT_TRUE(conn->writeText(R"({"type":"screen.frame","seq":8})", now()));
  EXPECT_EQ(read(*conn), (nlohmann::json{{"type", "screen.ack"}, {"seq", 8}}));
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(emitted_[0], (nlohmann::json{{"type", "frame"},
                                           {"data", "/9j/"},
                                           {"display_id", "d1"},
                                           {"tile", {{"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}}},
                                           {"view", {{"mode", "display"}, {"display_id", "d1"}}},
                                           {"metadata",
                                            {{"deviceWidth", 800},
                                             {"deviceHeight", 600},
                                             {"width", 400},
                                             {"height", 300}}}}));
    // The view moved on to another stream: the next frame stops this one.
    current_ = "local-2";
  }
  ASSERT_TRUE(conn->writeText(R"({"type":"screen.frame","seq":9,"data":"x"})", now()));
  EXPECT_EQ(read(*conn), (nlohmann::json{{"type", "screen.stop"}}));
  EXPECT_TRUE(read(*conn).contains("read_error"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(ended_, 0);
}

// Connections that stay silent, or send a byte now and then, wait on the
// server's one front thread: none costs a thread, and the stream still gets in.
TEST_F(LoopbackScreenTest, SilentAndSlowConnectionsTakeNoThreadEach) {
  const size_t before = base::testing::threadCount();
  std::vector<base::UniqueFd> held;
  {
    base::testing::ThreadPeak peak;
    for (size_t i = 0; i + 4 < loopbackScreenServer::kMaxConnections; ++i) {
      held.push_back(connectNow(port_));
    }
    const std::string head = "GET /ws/device-screen?token=" + token_ + " HTTP/1.1\r\n";
    for (size_t step = 0; step < 20; ++step) {
      // Every other one sends the next byte of a head that never ends.
      for (size_t i = 1; i < held.size(); i += 2) {
        ASSERT_EQ(::send(held[i].get(), &head[step], 1, MSG_NOSIGNAL), 1);
      }
      std::this_thread::sleep_for(100ms);
    }
    // The sampler itself counts.
    EXPECT_LE(peak.peak(), before + 2);
  }

  expectStreamGetsIn();
}

// A request is bounded as a whole, as its head is: a stream's request that
// promises a body, or a handshake whose hello stops halfway, is ended within the
// request's time (5 s) rather than held for good; a full cap of them leaves the
// view open to the stream once they are gone.
TEST_F(LoopbackScreenTest, RequestsThatStallAfterTheirHeadAreEndedInTime) {
  const std::string head = "GET /ws/device-screen?token=" + token_ +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct stall {
    const char* what;
    std::string rest;   // what follows the head's common lines
    bool halfHello;     // after the handshake, the first bytes of a hello only
  };
  const stall stalls[] = {
      {"a body of a million bytes", "Content-Length: 1000000\r\n\r\n", false},
      {"a chunked body", "Transfer-Encoding: chunked\r\n\r\n", false},
      {"half a hello", "\r\n", true},
  };
  std::vector<base::UniqueFd> held;
  std::vector<const char*> what;
  for (size_t i = 0; i < loopbackScreenServer::kMaxConnections; ++i) {
    const stall& s = stalls[i % std::size(stalls)];
    auto fd = connectNow(port_);
    const std::string request = head + s.rest;
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    if (s.halfHello) {
      timeval tv{30, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string answer;
      char c;
      while (answer.find("\r\n\r\n") == std::string::npos && ::read(fd.get(), &c, 1) == 1) answer += c;
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
      // A masked text frame whose length is still to come.
      ASSERT_EQ(::send(fd.get(), "\x81\xfe", 2, MSG_NOSIGNAL), 2);
    }
    held.push_back(std::move(fd));
    what.push_back(s.what);
  }
  // Wide of the 5 s: a loaded machine still makes it, a request held for good never.
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (size_t i = 0; i < held.size(); ++i) {
    bool ended = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{held[i].get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      const ssize_t n = ::read(held[i].get(), buf, sizeof buf);
      if (n <= 0) {
        ended = true;
        break;
      }
    }
    EXPECT_TRUE(ended) << what[i] << " was still held";
  }
  held.clear();
  // The server closes its ends a moment after ours saw them end.
  std::string answer;
  for (int i = 0; i < 300 && !answer.starts_with("HTTP/1.1 404"); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    answer = raw("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  expectStreamGetsIn();
}

TEST_F(LoopbackScreenTest, ConnectionsPastTheCapAreClosedAtOnce) {
  std::vector<base::UniqueFd> held;
  for (size_t i = 0; i < loopbackScreenServer::kMaxConnections; ++i) held.push_back(connectNow(port_));
  auto over = connectNow(port_);
  EXPECT_TRUE(closedByServer(over.get()));
  // Those held stay: one of them still gets its answer.
  EXPECT_TRUE(exchange(held[0].release(), "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")
                  .starts_with("HTTP/1.1 404"));
  held.clear();
  // Once they are gone, the stream gets in (the server notices their ends a
  // moment later).
  std::string answer;
  for (int i = 0; i < 300 && !answer.starts_with("HTTP/1.1 404"); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    answer = raw("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
}

// Another user of this computer who finds the port gets nothing: its
// connections are closed unanswered, cost no thread, and the view goes on.
TEST_F(LoopbackScreenTest, AnotherUsersConnectionsAreClosedUnserved) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const size_t before = base::testing::threadCount();
  {
    base::testing::ThreadPeak peak;
    testing_peers::OtherUserPeer holder({"hold", std::to_string(port_), "300"});
    EXPECT_EQ(holder.line(), "opened 300");
    std::this_thread::sleep_for(1s);
    // The sampler itself counts.
    EXPECT_LE(peak.peak(), before + 2);
  }

  const std::string host = "127.0.0.1:" + std::to_string(port_);
  testing_peers::OtherUserPeer asker(
      {"connect", std::to_string(port_),
       "GET /ws/device-screen?token=" + token_ + " HTTP/1.1\\r\\nHost: " + host +
           "\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\nSec-WebSocket-Version: 13\\r\\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n"});
  EXPECT_EQ(asker.line(), "closed");

  expectStreamGetsIn();
}

TEST_F(LoopbackScreenTest, AHelloForAnotherStreamIsClosedAsUnknown) {
  for (const char* id : {"local-9", ""}) {
    auto conn = dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->writeText(nlohmann::json{{"type", "screen.hello"}, {"stream_id", id}}.dump(),
                                base::Clock::real().now() + 30s));
    EXPECT_TRUE(read(*conn).contains("read_error"));
    ASSERT_TRUE(conn->closeInfo()) << id;
    EXPECT_EQ(conn->closeInfo()->code, 4004);
    EXPECT_EQ(conn->closeInfo()->reason, "unknown_stream");
  }
}

TEST_F(LoopbackScreenTest, TheStreamsOwnCloseTellsTheView) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->writeText(R"({"type":"screen.hello","stream_id":"local-1"})",
                              base::Clock::real().now() + 30s));
  EXPECT_EQ(read(*conn)["type"], "screen.ready");
  conn.reset();
  std::unique_lock lock(mu_);
  EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return ended_ == 1; }));
}

TEST(FrameEnvelopeTest, TileAndViewOfTheFrameAreKept) {
  const nlohmann::json frame = {{"data", "AA=="},
                                {"display_id", "d2"},
                                {"tile", {{"x", 10}, {"y", 20}, {"w", 300}, {"h", 200}}},
                                {"view", {{"mode", "window"}, {"window_id", "7"}}},
                                {"logical_w", 1}, {"logical_h", 1}, {"width", 150}, {"height", 100}};
  auto envelope = frameEnvelope(frame);
  ASSERT_TRUE(envelope);
  const auto e = nlohmann::json::parse(*envelope);
  EXPECT_EQ(e["tile"], frame["tile"]);
  EXPECT_EQ(e["view"], frame["view"]);
  EXPECT_EQ(e["metadata"], (nlohmann::json{{"deviceWidth", 300}, {"deviceHeight", 200},
                                            {"width", 150}, {"height", 100}}));
  EXPECT_FALSE(frameEnvelope({{"data", ""}}));
  EXPECT_FALSE(frameEnvelope({{"data", 5}}));
}

}  // namespace
}  // namespace rizodiv::screen
