#include "rizodiv/lane_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/task_runner.h"
#include "rizodiv/app.h"
#include "rizodiv/files/shell_scope.h"

namespace rizodiv {
namespace {

using namespace std::chrono_literals;

constexpr size_t kOneMiB = size_t{1} << 20;
constexpr auto kPatience = 10s;  // real time; only reached when something is broken

// An in-memory websocket: records each text frame in order, and can fail the
// next write or hold writes until released, so that the writer's queues fill.
class RecordingSocket : public laneSocket {
 public:
  base::Status writeText(std::string_view data, base::TimePoint deadline) override {
    std::unique_lock lock(mu_);
    ++writesStarted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_ || transportClosed_; });
    if (transportClosed_) return base::fail("use of closed network connection");
    if (failNext_) {
      failNext_ = false;
      return base::fail("broken pipe");
    }
    frames_.emplace_back(data);
    deadlines_.push_back(deadline);
    changed_.notify_all();
    return {};
  }
  base::Status writeTexts(std::span<const std::string> messages, base::Duration eachWait,
                          base::Clock& clock) override {
    {
      std::lock_guard lock(mu_);
      batches_.push_back(messages.size());
    }
    return laneSocket::writeTexts(messages, eachWait, clock);
  }
  void setReadLimit(size_t bytes) override {
    std::lock_guard lock(mu_);
    readLimit_ = bytes;
  }
  void closeTransport() override {
    std::lock_guard lock(mu_);
    ++closeCalls_;
    transportClosed_ = true;
    changed_.notify_all();
  }

  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  void failNextWrite() {
    std::lock_guard lock(mu_);
    failNext_ = true;
  }
  bool waitWritesStarted(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return writesStarted_ >= n; });
  }
  bool waitFrames(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return frames_.size() >= n; });
  }
  // Waits until `frame` has been written.
  bool waitFrame(const std::string& frame) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] {
      return std::find(frames_.begin(), frames_.end(), frame) != frames_.end();
    });
  }
  bool waitTransportClosed() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return transportClosed_; });
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<base::TimePoint> deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  // How many messages each hand-over carried, in order.
  std::vector<size_t> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  size_t readLimit() {
    std::lock_guard lock(mu_);
    return readLimit_;
  }
  int closeCalls() {
    std::lock_guard lock(mu_);
    return closeCalls_;
  }
  bool transportClosed() {
    std::lock_guard lock(mu_);
    return transportClosed_;
  }

 private:
  // Guards every member below; a leaf lock of the test.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
  std::vector<base::TimePoint> deadlines_;
  std::vector<size_t> batches_;
  size_t readLimit_ = 0;
  int writesStarted_ = 0;
  int closeCalls_ = 0;
  bool hold_ = false;
  bool failNext_ = false;
  bool transportClosed_ = false;
};

class WSWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { writer = newWSWriter(socket, 10s, clock); }
  void TearDown() override {
    socket->release();
    writer->close();
    writer.reset();
    EXPECT_TRUE(base::waitForSpawnedTasks(kPatience)) << "writer task left running";
  }

  // Parks the writer task inside a write of "blocker", so that everything sent
  // afterwards stays queued until socket->release().
  void stallWriter() {
    socket->hold();
    writer->sendControl("blocker");
    ASSERT_TRUE(socket->waitWritesStarted(1));
  }
  // Releases the socket and waits for `n` frames in all.
  std::vector<std::string> drain(size_t n) {
    socket->release();
    EXPECT_TRUE(socket->waitFrames(n));
    return socket->frames();
  }

  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(24 * 365 * 56)};
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
  std::shared_ptr<wsWriter> writer;
};

TEST_F(WSWriterTest, NewWriterRaisesReadLimitTo64MiBAndStartsOpen) {
  EXPECT_EQ(socket->readLimit(), 64 * kOneMiB);
  EXPECT_FALSE(writer->isClosed());
  ASSERT_TRUE(writer->shells);
  EXPECT_TRUE(writer->origin.empty());
  EXPECT_TRUE(writer->websiteEventOrigin.Server.empty());
  EXPECT_EQ(writer->websiteEventOrigin.Generation, 0u);
}

TEST_F(WSWriterTest, EachWriterHasItsOwnShellScope) {
  auto other = newWSWriter(std::make_shared<RecordingSocket>(), 10s, clock);
  EXPECT_NE(other->shells, writer->shells);
  other->close();
}

TEST_F(WSWriterTest, ControlMessagesGoOutInOrderBeforeEarlierFrames) {
  stallWriter();
  writer->sendFrame("tile-a", "A");
  writer->sendFrame("tile-b", "B");
  writer->sendControl("c1");
  writer->sendControl("c2");
  EXPECT_EQ(drain(5), (std::vector<std::string>{"blocker", "c1", "c2", "A", "B"}));
}

// What queued up while a write ran reaches the socket in batches of at most 128
// messages and 1 MiB (a larger message alone), control and frames never mixed.
TEST_F(WSWriterTest, QueuedMessagesLeaveInBoundedBatches) {
  stallWriter();
  for (int i = 0; i < 140; ++i) writer->sendControl("m" + std::to_string(i));
  writer->sendControl(std::string(kOneMiB - 10, 'x'));
  writer->sendControl(std::string(2 * kOneMiB, 'y'));
  writer->sendControl("after");
  writer->sendFrame("k", "f");
  auto sent = drain(145);
  ASSERT_EQ(sent.size(), 145u);
  for (int i = 0; i < 140; ++i) EXPECT_EQ(sent[1 + i], "m" + std::to_string(i));
  EXPECT_EQ(sent[143], "after");
  EXPECT_EQ(sent[144], "f");
  // blocker; 128 small; 12 small and the one that reaches 1 MiB; the 2 MiB one
  // alone; "after"; the frame.
  EXPECT_EQ(socket->batches(), (std::vector<size_t>{1, 128, 13, 1, 1, 1}));
}

TEST_F(WSWriterTest, SameKeyKeepsFirstPlaceAndCarriesNewestData) {
  stallWriter();
  writer->sendFrame("k1", "old");
  writer->sendFrame("k2", "two");
  writer->sendFrame("k1", "new");
  EXPECT_EQ(drain(3), (std::vector<std::string>{"blocker", "new", "two"}));
}

TEST_F(WSWriterTest, ThirtyThirdKeyDropsTheOldestFrame) {
  stallWriter();
  for (int i = 0; i < 33; ++i) writer->sendFrame("k" + std::to_string(i), "f" + std::to_string(i));
  auto sent = drain(33);
  ASSERT_EQ(sent.size(), 33u);
  EXPECT_EQ(sent[1], "f1");
  EXPECT_EQ(sent[32], "f32");
}

TEST_F(WSWriterTest, FrameOver32MiBIsDroppedOnArrival) {
  stallWriter();
  writer->sendFrame("k0", "before");
  writer->sendFrame("big", std::string(32 * kOneMiB + 1, 'x'));
  writer->sendFrame("k0", "after");  // the oversized frame did not evict k0
  writer->sendControl("end");
  EXPECT_EQ(drain(3), (std::vector<std::string>{"blocker", "end", "after"}));
}

TEST_F(WSWriterTest, FramesPastTheByteBudgetDropTheOldest) {
  stallWriter();
  writer->sendFrame("k0", std::string(16 * kOneMiB, 'a'));
  writer->sendFrame("k1", std::string(16 * kOneMiB, 'b'));  // exactly 32 MiB: both kept
  writer->sendFrame("k2", "c");                          // one byte over: k0 goes
  auto sent = drain(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].size(), 16 * kOneMiB);
  EXPECT_EQ(sent[1][0], 'b');
  EXPECT_EQ(sent[2], "c");
}

TEST_F(WSWriterTest, MessageBeyond256QueuedClosesWriterAndConnection) {
  stallWriter();
  auto running = writer->commands.admit(10, false);
  ASSERT_TRUE(running.release);
  for (int i = 0; i < 256; ++i) writer->sendControl("m");
  EXPECT_FALSE(writer->isClosed());
  EXPECT_FALSE(socket->transportClosed());
  writer->sendControl("one too many");
  EXPECT_TRUE(writer->isClosed());
  EXPECT_TRUE(socket->transportClosed());
  auto refused = writer->commands.admit(10, false);
  EXPECT_FALSE(refused.release);
  EXPECT_TRUE(refused.closed);
  running.release();
  // The queue was thrown away with the connection; the stalled write failed.
  socket->release();
  EXPECT_TRUE(socket->frames().empty());
}

// Messages queued together go out as if each were sent alone: in order, each
// its own frame, under the same limits.
TEST_F(WSWriterTest, MessagesQueuedTogetherKeepTheirOrderAndTheLimits) {
  stallWriter();
  writer->sendControl("c1");
  writer->sendControls({"c2", "c3", "c4"});
  writer->sendControl("c5");
  EXPECT_EQ(drain(6), (std::vector<std::string>{"blocker", "c1", "c2", "c3", "c4", "c5"}));

  socket->hold();
  writer->sendControl("second blocker");
  ASSERT_TRUE(socket->waitWritesStarted(7));
  writer->sendControls(std::vector<std::string>(kMaxControlMessages - 1, "m"));
  EXPECT_FALSE(writer->isClosed());
  writer->sendControls({"m", "one too many"});
  EXPECT_TRUE(writer->isClosed());
  EXPECT_TRUE(socket->transportClosed());
}

struct QueueBytesCase {
  const char* name;
  std::vector<size_t> sizes;
  bool closes;
  friend void PrintTo(const QueueBytesCase& c, std::ostream* os) { *os << c.name; }
};

class WSWriterQueueBytesTest : public WSWriterTest,
                               public ::testing::WithParamInterface<QueueBytesCase> {};

TEST_P(WSWriterQueueBytesTest, ControlQueueHoldsAtMost64MiB) {
  stallWriter();
  for (size_t size : GetParam().sizes) writer->sendControl(std::string(size, 'x'));
  EXPECT_EQ(writer->isClosed(), GetParam().closes);
  EXPECT_EQ(socket->transportClosed(), GetParam().closes);
}

INSTANTIATE_TEST_SUITE_P(
    WSWriter, WSWriterQueueBytesTest,
    ::testing::Values(QueueBytesCase{"Exactly64MiB", {64 * kOneMiB}, false},
                      QueueBytesCase{"Exactly64MiBInTwo", {64 * kOneMiB - 1, 1}, false},
                      QueueBytesCase{"OneByteOver", {64 * kOneMiB, 1}, true},
                      QueueBytesCase{"SingleMessageOver", {64 * kOneMiB + 1}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WSWriterTest, ControlRoomAnswersAtOnceWhileQueueIsShort) {
  stallWriter();
  for (int i = 0; i < 127; ++i) writer->sendControl("m");
  EXPECT_TRUE(writer->controlRoom(*base::background()));
}

struct RoomCase {
  const char* name;
  size_t messages;
  size_t bytesEach;
  friend void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }
};

class WSWriterControlRoomTest : public WSWriterTest,
                                public ::testing::WithParamInterface<RoomCase> {};

TEST_P(WSWriterControlRoomTest, WaitsUntilQueueFallsBelowRoomMark) {
  stallWriter();
  for (size_t i = 0; i < GetParam().messages; ++i) {
    writer->sendControl(std::string(GetParam().bytesEach, 'x'));
  }
  auto room =
      std::async(std::launch::async, [this] { return writer->controlRoom(*base::background()); });
  EXPECT_EQ(room.wait_for(30ms), std::future_status::timeout);
  socket->release();
  ASSERT_EQ(room.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(room.get());
}

INSTANTIATE_TEST_SUITE_P(WSWriter, WSWriterControlRoomTest,
                         ::testing::Values(RoomCase{"By128Messages", 128, 1},
                                           RoomCase{"By32MiB", 1, 32 * kOneMiB}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WSWriterTest, ControlRoomIsFalseWhenWriterClosesDuringWait) {
  stallWriter();
  for (int i = 0; i < 128; ++i) writer->sendControl("m");
  auto room =
      std::async(std::launch::async, [this] { return writer->controlRoom(*base::background()); });
  EXPECT_EQ(room.wait_for(20ms), std::future_status::timeout);
  writer->close();
  ASSERT_EQ(room.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(room.get());
  EXPECT_FALSE(writer->controlRoom(*base::background()));
}

TEST_F(WSWriterTest, ControlRoomIsFalseWhenCallersContextEnds) {
  stallWriter();
  for (int i = 0; i < 128; ++i) writer->sendControl("m");
  auto [ctx, cancel] = base::withCancel(base::background());
  auto room = std::async(std::launch::async, [&, ctx = ctx] { return writer->controlRoom(*ctx); });
  EXPECT_EQ(room.wait_for(20ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(room.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(room.get());
  EXPECT_FALSE(writer->isClosed());
}

// A reply that can wait is queued once the queue is below its room mark and the
// reply fits, instead of passing the 64 MiB limit and ending the connection.
TEST_F(WSWriterTest, WaitingReplyIsQueuedWhenRoomAppearsInsteadOfOverflowing) {
  stallWriter();
  writer->sendControl(std::string(40 * kOneMiB, 'a'));
  auto reply = std::async(std::launch::async, [this] {
    writer->sendControlWhenRoom(*base::background(), std::string(30 * kOneMiB, 'b'));
  });
  EXPECT_EQ(reply.wait_for(30ms), std::future_status::timeout);
  EXPECT_FALSE(writer->isClosed());
  socket->release();
  ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
  auto sent = drain(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1][0], 'a');
  EXPECT_EQ(sent[2], std::string(30 * kOneMiB, 'b'));
  EXPECT_FALSE(writer->isClosed());
}

struct WaitingReplyCase {
  const char* name;
  size_t queuedBytes;  // already queued behind the stalled write
  size_t replyBytes;
  bool cancelFirst;  // the reply's context has ended before it is sent
  bool closes;
  friend void PrintTo(const WaitingReplyCase& c, std::ostream* os) { *os << c.name; }
};

class WSWriterWaitingReplyTest : public WSWriterTest,
                                 public ::testing::WithParamInterface<WaitingReplyCase> {};

// What cannot wait keeps the overflow rule: a reply whose context ended, or one
// that could never fit, goes to sendControl at once.
TEST_P(WSWriterWaitingReplyTest, RepliesThatCannotWaitKeepTheOverflowRule) {
  const auto& c = GetParam();
  stallWriter();
  if (c.queuedBytes > 0) writer->sendControl(std::string(c.queuedBytes, 'q'));
  auto [ctx, cancel] = base::withCancel(base::background());
  if (c.cancelFirst) cancel();
  auto reply = std::async(std::launch::async, [&, ctx = ctx] {
    writer->sendControlWhenRoom(*ctx, std::string(c.replyBytes, 'r'));
  });
  ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(writer->isClosed(), c.closes);
  EXPECT_EQ(socket->transportClosed(), c.closes);
}

INSTANTIATE_TEST_SUITE_P(
    WSWriter, WSWriterWaitingReplyTest,
    ::testing::Values(
        WaitingReplyCase{"RoomAtOnce", 31 * kOneMiB, 33 * kOneMiB, false, false},
        WaitingReplyCase{"ContextEndedAndNoRoom", 40 * kOneMiB, 30 * kOneMiB, true, true},
        WaitingReplyCase{"ContextEndedButFits", 40 * kOneMiB, 20 * kOneMiB, true, false},
        WaitingReplyCase{"NeverFits", 0, 64 * kOneMiB + 1, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WSWriterTest, WaitingReplyEndsWhenTheWriterCloses) {
  stallWriter();
  writer->sendControl(std::string(40 * kOneMiB, 'a'));
  auto reply = std::async(std::launch::async, [this] {
    writer->sendControlWhenRoom(*base::background(), std::string(30 * kOneMiB, 'b'));
  });
  EXPECT_EQ(reply.wait_for(20ms), std::future_status::timeout);
  writer->close();
  ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
  socket->release();
  EXPECT_TRUE(socket->frames().empty());
}

TEST_F(WSWriterTest, ClosingTwiceIsHarmlessAndLaterSendsAreDropped) {
  auto running = writer->commands.admit(10, true);
  ASSERT_TRUE(running.release);
  writer->close();
  writer->close();
  EXPECT_TRUE(writer->isClosed());
  EXPECT_EQ(socket->closeCalls(), 1);
  writer->sendControl("late");
  writer->sendFrame("k", "late");
  EXPECT_TRUE(socket->frames().empty());
  auto refused = writer->commands.admit(10, false);
  EXPECT_FALSE(refused.release);
  EXPECT_TRUE(refused.closed);
  running.release();
  // The connection's shell commands end with it.
  auto reply = writer->shells->run("true", "", "", false, 1s, {});
  EXPECT_EQ(reply.value("error", ""), files::kShellScopeClosed);
}

TEST_F(WSWriterTest, ConcurrentClosesCloseTransportOnce) {
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([this] { writer->close(); });
  for (auto& t : closers) t.join();
  EXPECT_EQ(socket->closeCalls(), 1);
}

TEST_F(WSWriterTest, WriteErrorClosesWriter) {
  socket->failNextWrite();
  writer->sendControl("lost");
  ASSERT_TRUE(socket->waitTransportClosed());
  EXPECT_TRUE(writer->isClosed());
  EXPECT_TRUE(writer->commands.admit(1, false).closed);
  EXPECT_TRUE(socket->frames().empty());
}

TEST_F(WSWriterTest, EachWriteHasItsDeadlineFromTheClock) {
  writer->sendControl("first");
  ASSERT_TRUE(socket->waitFrames(1));
  clock.advance(3s);
  writer->sendFrame("k", "second");
  ASSERT_TRUE(socket->waitFrames(2));
  auto deadlines = socket->deadlines();
  EXPECT_EQ(deadlines[0], clock.now() - 3s + 10s);
  EXPECT_EQ(deadlines[1], clock.now() + 10s);
}

// A socket that, as the websocket's does, reports a batch's outcome only when the
// next batch is handed over (or an empty one asks for it).
class LateReportingSocket : public RecordingSocket {
 public:
  base::Status handOver(std::vector<std::string> batch, base::Duration eachWait,
                        base::Clock& clock) override {
    base::Status previous = std::exchange(held_, base::Status{});
    if (!batch.empty()) held_ = writeTexts(batch, eachWait, clock);
    return previous;
  }

 private:
  base::Status held_;  // writer task only
};

// The failure of the last batch handed over closes the writer although nothing
// is queued behind it.
TEST(WSWriterHandOverTest, FailureReportedLateStillClosesTheWriter) {
  auto socket = std::make_shared<LateReportingSocket>();
  auto writer = newWSWriter(socket, 10s, base::Clock::real());
  socket->failNextWrite();
  writer->sendControl("lost");
  EXPECT_TRUE(socket->waitTransportClosed());
  EXPECT_TRUE(writer->isClosed());
  writer.reset();
  EXPECT_TRUE(base::waitForSpawnedTasks(kPatience));
}

TEST(WSWriterWriteWaitTest, ZeroOrNegativeWriteWaitMeansTenSeconds) {
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1)};
  for (base::Duration wait : {base::Duration::zero(), base::Duration(-5s)}) {
    auto socket = std::make_shared<RecordingSocket>();
    auto writer = newWSWriter(socket, wait, clock);
    writer->sendControl("m");
    ASSERT_TRUE(socket->waitFrames(1));
    EXPECT_EQ(socket->deadlines()[0], clock.now() + 10s);
    writer->close();
  }
  EXPECT_TRUE(base::waitForSpawnedTasks(kPatience));
}

TEST(WSWriterLifetimeTest, DroppingLastReferenceClosesConnectionAndEndsTask) {
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1)};
  auto socket = std::make_shared<RecordingSocket>();
  auto writer = newWSWriter(socket, 10s, clock);
  auto shells = writer->shells;
  writer.reset();
  EXPECT_TRUE(socket->transportClosed());
  EXPECT_EQ(shells->run("true", "", "", false, 1s, {}).value("error", ""),
            files::kShellScopeClosed);
  EXPECT_TRUE(base::waitForSpawnedTasks(kPatience));
}

TEST_F(WSWriterTest, ConcurrentProducersKeepEachOnesOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([this, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(writer->controlRoom(*base::background()));
        writer->sendControl(std::to_string(p) + ":" + std::to_string(i));
        writer->sendFrame("tile" + std::to_string(p), "frame");
        (void)writer->isClosed();
      }
    });
  }
  for (auto& t : producers) t.join();
  // Control messages leave in queue order, so once this one is out, all are.
  writer->sendControl("end");
  ASSERT_TRUE(socket->waitFrame("end"));
  std::vector<int> next(kProducers, 0);
  for (const std::string& f : socket->frames()) {
    if (f == "frame" || f == "end") continue;
    int p = f[0] - '0';
    EXPECT_EQ(f, std::to_string(p) + ":" + std::to_string(next[p])) << "out of order";
    ++next[p];
  }
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
}

TEST(WSWriterAppTest, CurrentWriterIsTheCloudLanesWriterOrNone) {
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1)};
  App app(clock);
  EXPECT_EQ(currentWriter(app), nullptr);
  auto writer = newWSWriter(std::make_shared<RecordingSocket>(), 10s, clock);
  {
    std::lock_guard lock(app.mu);
    app.ws = writer;
  }
  EXPECT_EQ(currentWriter(app), writer);
  {
    std::lock_guard lock(app.mu);
    app.ws.reset();
  }
  writer->close();
}

}  // namespace
}  // namespace rizodiv
