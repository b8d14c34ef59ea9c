#include "base/context.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/wake_signal.h"

#include "base/log.h"

namespace base {

// ---- DoneRegistration ----

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : context_(std::move(other.context_)), id_(std::exchange(other.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    release();
    context_ = std::move(other.context_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool DoneRegistration::release() {
  if (!context_) return false;
  std::shared_ptr<const Context> context = std::move(context_);
  return context->unregister(std::exchange(id_, 0));
}

// ---- Context ----

Context::Context(Token, bool neverDone, std::optional<TimePoint> deadline)
    : neverDone_(neverDone), deadline_(deadline) {}

Context::~Context() = default;

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Error> Context::cause() const {
  std::lock_guard lock(mu_);
  return cause_;
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return done(); });
}

bool Context::waitFor(Duration realTime) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::min(realTime, internal::kLongestRealWait),
                           [&] { return done(); });
}

DoneRegistration Context::onDone(std::function<void()> fn) const {
  if (!fn || neverDone_) return {};
  {
    std::lock_guard lock(mu_);
    if (!done()) {
      uint64_t id = nextCallbackId_++;
      callbacks_.emplace(id, std::move(fn));
      return DoneRegistration(shared_from_this(), id);
    }
  }
  fn();
  return {};
}

bool Context::unregister(uint64_t id) const {
  std::function<void()> doomed;  // destroyed after the lock is let go
  std::unique_lock lock(mu_);
  if (auto it = callbacks_.find(id); it != callbacks_.end()) {
    doomed = std::move(it->second);
    callbacks_.erase(it);
    return true;
  }
  if (runningCallbackId_ == id && runningCallbackThread_ != std::this_thread::get_id()) {
    changed_.wait(lock, [&] { return runningCallbackId_ != id; });
  }
  return false;
}

void Context::cancel(const Error& err, const Error& cause) {
  DoneRegistration parentRegistration;
  TimerHandle deadlineTimer;
  {
    std::lock_guard lock(mu_);
    if (done()) return;
    err_ = err;
    cause_ = cause;
    done_.store(true, std::memory_order_release);
    parentRegistration = std::move(parentRegistration_);
    deadlineTimer = std::move(deadlineTimer_);
  }
  changed_.notify_all();
  // An ended child no longer needs to hear from its parent: dropping the
  // registration now keeps long-lived parents from collecting dead entries.
  deadlineTimer.cancel();
  parentRegistration.release();

  std::unique_lock lock(mu_);
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    runningCallbackId_ = node.key();
    runningCallbackThread_ = std::this_thread::get_id();
    lock.unlock();
    // A throwing callback is a programming fault; the others (children among
    // them) must still hear that the context ended.
    try {
      node.mapped()();
    } catch (const std::exception& e) {
      logf("context: onDone callback threw: %s", e.what());
    } catch (...) {
      logf("context: onDone callback threw: unknown");
    }
    node = {};
    lock.lock();
    runningCallbackId_ = 0;
    changed_.notify_all();
  }
}

CancelableContext Context::derive(const ContextPtr& parent, std::optional<TimePoint> deadline,
                                  Clock* clock) {
  if (!parent) throw std::invalid_argument("context: null parent");
  const std::optional<TimePoint> inherited = parent->deadline();
  const bool ownDeadline = deadline && (!inherited || *deadline < *inherited);
  auto ctx = std::make_shared<Context>(Token{}, false, ownDeadline ? deadline : inherited);
  CancelableContext result{ctx, CancelFn(ctx)};

  if (!parent->neverDone_) {
    // The parent holds the child weakly: a child nobody refers to any more is
    // freed, and its registration with it.
    DoneRegistration registration =
        parent->onDone([child = std::weak_ptr<Context>(ctx), from = parent.get()] {
          if (auto c = child.lock()) c->cancel(*from->err(), *from->cause());
        });
    std::lock_guard lock(ctx->mu_);
    if (!ctx->done()) ctx->parentRegistration_ = std::move(registration);
  }

  if (ownDeadline) {
    if (*deadline <= clock->now()) {
      ctx->cancel(kDeadlineExceeded, kDeadlineExceeded);
    } else {
      TimerHandle timer =
          clock->schedule(*deadline, [ctx] { ctx->cancel(kDeadlineExceeded, kDeadlineExceeded); });
      std::unique_lock lock(ctx->mu_);
      if (ctx->done()) {
        lock.unlock();
        timer.cancel();
      } else {
        ctx->deadlineTimer_ = std::move(timer);
      }
    }
  }
  return result;
}

void CancelFn::operator()() const {
  if (context_) context_->cancel(kCanceled, kCanceled);
}

void CancelFn::operator()(Error cause) const {
  if (context_) context_->cancel(kCanceled, cause);
}

ContextPtr background() {
  // Never destroyed, so tasks still running while the process exits may use it.
  static const ContextPtr* const root =
      new ContextPtr(std::make_shared<Context>(Context::Token{}, true, std::nullopt));
  return *root;
}

CancelableContext withCancel(const ContextPtr& parent) {
  return Context::derive(parent, std::nullopt, nullptr);
}

CancelableContext withDeadline(const ContextPtr& parent, TimePoint deadline, Clock& clock) {
  return Context::derive(parent, deadline, &clock);
}

CancelableContext withTimeout(const ContextPtr& parent, Duration timeout, Clock& clock) {
  return withDeadline(parent, saturatingAdd(clock.now(), timeout), clock);
}

// ---- waiting on a wake, a timer and a context at once ----

struct WakeSignal::State {
  std::mutex mu;  // guards pending, closed and the timer flag of every wait on this state
  std::condition_variable changed;
  bool pending = false;
  bool closed = false;  // a stopped ticker: every wait returns at once

  void notify() {
    { std::lock_guard lock(mu); }
    changed.notify_all();
  }
};

namespace {

enum class WaitEnd { kTaken, kTimer, kContextDone, kClosed };

// Waits until a wake on `state` is taken, `state` is closed, `ctx` ends or, with a
// clock, `until` comes on it. An ended context wins over everything else.
WaitEnd waitOn(const std::shared_ptr<WakeSignal::State>& state, const Context& ctx, Clock* clock,
               TimePoint until) {
  auto settle = [&]() -> std::optional<WaitEnd> {
    if (ctx.done()) return WaitEnd::kContextDone;
    if (state->closed) return WaitEnd::kClosed;
    if (state->pending) {
      state->pending = false;
      return WaitEnd::kTaken;
    }
    return std::nullopt;
  };
  {
    std::lock_guard lock(state->mu);
    if (auto end = settle()) return *end;
  }

  // The timer and the context callback may fire after this wait returned, so
  // they hold the state, not this frame.
  auto timerFired = std::make_shared<bool>(false);  // guarded by state->mu
  TimerHandle timer;
  if (clock != nullptr) {
    timer = clock->schedule(until, [state, timerFired] {
      {
        std::lock_guard lock(state->mu);
        *timerFired = true;
      }
      state->changed.notify_all();
    });
  }
  DoneRegistration registration = ctx.onDone([state] { state->notify(); });

  WaitEnd end;
  {
    std::unique_lock lock(state->mu);
    std::optional<WaitEnd> settled;
    state->changed.wait(lock, [&] {
      settled = settle();
      return settled.has_value() || *timerFired;
    });
    end = settled.value_or(WaitEnd::kTimer);
  }
  timer.cancel();
  return end;
}

}  // namespace

bool sleepUntil(Clock& clock, const Context& ctx, TimePoint when) {
  if (ctx.done()) return false;
  if (when <= clock.now()) return true;
  return waitOn(std::make_shared<WakeSignal::State>(), ctx, &clock, when) == WaitEnd::kTimer;
}

bool sleepFor(Clock& clock, const Context& ctx, Duration d) {
  return sleepUntil(clock, ctx, saturatingAdd(clock.now(), d));
}

// ---- WakeSignal ----

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::post() {
  {
    std::lock_guard lock(state_->mu);
    state_->pending = true;
  }
  state_->changed.notify_all();
}

bool WakeSignal::tryTake() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->pending, false);
}

bool WakeSignal::wait(const Context& ctx) {
  return waitOn(state_, ctx, nullptr, {}) == WaitEnd::kTaken;
}

WakeSignal::WaitResult WakeSignal::waitFor(const Context& ctx, Clock& clock, Duration timeout) {
  if (timeout <= Duration::zero()) {
    if (ctx.done()) return WaitResult::kContextDone;
    return tryTake() ? WaitResult::kWoken : WaitResult::kTimedOut;
  }
  switch (waitOn(state_, ctx, &clock, saturatingAdd(clock.now(), timeout))) {
    case WaitEnd::kTaken:
      return WaitResult::kWoken;
    case WaitEnd::kContextDone:
      return WaitResult::kContextDone;
    case WaitEnd::kTimer:
    case WaitEnd::kClosed:
      break;
  }
  return WaitResult::kTimedOut;
}

// ---- Ticker ----

struct Ticker::State {
  State(Clock& c, Duration p) : clock(c), period(p) {}

  // pending is the kept tick, closed means stopped; its mutex also guards next and timer.
  const std::shared_ptr<WakeSignal::State> ticks = std::make_shared<WakeSignal::State>();
  Clock& clock;
  const Duration period;
  TimePoint next;
  TimerHandle timer;
};

namespace {

void armTicker(const std::shared_ptr<Ticker::State>& s);

void onTick(const std::shared_ptr<Ticker::State>& s) {
  {
    std::lock_guard lock(s->ticks->mu);
    if (s->ticks->closed) return;
    s->ticks->pending = true;
    // Ticks stay on the grid laid down at construction; a tick whose time has
    // already gone by when this one runs late is skipped, not owed.
    const TimePoint now = s->clock.now();
    s->next = saturatingAdd(s->next, s->period);
    if (s->next <= now)
      s->next = saturatingAdd(s->next, s->period * ((now - s->next) / s->period + 1));
    armTicker(s);
  }
  s->ticks->changed.notify_all();
}

// Called with s->ticks->mu held.
void armTicker(const std::shared_ptr<Ticker::State>& s) {
  s->timer = s->clock.schedule(s->next, [weak = std::weak_ptr<Ticker::State>(s)] {
    if (auto ticker = weak.lock()) onTick(ticker);
  });
}

}  // namespace

Ticker::Ticker(Clock& clock, Duration period) {
  if (period <= Duration::zero()) throw std::invalid_argument("ticker: period must be positive");
  state_ = std::make_shared<State>(clock, period);
  std::lock_guard lock(state_->ticks->mu);
  state_->next = saturatingAdd(clock.now(), period);
  armTicker(state_);
}

Ticker::~Ticker() { stop(); }

bool Ticker::wait(const Context& ctx) {
  return waitOn(state_->ticks, ctx, nullptr, {}) == WaitEnd::kTaken;
}

void Ticker::stop() {
  TimerHandle timer;
  {
    std::lock_guard lock(state_->ticks->mu);
    state_->ticks->closed = true;
    state_->ticks->pending = false;
    timer = std::move(state_->timer);
  }
  timer.cancel();
  state_->ticks->changed.notify_all();
}

}  // namespace base
