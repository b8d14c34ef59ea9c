// Watching a live desktop session: the person's Escape presses, a lapsed grant,
// a lost cloud lane, a locked screen and input left held with no action running.
#include <utility>

#include "base/task_runner.h"
#include "base/wake_signal.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/permissions/external_agents.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/screen/stream.h"

namespace rizodiv::screen {
namespace {

constexpr int kEscapeKey = 53;
constexpr size_t kEscapesToStop = 3;
constexpr base::Duration kEscapeWindow = std::chrono::milliseconds(1500);
constexpr size_t kHumanQueueSize = 64;
constexpr base::Duration kLaneLostAfter = std::chrono::seconds(60);
constexpr base::Duration kStaleHold = std::chrono::seconds(10);

}  // namespace

// The person's inputs on their way to the session's input loop; full drops.
struct rizodivController::humanQueue {
  std::mutex mu;
  std::deque<HumanInput> items;
  base::WakeSignal wake;
};

std::shared_ptr<rizodivController::humanQueue> rizodivController::newHumanQueue() {
  return std::make_shared<humanQueue>();
}

void rizodivController::runLoops(const base::ContextPtr& stop) {
  std::shared_ptr<humanQueue> queue;
  {
    std::lock_guard lock(mu_);
    queue = humanCh_;
  }
  std::weak_ptr<rizodivController> selfWeak = weak_from_this();
  base::spawnTask("rizodiv human input", [selfWeak, stop, queue] {
    while (queue->wake.wait(*stop)) {
      std::deque<HumanInput> batch;
      {
        std::lock_guard lock(queue->mu);
        batch.swap(queue->items);
      }
      auto self = selfWeak.lock();
      if (!self) return;
      for (const HumanInput& in : batch) {
        if (stop->done()) return;
        self->classify(in.Kind, in.KeyCode, in.X, in.Y);
      }
    }
  });
  if (superviseEvery <= base::Duration::zero()) return;
  // Made here rather than on the loop's task, so that ticks count from the
  // session's start whenever the task gets going.
  auto ticker = std::make_shared<base::Ticker>(clock_, superviseEvery);
  base::spawnTask("rizodiv supervise", [selfWeak, stop, ticker] {
    while (ticker->wait(*stop)) {
      auto self = selfWeak.lock();
      if (!self) break;
      self->superviseTick();
    }
    ticker->stop();
  });
}

void rizodivController::onHumanInput(const HumanInput& in) {
  std::shared_ptr<humanQueue> queue;
  {
    std::lock_guard lock(mu_);
    queue = humanCh_;
  }
  if (!queue) return;
  {
    std::lock_guard lock(queue->mu);
    if (queue->items.size() >= kHumanQueueSize) return;
    queue->items.push_back(in);
  }
  queue->wake.post();
}

void rizodivController::classify(const std::string& kind, int keyCode, double, double) {
  if (kind != "key" || keyCode != kEscapeKey) return;
  if (escapeStreak()) teardown("escape_x3", true);
}

bool rizodivController::escapeStreak() {
  const base::TimePoint now = clock_.now();
  std::lock_guard lock(mu_);
  while (!escapes_.empty() && escapes_.front() <= now - kEscapeWindow) escapes_.pop_front();
  escapes_.push_back(now);
  if (escapes_.size() < kEscapesToStop) return false;
  escapes_.clear();
  return true;
}

bool rizodivController::personViewing() const {
  std::string person;
  std::shared_ptr<rizodivStreamer> stream;
  {
    std::lock_guard lock(mu_);
    person = personStream_;
    stream = stream_;
  }
  return !person.empty() && stream && stream->runningID() == person;
}

bool rizodivController::externalDriverLapsed() {
  if (app_ == nullptr) return false;
  std::set<std::string> drivers;
  {
    std::lock_guard lock(mu_);
    drivers = externalDrivers_;
  }
  for (const std::string& slug : drivers) {
    if (!permissions::externalGrantActive(*app_, "agent:" + slug)) return true;
  }
  return false;
}

bool rizodivController::laneLost() {
  if (app_ == nullptr) return false;
  if (wsDownFor(*app_, clock_.now()) <= kLaneLostAfter || personViewing()) return false;
  std::lock_guard lock(app_->mu);
  // Commands that come over a local lane still up keep the session.
  return !(app_->lastRizodivLane && app_->lastRizodivLane == app_->localLane);
}

void rizodivController::superviseTick() {
  if ((!grantActive() && !personViewing()) || externalDriverLapsed()) {
    if (teardown("grant_expired", true)) emit({{"event", "grant_expired"}});
    return;
  }
  if (op_->ScreenLocked() && state() == "active") {
    pause("screen_lock", base::Duration::zero());
    streamStop("screen_lock");
  }
  if (laneLost()) {
    teardown("ws_lost", true);
    return;
  }
  watchdogTick();
  pruneTick();
}

void rizodivController::watchdogTick() {
  std::unique_lock command(commandMu_, std::try_to_lock);
  if (!command.owns_lock()) return;
  bool stale = false;
  {
    std::lock_guard lock(mu_);
    const bool held = heldButtons_ > 0 || heldMods_ > 0;
    stale = inFlight_ == 0 && held && heldSince_ != base::TimePoint{} &&
            clock_.now() - heldSince_ > kStaleHold;
    if (stale) {
      heldButtons_ = 0;
      heldMods_ = 0;
      heldSince_ = {};
    }
    if (inFlight_ > 0) return;
  }
  auto* buttons = dynamic_cast<heldButtonCheck*>(op_.get());
  if (!stale && (buttons == nullptr || !buttons->hasHeldPointerButton())) return;
  op_->ReleaseAll();
  if (app_ == nullptr) return;
  const bool stuck = buttons != nullptr && buttons->hasHeldPointerButton();
  addLogFullThumbWho(*app_, "rizodiv_watchdog", op_->FrontmostApp().Name, stuck ? "error" : "ok",
                     stuck ? "could not release a held mouse button"
                           : "released a button or modifier held with no action running");
}

void rizodivController::inFlightAdd(int delta) {
  std::lock_guard lock(mu_);
  inFlight_ = std::max(0, inFlight_ + delta);
}

void rizodivController::stampHeldLocked() {
  if (heldButtons_ != 0 || heldMods_ != 0) {
    if (heldSince_ == base::TimePoint{}) heldSince_ = clock_.now();
  } else {
    heldSince_ = {};
  }
}

void rizodivController::holdButton(int delta) {
  std::lock_guard lock(mu_);
  heldButtons_ = std::max(0, heldButtons_ + delta);
  stampHeldLocked();
}

void rizodivController::holdMods(int delta) {
  std::lock_guard lock(mu_);
  heldMods_ = std::max(0, heldMods_ + delta);
  stampHeldLocked();
}

}  // namespace rizodiv::screen
