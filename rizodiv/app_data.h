#pragma once

#include <string>

namespace rizodiv {

// The program's own folder, ".nimbrook" in the user's home folder, where the
// configuration and logs live. Empty when the home folder cannot be found or is
// not an absolute path: callers then keep no file.
std::string appDataDir();

}  // namespace rizodiv
