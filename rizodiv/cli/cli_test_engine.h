// A stand-in CLI engine for the bridge's tests.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "rizodiv/cli/cli_manager.h"

namespace rizodiv::cli {

// A plain (not connection-bound) binding that the stand-in authority accepts.
inline Binding testBinding(std::string run = "run-1") {
  Binding b;
  b.CompanyID = "co";
  b.AgentID = "agent";
  b.AgentSlug = "ada";
  b.ConversationID = "conv";
  b.RunID = std::move(run);
  b.DeviceID = "fp";
  b.OwnerID = "owner";
  b.Generation = 1;
  return b;
}

inline Event event(std::string type, std::string text, std::string turn = "") {
  Event e;
  e.Type = std::move(type);
  e.Text = std::move(text);
  e.TurnID = std::move(turn);
  return e;
}

// An engine that marks the session ready at start and answers each message
// with one event, counting the calls it got.
class fakeEngine : public engine {
 public:
  base::Status Start(const base::ContextPtr&, session& s, const std::string& message) override {
    ++starts;
    if (failStart) return base::fail("engine could not start");
    s_ = &s;
    {
      std::lock_guard lock(s.mu);
      s.caps.Send = s.caps.Events = s.caps.Stop = true;
      s.state = "idle";
    }
    s.emit(event("started", message));
    return {};
  }
  base::Status Send(const base::ContextPtr&, const std::string& message) override {
    ++sends;
    s_->emit(event("message", message));
    return {};
  }
  base::Status Stop() override {
    ++stops;
    return {};
  }
  base::Status acceptHook(const cliagents::ClaudeHook& h) override {
    std::lock_guard lock(hookMu);
    hooks.push_back(h);
    return {};
  }
  std::atomic<int> starts{0}, sends{0}, stops{0};
  std::mutex hookMu;
  std::vector<cliagents::ClaudeHook> hooks;
  bool failStart = false;

 private:
  session* s_ = nullptr;
};

// Runs the command file the way a terminal would, and keeps the helper's exit
// code.
class ShellTerminal : public TerminalLauncher {
 public:
  base::Status Launch(const base::ContextPtr&, const TerminalRequest& req) override {
    base::SpawnOptions opts;
    opts.argv = {"/bin/sh", req.CommandFile};
    auto child = base::Process::spawn(opts);
    if (!child) return base::fail(child.error());
    exit = std::async(std::launch::async, [p = std::make_shared<base::Process>(
                                                std::move(*child))] { return p->wait(); });
    return {};
  }
  std::future<base::ExitStatus> exit;
};

// testing/fake_codex.py installed as the program "codex" in `dir`: its path.
inline std::string writeFakeCodex(const std::string& dir) {
  std::string program = dir + "/codex";
  std::ofstream(program) << "#!/bin/sh\nexec /usr/bin/python3 " RIZODIV_SOURCE_DIR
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
