// A nudge for a loop: "look again now". At most one wake is held; posting while one
// is pending changes nothing, so a burst of nudges costs the loop one extra pass.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"

namespace base {

class WakeSignal {
 public:
  enum class WaitResult { kWoken, kTimedOut, kContextDone };

  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Never blocks; any thread.
  void post();
  // Takes the pending wake, if any.
  bool tryTake();
  // Takes the pending wake or waits for one; false when `ctx` ends first (an
  // ended context wins over a pending wake).
  bool wait(const Context& ctx);
  // As wait(), but gives up after `timeout` on `clock`: a backoff sleep that a
  // wake cuts short.
  WaitResult waitFor(const Context& ctx, Clock& clock, Duration timeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base
