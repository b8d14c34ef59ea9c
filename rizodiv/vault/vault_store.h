// The vault's view of the OS key store: key bytes by secret id, the seal key,
// the one-time move of items left under the older product prefix, and the
// "--vault-selftest" mode that exercises the store end to end.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rizodiv/vault/vault_index.h"

namespace rizodiv {
class credOps;
}

namespace rizodiv::vault {

class secretStore {
 public:
  virtual ~secretStore() = default;
  // errNoSuchSecret when the item is missing.
  virtual base::Status Delete(std::string_view secretID) = 0;
  // `reason`, `presence` and `timeout` are for stores that confirm presence
  // themselves.
  virtual base::Result<std::string> Get(std::string_view secretID, std::string_view reason,
                                        bool presence, std::chrono::milliseconds timeout) = 0;
  virtual bool PresenceBuiltIn() const = 0;
  virtual base::Status Put(std::string_view secretID, std::string_view key, bool presence) = 0;
};

// A store that can tell whether an item is presence protected.
class protectionProber {
 public:
  virtual ~protectionProber() = default;
  // (exists, protected)
  virtual base::Result<std::pair<bool, bool>> probeProtection(std::string_view secretID) = 0;
};

// The OS key store, which keeps the seal key too.
class osSecretStore : public secretStore, public vaultSealKeyStore {
 public:
  virtual ~osSecretStore() = default;
};

// Opens the Secret Service; the first successful open in the process moves
// legacy items first. Fails when no Secret Service answers.
base::Result<std::shared_ptr<osSecretStore>> newOSSecretStore();

// Moves every item under the legacy prefix to the current one; answers how many
// moved and, joined one per line, what failed.
std::pair<int, base::Status> vaultMigrateLegacy(credOps& ops);
base::Status migrateVaultEntry(credOps& ops, const std::string& legacyName);

// Exercises `store` end to end, reporting to `out`; 0 when it works, 1 when a
// step fails.
int runVaultSelfTestOn(secretStore& store, std::ostream& out);

}  // namespace rizodiv::vault
