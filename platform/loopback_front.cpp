#include "platform/loopback_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/accept_pause.h"
#include "base/log.h"
#include "base/socket_owner.h"

namespace platform {

base::Result<LoopbackListener> listenOnLoopback(int backlog, std::string_view address, int port) {
  const std::string host(address);
  const bool v6 = host.find(':') != std::string::npos;
  sockaddr_storage storage{};
  socklen_t len = 0;
  bool parsed = false;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    parsed = ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1;
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    parsed = ::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1;
    len = sizeof *in4;
  }
  const std::string named =
      "listen tcp " + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (!parsed) return base::fail(base::Error::fromErrno(named, EINVAL));
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  if (fd < 0 || (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      ::bind(fd, addr, len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, addr, &len) != 0) {
    base::Error err = base::Error::fromErrno(named, errno);
    if (fd >= 0) ::close(fd);
    return base::fail(std::move(err));
  }
  const uint16_t bound = v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&storage)->sin_port;
  return LoopbackListener{fd, ntohs(bound)};
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool servesLoopbackConnection(int fd, size_t open, size_t cap) {
  // The cap first: the owner check reads the kernel's socket tables.
  return open < cap && base::peerIsOwnUser(fd);
}

void answerPlain(int fd, int status, std::string_view reason, std::string_view body,
                 std::string_view extraHeaders) {
  (void)sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n" +
                        std::string(extraHeaders) + "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

// --- The front ---

namespace {

using steady = std::chrono::steady_clock;

}  // namespace

struct LoopbackFront::state {
  std::string name;
  int listenFd = -1;
  size_t maxHead = 0;
  size_t maxOpen = 0;
  Handlers handlers;
  int epollFd = -1;
  int wakeFd = -1;

  mutable std::mutex mu;  // guards what follows, up to the thread's own
  bool stopped = false;
  std::vector<std::pair<int, std::string>> incoming;  // given back, not yet waiting
  std::set<int> open;  // every connection taken in and not yet closed
  // The connections being served whose request is not all read yet, by when it
  // must be.
  std::map<int, steady::time_point> reading;
  std::set<std::pair<steady::time_point, int>> readingOrder;
  std::condition_variable closed;
  std::atomic<size_t> count{0};
  // Set by stop(): the thread touches the listener no more, as the owner may
  // close it.
  std::atomic<bool> stopping{false};

  // The thread's own: the connections waiting for a head.
  struct waiter {
    std::string bytes;
    // When the request began (the accept, or its first byte); none while a
    // given-back connection is still silent.
    std::optional<steady::time_point> start;
    std::optional<steady::time_point> deadline;  // of the head
  };
  std::map<int, waiter> conns;
  std::set<std::pair<steady::time_point, int>> deadlines;
  base::AcceptPause pause;
  bool listening = true;
  std::optional<steady::time_point> acceptAgain;  // the listener rests until then

  ~state() {
    // Nobody can close these any more: a server holds the front while it
    // serves, so only one handed over as the server went is left.
    for (int fd : open) ::close(fd);
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  bool complete(const std::string& bytes) const {
    if (bytes.size() > maxHead) return true;
    return handlers.headDone ? handlers.headDone(bytes)
                             : bytes.find("\r\n\r\n") != std::string::npos;
  }

  base::Duration headLimit() const {
    return handlers.headLimit ? handlers.headLimit() : std::chrono::seconds(15);
  }
  base::Duration requestLimit() const {
    return handlers.requestLimit ? handlers.requestLimit() : headLimit();
  }
  static steady::time_point after(steady::time_point from, base::Duration span) {
    return from + std::chrono::duration_cast<steady::duration>(span);
  }

  void closeFd(int fd) {
    std::lock_guard lock(mu);
    closeLocked(fd);
  }
  void closeLocked(int fd) {
    open.erase(fd);
    if (auto it = reading.find(fd); it != reading.end()) {
      readingOrder.erase({it->second, fd});
      reading.erase(it);
    }
    ::close(fd);
    if (open.empty()) closed.notify_all();
  }

  void watchListener(bool on) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd;
    (void)::epoll_ctl(epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd, &ev);
  }

  // Hands `fd` to the server; its request must be all read by `start` plus the
  // request's limit.
  void handOver(int fd, std::string bytes, steady::time_point start) {
    const auto by = after(start, requestLimit());
    {
      std::lock_guard lock(mu);
      if (stopped) return closeLocked(fd);
      reading[fd] = by;
      readingOrder.insert({by, fd});
    }
    handlers.ready(fd, std::move(bytes));
  }

  void add(int fd, std::string bytes, std::optional<steady::time_point> start) {
    if (complete(bytes)) {
      handOver(fd, std::move(bytes), start.value_or(steady::now()));
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      closeFd(fd);
      return;
    }
    std::optional<steady::time_point> deadline;
    if (start) {
      deadline = after(*start, headLimit());
      deadlines.insert({*deadline, fd});
    }
    conns[fd] = {std::move(bytes), start, deadline};
    count.store(conns.size());
  }

  // Takes `fd` out of the waiting ones.
  waiter remove(int fd) {
    auto it = conns.find(fd);
    waiter w = std::move(it->second);
    if (w.deadline) deadlines.erase({*w.deadline, fd});
    conns.erase(it);
    count.store(conns.size());
    (void)::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    return w;
  }

  size_t openNow() const {
    std::lock_guard lock(mu);
    return open.size();
  }

  // Takes in a connection the rule serves. Only this thread adds to `open`, so
  // the room the rule saw is still there.
  bool admit(int fd) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    open.insert(fd);
    return true;
  }

  void acceptAll(steady::time_point now) {
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        const auto rest = pause.failed(err);
        if (!rest) {
          // Shut down or closed: the server ends.
          listening = false;
          watchListener(false);
          return;
        }
        if (rest->count() == 0) continue;
        watchListener(false);
        acceptAgain = now + *rest;
        return;
      }
      pause.accepted();
      if (!servesLoopbackConnection(fd, openNow(), maxOpen) || !admit(fd)) {
        ::close(fd);
        continue;
      }
      if (handlers.accepted) handlers.accepted(fd);
      add(fd, {}, now);
    }
  }

  void readFrom(int fd, steady::time_point now) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        (void)remove(fd);
        closeFd(fd);
        return;
      }
      waiter& w = it->second;
      w.bytes.append(buf, static_cast<size_t>(n));
      if (!w.start) {
        w.start = now;
        w.deadline = after(now, headLimit());
        deadlines.insert({*w.deadline, fd});
      }
      if (complete(w.bytes)) {
        waiter done = remove(fd);
        handOver(fd, std::move(done.bytes), *done.start);
        return;
      }
    }
  }

  int timeoutMs(steady::time_point now) const {
    std::optional<steady::time_point> next = acceptAgain;
    auto sooner = [&](steady::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (!deadlines.empty()) sooner(deadlines.begin()->first);
    {
      std::lock_guard lock(mu);
      if (!readingOrder.empty()) sooner(readingOrder.begin()->first);
    }
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }

  // Requests past their time: shutting the connection down ends whatever the
  // server waits for on it, and the server then closes it.
  void endLateRequests(steady::time_point now) {
    std::lock_guard lock(mu);
    while (!readingOrder.empty() && readingOrder.begin()->first <= now) {
      const int fd = readingOrder.begin()->second;
      readingOrder.erase(readingOrder.begin());
      reading.erase(fd);
      ::shutdown(fd, SHUT_RDWR);
    }
  }

  void run() {
    epoll_event events[64];
    while (listening) {
      const int n = ::epoll_wait(epollFd, events, 64, timeoutMs(steady::now()));
      if (n < 0 && errno != EINTR) {
        base::logf("%s: waiting for connections failed: %s", name, std::strerror(errno));
        break;
      }
      const auto now = steady::now();
      for (int i = 0; i < n && !stopping.load(); ++i) {
        const int fd = events[i].data.fd;
        if (fd == wakeFd) {
          uint64_t drained = 0;
          (void)!::read(wakeFd, &drained, sizeof drained);
        } else if (fd == listenFd) {
          acceptAll(now);
        } else {
          readFrom(fd, now);
        }
      }
      std::vector<std::pair<int, std::string>> back;
      {
        std::lock_guard lock(mu);
        if (stopped) break;
        back.swap(incoming);
      }
      for (auto& [fd, bytes] : back) {
        const bool silent = bytes.empty();
        add(fd, std::move(bytes), silent ? std::nullopt : std::optional(now));
      }
      if (acceptAgain && now >= *acceptAgain) {
        acceptAgain.reset();
        watchListener(true);
      }
      while (!deadlines.empty() && deadlines.begin()->first <= now) {
        const int fd = deadlines.begin()->second;
        (void)remove(fd);
        closeFd(fd);
      }
      endLateRequests(now);
    }
    std::vector<std::pair<int, std::string>> left;
    {
      std::lock_guard lock(mu);
      stopped = true;
      left.swap(incoming);
    }
    for (auto& [fd, bytes] : left) closeFd(fd);
    while (!conns.empty()) {
      const int fd = conns.begin()->first;
      (void)remove(fd);
      closeFd(fd);
    }
  }
};

LoopbackFront::LoopbackFront(std::string name, int listenFd, size_t maxHead, size_t maxOpen,
                             Handlers handlers)
    : state_(std::make_shared<state>()) {
  state_->name = std::move(name);
  state_->listenFd = listenFd;
  state_->maxHead = maxHead;
  state_->maxOpen = maxOpen;
  state_->handlers = std::move(handlers);
}

LoopbackFront::~LoopbackFront() {
  stop();
  if (!thread_.joinable()) return;
  // The last owner may let go of the server from one of the front's own handlers.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

base::Status LoopbackFront::start() {
  state& s = *state_;
  s.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (s.epollFd < 0) return base::fail(base::Error::fromErrno("epoll_create1", errno));
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wakeFd < 0) return base::fail(base::Error::fromErrno("eventfd", errno));
  const int flags = ::fcntl(s.listenFd, F_GETFL);
  if (flags < 0 || ::fcntl(s.listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::fail(base::Error::fromErrno("fcntl", errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s.wakeFd;
  if (::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.wakeFd, &ev) != 0) {
    return base::fail(base::Error::fromErrno("epoll_ctl", errno));
  }
  s.watchListener(true);
  try {
    thread_ = std::thread([st = state_] {
      (void)pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
      st->run();
    });
  } catch (const std::system_error& e) {
    return base::fail(base::Error(std::string("start ") + state_->name + ": " + e.what()));
  }
  return {};
}

void LoopbackFront::requestRead(int fd) {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->reading.find(fd); it != state_->reading.end()) {
    state_->readingOrder.erase({it->second, fd});
    state_->reading.erase(it);
  }
}

void LoopbackFront::waitAgain(int fd, std::string bytes) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopped) {
      state_->incoming.emplace_back(fd, std::move(bytes));
      const uint64_t one = 1;
      (void)!::write(state_->wakeFd, &one, sizeof one);
      return;
    }
  }
  state_->closeFd(fd);
}

void LoopbackFront::close(int fd) { state_->closeFd(fd); }

void LoopbackFront::stop() {
  state_->stopping.store(true);
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  // Wakes every read and write of the servers on these; the waiting ones the
  // thread closes.
  for (int fd : state_->open) ::shutdown(fd, SHUT_RDWR);
  if (state_->wakeFd >= 0) {
    const uint64_t one = 1;
    (void)!::write(state_->wakeFd, &one, sizeof one);
  }
}

void LoopbackFront::waitClosed() {
  std::unique_lock lock(state_->mu);
  state_->closed.wait(lock, [&] { return state_->open.empty(); });
}

size_t LoopbackFront::waiting() const { return state_->count.load(); }

size_t LoopbackFront::open() const {
  std::lock_guard lock(state_->mu);
  return state_->open.size();
}

}  // namespace platform
