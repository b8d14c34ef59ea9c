// What the window host evaluates in the page, in the order it was asked: UI events
// and the results of the page's calls. Each evaluation is a DevTools message the
// browser parses, compiles and answers, which costs the browser far more than the
// event's own work; so while one delivery is out, or less than the gathering
// window has passed since it went, later events wait and then go together, in one
// evaluation that delivers each of them in turn. A call result never waits for the
// window: it goes at once, after every event asked before it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace rizodiv::webhost {

// How long after a delivery went out later events are gathered: about a frame of
// the screen, so the page shows nothing later than it could draw it.
inline constexpr base::Duration kEventGatherWindow = std::chrono::milliseconds(16);
// At most this many events go in one evaluation.
inline constexpr size_t kEventsPerDelivery = 256;

class PageDelivery : public std::enable_shared_from_this<PageDelivery> {
 public:
  // Evaluates `script` in the page (in the execution context `contextId`, else the
  // page's main one). False when nothing could be sent (no page): `answered` then
  // never runs. Otherwise `answered`, when given, runs once the browser answered or
  // the evaluation failed, from any thread but never from inside `evaluate`.
  using Evaluate = std::function<bool(std::string script, std::optional<int64_t> contextId,
                                      std::function<void()> answered)>;

  static std::shared_ptr<PageDelivery> create(base::Clock& clock, base::Duration window,
                                              Evaluate evaluate);

  // `eventJson`: the event as {"name", "data"} JSON text.
  void event(std::string eventJson);
  // `script`: the whole script that settles the call.
  void callResult(std::string script, int64_t contextId);

  // PassKey-only: use create().
  struct PassKey {};
  PageDelivery(PassKey, base::Clock& clock, base::Duration window, Evaluate evaluate);

 private:
  struct Item {
    std::string text;
    std::optional<int64_t> contextId;  // set for a call result
  };
  // Sends what is queued, in order. Caller holds mu_, which also keeps two sends
  // from interleaving.
  void sendQueuedLocked();
  // The browser answered the last evaluation of a send.
  void onAnswered();
  // The gathering window after the last send may have passed.
  void onWindowEnd();
  // Ends the hold once the last send is answered and its window has passed:
  // what queued meanwhile goes now. Caller holds mu_.
  void releaseIfDueLocked();

  base::Clock& clock_;
  const base::Duration window_;
  const Evaluate evaluate_;

  // Guards every member below, and is held while evaluate_ is called so that what
  // two threads send reaches the browser in the order it was queued.
  std::mutex mu_;
  std::vector<Item> queued_;
  // A delivery is out and unanswered, or its gathering window has not passed:
  // events queue until both are over.
  bool holding_ = false;
  // Sent evaluations whose answer is awaited (only the last of a send waits).
  int unanswered_ = 0;
  base::TimePoint sentAt_{};
  base::TimerHandle windowTimer_;
};

}  // namespace rizodiv::webhost
