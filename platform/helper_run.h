// For platform's own use, not for the rest of the program: running one of the
// small desktop programs (dialogs, clipboard tools, screen queries) to its end,
// with the failures every such run shares reading the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace platform {

// Runs argv (argv[0] names the program in the texts) with `input` on its
// standard input, keeping at most `outCap` and `errCap` bytes of its output.
// Fails when it cannot start, with "<program>: no answer in time" when it is
// still running after `waitLimit`, and with "<program>: signal N" when a signal
// ended it. Any exit status is the caller's to judge. `env`: the helper's whole
// environment; nullopt inherits ours.
base::Result<base::CaptureResult> runHelper(
    const std::vector<std::string>& argv, std::string_view input, size_t outCap, size_t errCap,
    std::chrono::milliseconds waitLimit,
    const std::optional<std::vector<std::string>>& env = std::nullopt);

// "<program>: exit status N", then ": <why>" when `why` is not empty.
base::Error helperExitError(const std::string& program, int code, std::string_view why);

}  // namespace platform
