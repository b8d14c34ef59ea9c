// Counting the threads of a process while a test attacks it.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace base::testing {

// The threads of process `pid` (this process by default) now; 0 when it is gone.
inline size_t threadCount(pid_t pid = 0) {
  const std::string dir = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The most threads process `pid` had at once while this lives, read every few
// milliseconds (its own sampling thread counts when `pid` is this process).
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid = 0) : pid_(pid), sampler_([this] { run(); }) {}
  ~ThreadPeak() {
    stop_ = true;
    sampler_.join();
  }
  ThreadPeak(const ThreadPeak&) = delete;
  ThreadPeak& operator=(const ThreadPeak&) = delete;
  size_t peak() const { return peak_.load(); }

 private:
  void run() {
    while (!stop_) {
      const size_t now = threadCount(pid_);
      size_t seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const pid_t pid_;
  std::atomic<size_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// Raises this process's descriptor limit towards `wanted` for a test that holds
// many connections; the limit now in force. Put back when it ends.
class DescriptorRoom {
 public:
  explicit DescriptorRoom(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit more = before_;
    more.rlim_cur = std::max(before_.rlim_cur, std::min(wanted, before_.rlim_max));
    ::setrlimit(RLIMIT_NOFILE, &more);
    ::getrlimit(RLIMIT_NOFILE, &more);
    now_ = more.rlim_cur;
  }
  ~DescriptorRoom() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  DescriptorRoom(const DescriptorRoom&) = delete;
  DescriptorRoom& operator=(const DescriptorRoom&) = delete;
  rlim_t limit() const { return now_; }

 private:
  rlimit before_{};
  rlim_t now_ = 0;
};

}  // namespace base::testing
