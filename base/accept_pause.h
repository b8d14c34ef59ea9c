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

  // After accept failed with `err`: waits the pause `failed` gives and returns
  // true for the next try, or false when the loop should end: the listener is
  // unusable, or `wakeFd` (when one is given; a loop ended through a wake
  // descriptor) became readable during the pause.
  bool rideOut(int err, int wakeFd = -1);

  // After an accept that worked: the next shortage starts with a short pause again.
  void accepted() { next_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds next_{0};
};

}  // namespace base
