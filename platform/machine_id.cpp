#include "platform/machine_id.h"

#include <limits.h>
#include <unistd.h>

#include "base/private_file.h"
#include "base/strings.h"

namespace platform {

std::string machineID(const std::string& path) {
  auto content = base::readFileCapped(path, 4096);
  if (!content) return {};
  return std::string(base::trimSpace(*content));
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace platform
