#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {
namespace {

int prefixOf(const unsigned char* mask, size_t size) {
  int bits = 0;
  for (size_t i = 0; i < size; ++i) bits += std::popcount(static_cast<unsigned>(mask[i]));
  return bits;
}

}  // namespace

base::Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::fail(
        base::Error(std::string("list interface addresses: ") + std::strerror(errno)));
  }
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    InterfaceAddress entry;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      entry.prefixLength = 32;
      if (it->ifa_netmask != nullptr) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
        entry.prefixLength = prefixOf(reinterpret_cast<const unsigned char*>(&mask->sin_addr), 4);
      }
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) continue;
      entry.prefixLength = 128;
      if (it->ifa_netmask != nullptr) {
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask);
        entry.prefixLength = prefixOf(mask->sin6_addr.s6_addr, 16);
      }
    } else {
      continue;
    }
    entry.address = text;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace platform
