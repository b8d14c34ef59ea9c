#include "rizodiv/lane_socket.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rizodiv
