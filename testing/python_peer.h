// Runs a Python stand-in of an outside program from testing/ that prints the
// port it listens on, alone on a line, once it accepts connections. The
// program is killed when the PythonPeer goes. Needs RIZODIV_SOURCE_DIR.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing/read_line.h"

namespace testing_peers {

class PythonPeer {
 public:
  // `script` is the file name under testing/; throws when the program does not
  // start or print its port in time.
  PythonPeer(const std::string& script, const std::vector<std::string>& args) {
    base::SpawnOptions options;
    options.argv = {"/usr/bin/python3", std::string(RIZODIV_SOURCE_DIR) + "/testing/" + script};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdoutMode = base::StdioMode::kPipe;
    options.stderrMode = base::StdioMode::kInherit;
    options.killOnParentDeath = true;
    auto process = base::Process::spawn(options);
    if (!process) throw std::runtime_error(process.error().message());
    process_.emplace(std::move(*process));
    // python3 and its modules take a while to load on a busy machine.
    auto line = base::readLineBefore(process_->stdoutFd().get(), std::chrono::seconds(30),
                                     script + " did not print its port in time",
                                     script + " ended before printing its port");
    if (!line) throw std::runtime_error(line.error().message());
    port_ = std::stoi(*line);
  }

  int port() const { return port_; }

 private:
  std::optional<base::Process> process_;
  int port_ = 0;
};

}  // namespace testing_peers
