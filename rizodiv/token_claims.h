// The claims of a service token, read without verifying its signature.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace rizodiv {

struct tokenClaims {
  int64_t Exp = 0;
  std::string AgentSlug;
  bool Device = false;
  std::string Scope;
  std::string Jti;
  std::string AgentHint;
  std::string Fp;
  std::string Sub;
  std::string CompanyID;

  bool operator==(const tokenClaims&) const = default;
};

// Never fails: a token that is not three parts with a base64url JSON payload of
// the right field types gives the all-zero record.
tokenClaims decodeTokenClaims(std::string_view token);

// The payload object of a token of exactly three dot-separated parts whose middle
// part is unpadded base64url JSON; nothing for any other token.
std::optional<nlohmann::json> tokenPayload(std::string_view token);

}  // namespace rizodiv
