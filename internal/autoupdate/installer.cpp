#include "internal/autoupdate/installer.h"

#include "base/base64.h"

namespace autoupdate {

base::Status applyUpdate(const std::string& planPath, std::string_view publicKey) {
  auto key = base::base64Decode(publicKey);
  if (!key || key->size() != 32) return base::fail("update public key: not a 32-byte Ed25519 key");
  return base::fail("apply update " + planPath + ": this build cannot install updates");
}

}  // namespace autoupdate
