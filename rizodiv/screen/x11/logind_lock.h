// Whether this login session is locked or in the background, as logind tells
// it: the session's LockedHint and Active properties. The session is the one
// named by XDG_SESSION_ID, else the one logind finds for this process.
// Answers are kept and updated from logind's change signals, because every
// input call asks; without them each question goes to logind.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace rizodiv::screen {

class logindLock {
 public:
  // `busAddress` empty: the system bus. `sessionID` empty: asked by process id.
  logindLock(std::string busAddress, std::string sessionID);
  ~logindLock();
  logindLock(const logindLock&) = delete;
  logindLock& operator=(const logindLock&) = delete;

  // True while the session is locked or not the active one, and whenever logind
  // cannot be asked: a probe that cannot answer must not let input through.
  bool locked();

  struct state {
    bool answered = false;  // false: logind could not be asked; the rest is unknown
    bool lockedHint = true;
    bool active = false;
    bool preparingForSleep = false;
  };
  // The session's LockedHint and Active, and the manager's PreparingForSleep.
  state probe();
  // How many times the properties were read from logind rather than kept.
  uint64_t directReads();

  // The kept answers and what the change signals did to them; shared with the
  // bus's message filter, which runs on the bus's own thread.
  struct cache;

 private:
  void dropLocked();
  bool watchLocked();

  const std::string busAddress_;
  const std::string sessionID_;
  std::mutex mu_;  // guards the fields below; never taken by the message filter
  void* connection_ = nullptr;  // GDBusConnection*, kept between probes
  std::string sessionPath_;
  std::shared_ptr<cache> cache_;
  unsigned filterID_ = 0;
  std::string owner_;  // logind's unique bus name while signals are watched
};

}  // namespace rizodiv::screen
