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
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/private_file.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

int msLeft(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Connects `fd` (non-blocking) to `addr` by `until`; false when it fails or the
// time runs out. A Unix socket whose listener's queue is full answers EAGAIN,
// and is asked again until the time runs out.
bool connectBy(int fd, const sockaddr* addr, socklen_t length, Clock::time_point until) {
  for (;;) {
    if (::connect(fd, addr, length) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (msLeft(until) == 0) return false;
      ::poll(nullptr, 0, std::min(msLeft(until), 20));
      continue;
    }
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, msLeft(until));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int failure = 0;
    socklen_t size = sizeof failure;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
  }
}

base::UniqueFd unixSocketAt(const std::string& path, bool abstract, Clock::time_point until) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof(addr.sun_path)) return {};
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                             path.size() + (abstract ? 0 : 1));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || !connectBy(fd.get(), reinterpret_cast<sockaddr*>(&addr), length, until)) {
    return {};
  }
  return fd;
}

// What $DISPLAY names, read as libxcb reads it: [protocol/][host]:display[.screen].
struct displayName {
  std::string protocol;  // "" when not given
  std::string host;
  int display = 0;
  int screen = 0;
};

std::optional<displayName> parseDisplay(const std::string& name) {
  displayName out;
  std::string rest = name;
  if (const size_t slash = rest.rfind('/'); slash != std::string::npos) {
    out.protocol = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
  }
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  out.host = rest.substr(0, colon);
  const char* number = rest.c_str() + colon + 1;
  char* end = nullptr;
  errno = 0;
  const unsigned long display = std::strtoul(number, &end, 10);
  if (end == number || errno != 0 || display > 65535 - 6000) return std::nullopt;
  out.display = static_cast<int>(display);
  if (*end == '.') {
    const char* screen = end + 1;
    const unsigned long n = std::strtoul(screen, &end, 10);
    if (end == screen || n > 255) return std::nullopt;
    out.screen = static_cast<int>(n);
  }
  if (*end != '\0') return std::nullopt;
  return out;
}

// The socket and the peer address the display's cookie is filed under.
struct displaySocket {
  base::UniqueFd fd;
  unsigned short family = FamilyLocal;
  std::string address;  // the host name for FamilyLocal, else the address's bytes
};

// Whether `protocol` lets the display be reached over TCP.
bool tcpAllowed(const std::string& protocol) {
  return protocol.empty() || protocol == "tcp" || protocol == "inet" || protocol == "inet6";
}

displaySocket openTcp(const displayName& d, Clock::time_point until) {
  if (!tcpAllowed(d.protocol)) return {};
  addrinfo hints{};
  hints.ai_family = d.protocol == "inet" ? AF_INET : d.protocol == "inet6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string host = d.host.empty() ? "localhost" : d.host;
  if (::getaddrinfo(host.c_str(), std::to_string(6000 + d.display).c_str(), &hints, &found) != 0) {
    return {};
  }
  displaySocket out;
  for (addrinfo* a = found; a != nullptr && msLeft(until) > 0; a = a->ai_next) {
    base::UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid() || !connectBy(fd.get(), a->ai_addr, a->ai_addrlen, until)) continue;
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
  ::freeaddrinfo(found);
  return out;
}

// The display's socket, tried in libxcb's order: the abstract Unix socket, the
// one in the file system, then TCP on this computer when nothing else was named.
displaySocket openDisplay(const displayName& d, Clock::time_point until) {
  if ((d.protocol != "unix") && !d.host.empty() && d.host != "unix") return openTcp(d, until);
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(d.display);
  displaySocket out;
  out.fd = unixSocketAt(path, /*abstract=*/true, until);
  if (!out.fd.valid()) out.fd = unixSocketAt(path, /*abstract=*/false, until);
  if (!out.fd.valid() && d.protocol.empty() && d.host.empty()) return openTcp(d, until);
  return out;
}

// The display's cookie from the person's authority file, found as libxcb finds
// it; none when the file holds none (the server may not ask for one).
struct cookie {
  Xauth* auth = nullptr;
  ~cookie() {
    if (auth != nullptr) XauDisposeAuth(auth);
  }
};

void findCookie(const displaySocket& s, int display, cookie& out) {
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
  return unixSocketAt(path, /*abstract=*/false, Clock::now() + kDisplayProbeWait).valid();
}

}  // namespace

displayDeadline::displayDeadline(int socket, std::chrono::milliseconds wait)
    : socket_(::fcntl(socket, F_DUPFD_CLOEXEC, 0)) {
  if (socket_ < 0) return;
  const auto until = Clock::now() + wait;
  timer_ = std::thread([this, until] {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, until, [this] { return done_; })) return;
    // Both directions: libxcb's reads then see the end and its writes fail.
    ::shutdown(socket_, SHUT_RDWR);
    passed_ = true;
  });
}

displayDeadline::~displayDeadline() {
  if (timer_.joinable()) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
  }
  if (socket_ >= 0) ::close(socket_);
}

displayConnection connectDisplay(const std::string& name, std::chrono::milliseconds wait) {
  displayConnection out;
  const auto until = Clock::now() + wait;
  auto parsed = parseDisplay(name);
  if (!parsed) return out;
  displaySocket s = openDisplay(*parsed, until);
  if (!s.fd.valid()) {
    out.timedOut = msLeft(until) == 0;
    return out;
  }
  cookie c;
  findCookie(s, parsed->display, c);
  xcb_auth_info_t auth{};
  if (c.auth != nullptr) {
    auth.namelen = c.auth->name_length;
    auth.name = c.auth->name;
    auth.datalen = c.auth->data_length;
    auth.data = c.auth->data;
  }
  xcb_connection_t* conn = nullptr;
  {
    displayDeadline deadline(s.fd.get(), std::chrono::milliseconds(msLeft(until)));
    // libxcb owns the socket from here, and closes it when the setup fails.
    conn = xcb_connect_to_fd(s.fd.release(), c.auth != nullptr ? &auth : nullptr);
    out.timedOut = deadline.passed();
  }
  // A connection whose time ran out just as it was made has lost its socket.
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
  displayConnection c = connectDisplay(name, kDisplayProbeWait);
  if (c.conn == nullptr) return false;
  xcb_disconnect(c.conn);
  return true;
}

bool displayAnswers() {
  struct kept {
    std::string display, wayland, runtimeDir;
    Clock::time_point at;
    bool answers = false;
  };
  static std::mutex mu;
  static std::optional<kept> last;
  kept now{envText("DISPLAY"), envText("WAYLAND_DISPLAY"), envText("XDG_RUNTIME_DIR"), Clock::now(),
           false};
  std::lock_guard lock(mu);
  if (last && last->display == now.display && last->wayland == now.wayland &&
      last->runtimeDir == now.runtimeDir && now.at - last->at < kDisplayProbeLife) {
    return last->answers;
  }
  now.answers = waylandAnswers(now.wayland, now.runtimeDir) || xDisplayAnswers(now.display);
  last = now;
  return now.answers;
}

}  // namespace platform
