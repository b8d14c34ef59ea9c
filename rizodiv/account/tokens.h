// Token kinds: what a token can do for this computer.
#pragma once

#include <string>
#include <string_view>

namespace rizodiv::account {

inline constexpr char kTokenDevice[] = "device";
inline constexpr char kTokenLegacyAgent[] = "legacy_agent";
inline constexpr char kTokenSession[] = "session";
inline constexpr char kTokenInvalid[] = "invalid";

// "device", "legacy_agent", "session" or "invalid". Pure.
std::string tokenKind(std::string_view token);
// Only these two kinds open the cloud lane.
bool opensCloudLane(std::string_view kind);

}  // namespace rizodiv::account
