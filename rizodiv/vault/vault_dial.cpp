#include "rizodiv/vault/vault_dial.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "base/go_format.h"
#include "rizodiv/net_address.h"

namespace rizodiv::vault {
namespace {

// The program's public-address rule judges the translated IPv6 forms by the
// IPv4 address inside; the vault calls neither form at all.
bool translatedForm(const IpAddress& ip) {
  static const IpNetwork nat64 = *IpNetwork::parse("64:ff9b::/96");
  static const IpNetwork sixToFour = *IpNetwork::parse("2002::/16");
  return !ip.v4 && (nat64.contains(ip) || sixToFour.contains(ip));
}

}  // namespace

const base::Error& errNotPublicAddress() {
  static const base::Error* e =
      new base::Error(base::Error::sentinel("vault: only public internet addresses are called"));
  return *e;
}

bool vaultPublicIP(std::span<const uint8_t> ip) {
  IpAddress address;
  if (ip.size() == 4) {
    const uint8_t b[4] = {ip[0], ip[1], ip[2], ip[3]};
    address = IpAddress::fromV4(b);
  } else if (ip.size() == 16) {
    uint8_t b[16];
    std::copy(ip.begin(), ip.end(), b);
    address = IpAddress::fromV6(b).unmapped();
  } else {
    return false;
  }
  return isPublicAddress(address) && !translatedForm(address);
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
