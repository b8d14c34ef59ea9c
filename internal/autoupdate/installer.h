// The update installer mode: applies a signed update plan.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace autoupdate {

// Applies the plan at `planPath`, whose signature must verify with `publicKey`
// (44 base64 characters of an Ed25519 public key).
base::Status applyUpdate(const std::string& planPath, std::string_view publicKey);

}  // namespace autoupdate
