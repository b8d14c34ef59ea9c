#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The path of the running executable as the kernel reports it (/proc/self/exe).
// The kernel follows renames of the running file; a deleted file keeps its old path
// with " (deleted)" appended, which is stripped so callers can test for the file.
base::Result<std::string> executablePath();

}  // namespace platform
