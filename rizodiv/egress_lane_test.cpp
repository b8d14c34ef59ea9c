#include "rizodiv/egress_lane.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/testing/thread_count.h"
#include "platform/machine_id.h"
#include "rizodiv/account/fingerprint.h"
#include "testing/cloud_fixture.h"
#include "testing/log_capture.h"

namespace rizodiv {
namespace {

using namespace std::chrono_literals;
using testing_peers::eventually;

// --- Frames, addresses and targets ---

std::string frameBytes(uint8_t kind, uint32_t id, const std::string& data) {
  return encodeEgressFrame({kind, id, data}).value();
}

TEST(EgressFrames, EncodeBigEndianHeaderAndRefuseOversizedPayloads) {
  EXPECT_EQ(frameBytes(kEgressData, 0x01020304, "hi"),
            std::string("\x04\x01\x02\x03\x04\x00\x00\x00\x02hi", 11));
  EXPECT_TRUE(encodeEgressFrame({kEgressData, 1, std::string(kEgressMaxPayload, 'x')}));
  auto over = encodeEgressFrame({kEgressData, 1, std::string(kEgressMaxPayload + 1, 'x')});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kEgressTooLarge);
}

TEST(EgressDecoder, CutsFramesAcrossAndWithinMessages) {
  const std::string a = frameBytes(kEgressOpen, 7, "example.com\n443");
  const std::string b = frameBytes(kEgressData, 0xfffffffe, std::string(70, 'z'));
  const std::string c = frameBytes(9, 3, "unknown kinds are cut like any other");
  const std::string big = frameBytes(kEgressData, 2, std::string(kEgressMaxPayload, 'q'));
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    std::vector<size_t> framesAfterEach;
  };
  const Case cases[] = {
      {"two frames in one message", {a + b}, {2}},
      {"split inside the payload", {a.substr(0, 12), a.substr(12)}, {0, 1}},
      {"split inside the header",
       {a.substr(0, 4), a.substr(4) + b.substr(0, 3), b.substr(3)},
       {0, 1, 1}},
      {"unknown kind and an empty message", {c, ""}, {1, 0}},
      {"largest payload in pieces", {big.substr(0, 40000), big.substr(40000)}, {0, 1}},
  };
  for (const Case& tc : cases) {
    egressDecoder decoder;
    std::vector<egressFrame> all;
    for (size_t i = 0; i < tc.messages.size(); ++i) {
      auto frames = decoder.feed(tc.messages[i]);
      ASSERT_TRUE(frames) << tc.name;
      EXPECT_EQ(frames->size(), tc.framesAfterEach[i]) << tc.name << " message " << i;
      all.insert(all.end(), frames->begin(), frames->end());
    }
    std::string joined;
    for (const auto& m : tc.messages) joined += m;
    std::string reencoded;
    for (const auto& f : all) reencoded += encodeEgressFrame(f).value();
    EXPECT_EQ(reencoded, joined) << tc.name;
  }
}

TEST(EgressDecoder, RefusesAnnouncedOrBufferedBytesBeyondOneLargestFrame) {
  egressDecoder announced;
  auto header = std::string("\x04\x00\x00\x00\x01\x00\x01\x00\x01", 9);  // 65537 bytes
  auto refused = announced.feed(header);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kEgressTooLarge);

  // Frames that fit one by one, but more than one largest frame at once.
  egressDecoder flooded;
  auto many = flooded.feed(frameBytes(kEgressData, 1, std::string(40000, 'a')) +
                           frameBytes(kEgressData, 2, std::string(40000, 'b')));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), kEgressTooLarge);
}

TEST(EgressURL, ReplacesTheFirstDevicePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://h/ws/device?token=t", "wss://h/ws/device-egress?token=t"},
      {"wss://h/ws/device/sales?token=t", "wss://h/ws/device-egress/sales?token=t"},
      {"wss://h/ws/device/a/ws/device/b?token=t", "wss://h/ws/device-egress/a/ws/device/b?token=t"},
      {"wss://h/ws/agent?token=t", ""},
      {"wss://h/ws/device", ""},
  };
  for (const auto& [lane, egress] : cases) EXPECT_EQ(egressURLFrom(lane), egress) << lane;
}

TEST(EgressOpen, ParsesHostLineFeedAndDecimalPort) {
  struct Case {
    std::string payload;
    bool parses;
    std::string host;
    int64_t port;
  };
  const Case cases[] = {
      {"example.com\n443", true, "example.com", 443},
      {"example.com\n+80", true, "example.com", 80},
      {"example.com\n-1", true, "example.com", -1},
      {"example.com\n70000", true, "example.com", 70000},
      {"a\nb\n1", false, "", 0},
      {"example.com", false, "", 0},
      {"example.com\nhttps", false, "", 0},
      {"example.com\n", false, "", 0},
      {"example.com\n443 ", false, "", 0},
      {"example.com\n++1", false, "", 0},
      {"example.com\n99999999999999999999", false, "", 0},
  };
  for (const Case& c : cases) {
    auto parsed = parseEgressOpen(c.payload);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.payload;
    if (parsed) {
      EXPECT_EQ(parsed->first, c.host);
      EXPECT_EQ(parsed->second, c.port);
    }
  }
}

// A loopback TCP server that echoes, or says "bye" and hangs up.
class LoopbackServer {
 public:
  // Echoes what it reads, or sends `farewell` and hangs up.
  explicit LoopbackServer(bool echo, std::string farewell = "bye")
      : echo_(echo), farewell_(std::move(farewell)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("loopback server");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  int open() const { return open_.load(); }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      ++open_;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    if (echo_) {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (::send(c, buf, n, MSG_NOSIGNAL) != n) break;
      }
    } else {
      (void)::send(c, farewell_.data(), farewell_.size(), MSG_NOSIGNAL);
    }
    {
      std::lock_guard lock(mu_);
      std::erase(conns_, c);
    }
    ::close(c);
    --open_;
  }

  const bool echo_;
  const std::string farewell_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> open_{0};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and workers_
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

TEST(DialPublic, RefusesBadTargetsAndAnyNonPublicAddressBeforeConnecting) {
  LoopbackServer echo(true);
  auto ctx = base::background();
  auto addresses = [](std::vector<std::string> texts) {
    return [texts](const base::ContextPtr&,
                   const std::string&) -> base::Result<std::vector<IpAddress>> {
      std::vector<IpAddress> out;
      for (const auto& t : texts) out.push_back(*IpAddress::parse(t));
      return out;
    };
  };
  struct Case {
    std::string host;
    int64_t port;
    std::vector<std::string> resolved;  // empty: the system resolver
  };
  const Case cases[] = {
      {"localhost", echo.port(), {}},
      {"127.0.0.1", echo.port(), {}},
      {"::1", echo.port(), {}},
      {"no-such-host.invalid", 80, {}},
      {"ten.test", echo.port(), {"10.1.2.3"}},
      {"shared.test", echo.port(), {"100.64.0.1"}},
      {"doc.test", echo.port(), {"192.0.2.5"}},
      {"mapped.test", echo.port(), {"::ffff:127.0.0.1"}},
      {"nat64.test", echo.port(), {"64:ff9b::7f00:1"}},
      {"sixto4.test", echo.port(), {"2002:7f00:1::1"}},
      {"mixed.test", echo.port(), {"8.8.8.8", "127.0.0.1"}},
      {"mixed-v6.test", echo.port(), {"2606:4700::1111", "fd00::1"}},
      {"example.com", 0, {"8.8.8.8"}},
      {"example.com", 70000, {"8.8.8.8"}},
      {"", 443, {"8.8.8.8"}},
      {std::string(254, 'a'), 443, {"8.8.8.8"}},
      {"exa mple.com", 443, {"8.8.8.8"}},
      {"example.com/x", 443, {"8.8.8.8"}},
      {"example.com\\x", 443, {"8.8.8.8"}},
  };
  for (const Case& c : cases) {
    egressDialer dialer;
    if (!c.resolved.empty()) dialer.lookup = addresses(c.resolved);
    auto conn = dialPublic(ctx, c.host, c.port, dialer, base::Clock::real());
    ASSERT_FALSE(conn) << c.host;
    EXPECT_EQ(conn.error().message(), kEgressRefusedText) << c.host;
  }
  EXPECT_EQ(echo.accepted(), 0);
}

TEST(DialPublic, DialsTheJudgedAddressesIPv4FirstWithoutAskingAgain) {
  LoopbackServer echo(true);
  int lookups = 0;
  std::vector<std::string> judged;
  egressDialer dialer;
  dialer.lookup = [&](const base::ContextPtr&,
                      const std::string& host) -> base::Result<std::vector<IpAddress>> {
    ++lookups;
    EXPECT_EQ(host, "echo.test");
    // The IPv6 loopback has no listener on this port, so only the IPv4 address
    // can answer, and it must be tried first.
    return std::vector<IpAddress>{*IpAddress::parse("::1"), *IpAddress::parse("127.0.0.1")};
  };
  dialer.allowed = [&](const IpAddress& ip) {
    judged.push_back(ip.toString());
    return true;
  };
  auto conn = dialPublic(base::background(), "echo.test", echo.port(), dialer, base::Clock::real());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(lookups, 1);
  EXPECT_THAT(judged, ::testing::ElementsAre("::1", "127.0.0.1"));
  ASSERT_TRUE((*conn)->write("ping", base::Clock::real(), base::Clock::real().now() + 10s));
  EXPECT_EQ((*conn)->read(16).value(), "ping");
}

// --- The lane against the fake service ---

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

class EgressLaneTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    auto dialer = std::make_shared<egressDialer>();
    // Names of the test resolve to loopback, and the judgement lets loopback
    // through, so nothing leaves this computer.
    dialer->lookup = [](const base::ContextPtr&,
                        const std::string& host) -> base::Result<std::vector<IpAddress>> {
      if (host == "echo.test" || host == "bye.test") {
        return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
      }
      return base::fail("no such host");
    };
    dialer->allowed = [](const IpAddress&) { return true; };
    std::lock_guard lock(app_->mu);
    app_->egressDial = dialer;
  }

  // Signs in, accepts the egress lane and returns the event of its hello.
  std::optional<nlohmann::json> openLane() {
    cloud_.egress("upgrades", {{"default", {{"accept", true}}}});
    signIn(deviceToken());
    startTunnel(*app_);
    return waitEgress("egress_message");
  }

  std::optional<nlohmann::json> waitEgress(std::string_view kind,
                                           std::function<bool(const nlohmann::json&)> more = {}) {
    return cloud_.waitFor(
        [&](const nlohmann::json& e) { return e.value("kind", "") == kind && (!more || more(e)); },
        30s);
  }
  // The next frame the program sent with `type` for stream `id`.
  std::optional<nlohmann::json> waitFrame(int type, uint32_t id) {
    return waitEgress("egress_frame",
                      [&](const nlohmann::json& e) { return e["type"] == type && e["id"] == id; });
  }
  static std::string data(const nlohmann::json& frame) {
    return base::base64Decode(frame["data"].get<std::string>()).value();
  }

  static nlohmann::json frame(int type, uint32_t id, const std::string& bytes = "") {
    return {{"type", type}, {"id", id}, {"data", base::base64Encode(bytes)}};
  }
  bool send(std::vector<nlohmann::json> frames) {
    return cloud_.egress("send", {{"frames", frames}});
  }
  bool sendRaw(const std::string& bytes) {
    return cloud_.egress("send", {{"raw", base::base64Encode(bytes)}});
  }
  std::string target(const std::string& host, int port) {
    return host + "\n" + std::to_string(port);
  }
  // Every frame the program sent so far.
  std::vector<nlohmann::json> framesSent() {
    std::vector<nlohmann::json> out;
    for (const auto& e : cloud_.events()) {
      if (e["kind"] == "egress_frame" || e["kind"] == "egress_bad_frame") out.push_back(e);
    }
    return out;
  }
};

TEST_F(EgressLaneTest, SaysHelloRelaysBothWaysAndClosesInBothDirections) {
  LoopbackServer echo(true);
  LoopbackServer bye(false);
  auto hello = openLane();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["text"],
            nlohmann::ordered_json({{"type", "egress.hello"},
                                    {"hostname", platform::hostName()},
                                    {"fingerprint", account::deviceFingerprint()}})
                .dump());
  auto upgrade = cloud_.events();
  bool sawPath = false;
  for (const auto& e : upgrade) {
    if (e["kind"] == "egress_upgrade") {
      sawPath = e["path"] == "/ws/device-egress" && e["query"].contains("token");
    }
  }
  EXPECT_TRUE(sawPath);

  ASSERT_TRUE(send({frame(kEgressOpen, 1, target("echo.test", echo.port()))}));
  ASSERT_TRUE(waitFrame(kEgressOpened, 1));

  // 100,000 bytes in two messages come back in data frames of at most 32768
  // bytes.
  std::string sent;
  for (int i = 0; i < 100000; ++i) sent.push_back(static_cast<char>('a' + i % 23));
  ASSERT_TRUE(send({frame(kEgressData, 1, sent.substr(0, 60000))}));
  ASSERT_TRUE(send({frame(kEgressData, 1, sent.substr(60000))}));
  std::string back;
  while (back.size() < sent.size()) {
    auto got = waitFrame(kEgressData, 1);
    ASSERT_TRUE(got) << back.size();
    const std::string chunk = data(*got);
    EXPECT_LE(chunk.size(), kEgressReadChunk);
    back += chunk;
  }
  EXPECT_EQ(back, sent);

  // The service closes the stream: the program hangs up the TCP connection.
  ASSERT_TRUE(send({frame(kEgressClose, 1)}));
  EXPECT_TRUE(eventually([&] { return echo.open() == 0; }));

  // The target hangs up: its last bytes, then a close frame.
  ASSERT_TRUE(send({frame(kEgressOpen, 2, target("bye.test", bye.port()))}));
  ASSERT_TRUE(waitFrame(kEgressOpened, 2));
  auto last = waitFrame(kEgressData, 2);
  ASSERT_TRUE(last);
  EXPECT_EQ(data(*last), "bye");
  EXPECT_TRUE(waitFrame(kEgressClose, 2));
  // No frame was sent for stream 1 after the service closed it, and every frame
  // went out as one whole binary message.
  for (const auto& f : framesSent()) {
    ASSERT_EQ(f["kind"], "egress_frame") << f.dump();
    EXPECT_FALSE(f["id"] == 1 && f["type"] == kEgressClose) << f.dump();
  }
}

TEST_F(EgressLaneTest, ATargetsBurstThenHangUpArriveWholeAndInOrderBeforeTheClose) {
  // Many frames' worth waits in the socket at once and the end of the stream
  // right behind it: every byte in order, in frames of at most 32768 bytes,
  // then one close frame and nothing after it.
  std::string burst;
  for (int i = 0; i < 300000; ++i) burst.push_back(static_cast<char>('A' + i % 26 + i / 65536));
  LoopbackServer source(false, burst);
  ASSERT_TRUE(openLane());
  ASSERT_TRUE(send({frame(kEgressOpen, 3, target("bye.test", source.port()))}));
  ASSERT_TRUE(waitFrame(kEgressOpened, 3));
  ASSERT_TRUE(waitFrame(kEgressClose, 3));
  std::string back;
  bool closed = false;
  for (const auto& f : framesSent()) {
    if (f["id"] != 3 || f["type"] == kEgressOpened) continue;
    ASSERT_FALSE(closed) << "a frame after the close: " << f.dump();
    if (f["type"] == kEgressClose) {
      closed = true;
      continue;
    }
    ASSERT_EQ(f["type"], kEgressData) << f.dump();
    const std::string chunk = data(f);
    EXPECT_LE(chunk.size(), kEgressReadChunk);
    EXPECT_FALSE(chunk.empty());
    back += chunk;
  }
  EXPECT_EQ(back, burst);
}

TEST_F(EgressLaneTest, LongBurstsOfSeveralStreamsAtOnceArriveWholeAndInOrder) {
  // Each target sends many times what a stream keeps handed over at once, to
  // several streams together, so every stream reuses each of its buffers many
  // times over, several frames to a hand-over: each stream's bytes must still
  // arrive whole and in order, and none in another's frames.
  std::string burst(size_t{1} << 20, '\0');
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7 + i / 251);
  LoopbackServer source(false, burst);
  ASSERT_TRUE(openLane());
  const std::vector<uint32_t> ids = {11, 12, 13, 14};
  std::vector<nlohmann::json> opens;
  for (uint32_t id : ids) {
    opens.push_back(frame(kEgressOpen, id, target("bye.test", source.port())));
  }
  ASSERT_TRUE(send(opens));
  // The streams close in any order.
  std::set<uint32_t> open(ids.begin(), ids.end());
  ASSERT_TRUE(waitEgress("egress_frame", [&](const nlohmann::json& e) {
    if (e["type"] == kEgressClose) open.erase(e["id"].get<uint32_t>());
    return open.empty();
  }));
  std::map<uint32_t, std::string> back;
  for (const auto& f : framesSent()) {
    if (f["type"] != kEgressData) continue;
    const std::string chunk = data(f);
    EXPECT_LE(chunk.size(), kEgressReadChunk);
    back[f["id"].get<uint32_t>()] += chunk;
  }
  for (uint32_t id : ids) {
    const std::string& got = back[id];
    const auto differ = std::mismatch(got.begin(), got.end(), burst.begin(), burst.end());
    EXPECT_TRUE(got.size() == burst.size() && differ.first == got.end())
        << "stream " << id << ": " << got.size() << " bytes, first difference at "
        << (differ.first - got.begin());
  }
}

TEST_F(EgressLaneTest, RefusesBadOrUnresolvableTargetsAndAnswersBusy) {
  LoopbackServer echo(true);
  ASSERT_TRUE(openLane());
  struct Case {
    uint32_t id;
    std::string payload;
  };
  const Case refusals[] = {
      {10, "echo.test"},
      {11, "echo.test\nhttps"},
      {12, "echo.test\n0"},
      {13, "echo.test\n70000"},
      {14, target("unknown.test", echo.port())},
      {15, target("bad host.test", echo.port())},
  };
  for (const Case& c : refusals) {
    ASSERT_TRUE(send({frame(kEgressOpen, c.id, c.payload)}));
    auto answer = waitFrame(kEgressRefused, c.id);
    ASSERT_TRUE(answer) << c.payload;
    EXPECT_EQ(data(*answer), kEgressRefusedText) << c.payload;
  }

  // 128 streams fill the table; an id in use and a 129th are busy.
  std::vector<nlohmann::json> opens;
  for (uint32_t id = 1000; id < 1000 + kEgressMaxStreams; ++id) {
    opens.push_back(frame(kEgressOpen, id, target("echo.test", echo.port())));
  }
  ASSERT_TRUE(send(opens));
  // The pumps answer in any order.
  ASSERT_TRUE(eventually([&] {
    std::set<uint32_t> opened;
    for (const auto& f : framesSent()) {
      if (f["type"] == kEgressOpened) opened.insert(f["id"].get<uint32_t>());
    }
    return opened.size() == kEgressMaxStreams;
  }));
  ASSERT_TRUE(send({frame(kEgressOpen, 1000, target("echo.test", echo.port())),
                    frame(kEgressOpen, 5000, target("echo.test", echo.port()))}));
  for (uint32_t id : {1000u, 5000u}) {
    auto busy = waitFrame(kEgressRefused, id);
    ASSERT_TRUE(busy) << id;
    EXPECT_EQ(data(*busy), kEgressBusyText);
  }
  // The server accepts in its own time; the count must settle at 128.
  EXPECT_TRUE(eventually([&] { return echo.accepted() == static_cast<int>(kEgressMaxStreams); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(echo.accepted(), static_cast<int>(kEgressMaxStreams));
}

// The lane as it runs for real: the system resolver and the program's own
// judgement. Nothing of this computer may be reached through it, whatever the
// service names, though the echo server would answer.
TEST_F(EgressLaneTest, TheRealRuleKeepsTheServiceOffThisComputer) {
  LoopbackServer echo(true);
  {
    std::lock_guard lock(app_->mu);
    app_->egressDial = nullptr;
  }
  ASSERT_TRUE(openLane());
  const std::string hosts[] = {"localhost", "127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"};
  uint32_t id = 1;
  for (const std::string& host : hosts) {
    ASSERT_TRUE(send({frame(kEgressOpen, id, target(host, echo.port()))}));
    auto answer = waitFrame(kEgressRefused, id);
    ASSERT_TRUE(answer) << host;
    EXPECT_EQ(data(*answer), kEgressRefusedText) << host;
    ++id;
  }
  EXPECT_EQ(echo.accepted(), 0);
  for (const auto& f : framesSent()) EXPECT_NE(f["type"], kEgressOpened) << f.dump();
}

// The service opens and at once closes 3,000 streams to names whose lookups
// hang: the lane's lookups hold at most their own threads, the streams' slots
// come free, and every thread is let go once the resolver gives up.
TEST_F(EgressLaneTest, StreamsClosedWhileTheirNamesHangHoldBoundedThreads) {
  std::mutex mu;
  std::condition_variable cv;
  bool answering = false;
  std::atomic<int> asked{0};
  NameLookups hanging("egress lookup", kEgressLookupThreads,
                      [&](const std::string& host) -> base::Result<std::vector<IpAddress>> {
                        asked.fetch_add(1);
                        std::unique_lock lock(mu);
                        cv.wait(lock, [&] { return answering; });
                        return base::fail("lookup " + host + ": timed out");
                      });
  auto dialer = std::make_shared<egressDialer>();
  dialer->lookups = &hanging;
  dialer->allowed = [](const IpAddress&) { return true; };
  {
    std::lock_guard lock(app_->mu);
    app_->egressDial = dialer;
  }
  ASSERT_TRUE(openLane());
  const size_t before = base::testing::threadCount();
  constexpr uint32_t kStreams = 3000;
  {
    base::testing::ThreadPeak peak;
    constexpr uint32_t kBatch = 50;
    for (uint32_t first = 1; first <= kStreams; first += kBatch) {
      std::vector<nlohmann::json> opens, closes;
      for (uint32_t id = first; id < first + kBatch; ++id) {
        opens.push_back(frame(kEgressOpen, id, target("hang-" + std::to_string(id) + ".test", 443)));
        closes.push_back(frame(kEgressClose, id));
      }
      ASSERT_TRUE(send(opens));
      // The streams' lookups are under way (or waiting for a thread) when they close.
      const int started = static_cast<int>(std::min<size_t>(first - 1 + kBatch, kEgressLookupThreads));
      ASSERT_TRUE(eventually([&] { return asked.load() >= started; }));
      std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(send(closes));
    }
    // A stream opened after them is not busy: the closed ones gave their slots back.
    ASSERT_TRUE(send({frame(kEgressOpen, kStreams + 1, target("hang-last.test", 443))}));
    ASSERT_TRUE(eventually([&] { return asked.load() == static_cast<int>(kEgressLookupThreads); }));
    std::this_thread::sleep_for(300ms);
    for (const auto& f : framesSent()) {
      EXPECT_FALSE(f["type"] == kEgressRefused && f["id"] == kStreams + 1) << f.dump();
    }
    // The lookups, the pumps of streams in the table, the sampler and a few of
    // the pool's; a closed stream's pump ends as its close is read, and on a
    // loaded machine up to a table's worth of them may still be on their way
    // out. A thread for every stream (3,000) or every lookup is far above this.
    EXPECT_LE(peak.peak(), before + kEgressLookupThreads + 2 * kEgressMaxStreams + 16);
    std::cout << "threads: " << before << " before, at most " << peak.peak() << " during\n";
  }
  {
    std::lock_guard lock(mu);
    answering = true;
  }
  cv.notify_all();
  // The last stream's lookup runs once a thread is free, and fails.
  auto refused = waitFrame(kEgressRefused, kStreams + 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(data(*refused), kEgressRefusedText);
  EXPECT_LE(asked.load(), static_cast<int>(kEgressLookupThreads) + 1)
      << "lookups of closed streams that had no thread yet are dropped";
  EXPECT_TRUE(eventually([&] { return base::testing::threadCount() <= before; }, 60s))
      << base::testing::threadCount() << " > " << before;
}

TEST_F(EgressLaneTest, AnswersPingsIgnoresOtherTextAndUnknownKindsAndJoinsSplitFrames) {
  LoopbackServer echo(true);
  ASSERT_TRUE(openLane());
  ASSERT_TRUE(cloud_.egress("send", {{"text", "not json"}}));
  ASSERT_TRUE(cloud_.egress("send", {{"text", R"({"type":"pong"})"}}));
  ASSERT_TRUE(send({frame(9, 1, "what"), frame(0, 2)}));

  // Half an open frame waits for the rest: the ping behind it is answered, the
  // open is not, until the rest arrives.
  const std::string open = frameBytes(kEgressOpen, 3, target("echo.test", echo.port()));
  ASSERT_TRUE(sendRaw(open.substr(0, 6)));
  ASSERT_TRUE(cloud_.egress("send", {{"text", R"({"type":"ping"})"}}));
  auto pong = waitEgress("egress_message");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["text"], R"({"type":"pong"})");
  EXPECT_TRUE(framesSent().empty());
  ASSERT_TRUE(sendRaw(open.substr(6)));
  EXPECT_TRUE(waitFrame(kEgressOpened, 3));
  EXPECT_TRUE(eventually([&] { return echo.accepted() == 1; }));
}

TEST_F(EgressLaneTest, OversizedFrameEndsTheConnectionWhichRedialsAndClosesItsStreams) {
  LoopbackServer echo(true);
  ASSERT_TRUE(openLane());
  const size_t before = openDescriptors();
  for (uint32_t id : {1u, 2u, 3u}) {
    ASSERT_TRUE(send({frame(kEgressOpen, id, target("echo.test", echo.port()))}));
    ASSERT_TRUE(waitFrame(kEgressOpened, id));
  }
  ASSERT_TRUE(eventually([&] { return echo.open() == 3; }));

  ASSERT_TRUE(sendRaw(std::string("\x04\x00\x00\x00\x01\x00\x01\x00\x01", 9)));
  ASSERT_TRUE(waitEgress("egress_closed"));
  // Streams the service never closed end with the connection, and so do their
  // descriptors (the echo server's ends live in this process too).
  EXPECT_TRUE(eventually([&] { return echo.open() == 0; }));
  EXPECT_TRUE(eventually([&] { return openDescriptors() < before; }))
      << openDescriptors() << " open, " << before << " before";

  // A short-lived connection waits about the first delay, then dials again.
  auto wait = armedWait(2s);
  ASSERT_TRUE(wait);
  EXPECT_GE(*wait, 500ms);
  EXPECT_LE(*wait, 1500ms);
  clock_.advance(*wait);
  EXPECT_TRUE(waitEgress("egress_message"));
}

TEST_F(EgressLaneTest, HttpRefusalOrTerminalCloseStopsTheLaneAndOtherFailuresRedial) {
  testing_peers::LogCapture log;
  cloud_.egress("upgrades", {{"answers", {{{"status", 500}}}}, {"default", {{"status", 403}}}});
  signIn(deviceToken());
  startTunnel(*app_);
  ASSERT_TRUE(waitEgress("egress_upgrade"));
  auto wait = armedWait(2s);
  ASSERT_TRUE(wait);
  clock_.advance(*wait);
  ASSERT_TRUE(waitEgress("egress_upgrade"));
  EXPECT_TRUE(eventually([&] {
    return log.contains(
        "egress: server did not accept the lane (HTTP 403); cloud browser stays "
        "on the server address");
  }));

  // The cloud lane reconnects: a new egress lane, which the service closes for good.
  cloud_.egress("upgrades", {{"default", {{"accept", true}}}});
  ASSERT_TRUE(cloud_.drop());
  auto reconnect = armedWait(5s);
  ASSERT_TRUE(reconnect);
  clock_.advance(*reconnect);
  ASSERT_TRUE(waitEgress("egress_message"));
  ASSERT_TRUE(cloud_.egress("close", {{"code", 4001}, {"reason", "fingerprint_required"}}));
  EXPECT_TRUE(eventually([&] { return log.contains("egress: closed for good by the server"); }))
      << log.text();
  // Any redial would come within 1.5 s.
  clock_.advance(10s);
  std::this_thread::sleep_for(200ms);
  size_t upgrades = 0;
  for (const auto& e : cloud_.events()) upgrades += e["kind"] == "egress_upgrade";
  EXPECT_EQ(upgrades, 3u);
}

}  // namespace
}  // namespace rizodiv
