// Drives testing/power_peer.py: fake UPower, NetworkManager and logind on a
// private bus, told what to report one command at a time. Needs
// RIZODIV_SOURCE_DIR.
#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing/read_line.h"

namespace testing_peers {

class PowerPeer {
 public:
  // Starts the services named ("upower", "networkmanager", "logind") on the bus
  // at `address`; false when they did not come up.
  bool start(const std::string& address, const std::vector<std::string>& services) {
    base::SpawnOptions options;
    options.argv = {"/usr/bin/python3", std::string(RIZODIV_SOURCE_DIR) + "/testing/power_peer.py",
                    address};
    options.argv.insert(options.argv.end(), services.begin(), services.end());
    options.stdinMode = base::StdioMode::kPipe;
    options.stdoutMode = base::StdioMode::kPipe;
    options.stderrMode = base::StdioMode::kInherit;
    options.killOnParentDeath = true;
    auto process = base::Process::spawn(options);
    if (!process) return false;
    process_.emplace(std::move(*process));
    return says("ready");
  }

  // One command (see power_peer.py); true once the fake has carried it out.
  bool command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(process_->stdinFd().get(), text.data(), text.size()) !=
        static_cast<ssize_t>(text.size())) {
      return false;
    }
    return says("ok");
  }

 private:
  bool says(const std::string& want) {
    // python3 and its modules take a while to load on a busy machine.
    auto line = base::readLineBefore(process_->stdoutFd().get(), std::chrono::seconds(60),
                                     "power peer is silent", "power peer ended");
    return line && *line == want;
  }

  std::optional<base::Process> process_;
};

}  // namespace testing_peers
