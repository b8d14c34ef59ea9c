// The computer's power and network state as the desktop's system services tell
// it: whether it runs on battery (UPower), whether the network is metered
// (NetworkManager), and when it wakes from sleep (logind). Each is read over
// the system bus; a service that is missing or does not answer leaves the
// state unknown ("not available"), never guessed.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

// One reading of a yes/no state; `known` false when it is not available.
struct PowerReading {
  bool value = false;
  bool known = false;
};

// UPower's "OnBattery".
PowerReading onBattery();
// NetworkManager's "Metered": yes or guessed yes counts as limited.
PowerReading networkLimited();

// Calls `onResume` (on a thread of the bus) each time logind announces the end
// of a sleep; does nothing where logind is not on the bus. Watching stops when
// the object goes.
class SleepWatch {
 public:
  explicit SleepWatch(std::function<void()> onResume);
  ~SleepWatch();
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  // Whether logind's signal is being watched.
  bool watching() const;

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace platform
