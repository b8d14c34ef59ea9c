// Token kinds: what a token can do for this computer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace rizodiv::account {

inline constexpr char kTokenDevice[] = "device";
inline constexpr char kTokenLegacyAgent[] = "legacy_agent";
inline constexpr char kTokenSession[] = "session";
inline constexpr char kTokenInvalid[] = "invalid";

inline constexpr char kPairingCode[] = "pairing_code";

// What a typed token is, for the sign-in view.
struct TokenInfo {
  std::string Kind;
  std::string AgentHint;
  std::string AgentSlug;
  int64_t ExpiresAt = 0;
  bool Expired = false;
  std::string Fingerprint;
};
nlohmann::ordered_json toJson(const TokenInfo& info);

// "device", "legacy_agent", "session" or "invalid". Pure.
std::string tokenKind(std::string_view token);
// A pairing code (22 ASCII letters, digits, "-" or "_") or a token's kind and
// claims. No trimming: callers trim. `Expired` compares "exp" with `now`.
TokenInfo describeToken(std::string_view text, base::TimePoint now);
bool isPairingCode(std::string_view text);

// Only these two kinds open the cloud lane.
bool opensCloudLane(std::string_view kind);

}  // namespace rizodiv::account
