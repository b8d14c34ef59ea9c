#include "rizodiv/lane_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/task_runner.h"
#include "base/testing/ws_peer.h"

namespace rizodiv {
namespace {

using namespace std::chrono_literals;

base::TimePoint in(base::Duration d) { return base::Clock::real().now() + d; }

TEST(LaneSocketTest, WriterSendsControlBeforeFramesOverARealWebsocket) {
  base::Peer peer(/*tls=*/true);
  base::DialOptions options;
  options.caFile = base::TestCA::get().caFile();
  options.timeout = 10s;
  auto dialed = base::WebSocketConn::dial(peer.url("/echo"), options);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
  std::shared_ptr<base::WebSocketConn> conn = std::move(*dialed);

  auto writer = newWSWriter(newWebSocketLaneSocket(conn), 10s, base::Clock::real());
  writer->sendFrame("tile-1", R"({"type":"frame","n":1})");
  writer->sendControl(R"({"type":"fs.result","id":"a"})");
  writer->sendControl(R"({"type":"fs.result","id":"b"})");
  writer->sendFrame("tile-1", R"({"type":"frame","n":2})");

  // The echo peer returns what went out, in wire order. The first frame may leave
  // before anything else is queued; after that the controls go out in order and
  // the frame's key carries its newest data.
  std::vector<std::string> got;
  while (got.empty() || got.back() != R"({"type":"frame","n":2})") {
    ASSERT_LT(got.size(), 4u);
    auto m = conn->readMessage(in(5s));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    got.push_back(*m);
  }
  std::vector<std::string> controls;
  for (const auto& m : got) {
    if (m.find("fs.result") != std::string::npos) controls.push_back(m);
  }
  EXPECT_EQ(controls, (std::vector<std::string>{R"({"type":"fs.result","id":"a"})",
                                                R"({"type":"fs.result","id":"b"})"}));
  EXPECT_EQ(got.back(), R"({"type":"frame","n":2})");

  // Closing the writer closes the connection under it: the read fails.
  writer->close();
  EXPECT_FALSE(conn->readMessage(in(5s)).has_value());
  EXPECT_TRUE(base::waitForSpawnedTasks(5s));
}

base::Result<std::shared_ptr<base::WebSocketConn>> dialPeer(const base::Peer& peer,
                                                            const std::string& path) {
  base::DialOptions options;
  options.caFile = base::TestCA::get().caFile();
  options.timeout = 10s;
  auto dialed = base::WebSocketConn::dial(peer.url(path), options);
  if (!dialed) return base::fail(dialed.error());
  return std::shared_ptr<base::WebSocketConn>(std::move(*dialed));
}

// A producer streams through controlRoom, one message or a few at once, while
// earlier batches are still being written: every message arrives once, whole
// and in order, small ones (gathered into shared writes) and large ones alike.
TEST(LaneSocketTest, StreamedMessagesArriveWholeAndInOrder) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    base::Peer peer(tls);
    auto conn = dialPeer(peer, "/echo");
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto writer = newWSWriter(newWebSocketLaneSocket(*conn), 10s, base::Clock::real());
    constexpr int kMessages = 3000;
    auto message = [](int i) {
      const size_t size = i % 500 == 250 ? 300000 : static_cast<size_t>(i % 61) * 37;
      return std::to_string(i) + ":" + std::string(size, static_cast<char>('a' + i % 26));
    };
    std::thread producer([&] {
      const auto ctx = base::background();
      for (int i = 0; i < kMessages;) {
        if (!writer->controlRoom(*ctx)) return;
        std::vector<std::string> some;
        for (const int end = std::min(kMessages, i + 1 + i % 5); i < end; ++i) {
          some.push_back(message(i));
        }
        writer->sendControls(std::move(some));
      }
    });
    for (int i = 0; i < kMessages; ++i) {
      auto got = (*conn)->readMessage(in(10s));
      ASSERT_TRUE(got.has_value()) << "message " << i << ": " << got.error().message();
      ASSERT_EQ(*got, message(i));
    }
    producer.join();
    EXPECT_FALSE(writer->isClosed());
    writer->close();
  }
  EXPECT_TRUE(base::waitForSpawnedTasks(5s));
}

// Producers that find nothing queued hand their message to the socket
// themselves, others queue it for the writer task: over a real connection each
// producer's messages still arrive whole, once and in its own order.
TEST(LaneSocketTest, ConcurrentProducersKeepEachOnesOrder) {
  base::Peer peer(/*tls=*/false);
  auto conn = dialPeer(peer, "/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto writer = newWSWriter(newWebSocketLaneSocket(*conn), 10s, base::Clock::real());
  constexpr int kProducers = 6;
  constexpr int kEach = 400;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&writer, p] {
      const auto ctx = base::background();
      for (int i = 0; i < kEach; ++i) {
        if (i % 7 == 0) std::this_thread::yield();
        writer->sendControlWhenRoom(*ctx, std::to_string(p) + ":" + std::to_string(i));
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto got = (*conn)->readMessage(in(10s));
    ASSERT_TRUE(got.has_value()) << "message " << n << ": " << got.error().message();
    const size_t colon = got->find(':');
    ASSERT_NE(colon, std::string::npos) << *got;
    const int p = std::stoi(got->substr(0, colon));
    ASSERT_EQ(std::stoi(got->substr(colon + 1)), next[p]) << "producer " << p;
    ++next[p];
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(writer->isClosed());
  writer->close();
  EXPECT_TRUE(base::waitForSpawnedTasks(5s));
}

// The writer task does not wait for each batch before taking the next, but a
// failed write still closes the writer.
TEST(LaneSocketTest, WriteFailureClosesTheWriter) {
  base::Peer peer(/*tls=*/false);
  auto conn = dialPeer(peer, "/reset");
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto writer = newWSWriter(newWebSocketLaneSocket(*conn), 10s, base::Clock::real());
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!writer->isClosed() && std::chrono::steady_clock::now() < until) {
    writer->sendControl(std::string(1000, 'x'));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(writer->isClosed());
  EXPECT_TRUE(base::waitForSpawnedTasks(5s));
}

// The writer task sleeps while its last batch goes out; when that batch
// fails, with nothing queued behind it, the failure still wakes the task and
// closes the writer.
TEST(LaneSocketTest, FailureOfTheLastBatchClosesAnIdleWriter) {
  base::Peer peer(/*tls=*/false);
  auto conn = dialPeer(peer, "/reset");
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // The peer resets the connection at once; a write after the reset fails.
  std::this_thread::sleep_for(300ms);
  auto writer = newWSWriter(newWebSocketLaneSocket(*conn), 10s, base::Clock::real());
  writer->sendControl("the only message");
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!writer->isClosed() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(writer->isClosed());
  writer.reset();
  EXPECT_TRUE(base::waitForSpawnedTasks(5s));
}

}  // namespace
}  // namespace rizodiv
