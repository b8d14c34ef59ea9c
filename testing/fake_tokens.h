// Tokens for tests: three parts with the given claims as the payload. The program
// reads claims without checking signatures, so the signature is a placeholder.
#pragma once

#include <string>

#include "base/base64.h"

namespace testing_peers {

inline std::string unsignedToken(const std::string& claimsJson) {
  return "eyJhbGciOiJIUzI1NiJ9." + base::base64RawUrlEncode(claimsJson) + ".sig";
}

}  // namespace testing_peers
