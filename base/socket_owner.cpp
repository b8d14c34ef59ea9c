#include "base/socket_owner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/private_file.h"

namespace base {
namespace {

// Kernel socket states as the tables report them.
constexpr int kEstablished = 1;
constexpr int kSynRecv = 3;
constexpr int kCloseWait = 8;
constexpr int kListen = 10;

// The user a root program's browsers run as; -1 until they have one.
std::atomic<int> browserUser{-1};

struct endpoint {
  int family = AF_INET;
  std::array<unsigned char, 16> addr{};  // IPv4 in the first four bytes
  int port = 0;
};

bool sameAddr(const endpoint& a, const endpoint& b) {
  return a.family == b.family &&
         std::memcmp(a.addr.data(), b.addr.data(), a.family == AF_INET ? 4 : 16) == 0;
}

bool isAny(const endpoint& e) {
  const size_t n = e.family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (e.addr[i] != 0) return false;
  }
  return true;
}

// An IPv4 address written as an IPv4-mapped IPv6 one.
bool mappedV4(const endpoint& e, endpoint& out) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (e.family != AF_INET6 || std::memcmp(e.addr.data(), kPrefix, 12) != 0) return false;
  out = {};
  out.family = AF_INET;
  std::memcpy(out.addr.data(), e.addr.data() + 12, 4);
  out.port = e.port;
  return true;
}

std::optional<endpoint> parseEndpoint(const std::string& ip, int port) {
  endpoint e;
  e.port = port;
  if (::inet_pton(AF_INET, ip.c_str(), e.addr.data()) == 1) {
    e.family = AF_INET;
    return e;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), e.addr.data()) == 1) {
    e.family = AF_INET6;
    return e;
  }
  return std::nullopt;
}

// `ip` (numeric text) and `port` as one: "127.0.0.1:80", "[::1]:80".
std::string hostPort(const std::string& ip, int port) {
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// Both ends of a connection written as IPv4 when both are IPv4-mapped: an
// AF_INET6 socket connected to an IPv4 address (a dual-stack client such as
// Java's, or a dual-stack listener's accepted socket) is listed so, and the
// IPv4 socket at its other end lists the same ends unmapped.
void unmap(endpoint& a, endpoint& b) {
  endpoint ia, ib;
  if (mappedV4(a, ia) && mappedV4(b, ib)) {
    a = ia;
    b = ib;
  }
}

// `e`, an IPv4 address, written as an IPv4-mapped IPv6 one.
endpoint asMapped(const endpoint& e) {
  endpoint out;
  out.family = AF_INET6;
  out.addr[10] = out.addr[11] = 0xff;
  std::memcpy(out.addr.data() + 12, e.addr.data(), 4);
  out.port = e.port;
  return out;
}

// One row of the kernel's TCP socket table.
struct tableRow {
  endpoint local, remote;
  int state = 0;
  uid_t uid = 0;
  unsigned long inode = 0;
  bool v6only = false;
};

// --- sock_diag ---

struct diagReply {
  // Set when the kernel answered the request at all (even with "none").
  bool answered = false;
  std::vector<tableRow> rows;
};

tableRow rowOf(const inet_diag_msg& m, size_t attrBytes) {
  tableRow row;
  row.local.family = row.remote.family = m.idiag_family;
  std::memcpy(row.local.addr.data(), m.id.idiag_src, 16);
  std::memcpy(row.remote.addr.data(), m.id.idiag_dst, 16);
  row.local.port = ntohs(m.id.idiag_sport);
  row.remote.port = ntohs(m.id.idiag_dport);
  row.state = m.idiag_state;
  row.uid = m.idiag_uid;
  row.inode = m.idiag_inode;
  const auto* attr = reinterpret_cast<const rtattr*>(&m + 1);
  for (size_t left = attrBytes; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attr) >= 1) {
      row.v6only = *static_cast<const unsigned char*>(RTA_DATA(attr)) != 0;
    }
  }
  unmap(row.local, row.remote);
  return row;
}

// Asks the kernel for the TCP socket with exactly these ends (`exact`), or for
// every TCP socket in the states of `stateMask`.
Result<diagReply> askDiag(int family, uint32_t stateMask, const tableRow* exact) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return fail(Error::fromErrno("sock_diag", errno));
  const timeval wait{2, 0};
  (void)::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST | (exact ? 0 : NLM_F_DUMP);
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = stateMask;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (exact) {
    msg.req.id.idiag_sport = htons(static_cast<uint16_t>(exact->local.port));
    msg.req.id.idiag_dport = htons(static_cast<uint16_t>(exact->remote.port));
    std::memcpy(msg.req.id.idiag_src, exact->local.addr.data(), 16);
    std::memcpy(msg.req.id.idiag_dst, exact->remote.addr.data(), 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return fail(Error::fromErrno("sock_diag", errno));
  }
  diagReply reply;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::fromErrno("sock_diag", n < 0 ? errno : EPROTO));
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        reply.answered = true;
        return reply;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // None with these ends; the kernel answers the same when it has no
        // table for the family, which the caller's fallback covers.
        if (err->error == -ENOENT) return reply;
        return fail(Error::fromErrno("sock_diag", -err->error));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      reply.rows.push_back(rowOf(*m, h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg))));
      reply.answered = true;
    }
    if (exact) return reply;
  }
}

// --- /proc/net/tcp, when sock_diag is not there ---

bool parseProcEndpoint(std::string_view text, int family, endpoint& out) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hex = text.substr(0, colon);
  const size_t words = family == AF_INET ? 1 : 4;
  if (hex.size() != words * 8) return false;
  out = {};
  out.family = family;
  for (size_t w = 0; w < words; ++w) {
    // Each 32-bit word is printed as the number the kernel holds in memory.
    const uint32_t word =
        static_cast<uint32_t>(std::stoul(std::string(hex.substr(w * 8, 8)), nullptr, 16));
    std::memcpy(out.addr.data() + w * 4, &word, 4);
  }
  out.port = static_cast<int>(std::stoul(std::string(text.substr(colon + 1)), nullptr, 16));
  return true;
}

std::vector<tableRow> procTable(int family) {
  std::vector<tableRow> rows;
  std::ifstream in(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    tableRow row;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
          row.uid)) {
      continue;
    }
    std::string timeout;
    fields >> timeout >> row.inode;
    try {
      if (!parseProcEndpoint(local, family, row.local) ||
          !parseProcEndpoint(remote, family, row.remote)) {
        continue;
      }
      row.state = std::stoi(state, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    unmap(row.local, row.remote);
    rows.push_back(row);
  }
  return rows;
}

// The row of the socket whose local end is `local` and remote end `remote` in
// the table of `family`, asked for with the ends as that table writes them;
// through sock_diag, else the /proc table. Rows come back unmapped.
std::optional<tableRow> findExactIn(int family, const endpoint& asked, const endpoint& askedRemote,
                                    const endpoint& local, const endpoint& remote) {
  tableRow want;
  want.local = asked;
  want.remote = askedRemote;
  auto matches = [&](const tableRow& r) {
    return r.state != kListen && sameAddr(r.local, local) && r.local.port == local.port &&
           sameAddr(r.remote, remote) && r.remote.port == remote.port;
  };
  if (auto reply = askDiag(family, ~0u, &want); reply && reply->answered) {
    for (const auto& r : reply->rows) {
      if (matches(r)) return r;
    }
    return std::nullopt;
  }
  for (const auto& r : procTable(family)) {
    if (matches(r)) return r;
  }
  return std::nullopt;
}

// The row of the socket whose local end is `local` and remote end `remote`: an
// IPv4 connection's socket may be an AF_INET6 one, listed in the IPv6 table
// with both ends IPv4-mapped.
std::optional<tableRow> findExact(const endpoint& local, const endpoint& remote) {
  if (auto row = findExactIn(local.family, local, remote, local, remote)) return row;
  if (local.family != AF_INET) return std::nullopt;
  return findExactIn(AF_INET6, asMapped(local), asMapped(remote), local, remote);
}

std::vector<tableRow> listeners(int family) {
  if (auto reply = askDiag(family, 1u << kListen, nullptr); reply && reply->answered) {
    return reply->rows;
  }
  std::vector<tableRow> rows = procTable(family);
  std::erase_if(rows, [](const tableRow& r) { return r.state != kListen; });
  return rows;
}

// How well a listener bound to `bound` (family and address) takes a connection
// to `to`: 2 bound to that very address, 1 to the wildcard, 0 not at all.
int listenerFit(const tableRow& l, const endpoint& to) {
  if (l.local.port != to.port) return 0;
  if (l.local.family == to.family) {
    if (sameAddr(l.local, to)) return 2;
    return isAny(l.local) ? 1 : 0;
  }
  if (to.family == AF_INET && l.local.family == AF_INET6) {
    endpoint inner;
    if (mappedV4(l.local, inner)) return sameAddr(inner, to) ? 2 : 0;
    return isAny(l.local) && !l.v6only ? 1 : 0;
  }
  return 0;
}

Result<endpoint> endpointOf(const sockaddr_storage& sa) {
  endpoint e;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    e.family = AF_INET;
    std::memcpy(e.addr.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    e.family = AF_INET6;
    std::memcpy(e.addr.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return fail("not a TCP/IP socket");
}

// The two ends of `ends` as the tables hold them.
Result<std::pair<endpoint, endpoint>> tableEnds(const TcpEnds& ends) {
  auto local = parseEndpoint(ends.localIp, ends.localPort);
  auto peer = parseEndpoint(ends.peerIp, ends.peerPort);
  if (!local || !peer) return fail("unreadable socket address");
  unmap(*local, *peer);
  return std::pair{*local, *peer};
}

}  // namespace

Result<TcpEnds> tcpEnds(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return fail(Error::fromErrno("getsockname", errno));
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return fail(Error::fromErrno("getpeername", errno));
  }
  auto l = endpointOf(local);
  if (!l) return fail(l.error());
  auto p = endpointOf(peer);
  if (!p) return fail(p.error());
  return TcpEnds{addressText(reinterpret_cast<const sockaddr&>(local)), l->port,
                 addressText(reinterpret_cast<const sockaddr&>(peer)), p->port};
}

Result<uid_t> peerOwner(int fd) {
  auto ends = tcpEnds(fd);
  if (!ends) return fail(ends.error());
  auto both = tableEnds(*ends);
  if (!both) return fail(both.error());
  const auto& [local, peer] = *both;
  // The other end is the socket whose own local end is our peer.
  auto row = findExact(peer, local);
  // A socket no process holds any more (closed, or waiting out its end) has
  // no owner worth the name.
  if (!row || row->inode == 0 || row->state == kSynRecv) {
    return fail("no process holds the other end of the connection from " + ends->peerIp + ":" +
                std::to_string(ends->peerPort));
  }
  return row->uid;
}

bool peerIsOwnUser(int fd) {
  auto owner = peerOwner(fd);
  if (!owner) return false;
  if (*owner == ::geteuid()) return true;
  // Only root starts a process as the browsers' user, which no account has.
  const int browsers = browserUser.load();
  return ::geteuid() == 0 && browsers >= 0 && static_cast<int>(*owner) == browsers;
}

void serveBrowserUser(int uid) { browserUser.store(uid); }

Result<uid_t> listenerOwner(const TcpEnds& ends) {
  auto both = tableEnds(ends);
  if (!both) return fail(both.error());
  const auto& [local, peer] = *both;
  // The server's end of this connection, once the kernel made it, carries the
  // owner of the listener it came from.
  if (auto row = findExact(peer, local);
      row && (row->state == kEstablished || row->state == kCloseWait)) {
    return row->uid;
  }
  // Not made yet (or gone): the listener that takes connections to that
  // address and port, the one bound to the very address before a wildcard.
  std::optional<tableRow> best;
  int bestFit = 0;
  for (int family : {AF_INET, AF_INET6}) {
    if (peer.family == AF_INET6 && family == AF_INET) continue;
    for (const auto& l : listeners(family)) {
      const int fit = listenerFit(l, peer);
      if (fit > bestFit) {
        bestFit = fit;
        best = l;
      }
    }
  }
  if (!best) {
    return fail("no listening socket takes connections to " + ends.peerIp + ":" +
                std::to_string(ends.peerPort));
  }
  return best->uid;
}

uid_t firstOrdinaryUid(const std::string& loginDefs) {
  std::ifstream in(loginDefs);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key >> value) || key != "UID_MIN") continue;
    try {
      size_t used = 0;
      const unsigned long uid = std::stoul(value, &used, 0);
      if (used == value.size() && uid > 0 && uid < 0xFFFFFFFFul) return static_cast<uid_t>(uid);
    } catch (const std::exception&) {
    }
  }
  return 1000;
}

namespace {

// Whether the kernel delivers packets for `e` to this computer itself: its
// route for that address is a local one (a loopback address, one of its
// interfaces' addresses, or a range routed to itself). nullopt when the routing
// table cannot be asked.
std::optional<bool> routedToItself(const endpoint& e) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (nl.get() < 0) return std::nullopt;
  const timeval wait{2, 0};
  (void)::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const size_t addrLen = e.family == AF_INET ? 4 : 16;
  struct {
    nlmsghdr header;
    rtmsg route;
    char attrs[RTA_SPACE(16)];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(addrLen);
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(e.family);
  request.route.rtm_dst_len = static_cast<unsigned char>(addrLen * 8);
  auto* dst = reinterpret_cast<rtattr*>(request.attrs);
  dst->rta_type = RTA_DST;
  dst->rta_len = static_cast<unsigned short>(RTA_LENGTH(addrLen));
  std::memcpy(RTA_DATA(dst), e.addr.data(), addrLen);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &request, request.header.nlmsg_len, 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    const ssize_t n = ::recv(nl.get(), reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // No route at all (unreachable): not an address of this computer.
        if (err->error == -ENETUNREACH || err->error == -EHOSTUNREACH) return false;
        return std::nullopt;
      }
      if (h->nlmsg_type == RTM_NEWROUTE) {
        return static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_type == RTN_LOCAL;
      }
    }
  }
}

// The same question answered from the interfaces' addresses, for when the
// routing table cannot be asked.
bool anInterfaceAddress(const endpoint& e) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != e.family) continue;
    sockaddr_storage sa{};
    std::memcpy(&sa, i->ifa_addr, e.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (auto own = endpointOf(sa)) found = sameAddr(*own, e);
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

bool isThisComputer(const std::string& ip) {
  if (isLoopbackIp(ip)) return true;
  auto e = parseEndpoint(ip, 0);
  if (!e) return false;
  endpoint inner;
  if (mappedV4(*e, inner)) e = inner;
  if (isAny(*e)) return true;  // a dial to the wildcard reaches this computer
  if (auto routed = routedToItself(*e)) return *routed;
  return anInterfaceAddress(*e);
}

bool isLoopbackIp(const std::string& ip) {
  auto e = parseEndpoint(ip, 0);
  if (!e) return false;
  endpoint inner;
  if (mappedV4(*e, inner)) e = inner;
  if (e->family == AF_INET) return e->addr[0] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(e->addr.data(), kLoopback6, 16) == 0;
}

std::string addressText(const sockaddr& address, bool withPort) {
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (address.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (address.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  } else {
    return {};
  }
  return withPort ? hostPort(text, port) : text;
}

namespace {

// Every client's refusal is in the log, whatever its caller shows.
Status refuseDial(Error refusal) {
  logf("dial: %v", refusal.message());
  return fail(std::move(refusal));
}

}  // namespace

Status checkLocalListener(const TcpEnds& ends) {
  if (!isThisComputer(ends.peerIp)) return {};
  const std::string where = hostPort(ends.peerIp, ends.peerPort);
  auto owner = listenerOwner(ends);
  static const uid_t firstOrdinary = firstOrdinaryUid();
  if (owner && (*owner == ::geteuid() || *owner == 0 || *owner < firstOrdinary)) return {};
  Error refusal = owner ? Error("another user holds the port " + where + " (uid " +
                                    std::to_string(*owner) + "), so nothing was sent",
                                kOtherUserListensCode)
                        : Error("cannot tell which user holds the port " + where +
                                    ", so nothing was sent: " + owner.error().message(),
                                kOtherUserListensCode);
  return refuseDial(std::move(refusal));
}

Status checkDialedSocket(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.ss_family != AF_INET && local.ss_family != AF_INET6) {
    return {};
  }
  auto ends = tcpEnds(fd);
  if (!ends) {
    return refuseDial(Error(
        "cannot tell where the connection goes, so nothing was sent: " + ends.error().message(),
        kOtherUserListensCode));
  }
  return checkLocalListener(*ends);
}

}  // namespace base
