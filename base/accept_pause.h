// How a server's accept loop carries on after accept failed.
#pragma once

#include <chrono>
#include <optional>

namespace base {

// A listener that is out of descriptors or memory stays readable, so trying again
// at once spins a core until something else frees them, and giving up ends the
// server for good over a passing shortage. Such failures wait instead, a little
// longer each time in a row (5 ms doubling to 500 ms), as long as the listener lives.
class AcceptPause {
 public:
  // After accept failed with `err`: the pause before the next try (zero for an
  // error of the one connection being accepted), or nullopt when the listener
  // itself is unusable (closed, shut down, not a socket) and the loop should end.
  std::optional<std::chrono::milliseconds> failed(int err);

  // After an accept that worked: the next shortage starts with a short pause again.
  void accepted() { next_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds next_{0};
};

// Waits `pause` unless `wakeFd` becomes readable first, as a loop that is ended
// through a wake descriptor does between tries; true when it was woken.
bool wokenDuring(int wakeFd, std::chrono::milliseconds pause);

}  // namespace base
