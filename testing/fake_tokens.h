// Tokens for tests: three parts with the given claims as the payload. The program
// reads claims without checking signatures, so the signature is a placeholder.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.h"

namespace testing_peers {

inline std::string unsignedToken(const std::string& claimsJson) {
  return "eyJhbGciOiJIUzI1NiJ9." + base::base64RawUrlEncode(claimsJson) + ".sig";
}

// A device token of account `sub` expiring at `exp` (Unix seconds, 0: never).
inline std::string deviceToken(const std::string& sub = "u1", std::int64_t exp = 0,
                               const std::string& jti = "j1") {
  nlohmann::json claims = {{"device", true}, {"scope", "device"}, {"jti", jti}, {"sub", sub}};
  if (exp != 0) claims["exp"] = exp;
  return unsignedToken(claims.dump());
}

// A person's sign-in token (no device claim) of account `sub`.
inline std::string sessionToken(const std::string& sub = "u1") {
  return unsignedToken(nlohmann::json{{"sub", sub}}.dump());
}

}  // namespace testing_peers
