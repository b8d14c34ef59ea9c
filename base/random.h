// Bytes from the system's secure random source, for identifiers and one-time
// secrets that must not be guessed.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// `n` random bytes (getrandom, waiting for the pool once at boot), or the error.
Result<std::string> secureRandomBytes(size_t n);

}  // namespace base
