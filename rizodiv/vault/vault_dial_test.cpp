#include "rizodiv/vault/vault_dial.h"

#include <gtest/gtest.h>

namespace rizodiv::vault {
namespace {

TEST(VaultDialControlTest, OnlyPublicAddressesPass) {
  const struct {
    const char* hostPort;
    bool allowed;
  } cases[] = {
      {"93.184.216.34:443", true},
      {"8.8.8.8:443", true},
      {"[2606:4700::6810:84e5]:443", true},
      {"[::ffff:93.184.216.34]:443", true},
      {"172.32.0.1:443", true},
      {"100.128.0.1:443", true},
      {"0.0.0.0:443", false},
      {"0.1.2.3:443", false},
      {"127.0.0.1:443", false},
      {"127.255.255.254:443", false},
      {"10.1.2.3:443", false},
      {"172.16.0.1:443", false},
      {"172.31.255.255:443", false},
      {"192.168.1.1:443", false},
      {"169.254.169.254:443", false},
      {"224.0.0.1:443", false},
      {"239.255.255.250:443", false},
      {"100.64.0.1:443", false},
      {"192.0.0.8:443", false},
      {"192.0.2.1:443", false},
      {"198.18.0.1:443", false},
      {"198.19.255.255:443", false},
      {"198.51.100.7:443", false},
      {"203.0.113.9:443", false},
      {"240.0.0.1:443", false},
      {"255.255.255.255:443", false},
      {"[::]:443", false},
      {"[::1]:443", false},
      {"[::ffff:127.0.0.1]:443", false},
      {"[::ffff:10.0.0.1]:443", false},
      {"[fc00::1]:443", false},
      {"[fd12:3456::1]:443", false},
      {"[fe80::1]:443", false},
      {"[febf::1]:443", false},
      {"[fec0::1]:443", false},
      {"[ff02::1]:443", false},
      {"[64:ff9b::808:808]:443", false},
      {"[64:ff9b:1::1]:443", false},
      {"[100::1]:443", false},
      {"[2001:db8::1]:443", false},
      {"[2002:c000:0204::1]:443", false},
      {"[2002:808:808::1]:443", false},
      {"[2001:0:4136:e378::1]:443", false},
      {"[::127.0.0.1]:443", false},
      {"[fe80::1%eth0]:443", false},
      {"localhost:443", false},
      {"api.example.com:443", false},
      {"93.184.216.34", false},
      {"::1:443", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = vaultDialControl(c.hostPort);
    EXPECT_EQ(r.has_value(), c.allowed) << c.hostPort;
    if (!r) {
      EXPECT_TRUE(r.error().is(errNotPublicAddress())) << c.hostPort;
    }
  }
  auto named = vaultDialControl("127.0.0.1:443");
  EXPECT_EQ(named.error().message(), "vault: only public internet addresses are called (127.0.0.1)");
}

TEST(VaultDialControlTest, AnotherJudgeDecidesWhenGiven) {
  auto loopbackOnly = [](std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; };
  EXPECT_TRUE(vaultDialControl("127.0.0.1:8443", loopbackOnly).has_value());
  EXPECT_FALSE(vaultDialControl("8.8.8.8:443", loopbackOnly).has_value());
}

}  // namespace
}  // namespace rizodiv::vault
