// Runs a peer program of a test or benchmark (xrandr, xdotool, gdbus, xwd, ...) to
// its end, with this process's environment plus a few entries of its own.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace testing_peers {

// Fails with the program's error output when it cannot start or exits non-zero.
inline base::Status runProgram(std::vector<std::string> argv,
                               const std::vector<std::string>& extraEnv = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  if (!extraEnv.empty()) {
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    all.insert(all.end(), extraEnv.begin(), extraEnv.end());
    o.env = std::move(all);
  }
  o.stdoutMode = base::StdioMode::kPipe;
  o.stderrMode = base::StdioMode::kPipe;
  auto r = base::runCapture(o, "", 1 << 16, 1 << 16, timeout);
  if (!r) return base::fail(r.error());
  if (r->status.exitCodeLikeShell() != 0) return base::fail(o.argv[0] + ": " + r->err);
  return {};
}

}  // namespace testing_peers
