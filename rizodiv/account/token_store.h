// Where the account token is kept: in the OS key store, outside the configuration
// file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace rizodiv::account {

class deviceTokenStore {
 public:
  virtual ~deviceTokenStore() = default;
  // Removing a token that is not there is no error.
  virtual base::Status Delete() = 0;
  // errNoSuchSecret when none is stored.
  virtual base::Result<std::string> Load() = 0;
  virtual base::Status Save(const std::string& token) = 0;
  // Asks the key store to unlock the token's keyring through the desktop's own
  // prompt, without waiting for the person.
  virtual base::Status RequestUnlock();
};

// The token as the credential "NimbrookRizodiv/device-token".
std::unique_ptr<deviceTokenStore> newOSTokenStore();

// Saves and reads back; a read-back that differs in any byte is an error.
base::Status storeToken(deviceTokenStore& store, const std::string& token);

// The constructor hook; replaceable in tests.
using TokenStoreFactory = std::function<base::Result<std::unique_ptr<deviceTokenStore>>()>;
extern TokenStoreFactory newDeviceTokenStore;
// The store of this build, or none when there is no OS secret store; an unexpected
// failure is logged.
std::unique_ptr<deviceTokenStore> openTokenStore();

// "token store: this build has no OS secret store".
const base::Error& errNoTokenStore();

}  // namespace rizodiv::account
