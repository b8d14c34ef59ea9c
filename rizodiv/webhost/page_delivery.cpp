#include "rizodiv/webhost/page_delivery.h"

#include <utility>

#include "rizodiv/webhost/page_assets.h"

namespace rizodiv::webhost {

std::shared_ptr<PageDelivery> PageDelivery::create(base::Clock& clock, base::Duration window,
                                                   Evaluate evaluate) {
  return std::make_shared<PageDelivery>(PassKey{}, clock, window, std::move(evaluate));
}

PageDelivery::PageDelivery(PassKey, base::Clock& clock, base::Duration window, Evaluate evaluate)
    : clock_(clock), window_(window), evaluate_(std::move(evaluate)) {}

void PageDelivery::event(std::string eventJson) {
  std::lock_guard lock(mu_);
  queued_.push_back({std::move(eventJson), std::nullopt});
  if (!holding_) sendQueuedLocked();
}

void PageDelivery::callResult(std::string script, int64_t contextId) {
  std::lock_guard lock(mu_);
  queued_.push_back({std::move(script), contextId});
  sendQueuedLocked();
}

void PageDelivery::sendQueuedLocked() {
  if (queued_.empty()) return;
  std::vector<Item> items;
  items.swap(queued_);
  // Consecutive events share an evaluation; a call result keeps its own, in its
  // own context. Only the last evaluation's answer is waited for: the browser
  // carries out one session's commands in the order they were sent.
  struct Evaluation {
    std::string script;
    std::optional<int64_t> contextId;
  };
  std::vector<Evaluation> evaluations;
  std::vector<std::string> events;
  auto endEvents = [&] {
    if (events.empty()) return;
    evaluations.push_back({deliverEventsScript(events), std::nullopt});
    events.clear();
  };
  for (Item& item : items) {
    if (item.contextId) {
      endEvents();
      evaluations.push_back({std::move(item.text), item.contextId});
      continue;
    }
    events.push_back(std::move(item.text));
    if (events.size() == kEventsPerDelivery) endEvents();
  }
  endEvents();
  bool waiting = false;
  for (size_t i = 0; i < evaluations.size(); ++i) {
    std::function<void()> answered;
    if (i + 1 == evaluations.size()) {
      answered = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onAnswered();
      };
    }
    const bool sent = evaluate_(std::move(evaluations[i].script), evaluations[i].contextId,
                                std::move(answered));
    waiting = sent && i + 1 == evaluations.size();
  }
  holding_ = true;
  if (waiting) ++unanswered_;
  sentAt_ = clock_.now();
  windowTimer_.cancel();
  windowTimer_ = clock_.schedule(base::saturatingAdd(sentAt_, window_), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onWindowEnd();
  });
}

void PageDelivery::onAnswered() {
  std::lock_guard lock(mu_);
  if (unanswered_ > 0) --unanswered_;
  releaseIfDueLocked();
}

void PageDelivery::onWindowEnd() {
  std::lock_guard lock(mu_);
  releaseIfDueLocked();
}

void PageDelivery::releaseIfDueLocked() {
  if (!holding_ || unanswered_ > 0) return;
  if (clock_.now() < base::saturatingAdd(sentAt_, window_)) return;
  if (queued_.empty()) {
    holding_ = false;
    return;
  }
  sendQueuedLocked();
}

}  // namespace rizodiv::webhost
