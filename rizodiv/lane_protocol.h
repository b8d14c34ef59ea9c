// The protocol both lanes speak: where they connect, how long each step may
// take, which close frames end a lane for good, the message types in each
// direction, and the device hello sent first on every connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace rizodiv {

class App;

// --- Addresses ---

// The cloud lane of a device token: the server with its first "http://" turned
// into "ws://" and its first "https://" into "wss://", then "/ws/device?token="
// and the token as it stands (the service expects it unescaped).
std::string cloudLaneURL(std::string_view server, std::string_view token);
// The cloud lane of a legacy agent token: as cloudLaneURL, on "/ws/device/" and
// the agent.
std::string agentLaneURL(std::string_view server, std::string_view agent, std::string_view token);
// The local lane: the local runtime's server with its first "http://" turned
// into "ws://" and its first "https://" into "wss://", then "/ws/device?token="
// and the query-escaped token.
std::string localLaneURL(std::string_view server, std::string_view token);

// The text put in place of a token value.
inline constexpr std::string_view kRedactedToken = "REDACTED";
// `text` with the value after every "token=" (any case, names that end in
// "token" included, and also when percent-escaped as "token%3D") replaced by
// kRedactedToken, so dial, upgrade and HTTP errors that quote a lane URL can be
// logged and shown. The value runs to the next "&", "#", quote, backslash,
// angle bracket, white space or control character (in the escaped form also to
// "%26" or "%23").
std::string redactLaneURL(std::string_view text);
// `text` with `token` itself and each of its dot-separated parts of 8
// characters or more (a signed token's claims and signature each give it away),
// as they are and query-escaped, replaced by kRedactedToken, then redactLaneURL:
// for a service's answer that may quote the token it was sent, bare or in part.
std::string redactTokenIn(std::string_view text, std::string_view token);

// --- Transport ---

// Connecting, TLS and the upgrade together.
inline constexpr base::Duration kLaneDialTimeout = std::chrono::seconds(45);
// A larger incoming message ends the connection.
inline constexpr size_t kLaneMessageLimit = size_t{64} << 20;
// Defaults of the App's wsPingPeriod, wsPongWait and wsWriteWait.
inline constexpr base::Duration kLanePingPeriod = std::chrono::seconds(30);
inline constexpr base::Duration kLanePongWait = std::chrono::seconds(40);
inline constexpr base::Duration kLaneWriteWait = std::chrono::seconds(10);
// A configured lane duration of zero or less stands for its default.
inline base::Duration laneDuration(base::Duration configured, base::Duration fallback) {
  return configured > base::Duration::zero() ? configured : fallback;
}

// --- Signals from the far end ---

inline constexpr int kCloseAnotherInstance = 4000;
// The close codes whose reason may end a lane for good.
inline constexpr std::array<int, 3> kTerminalCloseCodes = {1008, 4001, 4003};
// The key reported when the upgrade on the device path is answered 404.
inline constexpr std::string_view kKeyServerTooOld = "tunnel.server_too_old";

struct CloseReasonKey {
  std::string_view reason;
  std::string_view key;
};
// `closeReasonKeys`: normalised close reasons (trimmed, lower-cased) and the UI
// string key each is reported under.
inline constexpr std::array<CloseReasonKey, 9> kCloseReasonKeys = {{
    {"token_bound_elsewhere", "tunnel.token_bound_elsewhere"},
    {"token_revoked", "tunnel.token_revoked"},
    {"token_unknown", "tunnel.token_unknown"},
    {"invalid token", "tunnel.token_unknown"},
    {"invalid_token", "tunnel.token_unknown"},
    {"token expired", "tunnel.token_expired"},
    {"token_expired", "tunnel.token_expired"},
    {"use_ws_device", "tunnel.use_ws_device"},
    {"fingerprint_required", "tunnel.fingerprint_required"},
}};

// The close frame a connection ended with, as the websocket layer reports it.
struct CloseFrame {
  int code = 0;
  std::string reason;
};
// The UI string key of a connection that ended with `closed`, when that ending
// is terminal: a close frame with code 1008, 4001 or 4003 whose normalised
// reason is in kCloseReasonKeys. None for any other ending, including none at
// all (a network error, not a close frame).
std::optional<std::string_view> terminalCloseKey(const std::optional<CloseFrame>& closed);

// --- Message types ---

namespace msg {
// Service to device.
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kFsCommand = "fs.command";
inline constexpr std::string_view kScreenAck = "screen.ack";
inline constexpr std::string_view kScreenStop = "screen.stop";
inline constexpr std::string_view kAppInstalls = "app.installs";
inline constexpr std::string_view kAppRunToken = "app.run.token";
inline constexpr std::string_view kVaultDelete = "vault.delete";
inline constexpr std::string_view kDeviceNotify = "device.notify";
inline constexpr std::string_view kWebsitePolicy = "device.website_policy";
inline constexpr std::string_view kRetentionPolicy = "device.retention_policy";
inline constexpr std::string_view kApprovalCancel = "device.approval_cancel";
inline constexpr std::string_view kApprovalResponse = "device.approval_response";
inline constexpr std::string_view kContactShareRequest = "device.contact_share_request";
inline constexpr std::string_view kContactShareResult = "device.contact_share_result";
inline constexpr std::string_view kPrivilegePolicyReady = "device.privilege_policy_ready";
inline constexpr std::string_view kPrivilegePolicyResult = "device.privilege_policy_result";
inline constexpr std::string_view kRememberDenialResult = "device.remember_denial_result";
inline constexpr std::string_view kAuthorizeApprovalResult = "device.authorize_approval_result";
inline constexpr std::string_view kPairRequest = "device.pair_request";
inline constexpr std::string_view kPaired = "device.paired";
inline constexpr std::string_view kBindings = "device.bindings";
inline constexpr std::string_view kLivePoke = "live.poke";
inline constexpr std::string_view kSyncPoke = "sync.poke";

// Device to service.
inline constexpr std::string_view kHello = "device.hello";
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kFsResult = "fs.result";
inline constexpr std::string_view kRizodivEvent = "rizodiv.event";
inline constexpr std::string_view kPairApprove = "device.pair_approve";
inline constexpr std::string_view kRetentionReport = "device.retention_report";
inline constexpr std::string_view kApprovalRequest = "device.approval_request";
inline constexpr std::string_view kApprovalResolved = "device.approval_resolved";
inline constexpr std::string_view kAuthorizeApproval = "device.authorize_approval";
inline constexpr std::string_view kPrivilegePolicyQuery = "device.privilege_policy_query";
inline constexpr std::string_view kRememberDenial = "device.remember_denial";
inline constexpr std::string_view kContactShareDecision = "device.contact_share_decision";
inline constexpr std::string_view kAppStatus = "app.status";
inline constexpr std::string_view kAppConsent = "app.consent";
inline constexpr std::string_view kAppRunStart = "app.run.start";
inline constexpr std::string_view kSecretHTTPChunk = "secret.http.chunk";
inline constexpr std::string_view kSecretHTTPEnd = "secret.http.end";
}  // namespace msg

// Where an incoming message is acted on.
enum class IncomingLanes {
  kBoth,       // the same on either lane
  kCloudOnly,  // on the local lane it is ignored (some types log or refuse first)
  kCloudLoop,  // handled by the cloud lane's read loop itself; ignored on the local lane
};
struct IncomingMessage {
  std::string_view type;
  IncomingLanes lanes;
};
// Every type the device handles; any other type is ignored without an answer.
inline constexpr std::array<IncomingMessage, 23> kIncomingMessages = {{
    {msg::kPing, IncomingLanes::kBoth},
    {msg::kFsCommand, IncomingLanes::kBoth},
    {msg::kScreenAck, IncomingLanes::kBoth},
    {msg::kScreenStop, IncomingLanes::kBoth},
    {msg::kAppInstalls, IncomingLanes::kCloudOnly},
    {msg::kAppRunToken, IncomingLanes::kCloudOnly},
    {msg::kVaultDelete, IncomingLanes::kCloudOnly},
    {msg::kDeviceNotify, IncomingLanes::kCloudOnly},
    {msg::kWebsitePolicy, IncomingLanes::kCloudOnly},
    {msg::kRetentionPolicy, IncomingLanes::kCloudOnly},
    {msg::kApprovalCancel, IncomingLanes::kCloudOnly},
    {msg::kApprovalResponse, IncomingLanes::kCloudOnly},
    {msg::kContactShareRequest, IncomingLanes::kCloudOnly},
    {msg::kContactShareResult, IncomingLanes::kCloudOnly},
    {msg::kPrivilegePolicyReady, IncomingLanes::kCloudOnly},
    {msg::kPrivilegePolicyResult, IncomingLanes::kCloudOnly},
    {msg::kRememberDenialResult, IncomingLanes::kCloudOnly},
    {msg::kAuthorizeApprovalResult, IncomingLanes::kCloudOnly},
    {msg::kPairRequest, IncomingLanes::kCloudLoop},
    {msg::kPaired, IncomingLanes::kCloudLoop},
    {msg::kBindings, IncomingLanes::kCloudLoop},
    {msg::kLivePoke, IncomingLanes::kCloudLoop},
    {msg::kSyncPoke, IncomingLanes::kCloudLoop},
}};
// The entry of `type`; none for a type the device does not handle.
std::optional<IncomingMessage> incomingMessage(std::string_view type);

// Which lane an outgoing message goes on.
enum class OutgoingLane {
  kBoth,          // first message of every connection
  kAnsweredLane,  // the lane the ping or command came from
  kRouted,        // chosen per event
  kCloud,
};
struct OutgoingMessage {
  std::string_view type;
  OutgoingLane lane;
};
inline constexpr std::array<OutgoingMessage, 17> kOutgoingMessages = {{
    {msg::kHello, OutgoingLane::kBoth},
    {msg::kPong, OutgoingLane::kAnsweredLane},
    {msg::kFsResult, OutgoingLane::kAnsweredLane},
    {msg::kRizodivEvent, OutgoingLane::kRouted},
    {msg::kPairApprove, OutgoingLane::kCloud},
    {msg::kRetentionReport, OutgoingLane::kCloud},
    {msg::kApprovalRequest, OutgoingLane::kCloud},
    {msg::kApprovalResolved, OutgoingLane::kCloud},
    {msg::kAuthorizeApproval, OutgoingLane::kCloud},
    {msg::kPrivilegePolicyQuery, OutgoingLane::kCloud},
    {msg::kRememberDenial, OutgoingLane::kCloud},
    {msg::kContactShareDecision, OutgoingLane::kCloud},
    {msg::kAppStatus, OutgoingLane::kCloud},
    {msg::kAppConsent, OutgoingLane::kCloud},
    {msg::kAppRunStart, OutgoingLane::kCloud},
    {msg::kSecretHTTPChunk, OutgoingLane::kAnsweredLane},
    {msg::kSecretHTTPEnd, OutgoingLane::kAnsweredLane},
}};

// --- The device hello ---

// The two capabilities the local lane leaves out of its hello.
inline constexpr std::string_view kCapabilityCLIAgents = "cli_agents";
inline constexpr std::string_view kCapabilityCLIConnections = "cli_connections";

// `helloCapabilities`: what every lane offers, in the order sent.
inline constexpr std::array<std::string_view, 20> kHelloCapabilities = {
    "fs",
    "exec",
    "browser",
    "browser_tabs",
    "browser_mouse_target_v1",
    "rizodiv",
    "rizodiv_live_input",
    "egress",
    "chat_history",
    kCapabilityCLIAgents,
    kCapabilityCLIConnections,
    "website_interaction_v1",
    "pointer_glide_v1",
    "live_click_ordinal_v1",
    "website_viewer_v1",
    "website_recovery_v1",
    "local_http",
    "structured_patch_transaction_v1",
    "browser_offload_v1",
    "doc_extract_v1",
};
// Added after kHelloCapabilities on the cloud lane only.
inline constexpr std::array<std::string_view, 2> kCloudHelloCapabilities = {"live_poke_v1",
                                                                            "contact_share_v1"};
// Added last on the cloud lane while the credential vault runs.
inline constexpr std::string_view kVaultCapability = "vault_v1";

inline constexpr int kHelloSecurityProtocol = 1;
// `helloSecurityCapabilities`.
inline constexpr std::array<std::string_view, 3> kHelloSecurityCapabilities = {
    "shell_consent_v1", "resolved_path_containment_v1", "privilege_request_policy_v1"};
// The hello's "platform": operating system and processor.
inline constexpr std::string_view kHelloPlatform = "linux/amd64";

// `hello`: the device hello as compact JSON, keys in the order
// type, folders, hostname, platform, capabilities, version, fingerprint,
// security_protocol, security_capabilities, rizodiv (when the desktop controller
// exists) and, on the cloud lane only, pending_approval. On the cloud lane a
// pending persistent permission prompt goes out as "pending_approval" and is
// marked as sent to the cloud; a prompt with an expiry time is not repeated
// (null). The local lane passes the result through `localCLIHello`, which drops
// the CLI bridge's capabilities. Takes the App mutex and the prompt state's
// mutex, one after the other; the caller holds neither.
std::string hello(App& app, bool cloud);

}  // namespace rizodiv
