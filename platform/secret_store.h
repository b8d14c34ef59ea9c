// The desktop's Secret Service (the OS key store), holding the program's long-lived
// secrets. Each item is addressed by its "target" attribute, carries the user name
// in "user", and has the target as its label, so other tools can find it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// The store holds no item with that target.
const base::Error& errSecretNotFound();
// The item sits in a locked keyring: it is there, but cannot be read or changed
// until the person unlocks the keyring.
const base::Error& errSecretStoreLocked();

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Removes the item; errSecretNotFound when there is none.
  virtual base::Status remove(const std::string& target) = 0;
  // Targets of every item whose target begins with `prefix`; items without a
  // target attribute are skipped.
  virtual base::Result<std::vector<std::string>> list(const std::string& prefix) = 0;
  // The item's secret bytes; errSecretNotFound when there is none.
  virtual base::Result<std::string> read(const std::string& target) = 0;
  // Creates or replaces the item. The old bytes stay until the new ones are
  // stored and read back, so a failure never leaves the target without an item.
  virtual base::Status write(const std::string& target, const std::string& user,
                             std::string_view secret) = 0;
  // Asks the store to unlock what holds the items of `target`, through the
  // desktop's own password prompt; answers once the request is made, without
  // waiting for the person. Nothing locked is no error.
  virtual base::Status requestUnlock(const std::string& target);
};

// The Secret Service on the session bus, through libsecret; safe from any
// thread. An item in a locked keyring is an error of its own: only
// requestUnlock asks the desktop to unlock it. Without a session bus address every call fails at
// once (no bus is ever launched for it), and each call has a deadline: a
// service that does not answer counts as unavailable, and is not asked again
// for a minute.
class SecretServiceStore : public SecretStore {
 public:
  base::Status remove(const std::string& target) override;
  base::Result<std::vector<std::string>> list(const std::string& prefix) override;
  base::Result<std::string> read(const std::string& target) override;
  base::Status write(const std::string& target, const std::string& user,
                     std::string_view secret) override;
  base::Status requestUnlock(const std::string& target) override;
};

}  // namespace platform
