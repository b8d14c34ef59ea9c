#include "rizodiv/lane_protocol.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "platform/machine_id.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/build_info.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/service_api.h"
#include "rizodiv/vault/vault_services.h"

namespace rizodiv {

namespace {

constexpr std::string_view kHTTPScheme = "http://";
constexpr std::string_view kHTTPSScheme = "https://";
constexpr std::string_view kWSScheme = "ws://";
constexpr std::string_view kWSSScheme = "wss://";
constexpr std::string_view kDevicePath = service::kDeviceLane;
constexpr std::string_view kTokenQuery = "?token=";

constexpr std::string_view kTokenKey = "token=";
constexpr std::string_view kEscapedTokenKey = "token%3d";
constexpr std::string_view kEscapedAmpersand = "%26";
constexpr std::string_view kEscapedHash = "%23";
// Shorter parts of a token are too common in other text to stand for it.
constexpr size_t kMinTokenPart = 8;

// Keys of the hello, in the order it is sent.
constexpr char kKeyType[] = "type";
constexpr char kKeyFolders[] = "folders";
constexpr char kKeyHostname[] = "hostname";
constexpr char kKeyPlatform[] = "platform";
constexpr char kKeyCapabilities[] = "capabilities";
constexpr char kKeyVersion[] = "version";
constexpr char kKeyFingerprint[] = "fingerprint";
constexpr char kKeySecurityProtocol[] = "security_protocol";
constexpr char kKeySecurityCapabilities[] = "security_capabilities";
constexpr char kKeyRizodiv[] = "rizodiv";
constexpr char kKeyPendingApproval[] = "pending_approval";

std::string replaceFirst(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

bool startsWithFold(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (base::asciiLower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

// Where a token value stops in running text. Anything else, including bytes a
// URL should have escaped, is taken as part of the token: cutting it short
// would leave its tail readable.
bool endsTokenValue(unsigned char c) {
  switch (c) {
    case '&':
    case '#':
    case '"':
    case '\'':
    case '`':
    case '\\':
    case '<':
    case '>':
    case ' ':
    case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

}  // namespace

std::string cloudLaneURL(std::string_view server, std::string_view token) {
  std::string base = replaceFirst(std::string(server), kHTTPScheme, kWSScheme);
  base = replaceFirst(std::move(base), kHTTPSScheme, kWSSScheme);
  return base + std::string(kDevicePath) + std::string(kTokenQuery) + std::string(token);
}

std::string agentLaneURL(std::string_view server, std::string_view agent, std::string_view token) {
  std::string base = replaceFirst(std::string(server), kHTTPScheme, kWSScheme);
  base = replaceFirst(std::move(base), kHTTPSScheme, kWSSScheme);
  return base + std::string(kDevicePath) + "/" + std::string(agent) + std::string(kTokenQuery) +
         std::string(token);
}

std::string localLaneURL(std::string_view server, std::string_view token) {
  // A runtime served over TLS is dialled over TLS too: left as "https://", the
  // address would not be a websocket one and the lane could never connect.
  std::string base = replaceFirst(std::string(server), kHTTPScheme, kWSScheme);
  base = replaceFirst(std::move(base), kHTTPSScheme, kWSSScheme);
  return base + std::string(kDevicePath) + std::string(kTokenQuery) + base::queryEscape(token);
}

std::string redactLaneURL(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const bool plain = startsWithFold(text, i, kTokenKey);
    const bool escaped = !plain && startsWithFold(text, i, kEscapedTokenKey);
    if (!plain && !escaped) {
      out += text[i++];
      continue;
    }
    const size_t keyLength = plain ? kTokenKey.size() : kEscapedTokenKey.size();
    out.append(text.substr(i, keyLength));
    size_t end = i + keyLength;
    while (end < text.size() && !endsTokenValue(static_cast<unsigned char>(text[end]))) {
      // Inside an escaped URL the separators are escaped too.
      if (escaped && (startsWithFold(text, end, kEscapedAmpersand) ||
                      startsWithFold(text, end, kEscapedHash))) {
        break;
      }
      ++end;
    }
    if (end > i + keyLength) out += kRedactedToken;
    i = end;
  }
  return out;
}

std::string redactTokenIn(std::string_view text, std::string_view token) {
  std::vector<std::string> secrets;
  if (!token.empty()) {
    secrets.emplace_back(token);
    secrets.push_back(base::queryEscape(token));
    for (size_t start = 0; start <= token.size();) {
      const size_t end = std::min(token.find('.', start), token.size());
      if (end - start >= kMinTokenPart) {
        const std::string_view part = token.substr(start, end - start);
        secrets.emplace_back(part);
        secrets.push_back(base::queryEscape(part));
      }
      start = end + 1;
    }
  }
  // Longest first, so no part leaves a piece of a longer secret behind.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& secret : secrets) {
    for (size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kRedactedToken.size())) {
      out.replace(at, secret.size(), kRedactedToken);
    }
  }
  return redactLaneURL(out);
}

std::optional<std::string_view> terminalCloseKey(const std::optional<CloseFrame>& closed) {
  if (!closed) return std::nullopt;
  if (std::find(kTerminalCloseCodes.begin(), kTerminalCloseCodes.end(), closed->code) ==
      kTerminalCloseCodes.end()) {
    return std::nullopt;
  }
  const std::string_view reason = base::trimSpace(closed->reason);
  for (const auto& row : kCloseReasonKeys) {
    if (base::equalFold(reason, row.reason)) return row.key;
  }
  return std::nullopt;
}

std::optional<IncomingMessage> incomingMessage(std::string_view type) {
  for (const auto& row : kIncomingMessages) {
    if (row.type == type) return row;
  }
  return std::nullopt;
}

std::string hello(App& app, bool cloud) {
  std::vector<std::string> folders;
  {
    std::lock_guard lock(app.mu);
    folders = app.folders;
  }

  nlohmann::ordered_json capabilities = nlohmann::ordered_json::array();
  for (auto name : kHelloCapabilities) capabilities.push_back(name);
  if (cloud) {
    for (auto name : kCloudHelloCapabilities) capabilities.push_back(name);
    if (vault::vaultAnnounced(app)) capabilities.push_back(kVaultCapability);
  }
  nlohmann::ordered_json securityCapabilities = nlohmann::ordered_json::array();
  for (auto name : kHelloSecurityCapabilities) securityCapabilities.push_back(name);

  nlohmann::ordered_json message = {
      {kKeyType, msg::kHello},
      {kKeyFolders, folders},
      {kKeyHostname, platform::hostName()},
      {kKeyPlatform, kHelloPlatform},
      {kKeyCapabilities, std::move(capabilities)},
      {kKeyVersion, buildVersion()},
      {kKeyFingerprint, account::deviceFingerprint()},
      {kKeySecurityProtocol, kHelloSecurityProtocol},
      {kKeySecurityCapabilities, std::move(securityCapabilities)},
  };
  // Made once with the App and never replaced, so it is read without the mutex.
  if (app.rizodiv) message[kKeyRizodiv] = nlohmann::ordered_json(app.rizodiv->helloBlock());

  if (cloud) {
    nlohmann::ordered_json pending = nullptr;
    auto grants = app.ensureGrants();
    std::lock_guard lock(grants->mu);
    if (grants->pending && grants->pending->expiresAt == base::TimePoint{}) {
      pending = nlohmann::ordered_json(permissions::approvalRequestPayload(*grants->pending));
      grants->pending->remoteSent.store(true);
    }
    message[kKeyPendingApproval] = std::move(pending);
  }

  // Nothing in the hello is a floating-point number, so encoding cannot fail.
  auto encoded = base::dumpJson(message);
  return encoded ? std::move(*encoded) : std::string();
}

}  // namespace rizodiv
