// How the permission machinery writes its private state files ("grants.json",
// the pending prompt): indented JSON, 0600, in a 0700 folder, replaced whole.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace rizodiv::permissions {

// Writes `value` as JSON with two-space indentation to `path` through a temporary
// file and a rename, creating the missing folders with mode 0700; the file gets
// mode 0600. On failure the old file is left as it was.
base::Status writePrivateJSON(const std::string& path, const nlohmann::ordered_json& value);

}  // namespace rizodiv::permissions
