#include "base/task_runner.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace base {
namespace {

// The runner whose job this thread is running, so shutdown() from inside a job
// does not wait for itself.
thread_local const TaskRunner* tCurrentRunner = nullptr;

// The name this thread was last given here: a pool thread runs job after job of
// the same name, and renaming it to what it already bears is a system call each.
thread_local std::string tThreadName;

void nameThisThread(const std::string& name) {
  // The kernel keeps at most 15 bytes of a thread's name.
  std::string kept = name.substr(0, 15);
  if (kept == tThreadName) return;
  if (pthread_setname_np(pthread_self(), kept.c_str()) == 0) tThreadName = std::move(kept);
}

// A job that throws has a bug; the report keeps it from passing unseen while the
// thread carries on with other work.
void runReportingEscapes(const std::string& name, const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    logf("task %s: uncaught exception: %s", name, e.what());
  } catch (...) {
    logf("task %s: uncaught exception: unknown", name);
  }
}

}  // namespace

TaskRunner::TaskRunner(std::string name, size_t maxThreads, Duration idleLinger)
    : name_(std::move(name)),
      maxThreads_(std::max<size_t>(maxThreads, 1)),
      idleLinger_(idleLinger) {}

TaskRunner::~TaskRunner() { shutdown(); }

bool TaskRunner::post(std::function<void()> job) {
  if (!job) return false;
  std::vector<std::thread> ended;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    if (queue_.size() > idleThreads_ && liveThreads_ < maxThreads_) {
      const uint64_t id = nextThreadId_++;
      ++liveThreads_;
      try {
        threads_.emplace(id, std::thread([this, id] { work(id); }));
      } catch (const std::system_error& e) {
        --liveThreads_;
        logf("task %s: cannot start a thread: %s", name_, e.what());
        // With a thread alive the job still runs later; with none it would wait forever.
        if (liveThreads_ == 0) {
          queue_.pop_back();
          return false;
        }
      }
    } else {
      wake = true;
    }
    ended = takeEndedLocked();
  }
  // Woken after the lock is let go: woken under it, the idle thread would only
  // wait again for the lock, two more system calls and a switch for each job.
  if (wake) workAvailable_.notify_one();
  for (auto& t : ended) t.join();
  return true;
}

void TaskRunner::shutdown() {
  if (tCurrentRunner == this) {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workAvailable_.notify_all();
    return;
  }
  std::lock_guard shutdownLock(shutdownMu_);
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    workAvailable_.notify_all();
    threadsChanged_.wait(lock, [&] { return liveThreads_ == 0; });
    ended = takeEndedLocked();
  }
  for (auto& t : ended) t.join();
}

void TaskRunner::work(uint64_t threadId) {
  nameThisThread(name_);
  tCurrentRunner = this;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      runJob(job);
      job = nullptr;  // what the job captured is released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idleThreads_;
    threadsChanged_.notify_all();
    const bool woken =
        workAvailable_.wait_for(lock, std::min(idleLinger_, internal::kLongestRealWait),
                                [&] { return !queue_.empty() || stopping_; });
    --idleThreads_;
    if (!woken) {
      // Nobody may ever post again to join a thread that ends for lack of work
      // (the process-wide runner is never shut down), so it lets itself go.
      if (auto self = threads_.extract(threadId)) self.mapped().detach();
      --liveThreads_;
      threadsChanged_.notify_all();
      return;
    }
  }
  --liveThreads_;
  ended_.push_back(threadId);
  threadsChanged_.notify_all();
}

void TaskRunner::runJob(const std::function<void()>& job) const { runReportingEscapes(name_, job); }

std::vector<std::thread> TaskRunner::takeEndedLocked() {
  std::vector<std::thread> ended;
  for (uint64_t id : ended_) {
    auto node = threads_.extract(id);
    if (node) ended.push_back(std::move(node.mapped()));
  }
  ended_.clear();
  return ended;
}

bool TaskRunner::waitIdle(Duration realTimeout) {
  std::unique_lock lock(mu_);
  return threadsChanged_.wait_for(lock, std::min(realTimeout, internal::kLongestRealWait),
                                  [&] { return queue_.empty() && liveThreads_ == idleThreads_; });
}

namespace {

TaskRunner& spawnedTasks() {
  // Deliberately never destroyed: long-lived tasks may still be running while
  // the process exits, and exiting must not wait for them.
  static TaskRunner* const runner = new TaskRunner("task", TaskRunner::kNoThreadCap);
  return *runner;
}

}  // namespace

void spawnTask(std::string name, std::function<void()> fn) {
  if (!fn) return;
  bool started = spawnedTasks().post([name, fn = std::move(fn)] {
    nameThisThread(name);
    runReportingEscapes(name, fn);
  });
  if (!started) logf("task %s: not started", name);
}

bool waitForSpawnedTasks(Duration realTimeout) { return spawnedTasks().waitIdle(realTimeout); }

}  // namespace base
