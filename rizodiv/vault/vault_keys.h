// The owner's side of the vault: enrolling a key from a ticket the service
// prepared, replacing, pausing and removing keys, deletions the service orders,
// the vault's status and activity, and the app PIN. Key bytes travel only from
// the page into the OS key store; the service learns a key's fingerprint.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rizodiv/vault/vault_audit.h"
#include "rizodiv/vault/vault_index.h"

namespace rizodiv {
class App;
}

namespace rizodiv::vault {

class vault;

struct VaultEnrollTicket {
  std::string CredentialRef;
  std::string Label;
  std::string Scheme;
  std::string Username;
  std::vector<std::string> AllowedHosts;
  vaultScope Scope;
  std::string Status;
  std::string ExpiresAt;
  std::string Platform;
  // The service origin the ticket was fetched from; never sent to the page.
  std::string origin;
};

struct VaultEnrollOptions {
  std::vector<std::string> AllowedHosts;
  vaultProtection Protection;
  std::string Consent;
  vaultLimits Limits;
};

struct VaultStatus {
  bool Supported = false;
  std::string Platform;
  bool PresenceBuiltIn = false;
  bool PINSet = false;
  int64_t Keys = 0;
  std::vector<std::string> Tampered;
  std::vector<std::string> OtherServer;
  std::string SealProblem;
  bool AuditProblem = false;
};

struct VaultActivity {
  std::vector<vaultAuditEntry> Entries;
  vaultChainStatus Chain;
};

nlohmann::ordered_json toJson(const VaultEnrollTicket& t);
nlohmann::ordered_json toJson(const VaultStatus& s);
nlohmann::ordered_json toJson(const VaultActivity& a);
base::Result<VaultEnrollOptions> enrollOptionsFromJson(const nlohmann::json& j);
base::Result<vaultProtection> protectionFromJson(const nlohmann::json& j);

// The checks of the owner's choices.
base::Result<std::vector<std::string>> vaultHosts(const std::vector<std::string>& entries);
base::Status vaultKeepsOwnHost(const std::vector<std::string>& ticketHosts,
                               const std::vector<std::string>& chosen);
struct vaultChoices {
  vaultProtection protection;
  std::string consent;
  vaultLimits limits;
};
base::Result<vaultChoices> vaultOptions(const vaultProtection& protection, const std::string& consent,
                                        const vaultLimits& limits);
// The trimmed key bytes; the caller wipes them.
base::Result<std::string> vaultKey(std::string_view text);
base::Result<std::string> vaultSecretPath(const std::string& secretID, const std::string& verb);

// The page's methods.
base::Result<VaultEnrollTicket> VaultBeginEnroll(App& app, const std::string& ref);
void VaultCancelEnroll(App& app, const std::string& ref);
base::Result<vaultRecord> VaultSubmitEnroll(App& app, const std::string& ref, std::string keyText,
                                            const VaultEnrollOptions& options);
std::vector<vaultRecord> VaultList(App& app);
base::Status VaultRemove(App& app, const std::string& secretID);
base::Status VaultReplaceKey(App& app, const std::string& secretID, std::string keyText,
                             const vaultProtection& protection);
base::Status VaultSetPaused(App& app, const std::string& secretID, bool paused);
VaultActivity VaultActivityLog(App& app, int64_t n);
VaultStatus VaultStatusInfo(App& app);
base::Status VaultSetPIN(App& app, std::string current, std::string next);
bool VaultAnswerPIN(App& app, const std::string& id, std::string pin);

}  // namespace rizodiv::vault
