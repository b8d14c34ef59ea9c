// Starts testing/local_runtime_peer.py as a local runtime that some other
// program launched: its control API answers on loopback for the data home
// `home`, so the supervisor adopts it. Needs RIZODIV_SOURCE_DIR.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace testing_peers {

// Returns once the runtime has written its ports.json; the process is killed
// when the handle goes.
inline base::Result<base::Process> startLocalRuntimePeer(const std::string& home) {
  base::SpawnOptions o;
  o.argv = {"/usr/bin/python3", std::string(RIZODIV_SOURCE_DIR) + "/testing/local_runtime_peer.py"};
  o.env = std::vector<std::string>{"NIMBROOK_LOCAL_HOME=" + home, "PATH=/usr/bin:/bin"};
  o.workingDir = home;
  o.killOnParentDeath = true;
  auto peer = base::Process::spawn(o);
  if (!peer) return std::unexpected(std::move(peer).error());
  // python3 starts slowly on a busy machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(home + "/ports.json")) {
    if (std::chrono::steady_clock::now() > until) return base::fail("the local runtime stand-in did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return peer;
}

}  // namespace testing_peers
