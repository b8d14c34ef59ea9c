// Whether this login session is locked or in the background, as logind tells
// it: the session's LockedHint and Active properties. The session is the one
// named by XDG_SESSION_ID, else the one logind finds for this process.
#pragma once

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

 private:
  void dropLocked();

  const std::string busAddress_;
  const std::string sessionID_;
  std::mutex mu_;  // guards the two fields below
  void* connection_ = nullptr;  // GDBusConnection*, kept between probes
  std::string sessionPath_;
};

}  // namespace rizodiv::screen
