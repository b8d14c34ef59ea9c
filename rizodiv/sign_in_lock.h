// The sign-in lock: a read-write lock whose tried reads give way to a writer.
//
// The account changes (sign-in, sign-out, server change, token refresh) take the
// write side; prompts, answers and grants take the read side, most of them only
// by trying. A tried read fails while a writer holds the lock and also while one
// waits for it, so nothing new is asked of the person, nor granted, for an
// account that is about to go. (A plain shared mutex would admit the new reader
// and the sign-out would then deny what was just asked.) A blocking read is a
// plain shared lock: a command that already holds the read side may take it
// again without waiting behind the writer it holds up.
#pragma once

#include <atomic>
#include <shared_mutex>

namespace rizodiv {

class SignInLock {
 public:
  void lock() {
    waiting_.fetch_add(1);
    mu_.lock();
    waiting_.fetch_sub(1);
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() {
    if (!mu_.try_lock_shared()) return false;
    // Read after taking it: a writer that queued before this point is seen, and
    // one that queues after it waits for this reader like any other.
    if (waiting_.load() > 0) {
      mu_.unlock_shared();
      return false;
    }
    return true;
  }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
  std::atomic<int> waiting_{0};  // writers inside lock(), holding or waiting
};

}  // namespace rizodiv
