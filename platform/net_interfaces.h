// The addresses this computer's network interfaces hold.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct InterfaceAddress {
  // Numeric text ("192.168.1.20", "fe80::1"), without a zone.
  std::string address;
  // Length of the interface network's prefix, from its netmask.
  int prefixLength = 0;
};

// Every IPv4 and IPv6 address of every interface, in the system's order.
base::Result<std::vector<InterfaceAddress>> interfaceAddresses();

}  // namespace platform
