// A private session bus with an unlocked keyring, for tests of the OS key store.
// Started once per test process on first use and stopped when the process ends;
// it never touches the desktop's own bus or keyring.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace testing_peers {

// Starts the bus and the keyring the first time (pointing this process's
// DBUS_SESSION_BUS_ADDRESS at them); later calls return the same answer.
base::Status ensureKeyringSession();
// The bus address, for outside tools such as secret-tool.
std::string keyringBusAddress();

// What another program sees of the keyring: secret-tool on the same bus, by the
// item's "target" attribute. The secret, or nothing when there is no such item.
std::optional<std::string> outsideLookup(const std::string& target);
// Stores an item the way another program would (label = target); false on failure.
bool outsideStore(const std::string& target, const std::string& secret);

}  // namespace testing_peers
