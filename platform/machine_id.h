#pragma once

#include <string>

namespace platform {

// This computer's stable identity, from /etc/machine-id (trimmed); empty when it
// cannot be read. `path` is for tests.
std::string machineID(const std::string& path = "/etc/machine-id");
// The host name; empty when it cannot be read.
std::string hostName();

}  // namespace platform
