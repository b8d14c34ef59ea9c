// A "secret.http" command as the vault reads it: the request record, its
// bounds, and the refusal the command is answered with when a check fails.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/clock.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv::vault {

// A refused use: a snake_case code and a sentence for the agent.
struct vaultRefusal {
  std::string Code;
  std::string Msg;
  bool operator==(const vaultRefusal&) const = default;
};

// A key or the seal key sits in a locked keyring: nothing is wrong with the
// key, the person has to unlock the keyring first.
inline vaultRefusal keyringLockedRefusal() {
  return {"credential_locked",
          "the keyring that holds this computer's keys is locked; unlock it at the computer and "
          "try again"};
}

struct vaultRequester {
  std::string kind;
  std::string companyID;
  std::string projectID;
  std::string agentSlug;
  std::string name;
  std::string conversationID;
  std::string userID;
  std::string audience;
};

struct secretHTTPRequest {
  std::string id;
  // The epoch when the command carried no usable time.
  base::TimePoint issuedAt{};
  vaultRequester requester;
  std::string secretID;
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
  bool stream = false;
  // The service origin the command came through; filled in by the caller.
  std::string serverOrigin;
  // The requester as the permission machinery reads it; filled in by the caller.
  permissions::grantRequester who;
};

inline constexpr size_t kMaxRequestBody = 10 << 20;

// Reads the command. On a refusal the request still holds every field read
// before the fault, so the refusal can be audited with them.
std::pair<secretHTTPRequest, std::optional<vaultRefusal>> parseSecretHTTP(
    const nlohmann::json& cmd);

}  // namespace rizodiv::vault
