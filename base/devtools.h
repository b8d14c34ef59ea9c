// A client of the Chrome DevTools protocol: commands with a deadline each, flattened
// target sessions, and events handed to handlers per session, in order, on tasks of
// their own so that a slow handler never holds up the reading of the connection.
// The transport beneath (the browser's private pipe, or a socket to the process that holds
// it) is an interface, so the same client drives the window's browser and the agent browser.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/private_file.h"
#include "base/task_runner.h"

namespace base {

// One whole protocol message in each direction.
class DevToolsTransport {
 public:
  virtual ~DevToolsTransport() = default;
  // Called by one thread at a time.
  virtual Status send(std::string_view message) = 0;
  // Blocks until a whole message arrived; an error once the peer has gone or after close().
  virtual Result<std::string> receive() = 0;
  // Ends the connection: a receive() blocked on another thread returns an error. Safe to
  // call from any thread, more than once.
  virtual void close() = 0;
};

// The browser's "--remote-debugging-pipe": JSON texts, each ended by a NUL byte,
// written to the browser on one descriptor and read from it on another. Both may be
// one Unix socket (duplicated) to a process that holds the browser's pipe.
class PipeTransport final : public DevToolsTransport {
 public:
  // A screenshot or a large page's DOM can be tens of megabytes.
  static constexpr size_t kDefaultMaxMessage = 256u << 20;

  PipeTransport(UniqueFd toBrowser, UniqueFd fromBrowser, size_t maxMessage = kDefaultMaxMessage);
  ~PipeTransport() override;

  Status send(std::string_view message) override;
  Result<std::string> receive() override;
  void close() override;

 private:
  UniqueFd to_;
  UniqueFd from_;
  UniqueFd wake_;  // an eventfd that close() signals
  const size_t maxMessage_;
  bool toSocket_ = false;
  std::string buffer_;  // bytes read; those before start_ were already taken
  size_t start_ = 0;
  std::atomic<bool> closed_{false};
};

// The errors of the client, tested with Error::is.
// The connection ended (the browser went away, or close() was called).
inline const Error& kDevToolsClosed = *new Error(Error::sentinel("devtools connection closed"));
// A command got no answer by its deadline.
inline const Error& kDevToolsTimeout =
    *new Error(Error::sentinel("devtools command timed out", "devtools_timeout"));
// The browser answered a command with an error; the text holds its code and message.
inline const Error& kDevToolsProtocolError =
    *new Error(Error::sentinel("devtools protocol error", "devtools_protocol"));

namespace internal {
// Hands the memory the allocator holds freed back to the system (malloc_trim);
// tests replace it to count the calls.
extern std::atomic<void (*)()> gReturnFreedMemory;
}  // namespace internal

class DevToolsClient : public std::enable_shared_from_this<DevToolsClient> {
 public:
  // Commands answered since memory last went back from which the client hands
  // freed memory back to the system, once no command has been unanswered or sent
  // for kQuietBeforeReturning.
  static constexpr size_t kCallsWorthReturning = 256;
  static constexpr Duration kQuietBeforeReturning = std::chrono::seconds(1);

  using Json = nlohmann::json;
  // Receives an event's params and the session it came from ("" for the browser's own).
  using EventHandler = std::function<void(const Json& params, const std::string& sessionId)>;
  using ReplyHandler = std::function<void(Result<Json>)>;

  static constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

  // Starts reading. `clock` times the command deadlines and must outlive the client.
  static std::shared_ptr<DevToolsClient> start(std::unique_ptr<DevToolsTransport> transport,
                                               Clock& clock = Clock::real());
  ~DevToolsClient();
  DevToolsClient(const DevToolsClient&) = delete;
  DevToolsClient& operator=(const DevToolsClient&) = delete;

  // Sends a command to the browser (`sessionId` empty) or to a flattened session and waits
  // for its answer: the result object, kDevToolsProtocolError, kDevToolsTimeout at the
  // deadline or kDevToolsClosed. May be called from event handlers.
  Result<Json> call(std::string_view method, Json params = Json::object(),
                    std::string_view sessionId = {}, Duration timeout = kDefaultTimeout);
  // The same without waiting: `done` (may be empty) runs later on the session's event
  // queue, after the events that arrived before the answer. Commands sent to one session
  // are carried out by the browser in the order they were sent.
  void callAsync(std::string_view method, Json params, std::string_view sessionId,
                 ReplyHandler done, Duration timeout = kDefaultTimeout);

  // Handlers for events named `method` of the session `sessionId`; an empty `method`
  // takes every event of the session. Handlers of one session run one at a time in
  // arrival order; different sessions run side by side. Answers an id for off().
  uint64_t on(std::string method, std::string sessionId, EventHandler handler);
  void off(uint64_t id);
  // Runs once when the connection ends (soon when it already has), on the browser's own
  // event queue, so after every browser event that arrived before the end.
  void onClosed(std::function<void(const Error&)> fn);

  // Ends the connection; pending commands end with kDevToolsClosed.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  struct Pending;
  struct Queue;
  struct Subscription {
    std::string method;
    std::string sessionId;
    std::shared_ptr<EventHandler> handler;
  };

  DevToolsClient(std::unique_ptr<DevToolsTransport> transport, Clock& clock);
  uint64_t send(std::string_view method, Json params, std::string_view sessionId,
                std::shared_ptr<Pending> pending, Duration timeout);
  void readLoop();
  void handleMessage(std::string_view text);
  void finish(uint64_t id, Result<Json> result);
  // The quiet timer: memory goes back when the browser has been quiet long enough.
  void returnMemoryIfQuiet();
  // Hands `result` to the call: its reply handler on the session's event queue, or
  // the thread waiting in call().
  void settle(Pending& pending, Result<Json> result);
  void post(const std::string& sessionId, std::function<void()> job);
  void drain(const std::string& sessionId);
  void shutDown(const Error& why);

  std::unique_ptr<DevToolsTransport> transport_;
  Clock& clock_;
  TaskRunner runner_;
  std::thread reader_;
  std::atomic<bool> closed_{false};

  std::mutex sendMu_;  // serialises transport sends; taken before mu_

  std::mutex mu_;  // guards every member below; never held while a handler runs
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  size_t answeredSinceReturn_ = 0;  // commands settled since memory last went back
  TimePoint lastSent_{};
  bool quietTimerArmed_ = false;
  TimerHandle quietTimer_;
  uint64_t nextSubscription_ = 1;
  std::map<uint64_t, Subscription> subscriptions_;
  std::map<std::string, std::shared_ptr<Queue>> queues_;
  std::deque<std::function<void(const Error&)>> closedHandlers_;
  std::optional<Error> closeReason_;
};

}  // namespace base
