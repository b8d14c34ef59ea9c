// Cancellation for work that must stop together: a Context ends once (cancelled,
// or its deadline passed), ends every context derived from it, and runs the
// callbacks registered on it so blocked I/O can be closed. Sleeps and tickers
// take a Context so every loop ends when its owner does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// err() of a context that was cancelled. (Both sentinels are never destroyed:
// timers and tasks may still end contexts while the process exits.)
inline const Error& kCanceled = *new Error(Error::sentinel("context canceled"));
// err() of a context whose deadline passed.
inline const Error& kDeadlineExceeded = *new Error(Error::sentinel("context deadline exceeded"));

class Context;
struct CancelableContext;
using ContextPtr = std::shared_ptr<Context>;

// Keeps a callback registered with Context::onDone. Destroying it or calling
// release() unregisters the callback. It keeps the context alive.
class [[nodiscard]] DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  ~DoneRegistration() { release(); }

  // True when the callback will now never run. When it has already started on
  // another thread, waits for it to finish, so whatever it uses may be freed
  // right after (do not hold a lock the callback takes); called from inside the
  // callback itself, returns at once.
  bool release();

 private:
  friend class Context;
  DoneRegistration(std::shared_ptr<const Context> context, uint64_t id)
      : context_(std::move(context)), id_(id) {}

  std::shared_ptr<const Context> context_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool done() const { return done_.load(std::memory_order_acquire); }
  // kCanceled or kDeadlineExceeded once done, else nothing.
  std::optional<Error> err() const;
  // The error given to cancel(cause) or inherited from the parent; err() when
  // none was given; nothing until done.
  std::optional<Error> cause() const;
  // The earliest deadline along the parent chain.
  std::optional<TimePoint> deadline() const { return deadline_; }

  // Blocks until done. Callbacks registered with onDone may still be running.
  void wait() const;
  // Blocks until done or until `realTime` passes; true when done.
  bool waitFor(Duration realTime) const;

  // Runs `fn` once when the context ends, on the thread that ends it and with no
  // lock of the context held, so `fn` may cancel contexts or close sockets. When
  // the context has already ended, `fn` runs at once on this thread.
  DoneRegistration onDone(std::function<void()> fn) const;

 private:
  friend class CancelFn;
  friend class DoneRegistration;
  friend ContextPtr background();
  friend CancelableContext withCancel(const ContextPtr& parent);
  friend CancelableContext withDeadline(const ContextPtr& parent, TimePoint deadline, Clock& clock);
  struct Token {};

 public:
  // Reachable only through the functions below (Token is private).
  Context(Token, bool neverDone, std::optional<TimePoint> deadline);

 private:
  // A child of `parent` ending at `deadline` on `clock`, when given.
  static CancelableContext derive(const ContextPtr& parent, std::optional<TimePoint> deadline,
                                  Clock* clock);
  void cancel(const Error& err, const Error& cause);
  bool unregister(uint64_t id) const;

  const bool neverDone_;
  const std::optional<TimePoint> deadline_;
  std::atomic<bool> done_{false};

  mutable std::mutex mu_;  // guards every member below; never held while a callback runs
  mutable std::condition_variable changed_;  // notified on ending and after each callback
  std::optional<Error> err_;
  std::optional<Error> cause_;
  mutable std::map<uint64_t, std::function<void()>> callbacks_;
  mutable uint64_t nextCallbackId_ = 1;
  mutable uint64_t runningCallbackId_ = 0;  // 0 when no callback runs
  mutable std::thread::id runningCallbackThread_;
  DoneRegistration parentRegistration_;  // how the parent's end reaches this context
  TimerHandle deadlineTimer_;
};

// Ends a context. Copies end the same context; calling it again does nothing.
// Dropping it does not cancel.
class CancelFn {
 public:
  CancelFn() = default;
  explicit CancelFn(ContextPtr context) : context_(std::move(context)) {}

  // Ends with kCanceled as both error and cause.
  void operator()() const;
  // Ends with kCanceled, keeping `cause` for Context::cause().
  void operator()(Error cause) const;

 private:
  ContextPtr context_;
};

struct CancelableContext {
  ContextPtr context;
  CancelFn cancel;
};

// The root context: never ends, has no deadline.
ContextPtr background();
// A child that ends when cancelled or when `parent` ends.
CancelableContext withCancel(const ContextPtr& parent);
// A child that also ends with kDeadlineExceeded at `deadline` on `clock` (at
// once when that time has passed). A parent's earlier deadline wins. `clock`
// must outlive the context's deadline.
CancelableContext withDeadline(const ContextPtr& parent, TimePoint deadline, Clock& clock);
CancelableContext withTimeout(const ContextPtr& parent, Duration timeout, Clock& clock);

// Waits on `clock` for `d`; true when the full time passed, false when `ctx`
// ended first (also when it had ended already).
bool sleepFor(Clock& clock, const Context& ctx, Duration d);
bool sleepUntil(Clock& clock, const Context& ctx, TimePoint when);

// Ticks every `period` on `clock`, counted from construction. A tick nobody has
// waited for yet is kept; further ticks meanwhile are dropped, not queued.
// `clock` must outlive the ticker.
class Ticker {
 public:
  // `period` must be positive (std::invalid_argument otherwise).
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Takes the kept tick or waits for the next; false when `ctx` ends or the
  // ticker is stopped.
  bool wait(const Context& ctx);
  // No more ticks; a pending or later wait() returns false.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base
