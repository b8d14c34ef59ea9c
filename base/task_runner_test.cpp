#include "base/task_runner.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Holds jobs until opened; counts how many are held at once.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    peak_ = std::max(peak_, waiting_);
    changed_.notify_all();
    changed_.wait_for(lock, 5s, [&] { return open_; });
    --waiting_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;  // guards the counters and open_
  std::condition_variable changed_;
  int waiting_ = 0;
  int peak_ = 0;
  bool open_ = false;
};

TEST(TaskRunnerTest, RunsEveryPostedJobBeforeShutdownReturns) {
  std::atomic<int> ran{0};
  TaskRunner runner("files", 3);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(runner.post([&] { ++ran; }));
  runner.shutdown();
  EXPECT_EQ(ran.load(), 50);
}

TEST(TaskRunnerTest, NeverRunsMoreThanMaxThreadsAtOnce) {
  Gate gate;
  TaskRunner runner("files", 3);
  for (int i = 0; i < 12; ++i) runner.post([&] { gate.pass(); });
  ASSERT_TRUE(gate.waitForWaiting(3));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gate.waiting(), 3);
  gate.open();
  runner.shutdown();
  EXPECT_EQ(gate.peak(), 3);
}

TEST(TaskRunnerTest, StartsAnotherThreadWhileBelowTheCap) {
  // The first job can only finish once the second has run beside it.
  TaskRunner runner("shell", 2);
  std::promise<void> secondRan;
  auto secondRanFuture = secondRan.get_future();
  std::promise<bool> firstSawSecond;
  runner.post(
      [&] { firstSawSecond.set_value(secondRanFuture.wait_for(5s) == std::future_status::ready); });
  runner.post([&] { secondRan.set_value(); });
  EXPECT_TRUE(firstSawSecond.get_future().get());
}

TEST(TaskRunnerTest, QueuedJobsRunInPostingOrder) {
  Gate gate;
  std::vector<int> order;  // only the runner's single thread appends
  {
    TaskRunner runner("serial", 1);
    runner.post([&] { gate.pass(); });
    for (int i = 0; i < 10; ++i) runner.post([&order, i] { order.push_back(i); });
    gate.open();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(TaskRunnerTest, ShutdownRunsQueuedJobsAndRefusesNewOnes) {
  Gate gate;
  std::atomic<int> ran{0};
  TaskRunner runner("serial", 1);
  runner.post([&] { gate.pass(); });
  for (int i = 0; i < 5; ++i) runner.post([&] { ++ran; });
  ASSERT_TRUE(gate.waitForWaiting(1));
  auto stopping = std::async(std::launch::async, [&] { runner.shutdown(); });
  // Wait until shutdown has begun: posts are refused from then on.
  for (int i = 0; i < 500 && runner.post([] {}); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(runner.post([&] { ran += 100; }));
  gate.open();
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(runner.post([] {}));
}

TEST(TaskRunnerTest, EmptyJobIsRefused) {
  TaskRunner runner("files", 1);
  EXPECT_FALSE(runner.post(nullptr));
}

TEST(TaskRunnerTest, EscapingExceptionIsReportedAndTheThreadGoesOn) {
  bool ranAfter = false;
  ::testing::internal::CaptureStderr();
  {
    TaskRunner runner("pdf", 1);
    runner.post([] { throw std::runtime_error("bad xref table"); });
    runner.post([] { throw 42; });
    runner.post([&] { ranAfter = true; });
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ranAfter);
  EXPECT_NE(err.find("task pdf: uncaught exception: bad xref table\n"), std::string::npos);
  EXPECT_NE(err.find("task pdf: uncaught exception: unknown\n"), std::string::npos);
}

TEST(TaskRunnerTest, JobsStillRunAfterIdleThreadsHaveEnded) {
  TaskRunner runner("files", 2, 1ms);
  for (int round = 0; round < 3; ++round) {
    std::promise<void> done;
    runner.post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(10ms);  // long past the linger time
  }
}

TEST(TaskRunnerTest, ShutdownFromInsideAJobDoesNotWaitForItself) {
  TaskRunner runner("self", 1);
  std::promise<void> returned;
  runner.post([&] {
    runner.shutdown();
    returned.set_value();
  });
  ASSERT_EQ(returned.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(runner.post([] {}));
}

TEST(TaskRunnerTest, ConcurrentPostersLoseNoJob) {
  std::atomic<int> ran{0};
  {
    TaskRunner runner("files", 3, 1ms);
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          EXPECT_TRUE(runner.post([&] { ++ran; }));
          if (i % 50 == 0) std::this_thread::sleep_for(2ms);  // let threads go idle and end
        }
      });
    }
    for (auto& p : posters) p.join();
  }
  EXPECT_EQ(ran.load(), 800);
}

// A job posted just as an idle worker's linger runs out reaches that worker
// or another one, never neither. Posts spaced around the linger time make the
// two meet; several runners side by side make them meet often.
TEST(TaskRunnerTest, AJobPostedAsTheLingerEndsStillRuns) {
  constexpr int kRunners = 8;
  constexpr int kPosts = 400;
  std::atomic<int> lost{0};
  std::vector<std::thread> posters;
  for (int r = 0; r < kRunners; ++r) {
    posters.emplace_back([&, r] {
      TaskRunner runner("files", 1, 1ms);
      for (int i = 0; i < kPosts && lost == 0; ++i) {
        // Shared with the job, which may still run after a failed wait.
        auto done = std::make_shared<std::promise<void>>();
        if (!runner.post([done] { done->set_value(); }) ||
            done->get_future().wait_for(5s) != std::future_status::ready) {
          ++lost;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(850 + (i + r) % 7 * 50));
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(lost.load(), 0);
}

// ---- spawnTask ----

// The worker that went idle last takes the next job, so a quiet spell lets the
// others end and a burst's extra threads do not stay.
TEST(TaskRunnerTest, AJobGoesToTheWorkerThatWentIdleLast) {
  TaskRunner runner("files", 4, 10s);
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::thread::id> finished;  // in the order their jobs ended
  std::promise<void> openFirst, openSecond;
  std::shared_future<void> first = openFirst.get_future().share();
  std::shared_future<void> second = openSecond.get_future().share();
  std::atomic<int> running{0};
  auto job = [&](std::shared_future<void> open) {
    return [&, open] {
      ++running;
      open.wait();
      std::lock_guard lock(mu);
      finished.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  };
  ASSERT_TRUE(runner.post(job(first)));
  ASSERT_TRUE(runner.post(job(second)));
  auto waitFinished = [&](size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return finished.size() >= n; });
  };
  // Both running, so each holds a worker of its own.
  for (int i = 0; i < 500 && running.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(running.load(), 2);
  openFirst.set_value();
  ASSERT_TRUE(waitFinished(1));
  // The first worker idle before the second's job ends, or on a busy machine it could
  // reach its wait after the second and be the last idle one; a wide margin for it.
  std::this_thread::sleep_for(500ms);
  openSecond.set_value();
  ASSERT_TRUE(waitFinished(2));
  // Both workers idle now, the second's last; a wide margin for it to reach its wait.
  std::this_thread::sleep_for(500ms);

  std::promise<std::thread::id> ranOn;
  ASSERT_TRUE(runner.post([&] { ranOn.set_value(std::this_thread::get_id()); }));
  auto on = ranOn.get_future();
  ASSERT_EQ(on.wait_for(5s), std::future_status::ready);
  std::lock_guard lock(mu);
  ASSERT_NE(finished[0], finished[1]);
  EXPECT_EQ(on.get(), finished[1]);
}

// After a burst, once a worker has ended for lack of work, the runner's
// afterBurst runs once; a few jobs later it does not run again.
TEST(TaskRunnerTest, AfterBurstRunsOnceAWorkerEndsAfterABurst) {
  std::atomic<int> calls{0};
  TaskRunner runner("files", 8, 50ms, [&] { ++calls; });
  constexpr int kJobs = static_cast<int>(TaskRunner::kJobsWorthAfterBurst) + 44;
  std::atomic<int> ran{0};
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(runner.post([&] { ++ran; }));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ran.load(), kJobs);
  EXPECT_EQ(calls.load(), 1);

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(runner.post([&] { ++ran; }));
  std::this_thread::sleep_for(500ms);  // ten lingers: every worker has ended
  EXPECT_EQ(ran.load(), kJobs + 10);
  EXPECT_EQ(calls.load(), 1);
}

TEST(TaskRunnerTest, SpawnedTasksAreWaitedFor) {
  Gate gate;
  spawnTask("loop", [&] { gate.pass(); });
  ASSERT_TRUE(gate.waitForWaiting(1));
  EXPECT_FALSE(waitForSpawnedTasks(5ms));
  gate.open();
  EXPECT_TRUE(waitForSpawnedTasks(5s));
}

TEST(TaskRunnerTest, SpawnedTasksHaveNoThreadCap) {
  constexpr int kTasks = 40;
  Gate gate;
  for (int i = 0; i < kTasks; ++i) spawnTask("many", [&] { gate.pass(); });
  // Every task must be running at the same time, each on its own thread.
  EXPECT_TRUE(gate.waitForWaiting(kTasks));
  gate.open();
  EXPECT_TRUE(waitForSpawnedTasks(5s));
}

TEST(TaskRunnerTest, SpawnedTaskExceptionNamesTheTask) {
  ::testing::internal::CaptureStderr();
  spawnTask("retention-sweeper", [] { throw std::logic_error("bad state"); });
  ASSERT_TRUE(waitForSpawnedTasks(5s));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "task retention-sweeper: uncaught exception: bad state\n"),
            std::string::npos);
}

// A pool thread runs task after task; each must bear its own task's name (cut to
// the kernel's 15 bytes) while it runs, also when the thread ran another before.
TEST(TaskRunnerTest, EachSpawnedTaskRunsUnderItsOwnName) {
  const std::vector<std::string> names = {"lane command", "lane command", "website event",
                                          "lane command", "a name longer than fifteen bytes"};
  for (const std::string& name : names) {
    std::promise<std::string> seen;
    spawnTask(name, [&] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen.set_value(buf);
    });
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), name.substr(0, 15));
    // Idle again, so the next task is handed to a thread that has run one.
    ASSERT_TRUE(waitForSpawnedTasks(5s));
  }
}

}  // namespace
}  // namespace base
