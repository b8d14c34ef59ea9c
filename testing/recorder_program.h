// A stand-in for an outside program (xdg-open, zenity): a shell script that
// records the arguments of every run, then does what the test scripted.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/private_file.h"

namespace testing_peers {

class RecorderProgram {
 public:
  // Writes `dir`/`name`. After recording, the script runs `then`, shell text
  // such as "printf '/x\n'; exit 1" (it exits 0 when `then` does not exit).
  RecorderProgram(const std::string& dir, const std::string& name, const std::string& then = "")
      : path_(dir + "/" + name), callsFile_(path_ + ".calls") {
    // One line per run; each argument ends with a unit separator (\037).
    std::string script =
        "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; "
        "printf '\\n'; } >> '" +
        callsFile_ + "'\n" + then + "\n";
    // Written through a temporary file: a descriptor still open for writing
    // would make running the script fail with "text file busy".
    if (!base::writeFileAtomic(path_, script, 0755)) {
      throw std::runtime_error("cannot write " + path_);
    }
  }

  const std::string& path() const { return path_; }

  // The arguments of each run so far, oldest first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(callsFile_);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      std::string arg;
      for (char c : line) {
        if (c == '\037') {
          args.push_back(arg);
          arg.clear();
        } else {
          arg += c;
        }
      }
      calls.push_back(std::move(args));
    }
    return calls;
  }

 private:
  std::string path_;
  std::string callsFile_;
};

}  // namespace testing_peers
