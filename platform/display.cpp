#include "platform/display.h"

#include <X11/X.h>
#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/private_file.h"

namespace platform {
namespace {

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The time one connection may take, on its clock.
struct ConnectBound {
  base::Clock& clock;
  base::Duration whole;
  base::TimePoint until;

  ConnectBound(base::Clock& c, base::Duration wait)
      : clock(c), whole(wait), until(base::saturatingAdd(c.now(), wait)) {}

  // What is left, in whole milliseconds for poll. A wall clock set back meanwhile
  // never stretches one wait past the whole bound.
  int msLeft() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(until - clock.now(), whole));
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
  }
};

// Connects `fd` (non-blocking) to `addr` within `bound`; false when it fails or the
// time runs out. A Unix socket whose listener's queue is full answers EAGAIN,
// and is asked again until the time runs out.
bool connectBy(int fd, const sockaddr* addr, socklen_t length, const ConnectBound& bound) {
  for (;;) {
    if (::connect(fd, addr, length) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (bound.msLeft() == 0) return false;
      ::poll(nullptr, 0, std::min(bound.msLeft(), 20));
      continue;
    }
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, bound.msLeft());
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int failure = 0;
    socklen_t size = sizeof failure;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
  }
}

base::UniqueFd unixSocketAt(const std::string& path, bool abstract, const ConnectBound& bound) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof(addr.sun_path)) return {};
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                             path.size() + (abstract ? 0 : 1));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || !connectBy(fd.get(), reinterpret_cast<sockaddr*>(&addr), length, bound)) {
    return {};
  }
  return fd;
}

// What $DISPLAY names: [protocol/][host]:display[.screen].
struct DisplayName {
  std::string protocol;  // "" when not given
  std::string host;
  int display = 0;
  int screen = 0;
};

// Reads `name` with libxcb's own parser, which leaves out the protocol: that is
// what comes before the last '/'.
std::optional<DisplayName> parseDisplay(const std::string& name) {
  // Given nothing, libxcb would read $DISPLAY itself.
  if (name.empty()) return std::nullopt;
  char* host = nullptr;
  DisplayName out;
  if (xcb_parse_display(name.c_str(), &host, &out.display, &out.screen) == 0) return std::nullopt;
  out.host = host;
  std::free(host);
  if (out.display < 0 || out.screen < 0) return std::nullopt;
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
    out.protocol = name.substr(0, slash);
  }
  return out;
}

// The socket and the peer address the display's cookie is filed under; `timedOut`
// when the time ran out before a socket was had.
struct DisplaySocket {
  base::UniqueFd fd;
  unsigned short family = FamilyLocal;
  std::string address;  // the host name for FamilyLocal, else the address's bytes
  bool timedOut = false;
};

// Whether `protocol` lets the display be reached over TCP.
bool tcpAllowed(const std::string& protocol) {
  return protocol.empty() || protocol == "tcp" || protocol == "inet" || protocol == "inet6";
}

struct AddressesFree {
  void operator()(addrinfo* found) const {
    if (found != nullptr) ::freeaddrinfo(found);
  }
};
using Addresses = std::unique_ptr<addrinfo, AddressesFree>;

// One lookup of a display host's name, shared by the thread that makes it and the
// caller that waits for it.
struct HostLookup {
  std::mutex mu;  // guards what follows; taken alone
  std::condition_variable cv;
  bool done = false;     // the resolver answered
  bool late = false;     // the caller's time ran out
  bool givenUp = false;  // the caller no longer waits: the thread frees what it found
  int status = 0;
  addrinfo* found = nullptr;
};

// Lookups still running, each on a thread of its own: a host whose name server
// never answers, asked again and again, cannot pile up threads that wait on it.
std::atomic<int> hostLookupsRunning{0};
constexpr int kMostHostLookupsRunning = 4;

// The addresses of `host`, looked up within `bound`: the resolver may hold a lookup
// for tens of seconds (a name server that does not answer), so it runs on a thread
// of its own that finishes on its own when its caller has given up. nullopt when the
// time ran out; no address when the name has none.
std::optional<Addresses> lookUpHost(const std::string& host, const std::string& port,
                                    const addrinfo& hints, const ConnectBound& bound) {
  if (hostLookupsRunning.fetch_add(1) >= kMostHostLookupsRunning) {
    hostLookupsRunning.fetch_sub(1);
    return std::nullopt;
  }
  auto lookup = std::make_shared<HostLookup>();
  try {
    std::thread([lookup, host, port, hints] {
      addrinfo* found = nullptr;
      const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      {
        std::lock_guard lock(lookup->mu);
        if (lookup->givenUp) {
          if (status == 0) ::freeaddrinfo(found);
        } else {
          lookup->status = status;
          lookup->found = status == 0 ? found : nullptr;
        }
        lookup->done = true;
      }
      lookup->cv.notify_all();
      hostLookupsRunning.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    hostLookupsRunning.fetch_sub(1);
    return Addresses();
  }
  base::TimerHandle timer = bound.clock.schedule(bound.until, [lookup] {
    {
      std::lock_guard lock(lookup->mu);
      lookup->late = true;
    }
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->done || lookup->late; });
  timer.cancel();
  if (!lookup->done) {
    lookup->givenUp = true;
    return std::nullopt;
  }
  return Addresses(std::exchange(lookup->found, nullptr));
}

DisplaySocket openTcp(const DisplayName& d, const ConnectBound& bound) {
  DisplaySocket out;
  // The display's port, 6000 + its number, must be a port.
  if (!tcpAllowed(d.protocol) || d.display > 65535 - 6000) return out;
  addrinfo hints{};
  hints.ai_family = d.protocol == "inet" ? AF_INET : d.protocol == "inet6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  auto found = lookUpHost(d.host.empty() ? "localhost" : d.host, std::to_string(6000 + d.display),
                          hints, bound);
  if (!found) {
    out.timedOut = true;
    return out;
  }
  for (addrinfo* a = found->get(); a != nullptr && bound.msLeft() > 0; a = a->ai_next) {
    base::UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid() || !connectBy(fd.get(), a->ai_addr, a->ai_addrlen, bound)) continue;
    // A cookie is filed under the peer's address; this computer's own under its name.
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      if (in->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
        out.family = FamilyInternet;
        out.address.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
      }
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        const char* v4 = reinterpret_cast<const char*>(&in6->sin6_addr) + 12;
        in_addr_t raw;
        std::memcpy(&raw, v4, 4);
        if (raw != htonl(INADDR_LOOPBACK)) {
          out.family = FamilyInternet;
          out.address.assign(v4, 4);
        }
      } else {
        out.family = FamilyInternet6;
        out.address.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
      }
    }
    out.fd = std::move(fd);
    break;
  }
  return out;
}

// The display's socket, tried in libxcb's order: the abstract Unix socket, the
// one in the file system, then TCP on this computer when nothing else was named.
DisplaySocket openDisplay(const DisplayName& d, const ConnectBound& bound) {
  if ((d.protocol != "unix") && !d.host.empty() && d.host != "unix") return openTcp(d, bound);
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(d.display);
  DisplaySocket out;
  out.fd = unixSocketAt(path, /*abstract=*/true, bound);
  if (!out.fd.valid()) out.fd = unixSocketAt(path, /*abstract=*/false, bound);
  if (!out.fd.valid() && d.protocol.empty() && d.host.empty()) return openTcp(d, bound);
  return out;
}

// The display's cookie from the person's authority file, found as libxcb finds
// it; none when the file holds none (the server may not ask for one).
struct DisplayCookie {
  Xauth* auth = nullptr;
  ~DisplayCookie() {
    if (auth != nullptr) XauDisposeAuth(auth);
  }
};

void findCookie(const DisplaySocket& s, int display, DisplayCookie& out) {
  std::string address = s.address;
  if (s.family == FamilyLocal) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return;
    address = host;
  }
  const std::string number = std::to_string(display);
  char name[] = "MIT-MAGIC-COOKIE-1";
  char* names[] = {name};
  int lengths[] = {static_cast<int>(sizeof name - 1)};
  out.auth = XauGetBestAuthByAddr(s.family, static_cast<unsigned short>(address.size()),
                                  address.data(), static_cast<unsigned short>(number.size()),
                                  number.data(), 1, names, lengths);
}

// The compositor's socket accepts a connection.
bool waylandAnswers(const std::string& display, const std::string& runtimeDir) {
  if (display.empty()) return false;
  std::string path = display;
  if (path.front() != '/') {
    if (runtimeDir.empty()) return false;
    path = runtimeDir + "/" + display;
  }
  const ConnectBound bound(base::Clock::real(), kDisplayProbeWait);
  return unixSocketAt(path, /*abstract=*/false, bound).valid();
}

}  // namespace

struct DisplayDeadline::State {
  std::mutex mu;  // guards what follows; taken alone
  base::UniqueFd socket;
  bool stopped = false;
  bool passed = false;

  // Caller holds mu.
  void cutShort(int fd) {
    // Both directions: libxcb's reads then see the end and its writes fail.
    ::shutdown(fd, SHUT_RDWR);
    passed = true;
  }
};

DisplayDeadline::DisplayDeadline(int socket, base::Duration wait, base::Clock& clock)
    : clock_(clock),
      until_(base::saturatingAdd(clock.now(), wait)),
      state_(std::make_shared<State>()) {
  state_->socket = base::UniqueFd(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  if (!state_->socket.valid()) {
    state_->cutShort(socket);
    return;
  }
  timer_ = clock.schedule(until_, [state = state_] {
    std::lock_guard lock(state->mu);
    if (!state->stopped) state->cutShort(state->socket.get());
  });
}

DisplayDeadline::~DisplayDeadline() { stop(); }

bool DisplayDeadline::stop() {
  const bool late = clock_.now() >= until_;
  timer_.cancel();
  std::lock_guard lock(state_->mu);
  if (!state_->stopped) {
    state_->stopped = true;
    if (late && !state_->passed && state_->socket.valid()) state_->cutShort(state_->socket.get());
    state_->socket.reset();
  }
  return state_->passed;
}

DisplayConnection connectDisplay(const std::string& name, base::Duration wait, base::Clock& clock) {
  DisplayConnection out;
  const ConnectBound bound(clock, wait);
  auto parsed = parseDisplay(name);
  if (!parsed) return out;
  DisplaySocket s = openDisplay(*parsed, bound);
  if (!s.fd.valid()) {
    out.timedOut = s.timedOut || bound.msLeft() == 0;
    return out;
  }
  DisplayCookie c;
  findCookie(s, parsed->display, c);
  xcb_auth_info_t auth{};
  if (c.auth != nullptr) {
    auth.namelen = c.auth->name_length;
    auth.name = c.auth->name;
    auth.datalen = c.auth->data_length;
    auth.data = c.auth->data;
  }
  DisplayDeadline deadline(s.fd.get(), std::chrono::milliseconds(bound.msLeft()), clock);
  // libxcb owns the socket from here, and closes it when the setup fails.
  xcb_connection_t* conn = xcb_connect_to_fd(s.fd.release(), c.auth != nullptr ? &auth : nullptr);
  // Only a guard stopped before its time ran out leaves the socket whole: a
  // connection set up just as the timer shut it down is lost too.
  out.timedOut = deadline.stop();
  if (out.timedOut || xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    return out;
  }
  const xcb_setup_t* setup = xcb_get_setup(conn);
  if (parsed->screen >= xcb_setup_roots_iterator(setup).rem) {
    xcb_disconnect(conn);
    return out;
  }
  out.conn = conn;
  out.screen = parsed->screen;
  return out;
}

bool xDisplayAnswers(const std::string& name) {
  if (name.empty()) return false;
  DisplayConnection c = connectDisplay(name, kDisplayProbeWait);
  if (c.conn == nullptr) return false;
  xcb_disconnect(c.conn);
  return true;
}

bool displayAnswers() {
  struct Kept {
    std::string display, wayland, runtimeDir;
    base::TimePoint at;
    bool answers = false;
  };
  static std::mutex mu;  // guards last; taken alone
  static std::optional<Kept> last;
  base::Clock& clock = base::Clock::real();
  Kept now{envText("DISPLAY"), envText("WAYLAND_DISPLAY"), envText("XDG_RUNTIME_DIR"), clock.now(),
           false};
  std::lock_guard lock(mu);
  // An answer from what the wall clock now calls the future (it was set back) is
  // not kept either.
  if (last && last->display == now.display && last->wayland == now.wayland &&
      last->runtimeDir == now.runtimeDir && now.at >= last->at &&
      now.at - last->at < kDisplayProbeLife) {
    return last->answers;
  }
  now.answers = waylandAnswers(now.wayland, now.runtimeDir) || xDisplayAnswers(now.display);
  last = now;
  return now.answers;
}

}  // namespace platform
