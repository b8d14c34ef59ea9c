// The fake Codex program of the CLI tests (testing/fake_codex.py): installed
// as "codex", and the processes it started found again from its log.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"

namespace rizodiv::cli {

// testing/fake_codex.py installed as the program "codex" in `dir`: its path.
// The wrapper answers the version probe itself: the probe runs under a time
// limit, and loading python with its websocket library costs a busy machine
// seconds that a real program's version print does not.
inline std::string writeFakeCodex(const std::string& dir) {
  std::string program = dir + "/codex";
  std::ofstream(program) << "#!/bin/sh\n"
                            "if [ \"$#\" = 1 ] && [ \"$1\" = --version ]; then\n"
                            "  echo 'codex-cli 0.170.0'\n"
                            "  exit 0\n"
                            "fi\n"
                            "exec /usr/bin/python3 " RIZODIV_SOURCE_DIR
                            "/testing/fake_codex.py \"$@\"\n";
  ::chmod(program.c_str(), 0755);
  return program;
}

// The processes of the fake Codex program that wrote to the log at `path`,
// and the children they started.
inline std::set<int> fakeCodexPids(const std::string& path) {
  std::set<int> pids;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto j = base::parseJson(line);
    if (!j) continue;
    for (const char* key : {"pid", "child"}) {
      if (j->contains(key)) pids.insert((*j)[key].get<int>());
    }
  }
  return pids;
}

// True once none of `pids` runs any more (within 20 s).
inline bool processesGone(const std::set<int>& pids) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int pid : pids) {
    while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

}  // namespace rizodiv::cli
