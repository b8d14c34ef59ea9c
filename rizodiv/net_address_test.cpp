#include "rizodiv/net_address.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "base/testing/thread_count.h"
#include "rizodiv/browser/offload_filter.h"
#include "rizodiv/egress_lane.h"

namespace rizodiv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

IpAddress ip(std::string_view text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(IsPublicAddress, JudgesEveryReservedRangeInBothFamiliesAndTheirEmbeddedForms) {
  struct Case {
    std::string_view address;
    bool isPublic;
  };
  const Case cases[] = {
      // IPv4: ends and insides of every refused range, and their neighbours.
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.1.1.1", true},
      {"8.8.8.8", true},
      {"10.1.2.3", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.169.254", false},
      {"172.15.255.255", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.0.0.8", false},
      {"192.0.1.1", true},
      {"192.0.2.5", false},
      {"192.168.1.1", false},
      {"198.17.255.255", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"203.0.114.1", true},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"223.255.255.255", true},
      // IPv6.
      {"::", false},
      {"::1", false},
      {"::8.8.8.8", false},  // IPv4-compatible
      {"100::1", false},
      {"100:0:0:1::1", true},
      {"2001::1", false},  // Teredo
      {"2001:0:ffff::1", false},
      {"2001:1::1", true},
      {"2001:db8::1", false},
      {"2001:4860:4860::8888", true},
      {"2606:4700::1111", true},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"feff::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"64:ff9b:1::1", false},
      {"64:ff9b:1::808:808", false},
      // IPv4 written as IPv6: judged as the IPv4 address inside.
      {"::ffff:8.8.8.8", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:100.64.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"64:ff9b::127.0.0.1", false},
      {"64:ff9b::192.168.0.1", false},
      {"64:ff9b::169.254.169.254", false},
      {"2002:808:808::1", true},
      {"2002:7f00:1::1", false},
      {"2002:a00:1::", false},
      {"2002:c0a8:101::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPublicAddress(ip(c.address)), c.isPublic) << c.address;
  }
}

TEST(IsPublicAddress, EmptyAddressIsNotPublic) { EXPECT_FALSE(isPublicAddress(IpAddress{})); }

TEST(IpAddress, ParsesOnlyNumericAddresses) {
  for (std::string_view bad :
       {"", "example.com", "1.2.3", "1.2.3.256", "[::1]", "fe80::1%eth0", "::1/128", " 1.2.3.4"}) {
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  }
  EXPECT_EQ(ip("::ffff:1.2.3.4").unmapped(), ip("1.2.3.4"));
  EXPECT_EQ(ip("2001:db8:0:0::1").toString(), "2001:db8::1");
}

TEST(SplitFamily, PutsIPv4AndMappedAddressesFirstKeepingOrder) {
  auto [v4, v6] = splitFamily(
      {ip("2001:4860::1"), ip("8.8.8.8"), ip("2606:4700::1"), ip("::ffff:1.1.1.1"), ip("9.9.9.9")});
  EXPECT_THAT(v4, ElementsAre(ip("8.8.8.8"), ip("::ffff:1.1.1.1"), ip("9.9.9.9")));
  EXPECT_THAT(v6, ElementsAre(ip("2001:4860::1"), ip("2606:4700::1")));
}

class OwnNetworkRuleTest : public ::testing::Test {
 protected:
  OwnNetworkRule rule(std::vector<std::string_view> nets) {
    return OwnNetworkRule(
        clock_,
        [this, nets]() -> base::Result<std::vector<IpNetwork>> {
          ++reads_;
          if (failReads_) return base::fail("no interfaces");
          std::vector<IpNetwork> out;
          for (auto n : nets) out.push_back(*IpNetwork::parse(n));
          return out;
        },
        [this] { return observed_; });
  }

  base::ManualClock clock_{base::TimePoint{} + std::chrono::hours(1000)};
  int reads_ = 0;
  bool failReads_ = false;
  std::string observed_;
};

TEST_F(OwnNetworkRuleTest, RefusesInterfaceNetworksAndTheObservedAddressDirectOrEmbedded) {
  observed_ = " 8.8.4.4\n";
  auto own = rule({"192.168.1.20/24", "2a01:4f8::5/64", "93.184.216.34/32"});
  struct Case {
    std::string_view address;
    std::string_view reason;
  };
  const Case cases[] = {
      {"192.168.1.77", kOwnNetwork},
      {"::ffff:192.168.1.77", kOwnNetwork},
      {"2a01:4f8::99", kOwnNetwork},
      {"93.184.216.34", kOwnNetwork},
      {"64:ff9b::93.184.216.34", kOwnNetwork},
      {"2002:5db8:d822::1", kOwnNetwork},
      {"8.8.4.4", kOwnWanAddress},
      {"64:ff9b::8.8.4.4", kOwnWanAddress},
      {"::ffff:8.8.4.4", kOwnWanAddress},
      {"8.8.8.8", ""},
      {"192.168.2.1", ""},
      {"2a01:4f9::1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(own.check(ip(c.address)), c.reason) << c.address;
}

TEST_F(OwnNetworkRuleTest, UnreadableInterfacesRefuseUntilTheFirstReadingThenKeepTheLastOne) {
  failReads_ = true;
  auto own = rule({"10.0.0.1/8"});
  EXPECT_EQ(own.check(ip("8.8.8.8")), kInterfacesUnknown);
  failReads_ = false;
  EXPECT_EQ(own.check(ip("10.9.9.9")), kOwnNetwork);
  const int afterFirst = reads_;
  clock_.advance(10s);
  EXPECT_EQ(own.check(ip("8.8.8.8")), "");
  EXPECT_EQ(reads_, afterFirst) << "a fresh reading is used again";
  failReads_ = true;
  clock_.advance(30s);
  EXPECT_EQ(own.check(ip("10.9.9.9")), kOwnNetwork) << "a failed reading keeps the last one";
}

TEST_F(OwnNetworkRuleTest, ObservedTextThatIsNoAddressMatchesNothing) {
  observed_ = "not an address";
  auto own = rule({});
  EXPECT_EQ(own.check(ip("8.8.8.8")), "");
}

TEST(ResolveHost, AnswersLoopbackNamesAndFailsOnUnknownOnes) {
  auto ctx = base::background();
  auto local = resolveHost(ctx, "localhost");
  ASSERT_TRUE(local) << local.error().message();
  for (const IpAddress& a : *local) EXPECT_FALSE(isPublicAddress(a)) << a.toString();
  EXPECT_FALSE(resolveHost(ctx, "no-such-host.invalid"));
}

TEST(ResolveHost, StopsWaitingWhenTheContextEnds) {
  auto ended = base::withCancel(base::background());
  ended.cancel();
  EXPECT_FALSE(resolveHost(ended.context, "localhost"));
}


// A resolver that answers nothing until it is let go, as a name server that
// never replies would.
class silentResolver {
 public:
  NameLookups::System system() {
    return [this](const std::string& host) -> base::Result<std::vector<IpAddress>> {
      asked_.fetch_add(1);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      return base::fail("lookup " + host + ": timed out");
    };
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int asked() const { return asked_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> asked_{0};
};

// `callers` threads each ask `each` names through `ask`, every one given up
// after a few milliseconds, as streams closed right after they opened.
void abandonMany(int callers, int each,
                 const std::function<void(const base::ContextPtr&, const std::string&)>& ask) {
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < each; ++i) {
        auto brief = base::withTimeout(base::background(), 3ms, base::Clock::real());
        ask(brief.context, "n" + std::to_string(c) + "-" + std::to_string(i) + ".example");
      }
    });
  }
  for (auto& t : threads) t.join();
}

bool settlesAtOrBelow(size_t threads, std::chrono::seconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (base::testing::threadCount() > threads) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(NameLookups, AbandonedLookupsHoldNoMoreThreadsThanTheirUseAllowsAndOthersStillAnswer) {
  silentResolver silent;
  NameLookups storm("storm lookup", 16, silent.system());
  NameLookups other("other lookup", 2, [](const std::string&) -> base::Result<std::vector<IpAddress>> {
    return std::vector{*IpAddress::parse("192.0.2.7")};
  });
  // The clock's timer thread, which the callers' time limits start once, stays.
  (void)base::withTimeout(base::background(), 1ms, base::Clock::real());
  const size_t before = base::testing::threadCount();
  {
    base::testing::ThreadPeak peak;
    abandonMany(4, 250, [&](const base::ContextPtr& ctx, const std::string& host) {
      EXPECT_FALSE(storm.resolve(ctx, host));
    });
    // Another use answers while every thread of the first hangs.
    auto answer = other.resolve(base::background(), "fine.example");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->front().toString(), "192.0.2.7");
    // The 16 lookups, the other use's one, the sampler and the callers.
    EXPECT_LE(peak.peak(), before + 16 + 1 + 1 + 4);
  }
  EXPECT_EQ(silent.asked(), 16) << "lookups whose caller left before they had a thread never run";
  silent.release();
  EXPECT_TRUE(settlesAtOrBelow(before, 30s)) << base::testing::threadCount() << " > " << before;
  EXPECT_EQ(silent.asked(), 16);
}

// The system resolver for real, in namespaces of its own (user, network and
// mount) whose only name server takes every question and never answers: every
// lookup hangs until the resolver gives up. The test runs itself there.
constexpr char kSilentDnsEnv[] = "RIZODIV_TEST_SILENT_DNS";

void bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0) << std::strerror(errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
  ::close(fd);
}

TEST(ResolveHost, ASilentNameServerHoldsFewThreadsPerUseAndLetsThemGo) {
  if (::getenv(kSilentDnsEnv) == nullptr) {
    base::TempDir dir;
    std::ofstream(dir.path() + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
    std::ofstream(dir.path() + "/hosts") << "127.0.0.1 localhost\n203.0.113.9 fine.example\n";
    base::SpawnOptions probe;
    probe.argv = {"unshare", "-rnm", "true"};
    auto can = base::runCapture(probe, "", 4096, 4096, 30s);
    if (!can || !can->status.exited || can->status.code != 0) {
      GTEST_SKIP() << "no user, network and mount namespaces here";
    }
    base::SpawnOptions inner;
    inner.argv = {"unshare", "-rnm", "sh", "-c",
                  "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts && "
                  "exec \"$3\" --gtest_filter=ResolveHost.ASilentNameServerHoldsFewThreadsPerUseAndLetsThemGo",
                  "sh", dir.path() + "/resolv.conf", dir.path() + "/hosts",
                  std::filesystem::read_symlink("/proc/self/exe").string()};
    std::vector<std::string> env;
    // (Without the runner's sharding, which could leave the one test out.)
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 6) != "GTEST_") env.emplace_back(*e);
    }
    env.push_back(std::string(kSilentDnsEnv) + "=1");
    inner.env = env;
    auto run = base::runCapture(inner, "", 1 << 20, 1 << 20, 240s);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_TRUE(run->status.exited && run->status.code == 0)
        << run->status.text() << "\n" << run->out << run->err;
    if (const size_t at = run->out.find("threads: "); at != std::string::npos) {
      std::cout << run->out.substr(at, run->out.find('\n', at) - at) << "\n";
    }
    return;
  }

  bringLoopbackUp();
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);

  // The server really is silent: a lookup is still waiting when its caller gives up.
  {
    auto brief = base::withTimeout(base::background(), 500ms, base::Clock::real());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(resolveHost(brief.context, "probe.example"));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 450ms);
  }
  // (The probe's own lookup may still hang: counted in, it ends with the others.)
  const size_t before = base::testing::threadCount();
  constexpr int kCallers = 4;
  {
    base::testing::ThreadPeak peak;
    // The egress lane's streams, opened and closed at once.
    egressDialer dialer;
    abandonMany(kCallers, 150, [&](const base::ContextPtr& ctx, const std::string& host) {
      EXPECT_FALSE(dialPublic(ctx, host, 443, dialer, base::Clock::real()));
    });
    // An offload navigation beside them still gets its answer: its lookups are its own.
    browser::offloadFilter filter;
    auto limited = base::withTimeout(base::background(), browser::offloadFilter::kCheckLimit,
                                     base::Clock::real());
    EXPECT_EQ(filter.hostInfo(limited.context, "fine.example").first.Reason, "private_address");
    // Offload checks and lookups of no use of their own, given up as fast.
    abandonMany(kCallers, 100, [&](const base::ContextPtr& ctx, const std::string& host) {
      EXPECT_FALSE(filter.hostInfo(ctx, host).first.Allow);
    });
    abandonMany(kCallers, 100, [&](const base::ContextPtr& ctx, const std::string& host) {
      EXPECT_FALSE(resolveHost(ctx, host));
    });
    const size_t most = before + kEgressLookupThreads + 32 + 8 + kCallers + 1;
    EXPECT_LE(peak.peak(), most);
    std::cout << "threads: " << before << " before, at most " << peak.peak() << " during\n";
    EXPECT_LT(peak.peak(), 300u);
  }
  // Every lookup ends when the resolver gives up (3 s a question), and the
  // threads a little after.
  EXPECT_TRUE(settlesAtOrBelow(before, 60s)) << base::testing::threadCount() << " > " << before;
  ::close(server);
}

}  // namespace
}  // namespace rizodiv
