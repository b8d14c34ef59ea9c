#include "rizodiv/browser/loopback_http.h"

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

namespace rizodiv::browser {

base::Result<loopbackListener> listenOnLoopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    base::Error err = base::Error::fromErrno("listen tcp 127.0.0.1:0", errno);
    if (fd >= 0) ::close(fd);
    return base::fail(std::move(err));
  }
  return loopbackListener{fd, ntohs(addr.sin_port)};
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

struct loopbackFront::state {
  std::string name;
  int listenFd = -1;
  size_t maxHead = 0;
  Handlers handlers;
  int epollFd = -1;
  int wakeFd = -1;

  std::mutex mu;  // guards stopped and incoming
  bool stopped = false;
  std::vector<std::pair<int, std::string>> incoming;  // given back, not yet waiting
  std::atomic<size_t> count{0};
  // Set by stop(): the thread touches neither the listener nor a connection
  // after it, as the owner may be gone.
  std::atomic<bool> stopping{false};

  // The thread's own.
  struct waiter {
    std::string bytes;
    std::optional<steady::time_point> deadline;
  };
  std::map<int, waiter> conns;
  std::set<std::pair<steady::time_point, int>> deadlines;
  base::AcceptPause pause;
  bool listening = true;
  std::optional<steady::time_point> acceptAgain;  // the listener rests until then

  ~state() {
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  bool complete(const std::string& bytes) const {
    if (bytes.size() > maxHead) return true;
    return handlers.headDone ? handlers.headDone(bytes)
                             : bytes.find("\r\n\r\n") != std::string::npos;
  }

  steady::time_point limitFrom(steady::time_point now) const {
    const base::Duration limit = handlers.headLimit ? handlers.headLimit() : std::chrono::seconds(15);
    return now + std::chrono::duration_cast<steady::duration>(limit);
  }

  void watchListener(bool on) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd;
    (void)::epoll_ctl(epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd, &ev);
  }

  void add(int fd, std::string bytes, std::optional<steady::time_point> deadline) {
    if (complete(bytes)) {
      handlers.ready(fd, std::move(bytes));
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      handlers.gone(fd);
      return;
    }
    if (deadline) deadlines.insert({*deadline, fd});
    conns[fd] = {std::move(bytes), deadline};
    count.store(conns.size());
  }

  // Takes `fd` out of the waiting ones; its bytes.
  std::string remove(int fd) {
    auto it = conns.find(fd);
    std::string bytes = std::move(it->second.bytes);
    if (it->second.deadline) deadlines.erase({*it->second.deadline, fd});
    conns.erase(it);
    count.store(conns.size());
    (void)::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    return bytes;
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
      // Another user of this computer reaches the loopback interface too; only
      // the person's own programs are served, and others are let go at once.
      if (!base::peerIsOwnUser(fd) || !handlers.accepted(fd)) {
        ::close(fd);
        continue;
      }
      add(fd, {}, limitFrom(now));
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
        handlers.gone(fd);
        return;
      }
      waiter& w = it->second;
      w.bytes.append(buf, static_cast<size_t>(n));
      if (!w.deadline) {
        w.deadline = limitFrom(now);
        deadlines.insert({*w.deadline, fd});
      }
      if (complete(w.bytes)) {
        std::string bytes = remove(fd);
        handlers.ready(fd, std::move(bytes));
        return;
      }
    }
  }

  int timeoutMs(steady::time_point now) const {
    std::optional<steady::time_point> next = acceptAgain;
    if (!deadlines.empty() && (!next || deadlines.begin()->first < *next)) {
      next = deadlines.begin()->first;
    }
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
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
        add(fd, std::move(bytes), silent ? std::nullopt : std::optional(limitFrom(now)));
      }
      if (acceptAgain && now >= *acceptAgain) {
        acceptAgain.reset();
        watchListener(true);
      }
      while (!deadlines.empty() && deadlines.begin()->first <= now) {
        const int fd = deadlines.begin()->second;
        (void)remove(fd);
        handlers.gone(fd);
      }
    }
    std::vector<std::pair<int, std::string>> left;
    {
      std::lock_guard lock(mu);
      stopped = true;
      left.swap(incoming);
    }
    for (auto& [fd, bytes] : left) handlers.gone(fd);
    while (!conns.empty()) {
      const int fd = conns.begin()->first;
      (void)remove(fd);
      handlers.gone(fd);
    }
  }
};

loopbackFront::loopbackFront(std::string name, int listenFd, size_t maxHead, Handlers handlers)
    : state_(std::make_shared<state>()) {
  state_->name = std::move(name);
  state_->listenFd = listenFd;
  state_->maxHead = maxHead;
  state_->handlers = std::move(handlers);
}

loopbackFront::~loopbackFront() {
  stop();
  if (!thread_.joinable()) return;
  // The last owner may let go of the server from one of the front's own handlers.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

base::Status loopbackFront::start() {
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

void loopbackFront::waitAgain(int fd, std::string bytes) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopped) {
      state_->incoming.emplace_back(fd, std::move(bytes));
      const uint64_t one = 1;
      (void)!::write(state_->wakeFd, &one, sizeof one);
      return;
    }
  }
  state_->handlers.gone(fd);
}

void loopbackFront::stop() {
  state_->stopping.store(true);
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  if (state_->wakeFd >= 0) {
    const uint64_t one = 1;
    (void)!::write(state_->wakeFd, &one, sizeof one);
  }
}

size_t loopbackFront::waiting() const { return state_->count.load(); }

}  // namespace rizodiv::browser
