#include "rizodiv/vault/vault_dial.h"

#include <arpa/inet.h>

#include <array>
#include <string>

#include "base/go_format.h"

namespace rizodiv::vault {
namespace {

struct network {
  std::array<uint8_t, 16> prefix;
  int bits;
  bool v6;
};

network v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  return {{a, b, c, d}, bits, false};
}

network v6(std::initializer_list<uint16_t> groups, int bits) {
  network n{{}, bits, true};
  size_t i = 0;
  for (uint16_t g : groups) {
    n.prefix[i++] = static_cast<uint8_t>(g >> 8);
    n.prefix[i++] = static_cast<uint8_t>(g & 0xff);
  }
  return n;
}

// Networks never called besides unspecified, loopback, private, link-local and
// multicast addresses: special-purpose, documentation, benchmarking, translation
// and deprecated ranges.
const std::array<network, 16>& reserved() {
  static const std::array<network, 16> nets = {
      v4(0, 0, 0, 0, 8),         v4(100, 64, 0, 0, 10),     v4(192, 0, 0, 0, 24),
      v4(192, 0, 2, 0, 24),      v4(198, 18, 0, 0, 15),     v4(198, 51, 100, 0, 24),
      v4(203, 0, 113, 0, 24),    v4(240, 0, 0, 0, 4),       v6({0x64, 0xff9b}, 96),
      v6({0x64, 0xff9b, 1}, 48), v6({0x100}, 64),           v6({0x2001, 0xdb8}, 32),
      v6({0xfec0}, 10),          v6({}, 96),                v6({0x2002}, 16),
      v6({0x2001}, 32),
  };
  return nets;
}

bool inNetwork(std::span<const uint8_t> ip, const network& n) {
  if ((ip.size() == 16) != n.v6) return false;
  for (int bit = 0; bit < n.bits; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((ip[bit / 8] & mask) != (n.prefix[bit / 8] & mask)) return false;
  }
  return true;
}

bool judgeV4(std::span<const uint8_t> a) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;  // unspecified
  if (a[0] == 127 || a[0] == 10) return false;                          // loopback, private
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 169 && a[1] == 254) return false;  // link-local
  if ((a[0] & 0xf0) == 224) return false;        // multicast
  for (const auto& n : reserved()) {
    if (inNetwork(a, n)) return false;
  }
  return true;
}

}  // namespace

const base::Error& errNotPublicAddress() {
  static const base::Error* e =
      new base::Error(base::Error::sentinel("vault: only public internet addresses are called"));
  return *e;
}

bool vaultPublicIP(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return judgeV4(ip);
  if (ip.size() != 16) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(ip.begin(), ip.begin() + 12, kMapped)) return judgeV4(ip.subspan(12));
  bool zero = true;
  for (int i = 0; i < 15; ++i) zero = zero && ip[i] == 0;
  if (zero && (ip[15] == 0 || ip[15] == 1)) return false;  // unspecified, loopback
  if ((ip[0] & 0xfe) == 0xfc) return false;                  // private (unique local)
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false; // link-local
  if (ip[0] == 0xff) return false;                           // multicast
  for (const auto& n : reserved()) {
    if (inNetwork(ip, n)) return false;
  }
  return true;
}

base::Status vaultDialControl(std::string_view hostPort, const addressJudge& judge) {
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return base::fail(errNotPublicAddress());
  std::string host(hostPort.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::fail(errNotPublicAddress());  // an IPv6 host must come in brackets
  }
  auto refused = [&] {
    return base::fail(base::errorf("%w (%s)", errNotPublicAddress(), host));
  };
  uint8_t buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) {
    return judge(std::span<const uint8_t>(buf, 4)) ? base::Status{} : refused();
  }
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    return judge(std::span<const uint8_t>(buf, 16)) ? base::Status{} : refused();
  }
  return refused();
}

}  // namespace rizodiv::vault
