// Every address of the Nimbrook service the program calls, in one place. Each is
// a path below the canonical server URL; the callers fix the fields, statuses and
// time limits of their own calls. HTTP calls carry JSON bodies and, unless the
// caller says otherwise, the current token as a bearer credential.
#pragma once

#include <string_view>

namespace rizodiv::service {

// Websockets beside each other on the server.
inline constexpr std::string_view kDeviceLane = "/ws/device";
// Followed by "/" and the agent, for legacy agent tokens.
inline constexpr std::string_view kAgentLanePrefix = "/ws/device/";
inline constexpr std::string_view kEgressLane = "/ws/device-egress";

// Sign-in and token checks.
inline constexpr std::string_view kLogin = "/api/auth/login";                      // POST
inline constexpr std::string_view kDeviceToken = "/api/auth/device-token";         // POST
inline constexpr std::string_view kPairingRedeem = "/api/auth/device-pairing/redeem";  // POST
inline constexpr std::string_view kAgents = "/api/agents";                         // GET
// Browser sign-in pages and the hand-off.
inline constexpr std::string_view kAppLogin = "/api/auth/app-login";
inline constexpr std::string_view kAppLoginDone = "/api/auth/app-login/done";
inline constexpr std::string_view kAppLoginExchange = "/api/auth/app-login/exchange";  // POST
inline constexpr std::string_view kAppSignin = "/api/auth/app-signin";

// Tokens.
inline constexpr std::string_view kDeviceTokenRefresh = "/api/auth/device-token/refresh";  // POST
inline constexpr std::string_view kWebSessionRefresh = "/api/auth/refresh";                // POST

// Device registration; error answers carry a "detail" that is an object
// {"code", "error", "message"} or a text.
inline constexpr std::string_view kDeviceAgents = "/api/device/agents";  // GET
inline constexpr std::string_view kDeviceBindings = "/api/device/bindings";  // PUT
inline constexpr std::string_view kDeviceBindingsScreenControl =
    "/api/device/bindings/screen-control";  // PUT
inline constexpr std::string_view kDeviceIdentity = "/api/device/identity";  // PATCH
inline constexpr std::string_view kDeviceSignOut = "/api/device/sign-out";   // POST

// The portal, whose content security policy decides whether it may be framed.
inline constexpr std::string_view kPortal = "/app/";

// Website sessions and their policy.
inline constexpr std::string_view kWebsitePolicy = "/api/device/website-policy";  // GET, POST
inline constexpr std::string_view kWebsiteEvents = "/api/device/website-events";  // GET
inline constexpr std::string_view kRetireWebsiteSessions =
    "/api/device/retire-website-sessions";  // POST
inline constexpr std::string_view kRizodivSession = "/api/auth/rizodiv-session";  // POST

// The signed update feed, below the deployment's update base URL.
inline constexpr std::string_view kUpdateFeed = "updates/stable.json";

}  // namespace rizodiv::service
