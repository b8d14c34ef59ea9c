#include "rizodiv/net_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <utility>

#include "base/socket_owner.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "platform/net_interfaces.h"
#include "rizodiv/browser/browser_services.h"

namespace rizodiv {
namespace {

// Networks no relay may reach besides what the family rules below refuse. One
// list for the whole program.
constexpr std::string_view kReservedPrefixes[] = {
    "0.0.0.0/8",        // this network
    "10.0.0.0/8",       // private use
    "100.64.0.0/10",    // shared address space
    "127.0.0.0/8",      // loopback
    "169.254.0.0/16",   // link local
    "172.16.0.0/12",    // private use
    "192.0.0.0/24",     // protocol assignments
    "192.0.2.0/24",     // documentation
    "192.168.0.0/16",   // private use
    "198.18.0.0/15",    // benchmarking
    "198.51.100.0/24",  // documentation
    "203.0.113.0/24",   // documentation
    "224.0.0.0/4",      // multicast
    "240.0.0.0/4",      // reserved, with the limited broadcast address
    "::/128",           // unspecified
    "::1/128",          // loopback
    "::/96",            // IPv4-compatible (deprecated)
    "100::/64",         // discard only
    "2001::/32",        // Teredo
    "2001:db8::/32",    // documentation
    "64:ff9b:1::/48",   // local-use IPv4/IPv6 translation
    "fc00::/7",         // unique local
    "fe80::/10",        // link-local unicast
    "fec0::/10",        // site local (deprecated)
    "ff00::/8",         // multicast
};

const std::vector<IpNetwork>& reservedNetworks() {
  static const std::vector<IpNetwork> nets = [] {
    std::vector<IpNetwork> out;
    for (std::string_view text : kReservedPrefixes) out.push_back(*IpNetwork::parse(text));
    return out;
  }();
  return nets;
}

bool isMapped(const IpAddress& ip) {
  if (ip.v4) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

// A descriptor closed with its owner.
struct ownedFd {
  int fd = -1;
  explicit ownedFd(int f) : fd(f) {}
  ~ownedFd() {
    if (fd >= 0) ::close(fd);
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

IpAddress v4At(const IpAddress& ip, size_t offset) {
  const uint8_t b[4] = {ip.bytes[offset], ip.bytes[offset + 1], ip.bytes[offset + 2],
                        ip.bytes[offset + 3]};
  return IpAddress::fromV4(b);
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string owned(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, owned.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, owned.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

IpAddress IpAddress::fromV4(const uint8_t (&b)[4]) {
  IpAddress ip;
  std::copy(b, b + 4, ip.bytes.begin());
  ip.v4 = true;
  return ip;
}

IpAddress IpAddress::fromV6(const uint8_t (&b)[16]) {
  IpAddress ip;
  std::copy(b, b + 16, ip.bytes.begin());
  return ip;
}

IpAddress IpAddress::unmapped() const { return isMapped(*this) ? v4At(*this, 12) : *this; }

std::string IpAddress::toString() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IpAddress::parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view bits = text.substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
      prefix > (ip->v4 ? 32 : 128)) {
    return std::nullopt;
  }
  return IpNetwork{*ip, prefix};
}

bool IpNetwork::contains(const IpAddress& candidate) const {
  const IpAddress net = address.unmapped();
  const IpAddress ip = candidate.unmapped();
  if (net.v4 != ip.v4) return false;
  // A mapped network's prefix counted the 96 bits in front of the IPv4 address.
  const int bits = net.v4 && !address.v4 ? std::max(prefix - 96, 0) : prefix;
  const int whole = bits / 8;
  for (int i = 0; i < whole; ++i) {
    if (net.bytes[i] != ip.bytes[i]) return false;
  }
  if (const int rest = bits % 8; rest != 0) {
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((net.bytes[whole] & mask) != (ip.bytes[whole] & mask)) return false;
  }
  return true;
}

std::optional<IpAddress> embeddedIPv4(const IpAddress& ip) {
  if (ip.v4 || isMapped(ip)) return std::nullopt;
  static const uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
  if (std::equal(kNat64, kNat64 + 12, ip.bytes.begin())) return v4At(ip, 12);
  if (ip.bytes[0] == 0x20 && ip.bytes[1] == 0x02) return v4At(ip, 2);
  return std::nullopt;
}

bool isPublicAddress(const IpAddress& address) {
  IpAddress ip = address.unmapped();
  // The translated forms stand for the IPv4 address inside, whatever it is.
  if (auto inner = embeddedIPv4(ip)) ip = *inner;
  for (const IpNetwork& net : reservedNetworks()) {
    if (net.contains(ip)) return false;
  }
  return true;
}

std::pair<std::vector<IpAddress>, std::vector<IpAddress>> splitFamily(
    const std::vector<IpAddress>& ips) {
  std::pair<std::vector<IpAddress>, std::vector<IpAddress>> out;
  for (const IpAddress& ip : ips) {
    (ip.unmapped().v4 ? out.first : out.second).push_back(ip);
  }
  return out;
}

// --- This computer's own addresses ---

OwnNetworkRule::OwnNetworkRule(base::Clock& clock, InterfaceSource interfaces,
                               ObservedSource observed)
    : clock_(clock), interfaces_(std::move(interfaces)), observed_(std::move(observed)) {
  if (!interfaces_) {
    interfaces_ = []() -> base::Result<std::vector<IpNetwork>> {
      auto list = platform::interfaceAddresses();
      if (!list) return base::fail(list.error());
      std::vector<IpNetwork> nets;
      for (const auto& entry : *list) {
        auto ip = IpAddress::parse(entry.address);
        if (!ip) continue;
        nets.push_back({*ip, entry.prefixLength});
      }
      return nets;
    };
  }
  if (!observed_) observed_ = &browser::currentOffloadObservedIP;
}

std::optional<std::vector<IpNetwork>> OwnNetworkRule::localNets() {
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_.now();
  if (nets_ && now - netsAt_ < kInterfacesFresh) return nets_;
  auto read = interfaces_();
  // A failed reading keeps the last good one and leaves the time, so the next
  // call reads again.
  if (!read) return nets_;
  std::vector<IpNetwork> nets;
  for (const IpNetwork& net : *read) {
    nets.push_back(net);
    nets.push_back({net.address, net.address.v4 ? 32 : 128});
  }
  nets_ = std::move(nets);
  netsAt_ = now;
  return nets_;
}

std::string OwnNetworkRule::check(const IpAddress& ip) {
  std::vector<IpAddress> candidates = {ip.unmapped()};
  if (auto inner = embeddedIPv4(ip)) candidates.push_back(*inner);
  auto nets = localNets();
  if (!nets) return std::string(kInterfacesUnknown);
  for (const IpAddress& candidate : candidates) {
    for (const IpNetwork& net : *nets) {
      if (net.contains(candidate)) return std::string(kOwnNetwork);
    }
  }
  if (auto wan = IpAddress::parse(base::trimSpace(observed_()))) {
    for (const IpAddress& candidate : candidates) {
      if (wan->unmapped() == candidate) return std::string(kOwnWanAddress);
    }
  }
  return "";
}

// --- Name resolution ---

namespace {

base::Result<std::vector<IpAddress>> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::fail(base::Error("lookup " + host + ": " + ::gai_strerror(rc)));
  std::vector<IpAddress> ips;
  for (const addrinfo* it = res; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
      uint8_t b[4];
      std::memcpy(b, &in->sin_addr, 4);
      ips.push_back(IpAddress::fromV4(b));
    } else if (it->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ai_addr);
      uint8_t b[16];
      std::memcpy(b, &in6->sin6_addr, 16);
      ips.push_back(IpAddress::fromV6(b));
    }
  }
  if (res != nullptr) ::freeaddrinfo(res);
  return ips;
}

// Lookups of the uses that have no set of their own.
constexpr size_t kSharedLookupThreads = 8;

}  // namespace

NameLookups::NameLookups(std::string name, size_t maxThreads, System system)
    : system_(system ? std::move(system) : System(&systemLookup)),
      maxThreads_(std::max<size_t>(maxThreads, 1)),
      runner_(std::move(name), maxThreads_) {}

base::Result<std::vector<IpAddress>> NameLookups::resolve(const base::ContextPtr& ctx,
                                                          const std::string& host) {
  struct lookup {
    std::mutex mu;  // guards every member below
    std::condition_variable cv;
    bool abandoned = false;
    bool done = false;
    std::optional<base::Result<std::vector<IpAddress>>> answer;
  };
  if (ctx->done()) return base::fail(base::Error::wrap("lookup " + host, *ctx->err()));
  auto state = std::make_shared<lookup>();
  const bool posted = runner_.post([state, host, system = &system_] {
    {
      std::lock_guard lock(state->mu);
      if (state->abandoned) return;
    }
    auto answer = (*system)(host);
    std::lock_guard lock(state->mu);
    state->answer = std::move(answer);
    state->done = true;
    state->cv.notify_all();
  });
  if (!posted) return base::fail(base::Error("lookup " + host + ": the resolver is shut down"));
  base::DoneRegistration wake = ctx->onDone([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done || ctx->done(); });
  if (!state->done) {
    state->abandoned = true;
    return base::fail(base::Error::wrap("lookup " + host, *ctx->err()));
  }
  auto& answer = *state->answer;
  if (!answer) return base::fail(answer.error());
  if (answer->empty()) return base::fail(base::Error("lookup " + host + ": no address"));
  return std::move(*answer);
}

base::Result<std::vector<IpAddress>> resolveHost(const base::ContextPtr& ctx,
                                                 const std::string& host, NameLookups* use) {
  if (use == nullptr) {
    // Never destroyed: an abandoned lookup may still run while the process exits.
    static NameLookups* const shared = new NameLookups("name lookup", kSharedLookupThreads);
    use = shared;
  }
  return use->resolve(ctx, host);
}

// --- Connecting ---

base::Result<int> connectAddress(const base::ContextPtr& ctx, const IpAddress& ip, int port) {
  const IpAddress target = ip.unmapped();
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (target.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in->sin_addr, target.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in6->sin6_addr, target.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  ownedFd sock(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return base::fail(base::Error::fromErrno("socket", errno));
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    if (err != EINPROGRESS) return base::fail(base::Error::fromErrno("connect " + target.toString(), err));
    ownedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.fd < 0) return base::fail(base::Error::fromErrno("eventfd", errno));
    base::DoneRegistration ended = ctx->onDone([fd = wake.fd] {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    pollfd fds[2] = {{sock.fd, POLLOUT, 0}, {wake.fd, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(base::Error::fromErrno("poll", errno));
      break;
    }
    ended.release();
    if (fds[1].revents != 0 || ctx->done()) {
      return base::fail(
          base::Error::wrap("connect " + target.toString(), ctx->err().value_or(base::kCanceled)));
    }
    int soError = 0;
    socklen_t soLen = sizeof soError;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) {
      return base::fail(base::Error::fromErrno("getsockopt", errno));
    }
    if (soError != 0) {
      return base::fail(base::Error::fromErrno("connect " + target.toString(), soError));
    }
  }
  // The callers' rules keep this computer's addresses out; should one pass,
  // another user's program there still gets nothing.
  if (auto allowed = base::checkDialedSocket(sock.fd); !allowed) return base::fail(allowed.error());
  const int flags = ::fcntl(sock.fd, F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::fail(base::Error::fromErrno("fcntl", errno));
  }
  return sock.release();
}

}  // namespace rizodiv
