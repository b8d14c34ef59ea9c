// A key's settings: the record type, the in-memory index that mirrors
// "vault.json", and the record seal that makes edits made outside the program
// visible. Key bytes never pass through here; they live in the OS key store.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace rizodiv::vault {

struct vaultScope {
  std::string CompanyID;
  std::string CompanyName;
  std::string ProjectID;
  std::string ProjectName;
  std::vector<std::string> AgentSlugs;
};

struct vaultLimits {
  int64_t PerMinute = 0;
  int64_t PerDay = 0;
};

struct vaultProtection {
  std::string Mode;
  std::string Window;
};

// One key's settings. Every field but Label, Fingerprint, CreatedAt,
// LastUsedAt and CredentialRef is covered by the seal.
struct vaultRecord {
  std::string SecretID;
  std::string Label;
  std::string Scheme;
  std::string Username;
  std::vector<std::string> AllowedHosts;
  vaultScope Scope;
  vaultLimits Limits;
  std::string Consent;
  vaultProtection Protected;
  bool Paused = false;
  std::string Fingerprint;
  base::TimePoint CreatedAt{};
  // The epoch stands for "never used".
  base::TimePoint LastUsedAt{};
  std::vector<std::string> PathDenylist;
  std::string CredentialRef;
  std::string Origin;
  std::string Seal;
};

// Keeper of the 32-byte seal key. "No seal key" is errNoSuchSecret.
class vaultSealKeyStore {
 public:
  virtual ~vaultSealKeyStore() = default;
  virtual base::Result<std::string> GetSealKey() = 0;
  virtual base::Status PutSealKey(std::string_view key) = 0;
};

// "vault: the seal key is not in the OS store".
const base::Error& errSealKeyMissing();
// "vault: this secret is already on this computer; replace its key instead".
const base::Error& errSecretExists();

// Overwrites key bytes with zeros in a way the compiler keeps.
void zero(std::string& bytes);
// Zeroes the key bytes it refers to on every way out of a scope.
struct zeroOnExit {
  std::string& bytes;
  ~zeroOnExit() { zero(bytes); }
};
// SHA-256 of the key bytes, lower-case hexadecimal, first 16 characters.
std::string keyFingerprint(std::string_view key);
bool isSecretID(std::string_view id);

// The seal of `record`'s protected settings under `sealKey` (64 lower-case
// hexadecimal characters).
std::string sealMAC(std::string_view sealKey, const vaultRecord& record);

// One record as the index file and the page show it.
nlohmann::ordered_json vaultRecordJson(const vaultRecord& record);

// The index file as written: {"version": 1, "secrets": [...]} with two-space
// indentation, records in the order given.
std::string encodeVaultIndex(const std::vector<vaultRecord>& records);

class vaultIndex {
 public:
  // Builds the index from the file at `path`; a missing file gives an empty index.
  static base::Result<std::shared_ptr<vaultIndex>> load(const std::string& path);

  const std::string& path() const { return path_; }
  std::optional<vaultRecord> get(const std::string& secretID);
  // Ordered by CreatedAt, then SecretID.
  std::vector<vaultRecord> list();
  // Adds a new record, sealed (creating the seal key when none exists).
  base::Result<vaultRecord> insert(vaultRecord record);
  // Applies `change` to a copy of the record; SecretID, Origin and Seal are kept.
  // The copy is sealed again only when the stored record's seal verifies.
  base::Result<vaultRecord> update(const std::string& secretID,
                                   const std::function<void(vaultRecord&)>& change);
  base::Status remove(const std::string& secretID);

  // Gives the index its seal-key keeper; without one every seal and verify fails.
  void sealWith(std::shared_ptr<vaultSealKeyStore> keys);
  base::Status verify(const vaultRecord& record);
  // "", "missing" or "unavailable".
  std::string sealProblem();

 private:
  struct sealer {
    // Serialises reading and creating the seal key; taken after the index mutex.
    std::mutex mu;
    std::shared_ptr<vaultSealKeyStore> keys;
    std::string key;
  };

  explicit vaultIndex(std::string path) : path_(std::move(path)) {}
  base::Status saveLocked();
  base::Result<std::string> sealKeyLocked(bool create);
  base::Status sealLocked(vaultRecord& record, bool create);
  base::Status verifyLocked(const vaultRecord& record);

  // Guards recs_ and sealer_; held through sealing and the whole file write.
  std::mutex mu_;
  const std::string path_;
  std::map<std::string, vaultRecord> recs_;
  std::shared_ptr<sealer> sealer_;
};

}  // namespace rizodiv::vault
