#include "rizodiv/net_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"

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

}  // namespace
}  // namespace rizodiv
