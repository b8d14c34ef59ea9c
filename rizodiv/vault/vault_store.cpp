#include "rizodiv/vault/vault_store.h"

#include <mutex>
#include <ostream>
#include <vector>

#include "base/go_format.h"
#include "base/log.h"
#include "platform/secret_store.h"
#include "rizodiv/credentials.h"
#include "rizodiv/permissions/grant_requests.h"

namespace rizodiv::vault {
namespace {

class secretServiceVaultStore final : public osSecretStore {
 public:
  base::Status Delete(std::string_view secretID) override { return creds_.Delete(secretID); }
  base::Result<std::string> Get(std::string_view secretID, std::string_view reason, bool presence,
                                std::chrono::milliseconds timeout) override {
    return creds_.Get(secretID, reason, presence, timeout);
  }
  bool PresenceBuiltIn() const override { return creds_.PresenceBuiltIn(); }
  base::Status Put(std::string_view secretID, std::string_view key, bool presence) override {
    return creds_.Put(secretID, key, presence);
  }
  base::Result<std::string> GetSealKey() override { return creds_.GetSealKey(); }
  base::Status PutSealKey(std::string_view key) override { return creds_.PutSealKey(key); }

  credOps& ops() { return ops_; }

 private:
  platform::SecretServiceStore service_;
  secretStoreCredOps ops_{service_};
  credStore creds_{ops_};
};

// Set once a migration has run in this process.
std::mutex gMigrationMu;
bool gMigrated = false;

struct wiped {
  std::string bytes;
  ~wiped() { zero(bytes); }
};

base::Status readBack(secretStore& store, std::string_view secretID, std::string_view want) {
  auto got = store.Get(secretID, "self test", false, std::chrono::seconds(30));
  if (!got) return base::fail(got.error());
  wiped copy{std::move(*got)};
  if (copy.bytes != want) return base::fail("read back different bytes");
  return {};
}

base::Status checkProtection(secretStore& store, std::string_view secretID, bool want) {
  auto* prober = dynamic_cast<protectionProber*>(&store);
  if (prober == nullptr) return {};
  auto probed = prober->probeProtection(secretID);
  if (!probed) return base::fail(probed.error());
  if (!probed->first) return base::fail("the item is not there");
  if (probed->second != want) {
    return base::fail(base::sprintf("the item reads as protected=%t, want %t", probed->second, want));
  }
  return {};
}

}  // namespace

base::Status migrateVaultEntry(credOps& ops, const std::string& legacyName) {
  auto legacyRead = ops.read(legacyName);
  if (!legacyRead) {
    return base::fail(base::errorf("read legacy credential %q: %w", legacyName, legacyRead.error()));
  }
  wiped legacy{std::move(*legacyRead)};
  const std::string dest =
      std::string(kVaultTargetPrefix) + legacyName.substr(std::string_view(kLegacyVaultTargetPrefix).size());
  auto existing = ops.read(dest);
  if (!existing && !existing.error().is(errNoSuchSecret())) {
    return base::fail(base::errorf("read destination credential %q: %w", dest, existing.error()));
  }
  if (!existing) {
    if (auto w = ops.write(dest, kCredentialUser, legacy.bytes); !w) {
      return base::fail(base::errorf("write credential %q: %w", dest, w.error()));
    }
    auto back = ops.read(dest);
    if (!back) return base::fail(base::errorf("verify credential %q: %w", dest, back.error()));
    wiped copy{std::move(*back)};
    if (copy.bytes != legacy.bytes) {
      return base::fail(base::sprintf("verify credential %q: bytes differ; keeping legacy copy", dest));
    }
  } else {
    wiped copy{std::move(*existing)};
    if (copy.bytes != legacy.bytes) {
      return base::fail(base::sprintf("credential conflict at %q; keeping both copies", dest));
    }
  }
  if (auto d = ops.del(legacyName); !d) {
    return base::fail(base::errorf("delete legacy credential %q: %w", legacyName, d.error()));
  }
  return {};
}

std::pair<int, base::Status> vaultMigrateLegacy(credOps& ops) {
  auto names = ops.list(kLegacyVaultTargetPrefix);
  if (!names) {
    return {0, base::fail(base::errorf("list legacy credentials: %w", names.error()))};
  }
  int moved = 0;
  std::string failures;
  for (const auto& name : *names) {
    if (!name.starts_with(kLegacyVaultTargetPrefix)) continue;
    if (auto r = migrateVaultEntry(ops, name); !r) {
      if (!failures.empty()) failures += "\n";
      failures += r.error().message();
    } else {
      ++moved;
    }
  }
  if (!failures.empty()) return {moved, base::fail(failures)};
  return {moved, {}};
}

base::Result<std::shared_ptr<osSecretStore>> newOSSecretStore() {
  auto store = std::make_shared<secretServiceVaultStore>();
  std::lock_guard lock(gMigrationMu);
  if (gMigrated) return store;
  // The listing is the migration's first step and tells whether a Secret Service
  // answers at all; with none there is no store, and the migration waits for
  // an open that finds one.
  if (auto probe = store->ops().list(kLegacyVaultTargetPrefix); !probe) {
    return base::fail(probe.error());
  }
  gMigrated = true;
  auto [moved, err] = vaultMigrateLegacy(store->ops());
  if (!err) {
    base::logf("vault migration: moved %d credentials: %v; continuing vault open", moved,
               err.error());
  }
  return store;
}

int runVaultSelfTestOn(secretStore& store, std::ostream& out) {
  const std::string id = permissions::newGrantID();
  const std::string key = "vault-selftest-" + id;
  const std::string rotated = "vault-selftest-rotated-" + id;
  struct step {
    const char* name;
    std::function<base::Status()> run;
  };
  const step steps[] = {
      {"write", [&] { return store.Put(id, key, false); }},
      {"probe after write", [&] { return checkProtection(store, id, false); }},
      {"read", [&] { return readBack(store, id, key); }},
      {"replace", [&] { return store.Put(id, rotated, false); }},
      {"read after replace", [&] { return readBack(store, id, rotated); }},
      {"protect", [&] { return store.Put(id, key, true); }},
      {"probe after protect", [&] { return checkProtection(store, id, true); }},
  };
  for (const auto& s : steps) {
    auto r = s.run();
    if (r) continue;
    if (auto cleanup = store.Delete(id); !cleanup && !cleanup.error().is(errNoSuchSecret())) {
      out << "vault selftest: cleanup: " << cleanup.error().message() << "\n";
    }
    out << base::sprintf("vault selftest: %s: %v", s.name, r.error()) << "\n";
    return 1;
  }
  if (auto d = store.Delete(id); !d) {
    out << "vault selftest: delete: " << d.error().message() << "\n";
    return 1;
  }
  auto again = store.Get(id, "self test", false, std::chrono::seconds(30));
  if (again || !again.error().is(errNoSuchSecret())) {
    if (again) zero(*again);
    out << "vault selftest: still there after delete: "
        << (again ? std::string("<nil>") : again.error().message()) << "\n";
    return 1;
  }
  out << "vault selftest: ok\n";
  return 0;
}

}  // namespace rizodiv::vault
