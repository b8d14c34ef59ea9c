// The single pending permission prompt and the state of the prompt machinery.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "rizodiv/permissions/access_ledger.h"
#include "rizodiv/permissions/contact_share.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv::permissions {

// A queue with room for one value: offering never blocks, and a second offer
// while the slot is full is refused. Waits run on the program's clock.
template <typename T>
class oneSlot {
 public:
  // False when the slot was full.
  bool offer(T value) {
    std::lock_guard lock(state_->mu);
    if (state_->value) return false;
    state_->value = std::move(value);
    state_->cv.notify_all();
    return true;
  }
  std::optional<T> tryTake() {
    std::lock_guard lock(state_->mu);
    return take();
  }
  // The value, once it is there.
  T wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->value.has_value(); });
    return *take();
  }
  // The value, or none when `wait` passes on `clock` first.
  std::optional<T> waitFor(base::Clock& clock, base::Duration wait) {
    auto state = state_;
    base::TimerHandle timer = clock.scheduleAfter(wait, [state] {
      std::lock_guard lock(state->mu);
      state->expired = true;
      state->cv.notify_all();
    });
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->value.has_value() || state->expired; });
    state->expired = false;
    lock.unlock();
    timer.cancel();
    lock.lock();
    return take();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool expired = false;
  };
  std::optional<T> take() {
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The outcome of a prompt, sent once on its result slot.
struct grantAnswer {
  bool Approve = false;
  // A refusal the person asked not to be asked again.
  bool Remembered = false;
  // The granted seconds after normalising; -1 for no time limit; 0 for a refusal.
  int64_t Seconds = 0;
  // "local", "mobile" or "timeout".
  std::string Via;
  // The cloud must carry the agent's work on: nobody waits for it here.
  bool ResumeRequired = false;
};

// The answer of a privilege-policy query.
struct policyQueryResult {
  bool ok = false;
  std::vector<std::string> blocked;
};

// What an app install consent prompt shows of the app.
struct appConsentInfo {
  std::string name;
  std::string version;
  bool sandboxed = true;
  // The app's permissions in words, as the apps runtime phrases them.
  std::string permissionWords;
  std::string slug;
  // The permissions as rows {"key", "vars"} for the page and the phone.
  nlohmann::json rows = nlohmann::json::array();
  // The list was cut for the phone, so only this computer may approve.
  bool DetailCut = false;
};

struct grantPrompt {
  std::string id;
  // The override kind asked for.
  std::string kind;
  // The label of who asks, at most 64 code points.
  std::string agent;
  // What the agent is trying to do, redacted and cut to 200 code points.
  std::string detail;
  grantRequester who;
  // The durations in seconds the person may choose.
  std::vector<int64_t> options;
  // Further kinds an approval extends too.
  std::vector<std::string> also;
  std::optional<appConsentInfo> app;
  // Nobody is at this computer and the cloud carries the work on after a late answer.
  bool cloudContinuation = false;
  // The cloud knows this agent's privilege policy.
  bool policyServer = false;
  bool waiterActive = false;
  base::TimePoint createdAt{};
  // The zero time means a persistent prompt that waits until answered.
  base::TimePoint expiresAt{};
  // Filled exactly once, by the answer.
  std::shared_ptr<oneSlot<grantAnswer>> resultCh = std::make_shared<oneSlot<grantAnswer>>();
  // Set once the prompt has been sent to the cloud; read without the state's mutex.
  std::atomic<bool> remoteSent{false};
};

class grantPromptState {
 public:
  // Guards every field below but saveMu. Taken after the sign-in lock and the
  // update gate, and after saveMu; under it only the browser throttle's, the
  // desktop prompt record's and the access ledger's mutexes are taken. Nothing is
  // sent, saved or granted while it is held.
  std::mutex mu;
  // There is never more than one.
  std::shared_ptr<grantPrompt> pending;
  // Serialises writers of the pending prompt store; taken before mu.
  std::mutex saveMu;
  // Where a persistent prompt is saved across restarts; empty until start-up.
  std::string storePath;
  // Waiters of remember-denial and cloud-verified approval requests, by prompt id.
  std::map<std::string, std::shared_ptr<oneSlot<std::string>>> rememberWait;
  std::map<std::string, std::shared_ptr<oneSlot<std::string>>> approvalWait;
  // Waiters of privilege-policy queries, by query id.
  std::map<std::string, std::shared_ptr<oneSlot<policyQueryResult>>> policyQueries;
  // The prompt whose remember-denial outcome is unknown, else empty.
  std::string rememberUncertain;
  // Phone approvals held back while a remember-denial is uncertain.
  std::map<std::string, grantAnswer> heldPhoneApprovals;
  // Times the pending prompt out.
  base::TimerHandle ttlTimer;
  std::map<std::string, base::TimePoint> cooldownUntil;
  // When the last desktop-control prompt was answered; the zero time when never.
  base::TimePoint desktopLastResolvedAt{};
  // The default lifetime of a prompt; zero or less means 120 s.
  base::Duration ttl{};
  // Emits a prompt event to the page (only once the window exists).
  std::function<void(const std::string&, const nlohmann::ordered_json&)> uiEvent;
  // Draws attention to a prompt with an OS notification.
  std::function<void(const std::string& title, const std::string& body)> notify;
};

// Throttle state of browser-control prompts.
class browserPromptState {
 public:
  // Guards every field below; taken under grantPromptState::mu.
  std::mutex mu;
  std::map<std::string, base::TimePoint> lastPrompt;
  // When the last browser prompt was answered; the zero time when never.
  base::TimePoint lastResolvedAt{};
  int consecutiveDenials = 0;
  // A fixed cooldown overriding the table when above zero.
  base::Duration cooldown{};
  // A prompt lifetime overriding the default when above zero.
  base::Duration timeout{};
  // A browser prompt is pending.
  bool pending = false;
  // Run when a waiter's capped wait times the prompt out.
  std::function<void()> afterTimeout;
};

}  // namespace rizodiv::permissions
