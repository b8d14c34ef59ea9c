// Stand-ins for the CLI bridge's tests: an engine, a terminal, a manager's
// options and an agent allowed to run CLI sessions.
#pragma once

#include <atomic>
#include <future>
#include <mutex>
#include <vector>
#include <string>

#include "base/process.h"
#include "rizodiv/account/device_api.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/cli/cli_manager.h"

namespace rizodiv::cli {

// The program's own executable, which the CLI tools are told to start.
inline const std::string kProgramBinary = RIZODIV_BINARY;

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
      s.terminalRequired = terminal;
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
    // The terminal child, when there is one, reports its exit at once.
    if (terminal && s_) s_->terminalExitAcknowledged();
    if (failStop) return base::fail("engine could not stop");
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
  // Stop answers an error, as when what the session ran could not be ended.
  bool failStop = false;
  // Runs in a terminal whose exit confirms a stop.
  bool terminal = false;

 private:
  session* s_ = nullptr;
};

// A CLI action of the service for testBinding("run-1") on this computer, with
// `extra` fields added or replaced.
inline nlohmann::json cliCommand(const std::string& action, const nlohmann::json& extra = {}) {
  nlohmann::json cmd = {{"action", action},
                        {"company_id", "co"},
                        {"agent_id", "agent"},
                        {"agent_slug", "ada"},
                        {"conversation_id", "conv"},
                        {"run_id", "run-1"},
                        {"device_id", account::deviceFingerprint()}};
  for (const auto& [k, v] : extra.items()) cmd[k] = v;
  return cmd;
}

// Lets the agent of testBinding ("ada") run CLI sessions on this computer: the
// service vouches for it here with CLI access, and shell use is unrestricted.
inline void allowCLIAgent(App& app) {
  auto view = std::make_shared<account::DeviceAgentsView>();
  view->device.fingerprint = account::deviceFingerprint();
  account::DeviceAgent ada;
  ada.slug = "ada";
  ada.here = "active";
  ada.cliAllowed = true;
  view->agents.push_back(ada);
  std::lock_guard lock(app.mu);
  app.deviceAgents = view;
  app.computerAgents = {"ada"};
  app.computerAgentsKnown = true;
  app.allowUnrestrictedShell = true;
}

#ifdef RIZODIV_BINARY
// Options of a test manager: its authority holds while `refuse` is false, every
// workspace is `workspace`, the helper children are the program's own binary,
// and `terminal` runs the command file.
inline Options standInOptions(const bool& refuse, const std::string& workspace,
                              const std::string& runtime,
                              std::shared_ptr<TerminalLauncher> terminal) {
  Options o;
  o.Authorize = [&refuse](const base::ContextPtr&, const Binding&) -> base::Status {
    if (refuse) return base::fail("refused");
    return {};
  };
  o.ResolveWorkspace = [&workspace](const base::ContextPtr&, const Binding&,
                                    const std::string&) -> base::Result<std::string> {
    return workspace;
  };
  o.RuntimeRoot = runtime;
  o.HelperExecutable = RIZODIV_BINARY;
  o.Terminal = std::move(terminal);
  return o;
}
#endif

// Runs the command file the way a terminal would, without a window, and keeps
// the helper's exit code.
class ShellTerminal : public TerminalLauncher {
 public:
  base::Status Launch(const base::ContextPtr&, const TerminalRequest& req) override {
    base::SpawnOptions opts;
    opts.argv = {"/bin/sh", req.CommandFile};
    auto child = base::Process::spawn(opts);
    if (!child) return base::fail(child.error());
    // The terminal of an earlier session runs on; it is waited for at the end.
    if (exit.valid()) earlier.push_back(std::move(exit));
    exit = std::async(std::launch::async, [p = std::make_shared<base::Process>(
                                                std::move(*child))] { return p->wait(); });
    return {};
  }
  // The terminal launched last.
  std::future<base::ExitStatus> exit;
  std::vector<std::future<base::ExitStatus>> earlier;
};

}  // namespace rizodiv::cli
