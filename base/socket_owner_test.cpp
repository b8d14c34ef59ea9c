#include "base/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/private_file.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "testing/other_user.h"

namespace base {
namespace {

// A TCP listener of this process on `ip` at a free port.
struct Listener {
  UniqueFd fd;
  int port = 0;
  explicit Listener(const std::string& ip) {
    const bool six = ip.find(':') != std::string::npos;
    fd = UniqueFd(::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (six) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
      in6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr);
      len = sizeof in6;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(sa);
      in.sin_family = AF_INET;
      ::inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
      len = sizeof in;
    }
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port = ntohs(six ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                     : reinterpret_cast<sockaddr_in&>(sa).sin_port);
  }
  UniqueFd accept() { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

UniqueFd dial(const std::string& ip, int port) {
  const bool six = ip.find(':') != std::string::npos;
  UniqueFd fd(::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (six) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr);
    len = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(sa);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
    len = sizeof in;
  }
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len), 0) << ip << ":" << port;
  return fd;
}

// Both loopbacks, and a dual-stack client (an AF_INET6 socket, Java's default)
// dialling the IPv4 address, which the tables list with both ends IPv4-mapped,
// as they list the socket a dual-stack listener accepts from it.
TEST(SocketOwnerTest, TellsOwnPeerAndOwnListenerOnBothLoopbacks) {
  struct Case {
    std::string listenOn, dialTo;
  } cases[] = {{"127.0.0.1", "127.0.0.1"},
               {"::1", "::1"},
               {"127.0.0.1", "::ffff:127.0.0.1"},
               {"::", "::ffff:127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listenOn + " from " + c.dialTo);
    Listener listener(c.listenOn);
    auto client = dial(c.dialTo, listener.port);
    auto server = listener.accept();
    ASSERT_GE(server.get(), 0);
    auto peer = peerOwner(server.get());
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(*peer, ::geteuid());
    EXPECT_TRUE(peerIsOwnUser(server.get()));

    auto ends = tcpEnds(client.get());
    ASSERT_TRUE(ends);
    EXPECT_EQ(ends->peerPort, listener.port);
    auto owner = listenerOwner(*ends);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, ::geteuid());
    EXPECT_TRUE(checkLocalListener(*ends));
    EXPECT_TRUE(checkDialedSocket(client.get()));
  }
}

TEST(SocketOwnerTest, ListenerOwnerBeforeTheConnectionIsAccepted) {
  // The dial side asks before the server took the connection off its queue.
  Listener listener("127.0.0.1");
  auto client = dial("127.0.0.1", listener.port);
  auto ends = tcpEnds(client.get());
  ASSERT_TRUE(ends);
  auto owner = listenerOwner(*ends);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, ::geteuid());
}

TEST(SocketOwnerTest, PeerThatClosedHasNoOwner) {
  Listener listener("127.0.0.1");
  UniqueFd server;
  {
    auto client = dial("127.0.0.1", listener.port);
    server = listener.accept();
  }
  EXPECT_FALSE(peerOwner(server.get()));
  EXPECT_FALSE(peerIsOwnUser(server.get()));
}

TEST(SocketOwnerTest, AnotherUsersPeerAndListener) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // A connection from another user's program, also from a dual-stack socket of
  // theirs dialling the IPv4 address (listed with IPv4-mapped ends).
  for (const std::string from : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(from);
    Listener listener("127.0.0.1");
    testing_peers::OtherUserPeer peer({"connect", std::to_string(listener.port), "x", from});
    auto server = listener.accept();
    ASSERT_GE(server.get(), 0);
    auto owner = peerOwner(server.get());
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, testing_peers::kNobodyUid);
    EXPECT_FALSE(peerIsOwnUser(server.get()));
  }
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    testing_peers::OtherUserPeer peer({"listen", ip, "0"});
    const int port = std::stoi(peer.line());
    auto client = dial(ip, port);
    auto ends = tcpEnds(client.get());
    ASSERT_TRUE(ends);
    auto owner = listenerOwner(*ends);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, testing_peers::kNobodyUid);
    auto checked = checkLocalListener(*ends);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), kOtherUserListensCode);
    const std::string where = (ip == "::1" ? "[::1]" : ip) + ":" + std::to_string(port);
    EXPECT_NE(checked.error().message().find("another user holds the port " + where + " (uid " +
                                             std::to_string(testing_peers::kNobodyUid) + ")"),
              std::string::npos)
        << checked.error().message();
    EXPECT_FALSE(checkDialedSocket(client.get()));
  }
}

// What a dialled socket is judged by: a TCP socket whose ends cannot be read
// (never connected) is refused, a Unix socket is not judged.
TEST(SocketOwnerTest, DialledSocketsWhoseEndsCannotBeReadAreRefused) {
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto refused = checkDialedSocket(unconnected.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kOtherUserListensCode);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_TRUE(checkDialedSocket(a.get()));

  Listener listener("::1");
  auto client = dial("::1", listener.port);
  EXPECT_TRUE(checkDialedSocket(client.get()));
}

// A root program's browsers run as a user of their own, whom its loopback servers serve
// as they serve the program's own user once the launcher names that user.
TEST(SocketOwnerTest, ARootProgramServesItsBrowsersUser) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // A user no account has, as the browsers' is.
  const int user = 2000000100;
  Listener listener("127.0.0.1");
  testing_peers::OtherUserPeer peer({"connect", std::to_string(listener.port), "x", "127.0.0.1"},
                                    std::to_string(user), std::to_string(user));
  auto server = listener.accept();
  ASSERT_GE(server.get(), 0);
  auto owner = peerOwner(server.get());
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(static_cast<int>(*owner), user);
  // Another user until then.
  EXPECT_FALSE(peerIsOwnUser(server.get()));
  serveBrowserUser(user);
  EXPECT_TRUE(peerIsOwnUser(server.get()));
  serveBrowserUser(-1);
}

TEST(SocketOwnerTest, PeersElsewhereAreNotJudged) {
  EXPECT_TRUE(checkLocalListener({"198.51.100.1", 40000, "198.51.100.7", 80}));
}

// This computer is every address the kernel keeps for itself, not only the
// loopback ones: its interfaces' own addresses too.
TEST(SocketOwnerTest, AddressesOfThisComputer) {
  struct Case {
    std::string ip;
    bool here;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", true},        {"127.3.2.1", true},    {"::1", true},
      {"::ffff:127.0.0.1", true}, {"0.0.0.0", true},      {"::", true},
      {"198.51.100.7", false},    {"2001:db8::7", false}, {"::ffff:198.51.100.7", false},
      {"localhost", false}};
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;  // needs its interface to be named
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    cases.push_back({text, true});
  }
  ::freeifaddrs(list);
  for (const Case& c : cases) EXPECT_EQ(isThisComputer(c.ip), c.here) << c.ip;
}

TEST(SocketOwnerTest, LoopbackAddresses) {
  struct Case {
    const char* ip;
    bool loopback;
  };
  for (const Case& c :
       {Case{"127.0.0.1", true}, Case{"127.3.2.1", true}, Case{"::1", true},
        Case{"::ffff:127.0.0.1", true}, Case{"128.0.0.1", false}, Case{"::", false},
        Case{"0.0.0.0", false}, Case{"::ffff:10.0.0.1", false}, Case{"localhost", false}}) {
    EXPECT_EQ(isLoopbackIp(c.ip), c.loopback) << c.ip;
  }
}

// The text of an address as a dial rule, a log line or an error reads it: an
// IPv4-mapped address stays in its IPv6 form, and the port is in host order.
TEST(SocketOwnerTest, AddressText) {
  struct Case {
    std::string ip;
    int port;
    std::string want;
    std::string wantWithPort;
  };
  const Case cases[] = {
      {"127.0.0.1", 80, "127.0.0.1", "127.0.0.1:80"},
      {"10.1.2.3", 258, "10.1.2.3", "10.1.2.3:258"},
      {"::1", 443, "::1", "[::1]:443"},
      {"2001:db8::7", 65535, "2001:db8::7", "[2001:db8::7]:65535"},
      {"::ffff:127.0.0.1", 8080, "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:8080"},
      {"::", 0, "::", "[::]:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    sockaddr_storage sa{};
    if (c.ip.find(':') != std::string::npos) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<uint16_t>(c.port));
      ASSERT_EQ(::inet_pton(AF_INET6, c.ip.c_str(), &in6.sin6_addr), 1);
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(sa);
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<uint16_t>(c.port));
      ASSERT_EQ(::inet_pton(AF_INET, c.ip.c_str(), &in.sin_addr), 1);
    }
    const auto& address = reinterpret_cast<const sockaddr&>(sa);
    EXPECT_EQ(addressText(address), c.want);
    EXPECT_EQ(addressText(address, /*withPort=*/true), c.wantWithPort);
  }
  sockaddr_storage unixSocket{};
  unixSocket.ss_family = AF_UNIX;
  EXPECT_EQ(addressText(reinterpret_cast<const sockaddr&>(unixSocket)), "");
  EXPECT_EQ(addressText(reinterpret_cast<const sockaddr&>(unixSocket), /*withPort=*/true), "");
}

TEST(SocketOwnerTest, FirstOrdinaryUidFromLoginDefs) {
  const base::TempDir tmp;
  const std::string dir = tmp.path();
  struct Case {
    const char* text;
    uid_t uid;
  };
  for (const Case& c :
       {Case{"UID_MIN 500\n", 500}, Case{"# UID_MIN 2000\nUID_MIN\t\t 1500\n", 1500},
        Case{"#UID_MIN 2000\n", 1000}, Case{"UID_MAX 60000\n", 1000}, Case{"UID_MIN lots\n", 1000},
        Case{"", 1000}}) {
    const std::string path = dir + "/login.defs";
    std::ofstream(path) << c.text;
    EXPECT_EQ(firstOrdinaryUid(path), c.uid) << c.text;
  }
  EXPECT_EQ(firstOrdinaryUid(dir + "/missing"), 1000u);
}

}  // namespace
}  // namespace base
