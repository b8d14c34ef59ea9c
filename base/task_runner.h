// Threads for blocking work (files, child processes, HTTP calls), so it never runs
// on a thread that others wait for.
#pragma once

#include <semaphore.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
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

  // Jobs that must have run since `afterBurst` was last called for it to be
  // called again.
  static constexpr uint64_t kJobsWorthAfterBurst = 256;

  // A `maxThreads` of 0 counts as 1. `afterBurst`, when given, runs on a worker
  // that ends for lack of work, once at least kJobsWorthAfterBurst jobs ran
  // since its last call: a burst is over, the moment to give back what it left
  // (see returnFreedMemory). Not only once the last idle worker ends: a job
  // that comes every few seconds keeps one worker from ever ending.
  TaskRunner(std::string name, size_t maxThreads, Duration idleLinger = kDefaultIdleLinger,
             std::function<void()> afterBurst = {});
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
  const std::function<void()> afterBurst_;

  std::mutex shutdownMu_;  // serializes shutdown(); taken before mu_

  // Where an idle worker waits. A job posted while a worker waits is handed to
  // that worker alone: it wakes with the job in hand, without going back to
  // the runner's lock or racing the other workers for the queue.
  //
  // The worker sleeps on a semaphore rather than a condition variable: a
  // mutex taken back after a condition wait is marked contended, so letting it
  // go costs a wake-up system call even with nobody waiting, once per job.
  struct IdleSlot {
    IdleSlot();
    ~IdleSlot();
    IdleSlot(const IdleSlot&) = delete;
    IdleSlot& operator=(const IdleSlot&) = delete;
    // Posted once by whoever took the slot off idle_ (a poster, or shutdown
    // with no job), after it set `job`.
    sem_t handed;
    // What the worker was handed. Written only by the one that took the slot
    // off idle_, before it posts; read by the worker once its wait returned.
    std::function<void()> job;
  };
  // Hands `job` (none: shutdown) to a worker taken off idle_.
  static void hand(const std::shared_ptr<IdleSlot>& slot, std::function<void()> job);

  std::mutex mu_;                            // guards every member below
  std::condition_variable threadsChanged_;   // a job finished, or a thread ended
  std::deque<std::function<void()>> queue_;  // only while no worker is idle
  std::map<uint64_t, std::thread> threads_;  // started and not yet joined
  std::vector<uint64_t> ended_;              // workers that returned, awaiting join
  // Live workers waiting for a job, the one that went idle last at the back: it
  // is handed the next job, so the ones that waited longest are left to end
  // after idleLinger, and a burst's extra threads (and their memory) go.
  std::vector<std::shared_ptr<IdleSlot>> idle_;
  uint64_t nextThreadId_ = 0;
  uint64_t jobsSinceAfterBurst_ = 0;
  size_t liveThreads_ = 0;  // workers that have not returned
  bool stopping_ = false;
};

// Runs `fn` on a thread of its own, for a long-lived task such as a loop that ends
// with its context. `name` labels reports of an escaping exception.
void spawnTask(std::string name, std::function<void()> fn);
// True once every task started with spawnTask has returned, within `realTimeout`.
bool waitForSpawnedTasks(Duration realTimeout);

}  // namespace base
