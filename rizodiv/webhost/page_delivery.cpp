#include "rizodiv/webhost/page_delivery.h"

#include <utility>
#include <vector>

#include "rizodiv/webhost/page_assets.h"

namespace rizodiv::webhost {

EventKeep eventKeep(std::string_view name) {
  // The kinds whose every instance the page replaces with the next, or, for the
  // activity rows, forgets past its last rows. Every kind not listed here is
  // delivered in full.
  struct Kind {
    std::string_view name;
    EventKeep keep;
  };
  static constexpr Kind kKinds[] = {
      {"log", EventKeep::LastRows},      {"status", EventKeep::Latest},
      {"stats", EventKeep::Latest},      {"overrides", EventKeep::Latest},
      {"local:sync", EventKeep::Latest}, {"rizodiv:state", EventKeep::Latest},
      {"update:status", EventKeep::Latest},
  };
  for (const Kind& k : kKinds) {
    if (k.name == name) return k.keep;
  }
  return EventKeep::Every;
}

std::shared_ptr<PageDelivery> PageDelivery::create(base::Clock& clock, base::Duration window,
                                                   Evaluate evaluate, base::Duration pace,
                                                   Collect collect) {
  return std::make_shared<PageDelivery>(PassKey{}, clock, window, pace, std::move(evaluate),
                                        std::move(collect));
}

PageDelivery::PageDelivery(PassKey, base::Clock& clock, base::Duration window, base::Duration pace,
                           Evaluate evaluate, Collect collect)
    : clock_(clock),
      window_(window),
      pace_(pace),
      evaluate_(std::move(evaluate)),
      collect_(std::move(collect)) {}

void PageDelivery::event(std::string_view name, std::string eventJson) {
  std::unique_lock lock(mu_);
  const EventKeep keep = eventKeep(name);
  auto it = queued_.insert(queued_.end(), Item{std::move(eventJson), std::nullopt, keep});
  switch (keep) {
    case EventKeep::Every:
      ++everyQueued_;
      break;
    case EventKeep::Latest:
      if (auto found = latest_.find(name); found != latest_.end()) {
        queued_.erase(found->second);
        found->second = it;
      } else {
        latest_.emplace(std::string(name), it);
      }
      break;
    case EventKeep::LastRows:
      rows_.push_back(it);
      if (rows_.size() > kPageActivityRows) {
        queued_.erase(rows_.front());
        rows_.pop_front();
      }
      break;
  }
  pumpLocked(lock);
}

void PageDelivery::callResult(std::string script, int64_t contextId) {
  std::unique_lock lock(mu_);
  queued_.push_back({std::move(script), contextId, EventKeep::Every});
  ++everyQueued_;
  ++resultsQueued_;
  pumpLocked(lock);
}

size_t PageDelivery::waiting() const {
  std::lock_guard lock(mu_);
  return queued_.size();
}

bool PageDelivery::send(Items items) {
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
  return waiting;
}

void PageDelivery::pumpLocked(std::unique_lock<std::mutex>& lock) {
  // One sender at a time, and never one that holds the lock: an event from a
  // command's task only queues while the browser takes its time to read.
  while (!sending_ && !queued_.empty()) {
    if (resultsQueued_ == 0) {
      if (unanswered_ > 0) return;  // the answer pumps again
      base::TimePoint due{};
      if (sentAt_) due = base::saturatingAdd(*sentAt_, window_);
      // Paced events alone wait for their clock too; an event that must go takes
      // them along, so that the page sees everything in the order it happened.
      if (everyQueued_ == 0 && pacedAt_) {
        due = std::max(due, base::saturatingAdd(*pacedAt_, pace_));
      }
      if (clock_.now() < due) {
        if (timerDue_ && *timerDue_ <= due) return;
        timer_.cancel();
        timerDue_ = due;
        timer_ = clock_.schedule(due, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->onTimer();
        });
        return;
      }
    }
    Items items;
    items.swap(queued_);
    const bool paced = items.size() > everyQueued_;
    // Only the rows handed over leave garbage in the page; those dropped here
    // never reached it.
    rowsSinceCollect_ += rows_.size();
    const bool collect = collect_ && rowsSinceCollect_ >= kRowsPerCollection;
    if (collect) rowsSinceCollect_ = 0;
    everyQueued_ = resultsQueued_ = 0;
    latest_.clear();
    rows_.clear();
    sending_ = true;
    // Counted before the answer can come; taken back when nothing waits for one.
    ++unanswered_;
    lock.unlock();
    bool waiting = false;
    try {
      waiting = send(std::move(items));
    } catch (...) {
      lock.lock();
      sending_ = false;
      --unanswered_;
      throw;
    }
    // After the rows, in the same session: the browser collects once it has them.
    if (collect) collect_();
    lock.lock();
    sending_ = false;
    if (!waiting) --unanswered_;
    sentAt_ = clock_.now();
    if (paced) pacedAt_ = sentAt_;
  }
}

void PageDelivery::onAnswered() {
  std::unique_lock lock(mu_);
  if (unanswered_ > 0) --unanswered_;
  pumpLocked(lock);
}

void PageDelivery::onTimer() {
  std::unique_lock lock(mu_);
  timerDue_.reset();
  pumpLocked(lock);
}

}  // namespace rizodiv::webhost
