// What the window host evaluates in the page, in the order it was asked: UI events
// and the results of the page's calls. Each evaluation is a DevTools message the
// browser parses, compiles and answers, which costs the browser far more than the
// event's own work; so while one delivery is out, or less than the gathering
// window has passed since it went, later events wait and then go together, in one
// evaluation that delivers each of them in turn. A call result never waits for the
// window: it goes at once, after every event asked before it.
//
// Every event to the page passes here, so this is also where the page is fed at a
// person's pace. An agent at full speed ends thousands of commands a second, each
// with an activity row and new counters; the page keeps only its last rows, the
// last status and the counters' totals, and anything more that reached it would
// only pile up in the browser. Events of such kinds wait for the pace clock and
// are cut down while they wait, to what the page would keep of them (see
// eventKeep). Events of every other kind (prompts the person must answer, sign-in
// state, the screen stream) are never dropped and keep the gathering window.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace rizodiv::webhost {

// How long after a delivery went out later events are gathered: about a frame of
// the screen, so the page shows nothing later than it could draw it.
inline constexpr base::Duration kEventGatherWindow = std::chrono::milliseconds(16);
// How often events of the kinds the page keeps only the last of may go: a few
// times a second, what a person can follow.
inline constexpr base::Duration kEventPace = std::chrono::milliseconds(250);
// The page is asked to collect its garbage after every this many activity rows
// it was handed (25 times what it shows; about 10 MiB of garbage).
inline constexpr size_t kRowsPerCollection = 5000;
// At most this many events go in one evaluation.
inline constexpr size_t kEventsPerDelivery = 256;
// The activity rows the page shows; older ones it removes as new ones come.
inline constexpr size_t kPageActivityRows = 200;

// What the page keeps of an event kind, and so what may wait for the pace clock
// and be dropped before it goes.
enum class EventKeep {
  // Each one matters (a prompt, a change of sign-in, a frame of the screen
  // stream, a toast): never dropped, never paced.
  Every,
  // A snapshot of some state ("status", "stats" with the counters as totals, the
  // active grants, the local runtime's sync state, the screen control's session,
  // the updater's state): a newer one replaces one still waiting.
  Latest,
  // An activity row ("log"): the last kPageActivityRows waiting are kept.
  LastRows,
};
EventKeep eventKeep(std::string_view name);

class PageDelivery : public std::enable_shared_from_this<PageDelivery> {
 public:
  // Evaluates `script` in the page (in the execution context `contextId`, else the
  // page's main one). False when nothing could be sent (no page): `answered` then
  // never runs. Otherwise `answered`, when given, runs once the browser answered or
  // the evaluation failed, from any thread but never from inside `evaluate`.
  using Evaluate = std::function<bool(std::string script, std::optional<int64_t> contextId,
                                      std::function<void()> answered)>;
  // Asks the page to collect its garbage. Under a flood each paced batch
  // replaces the page's rows and leaves the old ones behind as garbage, which
  // the browser let grow by ~400 KB a batch (past 200 MB in two minutes) and
  // gave back only tens of seconds after the flood ended. The delivery calls
  // this, without mu_ and right after the evaluation that carried them, each
  // time kRowsPerCollection more rows went to the page, so the garbage stays
  // bounded. Each collection is a full one and costs the browser a share of a
  // core for a moment; less often would let the garbage grow further.
  using Collect = std::function<void()>;

  static std::shared_ptr<PageDelivery> create(base::Clock& clock, base::Duration window,
                                              Evaluate evaluate,
                                              base::Duration pace = kEventPace,
                                              Collect collect = nullptr);

  // `eventJson`: the event `name` as {"name", "data"} JSON text.
  void event(std::string_view name, std::string eventJson);
  // `script`: the whole script that settles the call.
  void callResult(std::string script, int64_t contextId);

  // Events waiting to go (for tests: what the program holds for the page).
  size_t waiting() const;

  // PassKey-only: use create().
  struct PassKey {};
  PageDelivery(PassKey, base::Clock& clock, base::Duration window, base::Duration pace,
               Evaluate evaluate, Collect collect);

 private:
  struct Item {
    std::string text;
    std::optional<int64_t> contextId;  // set for a call result
    EventKeep keep = EventKeep::Every;
  };
  using Items = std::list<Item>;
  // Evaluates `items` in order; true when an answer is awaited. Called without
  // mu_, by one sender at a time.
  bool send(Items items);
  // Sends what is queued once it is due (a call result at once; else nothing out
  // unanswered, the gathering window passed, and for paced events alone the pace
  // too), else arms the timer for when it will be. Takes mu_ (held by `lock`)
  // down while it sends.
  void pumpLocked(std::unique_lock<std::mutex>& lock);
  void onAnswered();
  void onTimer();

  base::Clock& clock_;
  const base::Duration window_;
  const base::Duration pace_;
  const Evaluate evaluate_;
  const Collect collect_;

  // Guards every member below. It is not held while evaluate_ is called: one
  // thread sends at a time (sending_), in the order things were queued, and the
  // others only queue.
  mutable std::mutex mu_;
  Items queued_;
  bool sending_ = false;
  // Queued events that are never paced, call results included, and the results.
  size_t everyQueued_ = 0;
  size_t resultsQueued_ = 0;
  // The waiting event of each Latest kind, and the waiting rows, oldest first.
  std::map<std::string, Items::iterator, std::less<>> latest_;
  std::list<Items::iterator> rows_;
  // Sent evaluations whose answer is awaited (only the last of a send waits).
  int unanswered_ = 0;
  // When the last send went, and the last send that carried paced events.
  std::optional<base::TimePoint> sentAt_;
  std::optional<base::TimePoint> pacedAt_;
  base::TimerHandle timer_;
  std::optional<base::TimePoint> timerDue_;
  // Rows handed to the page since it was last asked to collect its garbage.
  size_t rowsSinceCollect_ = 0;
};

}  // namespace rizodiv::webhost
