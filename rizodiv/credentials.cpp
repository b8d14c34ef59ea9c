#include "rizodiv/credentials.h"

#include <openssl/crypto.h>

#include "base/go_format.h"

namespace rizodiv {
namespace {

base::Error credError(std::string_view op, const base::Error& err) {
  if (err.is(platform::errSecretNotFound())) return errNoSuchSecret();
  return base::errorf("credential %s: %w", op, err);
}

bool isLowerUUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const base::Error& errNoSuchSecret() {
  static const base::Error* e =
      new base::Error(base::Error::sentinel("vault: no such secret on this computer"));
  return *e;
}

const base::Error& errBadSecretID() {
  static const base::Error* e =
      new base::Error(base::Error::sentinel("vault: a secret id must be a lower-case UUID"));
  return *e;
}

base::Status secretStoreCredOps::del(const std::string& target) {
  if (auto r = store_.remove(target); !r) return base::fail(credError("delete", r.error()));
  return {};
}

base::Result<std::vector<std::string>> secretStoreCredOps::list(const std::string& prefix) {
  auto r = store_.list(prefix);
  if (!r) return base::fail(credError("enumerate", r.error()));
  return r;
}

base::Result<std::string> secretStoreCredOps::read(const std::string& target) {
  auto r = store_.read(target);
  if (!r) return base::fail(credError("read", r.error()));
  if (r->empty()) return base::fail("credential read: the item holds no key");
  return r;
}

base::Status secretStoreCredOps::write(const std::string& target, const std::string& user,
                                       std::string_view blob) {
  if (blob.empty()) return base::fail("credential write: empty key");
  if (blob.size() > kMaxCredentialBlob) {
    return base::fail(
        base::sprintf("credential write: the key is %d bytes; the key store takes at most %d",
                      blob.size(), kMaxCredentialBlob));
  }
  if (auto r = store_.write(target, user, blob); !r)
    return base::fail(credError("write", r.error()));
  return {};
}

base::Result<std::string> credTarget(std::string_view op, std::string_view secretID) {
  if (!isLowerUUID(secretID)) {
    return base::fail(base::errorf("credential %s: %w (%q)", op, errBadSecretID(), secretID));
  }
  return std::string(kVaultTargetPrefix) + std::string(secretID);
}

base::Status credStore::Delete(std::string_view secretID) {
  auto target = credTarget("delete", secretID);
  if (!target) return base::fail(target.error());
  return ops_.del(*target);
}

base::Result<std::string> credStore::Get(std::string_view secretID, std::string_view reason,
                                         bool presence, std::chrono::milliseconds timeout) {
  (void)reason;
  (void)presence;
  (void)timeout;
  auto target = credTarget("read", secretID);
  if (!target) return base::fail(target.error());
  return ops_.read(*target);
}

base::Status credStore::Put(std::string_view secretID, std::string_view key, bool presence) {
  (void)presence;
  auto target = credTarget("write", secretID);
  if (!target) return base::fail(target.error());
  return ops_.write(*target, kCredentialUser, key);
}

base::Result<std::string> credStore::GetSealKey() {
  auto current = ops_.read(std::string(kVaultTargetPrefix) + kVaultSealName);
  if (current || !current.error().is(errNoSuchSecret())) return current;
  return ops_.read(std::string(kLegacyVaultTargetPrefix) + kVaultSealName);
}

base::Status credStore::PutSealKey(std::string_view key) {
  auto legacy = ops_.read(std::string(kLegacyVaultTargetPrefix) + kVaultSealName);
  if (legacy) {
    OPENSSL_cleanse(legacy->data(), legacy->size());
    return base::fail(
        "credential seal: legacy seal still exists; retry migration before creating a seal");
  }
  if (!legacy.error().is(errNoSuchSecret())) {
    return base::fail(base::errorf("credential seal: check legacy seal: %w", legacy.error()));
  }
  return ops_.write(std::string(kVaultTargetPrefix) + kVaultSealName, kCredentialUser, key);
}

}  // namespace rizodiv
