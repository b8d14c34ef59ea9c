#include "rizodiv/account/fingerprint.h"

#include "base/hash.h"
#include "platform/machine_id.h"

namespace rizodiv::account {

std::string computeDeviceFingerprint(std::string_view machineID, std::string_view hostName) {
  std::string identity =
      machineID.empty() ? "host:" + std::string(hostName) : std::string(machineID);
  return base::hexLower(base::sha256("nimbrook-device:" + identity)).substr(0, 32);
}

const std::string& deviceFingerprint() {
  static const std::string fingerprint =
      computeDeviceFingerprint(platform::machineID(), platform::hostName());
  return fingerprint;
}

}  // namespace rizodiv::account
