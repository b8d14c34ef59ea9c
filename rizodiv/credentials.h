// The program's long-lived secrets (the device token, the vault's keys and seal key)
// live in the OS key store, never in its own files. This is the thin layer the rest
// uses: raw operations by target name (`credOps`), and the vault's store that
// addresses keys by secret id.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/secret_store.h"

namespace rizodiv {

inline constexpr char kCredentialUser[] = "NimbrookRizodiv";
inline constexpr char kDeviceTokenTarget[] = "NimbrookRizodiv/device-token";
inline constexpr char kVaultTargetPrefix[] = "NimbrookRizodiv/vault/";
inline constexpr char kLegacyVaultTargetPrefix[] = "NimbrookLocal/vault/";
// The largest item written: the longest key enrolment accepts. The desktop keyring
// has no item limit of its own; this bound only keeps a runaway write out of it.
inline constexpr size_t kMaxCredentialBlob = 4096;
inline constexpr char kVaultSealName[] = "seal";

// "vault: no such secret on this computer": the item does not exist.
const base::Error& errNoSuchSecret();
// "vault: a secret id must be a lower-case UUID".
const base::Error& errBadSecretID();

// Raw operations on items addressed by their full target name.
class credOps {
 public:
  virtual ~credOps() = default;
  virtual base::Status del(const std::string& target) = 0;
  virtual base::Result<std::vector<std::string>> list(const std::string& prefix) = 0;
  virtual base::Result<std::string> read(const std::string& target) = 0;
  virtual base::Status write(const std::string& target, const std::string& user,
                             std::string_view blob) = 0;
};

// credOps over the OS key store: blobs of 1 to kMaxCredentialBlob bytes, a missing item always
// errNoSuchSecret, other failures "credential <op>: <error>".
class secretStoreCredOps : public credOps {
 public:
  explicit secretStoreCredOps(platform::SecretStore& store) : store_(store) {}
  base::Status del(const std::string& target) override;
  base::Result<std::vector<std::string>> list(const std::string& prefix) override;
  base::Result<std::string> read(const std::string& target) override;
  base::Status write(const std::string& target, const std::string& user,
                     std::string_view blob) override;

 private:
  platform::SecretStore& store_;
};

// The target name of a vault key; refuses an id that is not a lower-case UUID
// before the key store is touched.
base::Result<std::string> credTarget(std::string_view op, std::string_view secretID);

// The vault's secret store, addressing keys by secret id.
class credStore {
 public:
  explicit credStore(credOps& ops) : ops_(ops) {}
  base::Status Delete(std::string_view secretID);
  // `reason`, `presence` and `timeout` ask the store for presence, which the OS key
  // store does not do here: the vault asks itself.
  base::Result<std::string> Get(std::string_view secretID, std::string_view reason, bool presence,
                                std::chrono::milliseconds timeout);
  bool PresenceBuiltIn() const { return false; }
  base::Status Put(std::string_view secretID, std::string_view key, bool presence);
  // The vault's seal key: the current item, or the legacy one while the current
  // item is missing (errNoSuchSecret when neither exists).
  base::Result<std::string> GetSealKey();
  // Writes the current seal item; refused while a legacy seal item still exists,
  // since the migration would then have two seal keys to choose from.
  base::Status PutSealKey(std::string_view key);

 private:
  credOps& ops_;
};

}  // namespace rizodiv
