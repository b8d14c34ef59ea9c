#include "rizodiv/permissions/access_ledger.h"

#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv::permissions {

void accessDoneSignal::fire() {
  std::lock_guard lock(state_->mu);
  state_->fired = true;
  state_->cv.notify_all();
}

bool accessDoneSignal::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

bool accessDoneSignal::waitFor(base::Clock& clock, base::Duration wait) {
  auto state = state_;
  // Each waiter has its own deadline flag, so one timer does not end another's wait.
  auto expired = std::make_shared<bool>(false);
  base::TimerHandle timer = clock.scheduleAfter(wait, [state, expired] {
    std::lock_guard lock(state->mu);
    *expired = true;
    state->cv.notify_all();
  });
  bool fired = false;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->fired || *expired; });
    fired = state->fired;
  }
  timer.cancel();
  return fired;
}

void accessLedger::open(const grantPrompt& prompt) {
  accessEntry entry;
  entry.id = prompt.id;
  entry.kind = prompt.kind;
  entry.status = kAccessPending;
  entry.privilegeKind = promptPrivilege(prompt.kind, prompt.also);
  entry.expiresAt = prompt.expiresAt;
  entry.done = std::make_shared<accessDoneSignal>();
  std::lock_guard lock(mu);
  if (entries.contains(prompt.id)) std::erase(order, prompt.id);
  entries[prompt.id] = std::move(entry);
  order.push_back(prompt.id);
  while (order.size() > kMaxEntries) {
    entries.erase(order.front());
    order.pop_front();
  }
}

void accessLedger::close(const std::string& id, bool approve, bool remembered, int64_t seconds,
                         const std::string& via, bool resumeRequired) {
  (void)seconds;
  (void)resumeRequired;
  std::lock_guard lock(mu);
  auto it = entries.find(id);
  if (it == entries.end() || it->second.status != kAccessPending) return;
  accessEntry& entry = it->second;
  if (approve) {
    entry.status = kAccessApproved;
  } else {
    entry.status = via == kViaTimeout ? kAccessExpired : kAccessDenied;
  }
  entry.via = via;
  entry.remembered = remembered && !approve;
  entry.done->fire();
}

std::optional<accessEntry> accessLedger::get(const std::string& id) const {
  std::lock_guard lock(mu);
  auto it = entries.find(id);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace rizodiv::permissions
