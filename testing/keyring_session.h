// A private session bus with an unlocked keyring, for tests of the OS key store.
// It never touches the desktop's own bus or keyring.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace testing_peers {

// A bus and a gnome-keyring of their own (its login collection unlocked with a
// password of the test's), stopped when this is destroyed.
class KeyringSession {
 public:
  static base::Result<std::unique_ptr<KeyringSession>> start();
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // The bus address, for the program and outside tools such as secret-tool.
  const std::string& address() const { return address_; }

  struct Parts;

 private:
  KeyringSession() = default;
  std::string address_;
  std::unique_ptr<Parts> parts_;
};

// Starts one session for this process the first time (pointing this process's
// DBUS_SESSION_BUS_ADDRESS at it); later calls return the same answer. It
// lives until the process ends.
base::Status ensureKeyringSession();
// The bus address of that session.
std::string keyringBusAddress();

// Locks the login collection of the keyring on the bus at `address`, as the
// desktop does (the Secret Service's Lock).
base::Status lockLoginCollection(const std::string& address);
// Unlocks it with its password, as the person typing it into the keyring's
// own prompt does.
base::Status unlockLoginCollection(const std::string& address);
// Whether the login collection is locked now, as the keyring itself says.
base::Result<bool> loginCollectionLocked(const std::string& address);

// What another program sees of the keyring: secret-tool on the bus at `address`
// (the process's session by default), by the item's "target" attribute. The
// secret, or nothing when there is no such item.
std::optional<std::string> outsideLookup(const std::string& target,
                                         const std::string& address = keyringBusAddress());
// Stores an item the way another program would (label = target); false on failure.
bool outsideStore(const std::string& target, const std::string& secret,
                  const std::string& address = keyringBusAddress());

}  // namespace testing_peers
