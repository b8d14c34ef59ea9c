#include "base/task_runner.h"

#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include "base/allocator.h"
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

// Takes the one post of `sem`, waiting for it until `deadline` (steady clock,
// CLOCK_MONOTONIC underneath); false when the deadline passed first.
bool waitHanded(sem_t& sem, std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    while (::sem_wait(&sem) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  const auto since = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec at{};
  at.tv_sec = static_cast<time_t>(seconds.count());
  at.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - seconds).count());
  while (::sem_clockwait(&sem, CLOCK_MONOTONIC, &at) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

TaskRunner::TaskRunner(std::string name, size_t maxThreads, Duration idleLinger,
                       std::function<void()> afterBurst)
    : name_(std::move(name)),
      maxThreads_(std::max<size_t>(maxThreads, 1)),
      idleLinger_(idleLinger),
      afterBurst_(std::move(afterBurst)) {}

TaskRunner::~TaskRunner() { shutdown(); }

bool TaskRunner::post(std::function<void()> job) {
  if (!job) return false;
  std::vector<std::thread> ended;
  std::shared_ptr<IdleSlot> idle;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (!idle_.empty()) {
      idle = std::move(idle_.back());
      idle_.pop_back();
    } else {
      queue_.push_back(std::move(job));
      if (liveThreads_ < maxThreads_) {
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
      }
    }
    ended = takeEndedLocked();
  }
  // Handed over after the runner's lock is let go: woken under it, the worker
  // would only wait again for the lock, two more system calls and a switch.
  if (idle) hand(idle, std::move(job));
  for (auto& t : ended) t.join();
  return true;
}

TaskRunner::IdleSlot::IdleSlot() { ::sem_init(&handed, 0, 0); }

TaskRunner::IdleSlot::~IdleSlot() { ::sem_destroy(&handed); }

void TaskRunner::hand(const std::shared_ptr<IdleSlot>& slot, std::function<void()> job) {
  slot->job = std::move(job);
  ::sem_post(&slot->handed);
}

void TaskRunner::shutdown() {
  if (tCurrentRunner == this) {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& slot : idle_) hand(slot, nullptr);
    idle_.clear();
    return;
  }
  std::lock_guard shutdownLock(shutdownMu_);
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (auto& slot : idle_) hand(slot, nullptr);
    idle_.clear();
    threadsChanged_.wait(lock, [&] { return liveThreads_ == 0; });
    ended = takeEndedLocked();
  }
  for (auto& t : ended) t.join();
}

void TaskRunner::work(uint64_t threadId) {
  nameThisThread(name_);
  tCurrentRunner = this;
  const auto slot = std::make_shared<IdleSlot>();
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> job;
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
    } else if (stopping_) {
      break;
    } else {
      idle_.push_back(slot);
      threadsChanged_.notify_all();
      lock.unlock();
      if (!waitHanded(slot->handed, std::chrono::steady_clock::now() +
                                        std::min(idleLinger_, internal::kLongestRealWait))) {
        lock.lock();
        if (auto it = std::find(idle_.begin(), idle_.end(), slot); it != idle_.end()) {
          // Nobody may ever post again to join a thread that ends for lack of
          // work (the process-wide runner is never shut down), so it lets itself go.
          idle_.erase(it);
          if (auto self = threads_.extract(threadId)) self.mapped().detach();
          // Copies: the runner may be gone once the lock is let go.
          std::function<void()> afterBurst;
          std::string label;
          if (afterBurst_ && jobsSinceAfterBurst_ >= kJobsWorthAfterBurst) {
            jobsSinceAfterBurst_ = 0;
            afterBurst = afterBurst_;
            label = name_ + " after burst";
          }
          --liveThreads_;
          threadsChanged_.notify_all();
          lock.unlock();
          if (afterBurst) runReportingEscapes(label, afterBurst);
          return;
        }
        // A poster took this worker off the list as the wait ended: its job
        // is on the way.
        lock.unlock();
        waitHanded(slot->handed, std::chrono::steady_clock::time_point::max());
      }
      job = std::move(slot->job);
      slot->job = nullptr;
      if (!job) {  // shutdown
        lock.lock();
        continue;
      }
    }
    if (lock.owns_lock()) lock.unlock();
    runJob(job);
    job = nullptr;  // what the job captured is released outside the lock
    lock.lock();
    ++jobsSinceAfterBurst_;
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
                                  [&] { return queue_.empty() && liveThreads_ == idle_.size(); });
}

namespace {

TaskRunner& spawnedTasks() {
  // Deliberately never destroyed: long-lived tasks may still be running while
  // the process exits, and exiting must not wait for them.
  static TaskRunner* const runner = new TaskRunner(
      "task", TaskRunner::kNoThreadCap, TaskRunner::kDefaultIdleLinger, returnFreedMemory);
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
