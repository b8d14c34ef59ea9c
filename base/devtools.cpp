#include "base/devtools.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/allocator.h"
#include "base/log.h"
#include "base/process.h"

namespace base {
namespace {

// Overwrites every text inside `value` with zeros.
void scrubStrings(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    OPENSSL_cleanse(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& item : value) scrubStrings(item);
  }
}

}  // namespace

// --- PipeTransport ---

namespace {

// A peer that went away is an error here, never a SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

PipeTransport::PipeTransport(UniqueFd toBrowser, UniqueFd fromBrowser, size_t maxMessage)
    : to_(std::move(toBrowser)),
      from_(std::move(fromBrowser)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      maxMessage_(maxMessage) {
  struct stat st {};
  toSocket_ = ::fstat(to_.get(), &st) == 0 && S_ISSOCK(st.st_mode);
}

PipeTransport::~PipeTransport() = default;

Status PipeTransport::send(std::string_view message) {
  if (closed_) return fail(Error::wrap("devtools pipe: closed", kDevToolsClosed));
  // The NUL ends the message; a NUL inside it would split it, and JSON text never holds one.
  std::string framed(message);
  framed.push_back('\0');
  // A browser that has gone must not take the program with it.
  ScopedSigpipeBlock noSigpipe;
  if (!(toSocket_ ? sendAll(to_.get(), framed) : writeAll(to_.get(), framed))) {
    return fail(Error::wrap(fmt::format("devtools pipe: write: {}", std::strerror(errno)),
                            kDevToolsClosed));
  }
  return {};
}

Result<std::string> PipeTransport::receive() {
  size_t scanned = start_;
  for (;;) {
    if (auto end = buffer_.find('\0', scanned); end != std::string::npos) {
      std::string message = buffer_.substr(start_, end - start_);
      start_ = end + 1;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
      return message;
    }
    // The messages already taken go only now that a read is needed: one read
    // can bring thousands of small ones, and moving the rest down after each
    // would cost the whole buffer per message.
    buffer_.erase(0, start_);
    start_ = 0;
    scanned = buffer_.size();
    if (buffer_.size() > maxMessage_) {
      return fail(Error::wrap(fmt::format("devtools pipe: message over {} bytes", maxMessage_),
                              kDevToolsClosed));
    }
    if (closed_) return fail(Error::wrap("devtools pipe: closed", kDevToolsClosed));
    pollfd fds[2] = {{from_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::wrap(fmt::format("devtools pipe: poll: {}", std::strerror(errno)),
                              kDevToolsClosed));
    }
    if (fds[1].revents != 0 || closed_) {
      return fail(Error::wrap("devtools pipe: closed", kDevToolsClosed));
    }
    char chunk[64 * 1024];
    ssize_t got = ::read(from_.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error::wrap(fmt::format("devtools pipe: read: {}", std::strerror(errno)),
                              kDevToolsClosed));
    }
    if (got == 0) return fail(Error::wrap("devtools pipe: the browser closed it", kDevToolsClosed));
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

void PipeTransport::close() {
  closed_ = true;
  // A socket's peer sees the end at once, while the descriptors stay open until the
  // transport is gone.
  if (toSocket_) (void)::shutdown(to_.get(), SHUT_RDWR);
  uint64_t one = 1;
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
}

// --- DevToolsClient ---

namespace internal {
std::atomic<void (*)()> gReturnFreedMemory{&returnFreedMemory};
}  // namespace internal

struct DevToolsClient::Pending {
  std::string method;
  std::string sessionId;
  ReplyHandler done;  // empty for a waiting call
  TimerHandle timer;
  std::mutex mu;  // guards result
  std::condition_variable ready;
  std::optional<Result<Json>> result;
};

struct DevToolsClient::Queue {
  std::deque<std::function<void()>> jobs;
  bool running = false;
};

namespace {
// Enough for many sessions at once; events of one session never run side by side.
constexpr size_t kEventThreads = 16;

// How a call that did not get an answer fails: its method, then why.
Error callError(std::string_view method, const Error& why) {
  return Error::wrap(fmt::format("{}: {}", method, why.message()), why);
}
}  // namespace

DevToolsClient::DevToolsClient(std::unique_ptr<DevToolsTransport> transport, Clock& clock)
    : transport_(std::move(transport)), clock_(clock), runner_("devtools events", kEventThreads) {}

std::shared_ptr<DevToolsClient> DevToolsClient::start(std::unique_ptr<DevToolsTransport> transport,
                                                      Clock& clock) {
  std::shared_ptr<DevToolsClient> client(new DevToolsClient(std::move(transport), clock));
  client->reader_ = std::thread([raw = client.get()] { raw->readLoop(); });
  return client;
}

DevToolsClient::~DevToolsClient() {
  close();
  if (reader_.joinable()) reader_.join();
  runner_.shutdown();
}

void DevToolsClient::close() {
  closed_ = true;
  transport_->close();
}

uint64_t DevToolsClient::send(std::string_view method, Json params, std::string_view sessionId,
                              std::shared_ptr<Pending> pending, Duration timeout) {
  Json message = {{"method", std::string(method)}, {"params", std::move(params)}};
  if (!sessionId.empty()) message["sessionId"] = std::string(sessionId);

  std::lock_guard sendLock(sendMu_);
  uint64_t id = 0;
  std::optional<Error> closedBy;
  std::weak_ptr<DevToolsClient> weak = weak_from_this();
  {
    std::lock_guard lock(mu_);
    if (closeReason_) {
      closedBy = closeReason_;
    } else {
      id = nextId_++;
      // Armed before the call is visible to the read loop, which may answer or
      // fail it (and cancel this timer) as soon as the lock is released. A clock
      // never runs a callback inside schedule, so arming here cannot deadlock.
      pending->timer = clock_.scheduleAfter(timeout, [weak, id, method = std::string(method)] {
        if (auto self = weak.lock()) {
          self->finish(id, std::unexpected(callError(method, kDevToolsTimeout)));
        }
      });
      pending_[id] = pending;
      lastSent_ = clock_.now();
    }
  }
  if (closedBy) {
    settle(*pending, std::unexpected(callError(method, *closedBy)));
    return 0;
  }
  message["id"] = id;
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto sent = transport_->send(text);
  // A call may carry a person's secret values (a website step's fill): neither the
  // text nor the parameters are left behind in freed memory.
  OPENSSL_cleanse(text.data(), text.size());
  scrubStrings(message);
  if (!sent) finish(id, std::unexpected(callError(method, sent.error())));
  return id;
}

Result<DevToolsClient::Json> DevToolsClient::call(std::string_view method, Json params,
                                                  std::string_view sessionId, Duration timeout) {
  auto pending = std::make_shared<Pending>();
  pending->method = method;
  pending->sessionId = sessionId;
  send(method, std::move(params), sessionId, pending, timeout);
  std::unique_lock lock(pending->mu);
  pending->ready.wait(lock, [&] { return pending->result.has_value(); });
  return std::move(*pending->result);
}

void DevToolsClient::callAsync(std::string_view method, Json params, std::string_view sessionId,
                               ReplyHandler done, Duration timeout) {
  auto pending = std::make_shared<Pending>();
  pending->method = method;
  pending->sessionId = sessionId;
  pending->done = done ? std::move(done) : [](const Result<Json>&) {};
  send(method, std::move(params), sessionId, pending, timeout);
}

void DevToolsClient::finish(uint64_t id, Result<Json> result) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // answered, timed out or failed already
    pending = std::move(it->second);
    pending_.erase(it);
    ++answeredSinceReturn_;
    // A burst of work shown in the window (thousands of commands, each logged to
    // it) leaves the memory of its commands and of their page deliveries freed
    // in small pieces across the heaps of the threads that made them, where the
    // allocator keeps it: tens of MiB that the process would hold for good. Once
    // the browser has caught up and stays quiet, it goes back. A clock never runs
    // a callback inside schedule, so arming under the lock is safe.
    if (pending_.empty() && answeredSinceReturn_ >= kCallsWorthReturning && !quietTimerArmed_) {
      quietTimerArmed_ = true;
      std::weak_ptr<DevToolsClient> weak = weak_from_this();
      quietTimer_ = clock_.scheduleAfter(kQuietBeforeReturning, [weak] {
        if (auto self = weak.lock()) self->returnMemoryIfQuiet();
      });
    }
  }
  pending->timer.cancel();
  settle(*pending, std::move(result));
}

void DevToolsClient::returnMemoryIfQuiet() {
  {
    std::lock_guard lock(mu_);
    quietTimerArmed_ = false;
    // Busy again: the answer that empties pending_ arms the timer anew.
    if (!pending_.empty() || closeReason_) return;
    const TimePoint quietFrom = lastSent_ + kQuietBeforeReturning;
    if (clock_.now() < quietFrom) {
      quietTimerArmed_ = true;
      std::weak_ptr<DevToolsClient> weak = weak_from_this();
      quietTimer_ = clock_.schedule(quietFrom, [weak] {
        if (auto self = weak.lock()) self->returnMemoryIfQuiet();
      });
      return;
    }
    answeredSinceReturn_ = 0;
  }
  internal::gReturnFreedMemory.load()();
}

void DevToolsClient::settle(Pending& pending, Result<Json> result) {
  if (pending.done) {
    post(pending.sessionId,
         [done = pending.done, r = std::move(result)]() mutable { done(std::move(r)); });
    return;
  }
  std::lock_guard lock(pending.mu);
  pending.result = std::move(result);
  pending.ready.notify_all();
}

uint64_t DevToolsClient::on(std::string method, std::string sessionId, EventHandler handler) {
  std::lock_guard lock(mu_);
  uint64_t id = nextSubscription_++;
  subscriptions_[id] = Subscription{std::move(method), std::move(sessionId),
                                    std::make_shared<EventHandler>(std::move(handler))};
  return id;
}

void DevToolsClient::off(uint64_t id) {
  std::lock_guard lock(mu_);
  subscriptions_.erase(id);
}

void DevToolsClient::onClosed(std::function<void(const Error&)> fn) {
  std::optional<Error> reason;
  {
    std::lock_guard lock(mu_);
    if (!closeReason_) {
      closedHandlers_.push_back(std::move(fn));
      return;
    }
    reason = closeReason_;
  }
  post("", [fn = std::move(fn), why = *reason] { fn(why); });
}

void DevToolsClient::post(const std::string& sessionId, std::function<void()> job) {
  std::lock_guard lock(mu_);
  auto& queue = queues_[sessionId];
  if (!queue) queue = std::make_shared<Queue>();
  queue->jobs.push_back(std::move(job));
  if (!queue->running) {
    queue->running = true;
    runner_.post([this, sessionId] { drain(sessionId); });
  }
}

void DevToolsClient::drain(const std::string& sessionId) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      auto it = queues_.find(sessionId);
      if (it == queues_.end()) return;
      auto& queue = *it->second;
      if (queue.jobs.empty()) {
        queue.running = false;
        queues_.erase(it);
        return;
      }
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      logf("devtools: event handler failed: %s", std::string(e.what()));
    }
  }
}

void DevToolsClient::handleMessage(std::string_view text) {
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) {
    logf("devtools: dropped a message that is not a JSON object (%d bytes)",
         static_cast<int>(text.size()));
    return;
  }
  std::string sessionId = message.value("sessionId", std::string());
  if (auto id = message.find("id"); id != message.end() && id->is_number_unsigned()) {
    uint64_t callId = id->get<uint64_t>();
    if (auto error = message.find("error"); error != message.end() && error->is_object()) {
      std::string method;
      {
        std::lock_guard lock(mu_);
        if (auto it = pending_.find(callId); it != pending_.end()) method = it->second->method;
      }
      finish(callId, std::unexpected(Error::wrap(
                         fmt::format("{}: {} ({})", method, error->value("message", std::string()),
                                     error->value("code", 0)),
                         kDevToolsProtocolError)));
      return;
    }
    Json result = message.contains("result") ? std::move(message["result"]) : Json::object();
    finish(callId, std::move(result));
    return;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return;
  Json params = message.contains("params") ? std::move(message["params"]) : Json::object();
  post(sessionId, [this, name = method->get<std::string>(), sessionId, params = std::move(params)] {
    std::vector<std::shared_ptr<EventHandler>> handlers;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, sub] : subscriptions_) {
        if (sub.sessionId == sessionId && (sub.method.empty() || sub.method == name)) {
          handlers.push_back(sub.handler);
        }
      }
    }
    for (auto& h : handlers) (*h)(params, sessionId);
  });
}

void DevToolsClient::readLoop() {
  for (;;) {
    auto message = transport_->receive();
    if (!message) {
      shutDown(message.error());
      return;
    }
    handleMessage(*message);
  }
}

void DevToolsClient::shutDown(const Error& why) {
  close();
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  std::deque<std::function<void(const Error&)>> handlers;
  Error reason = why.is(kDevToolsClosed) ? why : Error::wrap(why.message(), kDevToolsClosed);
  {
    std::lock_guard lock(mu_);
    closeReason_ = reason;
    quietTimer_.cancel();
    pending.swap(pending_);
    handlers.swap(closedHandlers_);
  }
  for (auto& [id, p] : pending) {
    p->timer.cancel();
    settle(*p, std::unexpected(callError(p->method, reason)));
  }
  // After the browser's own events that came before the end.
  for (auto& fn : handlers) post("", [fn = std::move(fn), reason] { fn(reason); });
}

}  // namespace base
