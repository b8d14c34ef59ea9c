#include "platform/helper_run.h"

#include <fmt/format.h>

namespace platform {

base::Result<base::CaptureResult> runHelper(
    const std::vector<std::string>& argv, std::string_view input, size_t outCap, size_t errCap,
    std::chrono::milliseconds waitLimit, const std::optional<std::vector<std::string>>& env) {
  base::SpawnOptions options;
  options.argv = argv;
  options.env = env;
  auto run = base::runCapture(options, input, outCap, errCap, waitLimit);
  if (!run) return base::fail(run.error());
  if (run->timedOut) return base::fail(argv[0] + ": no answer in time");
  if (!run->status.exited) {
    return base::fail(fmt::format("{}: signal {}", argv[0], run->status.signal));
  }
  return run;
}

base::Error helperExitError(const std::string& program, int code, std::string_view why) {
  return base::Error(
      fmt::format("{}: exit status {}{}{}", program, code, why.empty() ? "" : ": ", why));
}

}  // namespace platform
