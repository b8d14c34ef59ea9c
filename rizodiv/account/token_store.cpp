#include "rizodiv/account/token_store.h"

#include "base/log.h"
#include "platform/secret_store.h"
#include "rizodiv/credentials.h"

namespace rizodiv::account {
namespace {

class osTokenStore : public deviceTokenStore {
 public:
  base::Status Delete() override {
    auto r = ops_.del(kDeviceTokenTarget);
    if (!r && r.error().is(errNoSuchSecret())) return {};
    return r;
  }
  base::Result<std::string> Load() override { return ops_.read(kDeviceTokenTarget); }
  base::Status Save(const std::string& token) override {
    return ops_.write(kDeviceTokenTarget, kCredentialUser, token);
  }
  base::Status RequestUnlock() override { return store_.requestUnlock(kDeviceTokenTarget); }

 private:
  platform::SecretServiceStore store_;
  secretStoreCredOps ops_{store_};
};

}  // namespace

base::Status deviceTokenStore::RequestUnlock() {
  return base::fail("token store: this store cannot be unlocked from the program");
}

const base::Error& errNoTokenStore() {
  static const base::Error* e =
      new base::Error(base::Error::sentinel("token store: this build has no OS secret store"));
  return *e;
}

std::unique_ptr<deviceTokenStore> newOSTokenStore() { return std::make_unique<osTokenStore>(); }

TokenStoreFactory newDeviceTokenStore = []() -> base::Result<std::unique_ptr<deviceTokenStore>> {
  return newOSTokenStore();
};

base::Status storeToken(deviceTokenStore& store, const std::string& token) {
  if (auto r = store.Save(token); !r) return r;
  auto loaded = store.Load();
  if (!loaded) return base::fail(loaded.error());
  if (*loaded != token) return base::fail("token store: read-back did not match what was written");
  return {};
}

std::unique_ptr<deviceTokenStore> openTokenStore() {
  auto r = newDeviceTokenStore();
  if (r) return std::move(*r);
  if (!r.error().is(errNoTokenStore())) base::logf("token store: unavailable: %v", r.error());
  return nullptr;
}

}  // namespace rizodiv::account
