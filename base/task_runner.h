// Threads for blocking work (files, child processes, HTTP calls), so it never runs
// on a thread that others wait for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace base {

// Runs each posted job on a thread of its own while fewer than `maxThreads` jobs
// run; beyond that, jobs wait in order of posting. Threads with nothing to do
// linger for `idleLinger` (real time) in case more work comes, then end. An
// exception escaping a job is reported on standard error and the thread goes on.
class TaskRunner {
 public:
  static constexpr size_t kNoThreadCap = std::numeric_limits<size_t>::max();
  static constexpr Duration kDefaultIdleLinger = std::chrono::seconds(5);

  // A `maxThreads` of 0 counts as 1.
  TaskRunner(std::string name, size_t maxThreads, Duration idleLinger = kDefaultIdleLinger);
  // shutdown()
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // False, with `job` not run, after shutdown() began or for an empty job.
  bool post(std::function<void()> job);
  // Takes no more jobs, runs those already queued, and joins every thread. From
  // inside one of this runner's jobs it only stops the intake (a thread cannot
  // join itself).
  void shutdown();

 private:
  friend bool waitForSpawnedTasks(Duration realTimeout);

  void work(uint64_t threadId);
  void runJob(const std::function<void()>& job) const;
  // Takes the thread objects of workers that have ended; the caller joins them.
  std::vector<std::thread> takeEndedLocked();
  // True once no job runs or waits, within `realTimeout`.
  bool waitIdle(Duration realTimeout);

  const std::string name_;
  const size_t maxThreads_;
  const Duration idleLinger_;

  std::mutex shutdownMu_;  // serializes shutdown(); taken before mu_

  std::mutex mu_;                           // guards every member below
  std::condition_variable workAvailable_;   // a job was queued, or shutdown began
  std::condition_variable threadsChanged_;  // a job finished, or a thread ended
  std::deque<std::function<void()>> queue_;
  std::map<uint64_t, std::thread> threads_;  // started and not yet joined
  std::vector<uint64_t> ended_;              // workers that returned, awaiting join
  uint64_t nextThreadId_ = 0;
  size_t liveThreads_ = 0;  // workers that have not returned
  size_t idleThreads_ = 0;  // live workers waiting for a job
  bool stopping_ = false;
};

// Runs `fn` on a thread of its own, for a long-lived task such as a loop that ends
// with its context. `name` labels reports of an escaping exception.
void spawnTask(std::string name, std::function<void()> fn);
// True once every task started with spawnTask has returned, within `realTimeout`.
bool waitForSpawnedTasks(Duration realTimeout);

}  // namespace base
