#include "rizodiv/permissions/private_json.h"

#include "base/json.h"
#include "base/private_file.h"

namespace rizodiv::permissions {

base::Status writePrivateJSON(const std::string& path, const nlohmann::ordered_json& value) {
  auto compact = base::dumpJson(value);
  if (!compact) return base::fail(compact.error());
  return base::writePrivateFile(path, base::indentJson(*compact, "  "));
}

}  // namespace rizodiv::permissions
