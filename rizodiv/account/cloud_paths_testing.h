// The cloud's paths as the account tests route them. They are spelt out here
// rather than taken from the program's own table, so that a wrong path there
// fails a test instead of moving with it.
#pragma once

namespace rizodiv::account {

inline constexpr char kDeviceAgentsPath[] = "/api/device/agents";
inline constexpr char kPolicyPath[] = "/api/device/website-policy";
inline constexpr char kEventsPath[] = "/api/device/website-events";

}  // namespace rizodiv::account
