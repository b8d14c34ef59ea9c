#include "rizodiv/vault/vault_index.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/random.h"
#include "base/time_format.h"
#include "platform/secret_store.h"
#include "rizodiv/credentials.h"
#include "rizodiv/vault/vault_request.h"

namespace rizodiv::vault {
namespace {

using ojson = nlohmann::ordered_json;

constexpr int kIndexVersion = 1;
constexpr size_t kSealKeySize = 32;
constexpr size_t kMaxIndexBytes = 64 << 20;
// Starts every seal's MAC input, so the seal key's MACs mean nothing elsewhere.
constexpr std::string_view kSealLabel = "NimbrookRizodiv vault seal\n";
static_assert(kSealLabel.size() == 27);

ojson stringList(const std::vector<std::string>& list) {
  ojson out = ojson::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

ojson recordJson(const vaultRecord& r) {
  ojson o;
  o["secret_id"] = r.SecretID;
  o["label"] = r.Label;
  o["scheme"] = r.Scheme;
  if (!r.Username.empty()) o["username"] = r.Username;
  o["allowed_hosts"] = stringList(r.AllowedHosts);
  ojson scope;
  scope["company_id"] = r.Scope.CompanyID;
  if (!r.Scope.CompanyName.empty()) scope["company_name"] = r.Scope.CompanyName;
  if (!r.Scope.ProjectID.empty()) scope["project_id"] = r.Scope.ProjectID;
  if (!r.Scope.ProjectName.empty()) scope["project_name"] = r.Scope.ProjectName;
  if (!r.Scope.AgentSlugs.empty()) scope["agent_slugs"] = stringList(r.Scope.AgentSlugs);
  o["scope"] = scope;
  o["limits"] = ojson{{"per_minute", r.Limits.PerMinute}, {"per_day", r.Limits.PerDay}};
  o["consent"] = r.Consent;
  o["protected"] = ojson{{"mode", r.Protected.Mode}, {"window", r.Protected.Window}};
  o["paused"] = r.Paused;
  o["fingerprint"] = r.Fingerprint;
  o["created_at"] = base::formatRfc3339Nano(r.CreatedAt);
  if (r.LastUsedAt != base::TimePoint{}) o["last_used_at"] = base::formatRfc3339Nano(r.LastUsedAt);
  if (!r.PathDenylist.empty()) o["path_denylist"] = stringList(r.PathDenylist);
  if (!r.CredentialRef.empty()) o["credential_ref"] = r.CredentialRef;
  if (!r.Origin.empty()) o["origin"] = r.Origin;
  if (!r.Seal.empty()) o["seal"] = r.Seal;
  return o;
}

bool readStringList(const nlohmann::json& obj, std::string_view key,
                    std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

bool readTime(const nlohmann::json& obj, std::string_view key, base::TimePoint& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  auto t = base::parseRfc3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

// A member that is present must be an object (or null).
const nlohmann::json* objectMember(const nlohmann::json& obj, std::string_view key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) ok = false;
  return it->is_object() ? &*it : nullptr;
}

// Reads one record; a member of the wrong type refuses it.
std::optional<vaultRecord> recordFromJson(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  vaultRecord r;
  bool ok = base::readJsonString(o, "secret_id", r.SecretID) &&
            base::readJsonString(o, "label", r.Label) &&
            base::readJsonString(o, "scheme", r.Scheme) &&
            base::readJsonString(o, "username", r.Username) &&
            readStringList(o, "allowed_hosts", r.AllowedHosts) &&
            base::readJsonString(o, "consent", r.Consent) &&
            base::readJsonBool(o, "paused", r.Paused) &&
            base::readJsonString(o, "fingerprint", r.Fingerprint) &&
            readTime(o, "created_at", r.CreatedAt) && readTime(o, "last_used_at", r.LastUsedAt) &&
            readStringList(o, "path_denylist", r.PathDenylist) &&
            base::readJsonString(o, "credential_ref", r.CredentialRef) &&
            base::readJsonString(o, "origin", r.Origin) && base::readJsonString(o, "seal", r.Seal);
  if (const auto* s = objectMember(o, "scope", ok)) {
    ok = ok && base::readJsonString(*s, "company_id", r.Scope.CompanyID) &&
         base::readJsonString(*s, "company_name", r.Scope.CompanyName) &&
         base::readJsonString(*s, "project_id", r.Scope.ProjectID) &&
         base::readJsonString(*s, "project_name", r.Scope.ProjectName) &&
         readStringList(*s, "agent_slugs", r.Scope.AgentSlugs);
  }
  if (const auto* l = objectMember(o, "limits", ok)) {
    ok = ok && base::readJsonInt64(*l, "per_minute", r.Limits.PerMinute) &&
         base::readJsonInt64(*l, "per_day", r.Limits.PerDay);
  }
  if (const auto* p = objectMember(o, "protected", ok)) {
    ok = ok && base::readJsonString(*p, "mode", r.Protected.Mode) &&
         base::readJsonString(*p, "window", r.Protected.Window);
  }
  if (!ok) return std::nullopt;
  return r;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const base::Error& errSealKeyMissing() {
  static const base::Error* e =
      new base::Error(base::Error::sentinel("vault: the seal key is not in the OS store"));
  return *e;
}

const base::Error& errSecretExists() {
  static const base::Error* e = new base::Error(base::Error::sentinel(
      "vault: this secret is already on this computer; replace its key instead"));
  return *e;
}

void zero(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string keyFingerprint(std::string_view key) {
  return base::hexLower(base::sha256(key)).substr(0, 16);
}

bool isSecretID(std::string_view id) {
  return credTarget("check", id).has_value();
}

std::string sealMAC(std::string_view sealKey, const vaultRecord& r) {
  ojson sealed;
  sealed["secret_id"] = r.SecretID;
  sealed["origin"] = r.Origin;
  sealed["allowed_hosts"] = stringList(r.AllowedHosts);
  sealed["scheme"] = r.Scheme;
  sealed["username"] = r.Username;
  sealed["company_id"] = r.Scope.CompanyID;
  sealed["company_name"] = r.Scope.CompanyName;
  sealed["project_id"] = r.Scope.ProjectID;
  sealed["project_name"] = r.Scope.ProjectName;
  sealed["agent_slugs"] = stringList(r.Scope.AgentSlugs);
  sealed["consent"] = r.Consent;
  sealed["limits"] = ojson{{"per_minute", r.Limits.PerMinute}, {"per_day", r.Limits.PerDay}};
  sealed["protected"] = ojson{{"mode", r.Protected.Mode}, {"window", r.Protected.Window}};
  sealed["paused"] = r.Paused;
  sealed["path_denylist"] = stringList(r.PathDenylist);
  // Texts and integers always encode.
  std::string input(kSealLabel);
  input += base::dumpJson(sealed).value_or("");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  ::HMAC(EVP_sha256(), sealKey.data(), static_cast<int>(sealKey.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

ojson vaultRecordJson(const vaultRecord& record) { return recordJson(record); }

std::string encodeVaultIndex(const std::vector<vaultRecord>& records) {
  ojson file;
  file["version"] = kIndexVersion;
  file["secrets"] = ojson::array();
  for (const auto& r : records) file["secrets"].push_back(recordJson(r));
  return base::indentJson(base::dumpJson(file).value_or("{}"), "  ");
}

base::Result<std::shared_ptr<vaultIndex>> vaultIndex::load(const std::string& path) {
  std::shared_ptr<vaultIndex> index(new vaultIndex(path));
  auto text = base::readFileCapped(path, kMaxIndexBytes);
  if (!text) {
    if (text.error().isNotExist()) return index;
    return base::fail(text.error());
  }
  auto parsed = base::parseJson(*text);
  if (!parsed) return base::fail(base::errorf("vault index %s: %w", path, parsed.error()));
  const nlohmann::json& file = *parsed;
  int64_t version = 0;
  const nlohmann::json* secrets = nullptr;
  bool ok = file.is_object() && base::readJsonInt64(file, "version", version);
  if (ok) {
    auto it = file.find("secrets");
    if (it != file.end() && !it->is_null()) {
      ok = it->is_array();
      secrets = &*it;
    }
  }
  std::vector<vaultRecord> records;
  if (ok && secrets) {
    for (const auto& item : *secrets) {
      auto rec = recordFromJson(item);
      if (!rec) {
        ok = false;
        break;
      }
      records.push_back(std::move(*rec));
    }
  }
  if (!ok) {
    return base::fail(base::errorf("vault index %s: %w", path,
                                   base::Error("a member holds a value of the wrong type")));
  }
  if (version > kIndexVersion) {
    return base::fail(base::sprintf(
        "vault index %s is version %d; this Nimbrook Rizodiv reads up to %d — update the app", path,
        version, kIndexVersion));
  }
  for (auto& r : records) index->recs_[r.SecretID] = std::move(r);
  return index;
}

std::optional<vaultRecord> vaultIndex::get(const std::string& secretID) {
  std::lock_guard lock(mu_);
  auto it = recs_.find(secretID);
  if (it == recs_.end()) return std::nullopt;
  return it->second;
}

std::vector<vaultRecord> vaultIndex::list() {
  std::vector<vaultRecord> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : recs_) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(), [](const vaultRecord& a, const vaultRecord& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.SecretID < b.SecretID;
  });
  return out;
}

base::Result<vaultRecord> vaultIndex::insert(vaultRecord record) {
  std::lock_guard lock(mu_);
  if (recs_.contains(record.SecretID)) {
    return base::fail(base::errorf("%w (%s)", errSecretExists(), record.SecretID));
  }
  if (auto sealed = sealLocked(record, /*create=*/true); !sealed) {
    base::logf("vault: %s not added: its record could not be sealed: %v", record.SecretID,
               sealed.error());
    return base::fail(sealed.error());
  }
  recs_[record.SecretID] = record;
  if (auto saved = saveLocked(); !saved) {
    recs_.erase(record.SecretID);
    base::logf("vault: could not save the index (%s not added): %v", record.SecretID,
               saved.error());
    return base::fail(saved.error());
  }
  return record;
}

base::Result<vaultRecord> vaultIndex::update(const std::string& secretID,
                                             const std::function<void(vaultRecord&)>& change) {
  std::lock_guard lock(mu_);
  auto it = recs_.find(secretID);
  if (it == recs_.end()) return base::fail(errNoSuchSecret());
  const vaultRecord old = it->second;
  vaultRecord next = old;
  change(next);
  next.SecretID = old.SecretID;
  next.Origin = old.Origin;
  next.Seal = old.Seal;
  // A seal key that is there but cannot be read now (a locked keyring, a key
  // store that does not answer) says nothing about the record. Saving the
  // change under the old seal would make it fail for good once the key reads
  // again, so the change waits for the key.
  if (!old.Seal.empty() && sealer_ && sealer_->keys) {
    if (auto key = sealKeyLocked(/*create=*/false); !key && !key.error().is(errSealKeyMissing())) {
      base::logf("vault: %s kept as it was: %v", secretID, key.error());
      if (key.error().is(platform::errSecretStoreLocked())) {
        return base::fail(
            base::Error::wrap(keyringLockedRefusal().Msg, key.error()).withCode(keyringLockedRefusal().Code));
      }
      return base::fail(key.error());
    }
  }
  // A record that does not verify keeps its old seal, so no edit turns a
  // tampered record into a trusted one.
  if (verifyLocked(old)) {
    if (auto sealed = sealLocked(next, /*create=*/false); !sealed) {
      base::logf("vault: %s kept as it was: the change could not be sealed: %v", secretID,
                 sealed.error());
      return base::fail(sealed.error());
    }
  }
  it->second = next;
  if (auto saved = saveLocked(); !saved) {
    recs_[secretID] = old;
    base::logf("vault: could not save the index (%s kept as it was): %v", secretID, saved.error());
    return base::fail(saved.error());
  }
  return next;
}

base::Status vaultIndex::remove(const std::string& secretID) {
  std::lock_guard lock(mu_);
  auto it = recs_.find(secretID);
  if (it == recs_.end()) return {};
  vaultRecord old = it->second;
  recs_.erase(it);
  if (auto saved = saveLocked(); !saved) {
    recs_[secretID] = std::move(old);
    base::logf("vault: could not save the index (%s not removed): %v", secretID, saved.error());
    return saved;
  }
  return {};
}

base::Status vaultIndex::saveLocked() {
  std::vector<vaultRecord> records;
  for (const auto& [id, r] : recs_) records.push_back(r);  // map order is byte order
  return base::writePrivateFile(path_, encodeVaultIndex(records));
}

void vaultIndex::sealWith(std::shared_ptr<vaultSealKeyStore> keys) {
  std::lock_guard lock(mu_);
  sealer_ = std::make_shared<sealer>();
  sealer_->keys = std::move(keys);
}

base::Result<std::string> vaultIndex::sealKeyLocked(bool create) {
  if (!sealer_ || !sealer_->keys) return base::fail("vault: no seal key store");
  std::lock_guard lock(sealer_->mu);
  if (!sealer_->key.empty()) return sealer_->key;
  auto stored = sealer_->keys->GetSealKey();
  if (!stored && !stored.error().is(errNoSuchSecret())) {
    return base::fail(base::errorf("vault: the seal key could not be read: %w", stored.error()));
  }
  if (stored && stored->size() == kSealKeySize) {
    sealer_->key = std::move(*stored);
    return sealer_->key;
  }
  if (stored) zero(*stored);
  if (!create) return base::fail(errSealKeyMissing());
  auto fresh = base::secureRandomBytes(kSealKeySize);
  if (!fresh) return base::fail(fresh.error());
  if (auto put = sealer_->keys->PutSealKey(*fresh); !put) {
    zero(*fresh);
    return base::fail(base::errorf("vault: the seal key could not be stored: %w", put.error()));
  }
  sealer_->key = std::move(*fresh);
  return sealer_->key;
}

base::Status vaultIndex::sealLocked(vaultRecord& record, bool create) {
  auto key = sealKeyLocked(create);
  if (!key) return base::fail(key.error());
  record.Seal = sealMAC(*key, record);
  return {};
}

base::Status vaultIndex::verifyLocked(const vaultRecord& record) {
  if (record.Seal.empty()) return base::fail("vault: the record carries no seal");
  auto key = sealKeyLocked(/*create=*/false);
  if (!key) return base::fail(key.error());
  if (!constantTimeEqual(sealMAC(*key, record), record.Seal)) {
    return base::fail("vault: the record's seal does not match its settings");
  }
  return {};
}

base::Status vaultIndex::verify(const vaultRecord& record) {
  std::lock_guard lock(mu_);
  return verifyLocked(record);
}

std::string vaultIndex::sealProblem() {
  std::lock_guard lock(mu_);
  if (recs_.empty()) return "";
  auto key = sealKeyLocked(/*create=*/false);
  if (key) return "";
  return key.error().is(errSealKeyMissing()) ? "missing" : "unavailable";
}

}  // namespace rizodiv::vault
