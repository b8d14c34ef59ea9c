#include "rizodiv/cli/codex_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/process.h"
#include "base/testing/as_nobody.h"
#include "base/testing/proc_alive.h"
#include "base/testing/read_line.h"
#include "base/testing/refused_calls.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/websocket.h"
#include "internal/cliagents/contracts.h"
#include "platform/cgroup.h"
#include "rizodiv/cli/cli_mcp.h"
#include "rizodiv/cli/cli_test_engine.h"
#include "rizodiv/cli/codex_daemon.h"
#include "rizodiv/cli/codex_rpc.h"
#include "rizodiv/cli/codex_test_peers.h"
#include "rizodiv/command_budget.h"
#include "rizodiv/files/shell_supervisor.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCodexHelper = RIZODIV_BINARY;

bool within(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A binding of a terminal connection, as the picker opens sessions with.
Binding connectionBinding(std::string run = "") {
  Binding b = testBinding(std::move(run));
  b.ConnectionID = "8a0c1f52-3b0e-4c51-9d7e-2f6a1b9c0d11";
  b.ConnectionGeneration = "1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9";
  return b;
}

Binding discoveryBinding() {
  Binding b = testBinding("");
  b.ConversationID.clear();
  return b;
}

// The manager of one test, with the fake Codex program (testing/fake_codex.py)
// as "codex", this program as the helper executable and a terminal that runs
// the command file headless.
class CodexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    workspace = fs::canonical(workspace_.path()).string();
    program = writeFakeCodex(tools_.path());
    logPath = tools_.join("log.jsonl");
    daemonSocket = tools_.join("daemon.sock");
    threadsFile = tools_.join("threads.json");
    env_.emplace_back("FAKE_CODEX_LOG", logPath);
    env_.emplace_back("FAKE_CODEX_DAEMON", daemonSocket);
    env_.emplace_back("FAKE_CODEX_THREADS", threadsFile);
    env_.emplace_back("FAKE_CODEX_PROXY_STDERR", std::nullopt);
    runtimeRoot = runtime_.path();
  }

  void TearDown() override {
    if (manager) manager->Close();
    manager.reset();
    if (daemon) {
      (void)daemon->kill();
      daemon->wait();
    }
    // Every Codex process this test started is gone: app-servers, terminal
    // clients, proxies and version probes.
    EXPECT_TRUE(processesGone(fakeCodexPids(logPath))) << "a Codex process was left behind";
  }

  std::shared_ptr<Manager> makeManager() {
    Options o;
    o.Authorize = [](const base::ContextPtr&, const Binding&) -> base::Status { return {}; };
    o.ResolveWorkspace = [this](const base::ContextPtr&, const Binding&,
                                const std::string&) -> base::Result<std::string> {
      return workspace;
    };
    o.RuntimeRoot = runtimeRoot;
    o.HelperExecutable = kCodexHelper;
    o.Terminal = std::make_shared<ShellTerminal>();
    o.Executables["codex_cli"] = program;
    o.VersionProbeTimeout = 15s;
    o.CodexReadyTimeout = readyTimeout;
    o.CodexCallTimeout = callTimeout;
    o.relay = withRelay ? &relay : nullptr;
    o.Engines = [](const std::string&) -> base::Result<std::shared_ptr<engine>> {
      return std::shared_ptr<engine>(std::make_shared<codexEngine>());
    };
    if (askPerson) {
      o.Approval = [this](const base::ContextPtr&, const Binding&, const ApprovalRequest& r) {
        std::function<std::string()> answer;
        {
          std::lock_guard lock(mu);
          asked.push_back(r);
          answer = approvalAnswer;
        }
        return answer();
      };
    }
    auto m = Manager::New(base::background(), std::move(o));
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    manager = *m;
    return manager;
  }

  std::vector<nlohmann::json> logEntries() {
    std::vector<nlohmann::json> out;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) {
      if (auto j = base::parseJson(line)) out.push_back(*j);
    }
    return out;
  }
  // The messages the fake received, of `method`.
  std::vector<nlohmann::json> received(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (const auto& e : logEntries()) {
      if (e.contains("recv") && e["recv"].value("method", "") == method) out.push_back(e["recv"]);
    }
    return out;
  }
  std::vector<nlohmann::json> argvs() {
    std::vector<nlohmann::json> out;
    for (const auto& e : logEntries()) {
      if (e.contains("argv")) out.push_back(e);
    }
    return out;
  }

  std::vector<Event> events(const std::string& id) {
    auto s = manager->find(id);
    std::lock_guard lock(s->mu);
    return {s->events.begin(), s->events.end()};
  }
  std::string state(const std::string& id) {
    auto s = manager->find(id);
    std::lock_guard lock(s->mu);
    return s->state;
  }
  // Waits for an event of `type` (and `text` and `state`, when given) in the
  // session's ring.
  std::optional<Event> waitEvent(const std::string& id, const std::string& type,
                                 const std::string& text = "", const std::string& state = "") {
    std::optional<Event> found;
    within([&] {
      for (const auto& e : events(id)) {
        if (e.Type == type && (text.empty() || e.Text == text) &&
            (state.empty() || e.State == state)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until the session has completed `n` turns, so that it takes the next.
  bool waitTurns(const std::string& id, size_t n) {
    return within([&] {
      size_t done = 0;
      for (const auto& e : events(id)) done += e.Type == "turn_completed";
      return done >= n;
    });
  }
  bool finalState(const std::string& id) {
    const std::string st = state(id);
    return st == "stopped" || st == "error" || st == "exited";
  }

  ViewOutcome start(const std::string& message, Binding b = testBinding()) {
    return manager->Start(base::background(), {b, "codex_cli", "ws", "req-" + message, message});
  }
  ViewOutcome send(const std::string& id, const std::string& message, Binding b = testBinding(),
                   base::ContextPtr ctx = base::background()) {
    return manager->Send(ctx, {b, id, "send-" + message, message});
  }

  void startDaemon(const nlohmann::json& threads) {
    std::ofstream(threadsFile) << threads.dump();
    base::SpawnOptions opts;
    opts.argv = {program, "daemon", daemonSocket};
    auto p = base::Process::spawn(opts);
    ASSERT_TRUE(p) << p.error().message();
    daemon = std::make_unique<base::Process>(std::move(*p));
    ASSERT_TRUE(within([&] { return fs::exists(daemonSocket); }));
  }
  // A client of our own on a Codex socket, as the person's terminal would be.
  std::shared_ptr<rpcClient> peerClient(const std::string& socket) {
    auto ws = dialUnixWebSocket(base::background(), socket, 10s);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
    return ws ? rpcClient::make(std::move(*ws), nullptr) : nullptr;
  }

  // A relay whose presence offers the peer tools; it lists one peer and
  // refuses every other call.
  struct idleRelay : Relay {
    base::Result<nlohmann::json> Call(const base::ContextPtr&, const Binding& b,
                                      const std::string& tool, const nlohmann::json&) override {
      if (tool != "roundhouse_list_peers") return base::fail("no peers here");
      return nlohmann::json{{"peers", {{{"slug", "bob"}, {"asked_by", b.AgentSlug}}}}};
    }
  } relay;
  bool withRelay = true;
  base::TempDir workspace_, runtime_, tools_;
  std::deque<base::ScopedEnv> env_;
  std::string workspace, program, logPath, daemonSocket, threadsFile, runtimeRoot;
  std::shared_ptr<Manager> manager;
  std::unique_ptr<base::Process> daemon;
  bool askPerson = true;
  std::chrono::milliseconds readyTimeout{0};
  std::chrono::milliseconds callTimeout{0};
  std::mutex mu;
  std::vector<ApprovalRequest> asked;
  std::function<std::string()> approvalAnswer = [] { return std::string(kAllowOnce); };
};

TEST_F(CodexTest, PrivateSessionTakesMessagesAsTurnsAndEndsWithItsTerminal) {
  makeManager();
  auto out = start("hello");
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = out.view.SessionID;
  ASSERT_TRUE(waitEvent(id, "turn_completed"));

  auto evs = events(id);
  std::vector<std::string> types;
  for (const auto& e : evs) types.push_back(e.Type);
  EXPECT_EQ(types,
            (std::vector<std::string>{"started", "turn_started", "assistant_delta", "tool_start",
                                      "tool_end", "assistant_message", "turn_completed"}));
  EXPECT_EQ(evs[0].State, "idle");
  EXPECT_EQ(evs[0].RunID, "");
  // turn/started came before the answer to turn/start: held, then given the run.
  EXPECT_EQ(evs[1].RunID, "run-1");
  EXPECT_EQ(evs[1].TurnID, "turn-1");
  EXPECT_EQ(evs[1].State, "running");
  EXPECT_EQ(evs[3].State, "web_search");
  EXPECT_EQ(evs[3].MessageID, "tool-1");
  EXPECT_EQ(evs[5].Text, "echo: hello");
  EXPECT_TRUE(evs[5].Final);
  EXPECT_EQ(evs[6].State, "idle");
  EXPECT_TRUE(evs[6].Final);
  EXPECT_EQ(state(id), "idle");

  auto s = manager->find(id);
  const std::string socket = s->dir + "/codex.sock";
  const std::string descriptor = s->dir + "/helper.json";
  nlohmann::json server, terminal;
  // The terminal's client writes its line once python has loaded.
  within([&] {
    for (const auto& a : argvs()) {
      if (a["argv"].size() > 4 && a["argv"][4] == "app-server") server = a;
      if (a["argv"][0] == "--remote") terminal = a;
    }
    return !terminal.is_null();
  });
  EXPECT_EQ(
      server["argv"],
      nlohmann::json(
          {"-c", "mcp_servers.nimbrook.command=" + nlohmann::json(kCodexHelper).dump(), "-c",
           "mcp_servers.nimbrook.args=" + nlohmann::json({"--cli-agent-mcp", descriptor}).dump(),
           "app-server", "--listen", "unix://" + socket}));
  EXPECT_EQ(server["cwd"], workspace);
  auto thread = received("thread/start");
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(thread[0]["params"], nlohmann::json({{"cwd", workspace}}));
  EXPECT_FALSE(thread[0].contains("jsonrpc"));
  const std::string threadID = "thr_" + std::to_string(server["pid"].get<int>());
  EXPECT_EQ(terminal["argv"], nlohmann::json({"--remote", "unix://" + socket, "resume", threadID}));
  EXPECT_EQ(received("thread/name/set")[0]["params"],
            nlohmann::json({{"threadId", threadID}, {"name", "Nimbrook ada / " + id}}));
  EXPECT_EQ(received("thread/resume")[0]["params"],
            nlohmann::json({{"threadId", threadID}, {"excludeTurns", true}}));
  EXPECT_EQ(received("initialize")[0]["params"]["clientInfo"]["name"], "nimbrook_rizodiv");
  EXPECT_EQ(received("initialized").size(), 1u);
  auto turn = received("turn/start");
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(
      turn[0]["params"]["input"],
      nlohmann::json::parse(R"([{"type":"skill","name":"nimbrook-roundhouse","path":")" + s->dir +
                            R"(/nimbrook-plugin/skills/nimbrook-roundhouse/SKILL.md"},)"
                            R"({"type":"text","text":"$nimbrook-roundhouse\nhello"}])"));

  // The app-server started this program as its MCP server, which reports the
  // peer tools ready.
  ASSERT_TRUE(within([&] {
    std::lock_guard lock(s->mu);
    return s->caps.PeerMCP;
  }));
  nlohmann::json mcp;
  for (const auto& e : logEntries()) {
    if (e.contains("mcp")) mcp = e["mcp"];
  }
  EXPECT_TRUE(mcp["result"].contains("serverInfo")) << mcp;

  ASSERT_TRUE(waitTurns(id, 1));
  auto again = send(id, "again");
  ASSERT_FALSE(again.error) << again.error->message();
  auto reply = waitEvent(id, "assistant_message", "echo: again");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->RunID, "run-1");

  auto stopped = manager->Stop(base::background(), {testBinding(), id, "", ""});
  ASSERT_FALSE(stopped.error) << stopped.error->message();
  EXPECT_TRUE(stopped.view.StopConfirmed);
  EXPECT_EQ(stopped.view.State, "stopped");
}

TEST_F(CodexTest, StopEndsEverythingTheAppServerStarted) {
  base::ScopedEnv keepers("FAKE_CODEX_KEEPERS", "1");
  // With a cgroup leaf where the machine offers one, and without, as for an
  // ordinary user in a terminal or SSH scope.
  size_t seen = 0;
  for (bool leaves : {true, false}) {
    SCOPED_TRACE(leaves ? "cgroup leaves" : "no cgroup leaves");
    files::setShellCgroupLeaves(leaves);
    makeManager();
    auto out = start("");
    ASSERT_FALSE(out.error) << out.error->message();
    const std::string id = out.view.SessionID;
    std::vector<pid_t> kept;
    ASSERT_TRUE(within([&] {
      kept.clear();
      for (const auto& e : logEntries()) {
        if (e.contains("keeper")) kept.push_back(e["keeper"].get<pid_t>());
      }
      return kept.size() == seen + 2;
    }));
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(seen));
    seen += 2;

    if (leaves) {
      // As if the app-server had forked it before it joined its leaf (which
      // happens when the server is quicker than the program): outside the
      // leaf, in our own cgroup, and out of the group. Only the walk of the
      // server's tree reaches it then.
      if (auto own = platform::ownCgroupV2Dir()) {
        std::ofstream(*own + "/cgroup.procs") << kept[1];
      }
    }
    auto stopped = manager->Stop(base::background(), {testBinding(), id, "", ""});
    ASSERT_FALSE(stopped.error) << stopped.error->message();
    // Ended with the stop, not after a grace period: a second is ample for
    // SIGKILL to land on a loaded machine, far below the old three.
    const auto until = std::chrono::steady_clock::now() + 1s;
    auto gone = [&](pid_t pid) {
      while (base::testing::processAlive(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
      }
      return true;
    };
    EXPECT_TRUE(gone(kept[0])) << "the child in the app-server's group outlived the stop";
    EXPECT_TRUE(gone(kept[1])) << "the child in a session of its own outlived the stop";
    for (pid_t pid : kept) ::kill(pid, SIGKILL);
  }
  files::setShellCgroupLeaves(true);
}

// The app-server's keeper is born in its cgroup leaf, so the server it starts at once
// is in the leaf from its start too: no process is moved there afterwards (here the
// program cannot write a cgroup's list of processes).
TEST_F(CodexTest, TheAppServerIsInItsLeafFromItsStart) {
  if (!platform::CgroupLeaf::create("nimbrook-probe-" + std::to_string(::getpid()))) {
    GTEST_SKIP() << "no cgroup leaf of ours here";
  }
  makeManager();
  std::optional<ViewOutcome> out;
  // A move opens cgroup.procs with exactly these flags.
  const std::string why = base::testing::withCallsRefused(
      {{SYS_openat, 2, O_WRONLY | O_CLOEXEC, EACCES}}, [&] { out = start(""); });
  ASSERT_EQ(why, "");
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->error) << out->error->message();
  pid_t server = -1;
  ASSERT_TRUE(within([&] {
    for (const auto& e : logEntries()) {
      if (!e.contains("argv") || !e["argv"].is_array()) continue;
      for (const auto& a : e["argv"]) {
        if (a == cliagents::kCodexAppServer) server = e["pid"].get<pid_t>();
      }
    }
    return server > 0;
  }));
  std::ifstream cgroup("/proc/" + std::to_string(server) + "/cgroup");
  std::string unified;
  for (std::string line; std::getline(cgroup, line);) {
    if (line.starts_with("0::")) unified = line;
  }
  EXPECT_NE(unified.find(std::string("/") + files::kCodexLeafPrefix), std::string::npos)
      << unified;
  auto stopped = manager->Stop(base::background(), {testBinding(), out->view.SessionID, "", ""});
  EXPECT_FALSE(stopped.error);
}

// True while `pid` has not been reaped: a zombie still counts, whoever its
// parent, since a tree that ended must also have been waited for.
bool notReaped(pid_t pid) {
  files::procStat st;
  return files::readProcStat(pid, st) && st.state != 'X';
}

// Started only by the test below, as the program it kills: a private session
// whose app-server starts a child in its group and one in a session of its
// own, and prints every process below it, those in a cgroup leaf counted.
TEST_F(CodexTest, DISABLED_HostKilledByTheTest) {
  const char* leaves = std::getenv(base::testing::kCgroupLeavesVariable);
  files::setShellCgroupLeaves(leaves == nullptr || std::string(leaves) != "0");
  base::ScopedEnv keepers("FAKE_CODEX_KEEPERS", "1");
  // The private folder the test gave us, not one more level below it: the
  // session's socket path must stay within what a Unix socket takes.
  runtimeRoot = std::getenv("TMPDIR");
  makeManager();
  auto out = start("");
  ASSERT_FALSE(out.error) << out.error->message();
  // The whole tree is up: both children, the MCP server's handshake and the
  // terminal's client. Python starts slowly on a loaded machine.
  size_t kept = 0;
  bool mcp = false, terminal = false;
  ASSERT_TRUE(within(
      [&] {
        kept = 0;
        for (const auto& e : logEntries()) {
          kept += e.contains("keeper");
          mcp = mcp || e.contains("mcp");
          terminal = terminal ||
                     (e.contains("argv") && e["argv"].size() > 0 && e["argv"][0] == "--remote");
        }
        return kept == 2 && mcp && terminal;
      },
      60s))
      << kept << " children, handshake " << mcp << ", terminal " << terminal;
  std::string line = "tree";
  for (pid_t pid : files::liveDescendants(::getpid())) line += " " + std::to_string(pid);
  std::cout << line << std::endl;
  std::this_thread::sleep_for(10min);
}

// Like a job object, the app-server's tree never outlives the program, however
// it ends: after a SIGKILL of the program nothing the session started (the
// app-server's keeper, the server, its MCP server, a child in its group, one
// in a session of its own, the terminal's client) is left, with and without a
// cgroup leaf, as root and as an ordinary user. The promise is 5 s; the test
// allows more for a loaded machine.
TEST(CodexKillTest, NothingASessionStartedOutlivesAKilledProgram) {
  for (const auto& v : base::testing::killedProgramCases()) {
    SCOPED_TRACE(v.name());
    base::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    auto host =
        base::Process::spawn(v.hostOptions("CodexTest.DISABLED_HostKilledByTheTest", tmp.path()));
    ASSERT_TRUE(host) << host.error().message();
    const std::string line = base::readLineStartingWith(host->stdoutFd().get(), "tree", 120s);
    std::vector<pid_t> tree;
    std::istringstream in(line.substr(std::min<size_t>(line.size(), 4)));
    for (pid_t pid; in >> pid;) tree.push_back(pid);
    // The keeper, the server, its MCP server, two children and the terminal's
    // helper and client at least.
    ASSERT_GE(tree.size(), 6u) << line;
    // The keeper's leaf, which it cannot remove itself. None is made without
    // leaves; with them, one is where the machine has cgroups of ours to write
    // (as root here, unless the tests run confined).
    std::string leafDir;
    for (pid_t pid : tree) {
      std::ifstream cgroup("/proc/" + std::to_string(pid) + "/cgroup");
      for (std::string l; std::getline(cgroup, l);) {
        const size_t at = l.find(std::string("/") + files::kCodexLeafPrefix);
        if (l.starts_with("0::") && at != std::string::npos && platform::ownCgroupV2Dir()) {
          leafDir = *platform::ownCgroupV2Dir() + l.substr(at);
        }
      }
    }
    if (!v.cgroupLeaves) {
      EXPECT_EQ(leafDir, "");
    }
    if (v.cgroupLeaves && !v.asNobody &&
        platform::CgroupLeaf::create("nimbrook-probe-" + std::to_string(::getpid()))) {
      EXPECT_NE(leafDir, "");
    }
    ASSERT_TRUE(host->kill(SIGKILL));
    host->wait();
    const auto until = std::chrono::steady_clock::now() + 15s;
    std::vector<pid_t> left;
    for (pid_t pid : tree) {
      while (notReaped(pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      if (notReaped(pid)) left.push_back(pid);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " of " << line << " outlived the program";
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    // Emptied, it is a leftover the next start removes.
    if (leafDir.empty()) continue;
    const auto swept = std::chrono::steady_clock::now() + 10s;
    while (fs::exists(leafDir) && std::chrono::steady_clock::now() < swept) {
      files::removeLeftoverLeaves();
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(fs::exists(leafDir)) << leafDir << " was left behind";
  }
}

TEST_F(CodexTest, NativeApprovalsAreAskedAndOtherRequestsDeclined) {
  makeManager();
  auto out = start("");
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = out.view.SessionID;

  struct Case {
    std::string answer, decision;
  };
  size_t turns = 0;
  for (const Case& c : {Case{kAllowOnce, "accept"}, Case{kDecline, "decline"}}) {
    approvalAnswer = [a = c.answer] { return a; };
    ASSERT_FALSE(send(id, "approve " + c.answer).error);
    ASSERT_TRUE(waitEvent(id, "assistant_message",
                          "decision: " + nlohmann::json({{"decision", c.decision}}).dump()))
        << c.answer;
    ASSERT_TRUE(waitTurns(id, ++turns));
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Kind, "item/commandExecution/requestApproval");
  EXPECT_EQ(asked[0].Description, "wants to run\nrm -rf build");
  EXPECT_EQ(asked[0].SessionID, id);
  EXPECT_EQ(asked[0].TurnID, "turn-1");
  EXPECT_EQ(asked[0].ThreadID, manager->find(id)->nativeID);
  auto required = waitEvent(id, "approval_required");
  ASSERT_TRUE(required);
  EXPECT_EQ(required->State, "awaiting_native_approval");
  EXPECT_EQ(required->RunID, "run-1");

  // A permission request gets an empty set for the turn, anything else the
  // "unavailable" error; neither is put to the person.
  ASSERT_FALSE(send(id, "permissions").error);
  ASSERT_TRUE(within([&] {
    for (const auto& e : events(id)) {
      if (e.Type == "assistant_message" && e.Text.starts_with("[")) return true;
    }
    return false;
  }));
  for (const auto& e : events(id)) {
    if (e.Type != "assistant_message" || !e.Text.starts_with("[")) continue;
    auto both = nlohmann::json::parse(e.Text);
    EXPECT_EQ(both[0],
              nlohmann::json({{"permissions", nlohmann::json::object()}, {"scope", "turn"}}));
    EXPECT_EQ(both[1], nlohmann::json({{"code", -32601},
                                       {"message",
                                        "User interaction is unavailable in this integration; use "
                                        "the native terminal"}}));
  }
  int declined = 0;
  for (const auto& e : events(id)) declined += e.State == "native_approval_unavailable_declined";
  EXPECT_EQ(declined, 2);
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(CodexTest, TurnOutcomesRefusalsAndOtherThreads) {
  makeManager();
  auto out = start("");
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = out.view.SessionID;

  auto refused = send(id, "refuse");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "Codex refused turn/start; inspect the native terminal");
  EXPECT_EQ(state(id), "idle");

  ASSERT_FALSE(send(id, "failed").error);
  ASSERT_TRUE(waitTurns(id, 1));
  auto failed = waitEvent(id, "turn_completed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, "failed");

  ASSERT_FALSE(send(id, "stranger").error);
  ASSERT_TRUE(waitEvent(id, "assistant_message", "mine"));
  ASSERT_TRUE(waitTurns(id, 2));
  for (const auto& e : events(id)) EXPECT_NE(e.Text, "not yours");

  // A turn/start that is never answered ends with the caller's context and
  // leaves the session ready for the next message.
  auto shortly = base::withTimeout(base::background(), 1s, base::Clock::real());
  auto hung = send(id, "hang", testBinding(), shortly.context);
  ASSERT_TRUE(hung.error);
  EXPECT_TRUE(hung.error->is(base::kDeadlineExceeded)) << hung.error->message();
  EXPECT_EQ(state(id), "idle");
  ASSERT_FALSE(send(id, "later").error);
  EXPECT_TRUE(waitEvent(id, "assistant_message", "echo: later"));
}

// A stop never waits behind a send whose turn/start Codex never answers: it
// ends the send's wait and answers at once, so stops do not pile up in the
// lane's small pool of stops, and the send fails saying what happened.
TEST_F(CodexTest, AStopAnswersWhileASendWaitsForAnAnswerThatNeverComes) {
  // The bound of a call is far beyond the test, so only the stop can end the
  // send's wait.
  callTimeout = 10min;
  makeManager();
  auto out = start("");
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = out.view.SessionID;
  Binding other = testBinding();
  other.ConversationID = "conv-2";
  auto healthy = start("", other);
  ASSERT_FALSE(healthy.error) << healthy.error->message();

  auto hung = std::async(std::launch::async, [&] { return send(id, "hang"); });
  ASSERT_TRUE(within([&] {
    for (const auto& r : received("turn/start")) {
      if (r.dump().find("hang") != std::string::npos) return true;
    }
    return false;
  }));
  // As the lane runs them: each stop holds a place of the stop pool until it
  // has answered. Two stops of the hanging session, at once.
  commandBudget budget;
  auto stopping = [&](const std::string& session, const Binding& b) {
    auto slot = budget.admit(128, true);
    EXPECT_TRUE(slot.release);
    return std::async(std::launch::async, [this, session, b, release = slot.release] {
      auto stopped = manager->Stop(base::background(), {b, session, "", ""});
      if (release) release();
      return stopped;
    });
  };
  auto first = stopping(id, testBinding());
  auto second = stopping(id, testBinding());
  // Far beyond a loaded machine's delays; before the fix neither ever answered.
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the stop waited behind the send";
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready) << "the stop waited behind the send";
  auto one = first.get();
  EXPECT_FALSE(one.error) << one.error->message();
  EXPECT_EQ(one.view.State, "stopped");
  (void)second.get();
  ASSERT_EQ(hung.wait_for(60s), std::future_status::ready);
  auto sent = hung.get();
  ASSERT_TRUE(sent.error);
  EXPECT_TRUE(sent.error->is(kErrStoppedBeforeAccepted)) << sent.error->message();
  // A repeat of the send answers the same.
  auto again = send(id, "hang");
  ASSERT_TRUE(again.error);
  EXPECT_TRUE(again.error->is(kErrStoppedBeforeAccepted)) << again.error->message();

  // The pool of stops is free again: a desktop stop gets in, and so does the
  // stop of the other session, which answers.
  auto desktopStop = budget.admit(128, true);
  EXPECT_TRUE(desktopStop.release);
  if (desktopStop.release) desktopStop.release();
  auto healthyStop = stopping(healthy.view.SessionID, other);
  ASSERT_EQ(healthyStop.wait_for(60s), std::future_status::ready);
  auto stoppedOther = healthyStop.get();
  EXPECT_FALSE(stoppedOther.error) << stoppedOther.error->message();
  EXPECT_EQ(stoppedOther.view.State, "stopped");
}

// Sends queued behind one whose turn/start Codex never answers do not hold a
// stop back either: each ends with the stopped error without reaching Codex,
// whichever of them takes the session first once the stop has ended the wait.
TEST_F(CodexTest, SendsQueuedBehindAStopEndWithoutReachingCodex) {
  callTimeout = 60s;
  makeManager();
  auto out = start("");
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = out.view.SessionID;
  auto sendAsync = [&](const std::string& message) {
    return std::async(std::launch::async, [this, id, message] { return send(id, message); });
  };
  auto hung = sendAsync("hang");
  ASSERT_TRUE(within([&] { return received("turn/start").size() == 1; }));
  auto second = sendAsync("hang 2");
  auto third = sendAsync("hang 3");
  // Time for both to queue on the session behind the first.
  std::this_thread::sleep_for(300ms);
  auto stopping = std::async(std::launch::async, [&] {
    return manager->Stop(base::background(), {testBinding(), id, "", ""});
  });
  // Well within a call's bound, which a stop behind a queued send would wait.
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready) << "the stop waited behind a send";
  auto stopped = stopping.get();
  EXPECT_FALSE(stopped.error) << stopped.error->message();
  EXPECT_EQ(stopped.view.State, "stopped");
  for (auto* f : {&hung, &second, &third}) {
    ASSERT_EQ(f->wait_for(20s), std::future_status::ready);
    auto sent = f->get();
    ASSERT_TRUE(sent.error);
    EXPECT_TRUE(sent.error->is(kErrStoppedBeforeAccepted)) << sent.error->message();
  }
  EXPECT_EQ(received("turn/start").size(), 1u);
}

// A stop of the owned turn that finds none refuses without touching the send
// in progress, which ends as Codex (or its bound) decides.
TEST_F(CodexTest, AnOwnedTurnStopThatIsRefusedLeavesTheSendInProgress) {
  callTimeout = 3s;
  makeManager();
  auto out = start("");
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = out.view.SessionID;
  auto hung = std::async(std::launch::async, [&] { return send(id, "hang"); });
  ASSERT_TRUE(within([&] { return received("turn/start").size() == 1; }));
  auto refused = manager->StopOwnedTurn(base::background(), id, "owner", 1);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->is(kErrCapability)) << refused.error->message();
  ASSERT_EQ(hung.wait_for(30s), std::future_status::ready);
  auto sent = hung.get();
  ASSERT_TRUE(sent.error);
  EXPECT_EQ(sent.error->message(), "Codex did not answer turn/start within 3 s");
  EXPECT_TRUE(received("turn/interrupt").empty());
}

// Every call to Codex waits for its answer within a bound, also when the
// caller's own context would wait for ever: the send fails naming the call,
// and the session takes the next message.
TEST_F(CodexTest, ACallThatCodexNeverAnswersEndsWithinItsBound) {
  callTimeout = 1s;
  makeManager();
  auto out = start("");
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = out.view.SessionID;
  auto hung = send(id, "hang");
  ASSERT_TRUE(hung.error);
  EXPECT_EQ(hung.error->message(), "Codex did not answer turn/start within 1 s");
  EXPECT_EQ(state(id), "idle");
  ASSERT_FALSE(send(id, "later").error);
  EXPECT_TRUE(waitEvent(id, "assistant_message", "echo: later"));
}

TEST_F(CodexTest, TurnTypedInTheTerminalIsNotOwned) {
  makeManager();
  auto out = start("");
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = out.view.SessionID;
  auto s = manager->find(id);
  auto person = peerClient(s->dir + "/codex.sock");
  ASSERT_TRUE(person);
  const std::string threadID = s->nativeID;
  ASSERT_TRUE(person->call(base::background(), "test/typeTurn", {{"threadId", threadID}}));
  auto typed = waitEvent(id, "assistant_delta", "typed");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->RunID, "");
  EXPECT_EQ(typed->TurnID, "typed-1");

  auto refused = send(id, "meanwhile");
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->is(kErrActiveTurn));
  auto notOwned = manager->StopOwnedTurn(base::background(), id, "owner", 1);
  ASSERT_TRUE(notOwned.error);
  EXPECT_TRUE(notOwned.error->is(kErrCapability));
  EXPECT_TRUE(received("turn/interrupt").empty());
  auto list = manager->SessionList(base::background(), "owner", 1);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].CanStopOwnedTurn);

  ASSERT_TRUE(person->call(base::background(), "test/finishTyped", {{"threadId", threadID}}));
  ASSERT_TRUE(within([&] { return state(id) == "idle"; }));

  // An owned turn waiting on the person's answer can be stopped.
  std::promise<void> release;
  auto released = release.get_future().share();
  approvalAnswer = [released] {
    released.wait();
    return std::string(kDecline);
  };
  ASSERT_FALSE(send(id, "approve").error);
  ASSERT_TRUE(waitEvent(id, "approval_required"));
  list = manager->SessionList(base::background(), "owner", 1);
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[0].CanStopOwnedTurn);
  auto interrupted = manager->StopOwnedTurn(base::background(), id, "owner", 1);
  EXPECT_FALSE(interrupted.error);
  auto interruptCalls = received("turn/interrupt");
  ASSERT_EQ(interruptCalls.size(), 1u);
  EXPECT_EQ(interruptCalls[0]["params"],
            nlohmann::json({{"threadId", threadID}, {"turnId", "turn-1"}}));
  auto ended = waitEvent(id, "turn_completed", "", "interrupted");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->TurnID, "turn-1");
  release.set_value();
  person->shutdown();
}

TEST_F(CodexTest, AppServerThatDiesMidTurnEndsTheSession) {
  makeManager();
  auto out = start("die");
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = out.view.SessionID;
  auto exit = waitEvent(id, "exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->State, "exited");
  ASSERT_TRUE(within([&] { return state(id) == "exited"; }));
  auto after = send(id, "again");
  ASSERT_TRUE(after.error);
  EXPECT_TRUE(after.error->is(kErrCapability));
}

TEST_F(CodexTest, GarbageFromTheAppServerClosesTheClient) {
  makeManager();
  auto out = start("garbage");
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = out.view.SessionID;
  auto* codex = dynamic_cast<codexEngine*>(manager->find(id)->eng.get());
  ASSERT_TRUE(within([&] { return codex->client()->closed(); }));
  ASSERT_TRUE(codex->client()->readError());
  // The turn it started never completes; the session takes no further turn
  // and still stops with its terminal.
  EXPECT_TRUE(send(id, "again").error);
  auto stopped = manager->Stop(base::background(), {testBinding(), id, "", ""});
  EXPECT_FALSE(stopped.error);
  EXPECT_TRUE(stopped.view.StopConfirmed);
}

TEST_F(CodexTest, FloodOfEventsKeepsTheRingBounded) {
  makeManager();
  // Far more events than the ring holds, sent right behind the turn's answer:
  // the burst reaches the engine before the requesting thread has taken the
  // answer, and the session lives on while the ring drops the oldest.
  auto out = start("flood 5000");
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = out.view.SessionID;
  ASSERT_TRUE(waitEvent(id, "assistant_message", "flood done"));
  auto ring = events(id);
  EXPECT_LE(ring.size(), kRingEvents);
  EXPECT_GT(ring.back().Seq, 5000u);
  auto page = manager->Events(base::background(), {testBinding(), id, "", "", 0, 0});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Truncated);
}

// Notifications that come before a turn's answer are held only up to what the
// buffer takes; a longer burst is processed before the answer rather than
// stalling the one reader the answer must come through. Either way nothing is
// lost, every event of the turn carries the cloud's run, and the session goes
// on to its next turn.
TEST_F(CodexTest, BurstBeforeATurnsAnswerNeitherStallsNorEndsTheSession) {
  makeManager();
  auto out = start("");
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = out.view.SessionID;
  size_t turns = 0;
  for (int n : {60, 100, 300}) {
    SCOPED_TRACE(n);
    auto sent = send(id, "early " + std::to_string(n));
    ASSERT_FALSE(sent.error) << sent.error->message();
    ASSERT_TRUE(waitTurns(id, ++turns));
    const auto ring = events(id);
    std::string last;
    for (const auto& e : ring) {
      if (e.Type == "turn_completed") last = e.TurnID;
    }
    std::vector<Event> turn;
    for (const auto& e : ring) {
      if (e.TurnID == last) turn.push_back(e);
    }
    std::vector<std::string> deltas;
    for (const auto& e : turn) {
      EXPECT_EQ(e.RunID, "run-1") << e.Type << " " << e.Text;
      if (e.Type == "assistant_delta") deltas.push_back(e.Text);
    }
    ASSERT_EQ(deltas.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(deltas[i], "x" + std::to_string(i));
    EXPECT_EQ(turn.back().Type, "turn_completed");
    EXPECT_TRUE(within([&] { return state(id) == "idle"; }));
  }
}

TEST_F(CodexTest, AppServerThatIsNeverReadyFailsTheStart) {
  struct Case {
    std::string behaviour, error;
    // The cases that wait the whole ready time out get a shorter one; "silent"
    // keeps enough of it for the app-server to start listening on a loaded machine.
    std::chrono::milliseconds readyWait{0};
  };
  const std::vector<Case> cases = {
      {"exit", "Codex app-server exited before becoming ready"},
      {"wrongcwd", "Codex did not create the selected workspace thread"},
      {"nolisten",
       "Codex private app-server unavailable; installed CLI must support Unix remote transport",
       1s},
      {"silent", base::kDeadlineExceeded.message(), 5s},
  };
  for (const auto& c : cases) {
    if (!manager || readyTimeout != c.readyWait) {
      if (manager) manager->Close();
      readyTimeout = c.readyWait;
      makeManager();
    }
    base::ScopedEnv behaviour("FAKE_CODEX_APP_SERVER", c.behaviour);
    Binding b = testBinding();
    b.ConversationID = "conv-" + c.behaviour;
    auto out = start("hello", b);
    ASSERT_TRUE(out.error) << c.behaviour;
    EXPECT_EQ(out.error->message(), c.error) << c.behaviour;
    // An app-server that ended may be seen by its waiter before the start fails.
    EXPECT_TRUE(finalState(out.view.SessionID)) << c.behaviour;
  }
}

TEST_F(CodexTest, SocketPathOverTheLimitFailsBeforeAnyAppServerStarts) {
  // <root>/nimbrook-cli-XXXXXX/<32 hex>/codex.sock is the root's length + 64.
  runtimeRoot = runtime_.path() + "/";
  runtimeRoot += std::string(37 - runtimeRoot.size(), 'r');
  ASSERT_EQ(runtimeRoot.size(), 37u);
  fs::create_directories(runtimeRoot);
  makeManager();
  auto out = start("hello");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "CLI runtime directory is too long for a private Unix socket");
  for (const auto& a : argvs()) EXPECT_EQ(a["argv"], nlohmann::json({"--version"}));
}

TEST_F(CodexTest, ClientMatchesResponsesByTheirNumericIdAndBoundsMessages) {
  base::SpawnOptions opts;
  const std::string socket = tools_.join("x.sock");
  opts.argv = {program, "app-server", "--listen", "unix://" + socket};
  auto server = base::Process::spawn(opts);
  ASSERT_TRUE(server);
  ASSERT_TRUE(within([&] { return fs::exists(socket); }));
  auto client = peerClient(socket);
  ASSERT_TRUE(client);
  ASSERT_TRUE(initializeRPC(base::background(), *client));

  auto shortly = base::withTimeout(base::background(), 500ms, base::Clock::real());
  auto stringID = client->call(shortly.context, "test/stringId", nlohmann::json::object());
  ASSERT_FALSE(stringID);
  EXPECT_TRUE(stringID.error().is(base::kDeadlineExceeded));

  auto unknown = client->call(base::background(), "no/such", nlohmann::json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Codex refused no/such; inspect the native terminal");

  auto big = client->call(base::background(), "test/big", nlohmann::json::object());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Codex app-server disconnected");
  EXPECT_TRUE(client->closed());
  ASSERT_TRUE(client->readError());
  EXPECT_EQ(client->readError()->code(), base::kWebSocketMessageTooBigCode);
  client->shutdown();
  (void)server->kill();
  server->wait();
}

TEST(CodexProxyFailureTest, DaemonDownOrTheProxysFirstLine) {
  const base::Error handshake("websocket handshake: end of stream");
  struct Case {
    std::string stderrText, want;
  };
  const std::string refused =
      "codex_daemon_handshake: Codex's shared session service refused the connection (";
  for (const auto& c : std::vector<Case>{
           {"Error: failed to connect to socket /run/x: No such file", kCodexDaemonUnavailable},
           {"something (os error 2)\n", kCodexDaemonUnavailable},
           {"trace\nconnect: os error 61 refused\n", kCodexDaemonUnavailable},
           {"  Error: not signed in\nsecond line\n", refused + "not signed in)"},
           {"Error: ", refused + "Error:)"},
           {"", refused + "websocket handshake: end of stream)"},
           {"\x01\x02\n", refused + "websocket handshake: end of stream)"},
           {std::string(300, 'e'), refused + std::string(200, 'e') + ")"},
       }) {
    EXPECT_EQ(codexProxyFailure(c.stderrText, handshake).message(), c.want) << c.stderrText;
  }
  boundedText t;
  EXPECT_EQ(t.write(std::string(4000, 'a')), 4000u);
  EXPECT_EQ(t.write(std::string(200, 'b')), 200u);
  EXPECT_EQ(t.String(), std::string(4000, 'a') + std::string(96, 'b'));
}

TEST_F(CodexTest, SharedDaemonMissingOrRefusingIsReportedByCode) {
  makeManager();
  auto missing = sharedCodex(base::background(), *manager, "codex_cli");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kCodexDaemonUnavailable);

  auto other = sharedCodex(base::background(), *manager, "claude_cli");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(kErrCapability));

  {
    base::ScopedEnv refusal("FAKE_CODEX_PROXY_STDERR", "Error: not signed in\nhint\n");
    auto refused = sharedCodex(base::background(), *manager, "codex_cli");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "codex_daemon_handshake: Codex's shared session service refused the connection "
              "(not signed in)");
  }

  startDaemon({{"loaded", nlohmann::json::array()}});
  auto client = sharedCodex(base::background(), *manager, "codex_cli");
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE(initializeRPC(base::background(), **client));
  (*client)->shutdown();
}

nlohmann::json threadRecord(const std::string& id, const std::string& cwd, nlohmann::json source,
                            const std::string& status) {
  nlohmann::json t = {{"id", id}, {"cwd", cwd}, {"status", {{"type", status}}}, {"updatedAt", 7}};
  if (!source.is_null()) t["source"] = source;
  return t;
}

TEST_F(CodexTest, NativeSessionsAreFoundAttachedClaimedAndDetached) {
  fs::create_directories(workspace + "/sub");
  auto live = threadRecord("live-1", workspace, "cli", "idle");
  live["name"] = "Fix the build";
  auto child = threadRecord("live-child", workspace, "cli", "idle");
  child["parentThreadId"] = "live-1";
  auto eph = threadRecord("saved-eph", workspace, nullptr, "notLoaded");
  eph["ephemeral"] = true;
  nlohmann::json threads = {
      {"loaded", {"live-1", "live-child", "live-nosource", "live-outside", "both"}},
      {"threads",
       {{"live-1", live},
        {"live-child", child},
        {"live-nosource", threadRecord("live-nosource", workspace, nullptr, "idle")},
        {"live-outside", threadRecord("live-outside", "/", "cli", "idle")},
        {"both", threadRecord("both", workspace, "vscode", "idle")}}},
      {"saved",
       {{threadRecord("saved-1", workspace + "/sub", nullptr, "notLoaded"),
         threadRecord("both", workspace, "vscode", "notLoaded")},
        {eph, threadRecord("saved-gone", workspace + "/gone", "cli", "notLoaded")}}}};
  startDaemon(threads);
  makeManager();

  auto found = manager->Discover(base::background(), "codex_cli", "ws", discoveryBinding());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->ManualResume);
  EXPECT_FALSE(found->SavedTruncated);
  std::map<std::string, DiscoveryEntry> byLabel;
  for (const auto& e : found->Entries) byLabel[e.Label] = e;
  ASSERT_EQ(found->Entries.size(), 3u);
  ASSERT_TRUE(byLabel.contains("Fix the build"));
  ASSERT_TRUE(byLabel.contains("Codex session both"));
  ASSERT_TRUE(byLabel.contains("Codex session saved-1"));
  const auto liveEntry = byLabel["Fix the build"];
  const auto savedEntry = byLabel["Codex session saved-1"];
  EXPECT_TRUE(liveEntry.Live && liveEntry.CanAttach && !liveEntry.CanResume);
  EXPECT_TRUE(byLabel["Codex session both"].Live);
  EXPECT_TRUE(!savedEntry.Live && savedEntry.CanResume);
  EXPECT_EQ(savedEntry.Folder, "sub");
  EXPECT_EQ(liveEntry.Folder, ".");
  EXPECT_EQ(liveEntry.Handle.size(), 64u);
  EXPECT_EQ(liveEntry.UpdatedAt, 7);

  auto claude = manager->Discover(base::background(), "claude_cli", "ws", discoveryBinding());
  ASSERT_TRUE(claude);
  EXPECT_TRUE(claude->Entries.empty());
  EXPECT_TRUE(claude->ManualResume);

  auto open = [&](const std::string& request, const std::string& mode, const std::string& handle,
                  bool confirmed = false) {
    OpenRequest r;
    r.binding = connectionBinding();
    r.Provider = "codex_cli";
    r.WorkspaceID = "ws";
    r.RequestID = request;
    r.Mode = mode;
    r.SourceHandle = handle;
    r.ResumeConfirmed = confirmed;
    return manager->Open(base::background(), r);
  };
  // A live handle only attaches, a saved one only resumes.
  auto wrongAttach = open("o-1", "attach", savedEntry.Handle);
  ASSERT_TRUE(wrongAttach.error);
  EXPECT_TRUE(wrongAttach.error->is(kErrAuthorityEnded));
  auto wrongResume = open("o-2", "resume", liveEntry.Handle);
  ASSERT_TRUE(wrongResume.error);
  EXPECT_TRUE(wrongResume.error->is(kErrAuthorityEnded));
  auto unconfirmed = open("o-3", "resume", savedEntry.Handle);
  ASSERT_TRUE(unconfirmed.error);
  EXPECT_TRUE(unconfirmed.error->message().starts_with("resume_confirmation_required:"));

  auto attached = open("o-4", "attach", liveEntry.Handle);
  ASSERT_FALSE(attached.error) << attached.error->message();
  const std::string id = attached.view.SessionID;
  EXPECT_EQ(attached.view.Mode, "attach");
  EXPECT_EQ(attached.view.OwnershipMode, "attached_subscription");
  EXPECT_EQ(attached.view.State, "idle");
  EXPECT_TRUE(attached.view.Caps.Send);
  EXPECT_FALSE(attached.view.Caps.VisibleTerminal);
  EXPECT_FALSE(attached.view.Caps.Stop);
  EXPECT_EQ(attached.view.NativeSessionLabel, "live-1");
  // The same request again is the same session; another request may not take
  // the claimed handle, and the claimed thread is no longer offered.
  auto repeat = open("o-4", "attach", liveEntry.Handle);
  ASSERT_FALSE(repeat.error);
  EXPECT_EQ(repeat.view.SessionID, id);
  auto taken = open("o-5", "attach", liveEntry.Handle);
  ASSERT_TRUE(taken.error);
  EXPECT_TRUE(taken.error->is(kErrAuthorityEnded));
  auto again = manager->Discover(base::background(), "codex_cli", "ws", discoveryBinding());
  ASSERT_TRUE(again);
  for (const auto& e : again->Entries) EXPECT_NE(e.Label, "Fix the build");

  // The person's own turn in the terminal, then a cloud run on the thread.
  auto person = peerClient(daemonSocket);
  ASSERT_TRUE(person);
  ASSERT_TRUE(person->call(base::background(), "test/typeTurn", {{"threadId", "live-1"}}));
  auto typed = waitEvent(id, "assistant_delta", "typed");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->RunID, "");
  ASSERT_TRUE(person->call(base::background(), "test/finishTyped", {{"threadId", "live-1"}}));
  ASSERT_TRUE(within([&] { return state(id) == "idle"; }));

  Binding run = connectionBinding("run-7");
  auto continued = manager->Start(base::background(), {run, "codex_cli", "ws", "c-1", "approve"});
  ASSERT_FALSE(continued.error) << continued.error->message();
  EXPECT_EQ(continued.view.SessionID, id);
  auto ask = waitEvent(id, "approval_required");
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->RunID, "run-7");
  EXPECT_TRUE(asked.empty());  // the person answers in their own terminal
  auto turnStart = received("turn/start");
  ASSERT_EQ(turnStart.size(), 1u);
  EXPECT_EQ(turnStart[0]["params"]["input"],
            nlohmann::json::parse(R"([{"type":"text","text":"approve"}])"));

  // Stopping the run interrupts the owned turn and keeps the session.
  auto runStop = manager->Stop(base::background(), {run, id, "", ""});
  ASSERT_FALSE(runStop.error);
  EXPECT_TRUE(runStop.view.RunInterrupted);
  auto ended = waitEvent(id, "turn_completed", "", "interrupted");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->TurnID, "turn-1");

  // A turn typed in the terminal belongs to no run: the run's stop interrupts
  // nothing, answers without an error and leaves the session as it is.
  auto typedDeltas = [&] {
    auto all = events(id);
    return std::count_if(all.begin(), all.end(), [](const Event& e) {
      return e.Type == "assistant_delta" && e.Text == "typed";
    });
  };
  ASSERT_TRUE(person->call(base::background(), "test/typeTurn", {{"threadId", "live-1"}}));
  ASSERT_TRUE(within([&] { return typedDeltas() == 2; }));
  const std::string during = state(id);
  const size_t seen = events(id).size();
  auto typedStop = manager->Stop(base::background(), {run, id, "", ""});
  ASSERT_FALSE(typedStop.error) << typedStop.error->message();
  EXPECT_FALSE(typedStop.view.RunInterrupted);
  EXPECT_EQ(typedStop.view.State, during);
  EXPECT_EQ(state(id), during);
  EXPECT_EQ(received("turn/interrupt").size(), 1u);
  ASSERT_TRUE(person->call(base::background(), "test/finishTyped", {{"threadId", "live-1"}}));
  ASSERT_TRUE(within([&] {
    auto all = events(id);
    return all.size() > seen && all.back().Type == "turn_completed";
  }));
  EXPECT_EQ(events(id).back().TurnID, "typed-1");
  EXPECT_EQ(state(id), "idle");

  auto detached = manager->Detach(base::background(), id, "owner", 1);
  ASSERT_FALSE(detached.error) << detached.error->message();
  EXPECT_TRUE(detached.view.DisconnectConfirmed);
  EXPECT_EQ(detached.view.State, "stopped");
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(daemon->pid())));

  // Claim released: the thread is offered again; a joined session ends with
  // the daemon.
  auto third = manager->Discover(base::background(), "codex_cli", "ws", discoveryBinding());
  ASSERT_TRUE(third);
  std::string handle;
  for (const auto& e : third->Entries) {
    if (e.Label == "Fix the build") handle = e.Handle;
  }
  ASSERT_FALSE(handle.empty());
  OpenRequest second;
  second.binding = connectionBinding();
  second.binding.ConversationID = "conv-2";
  second.Provider = "codex_cli";
  second.WorkspaceID = "ws";
  second.RequestID = "o-6";
  second.Mode = "attach";
  second.SourceHandle = handle;
  auto rejoined = manager->Open(base::background(), second);
  ASSERT_FALSE(rejoined.error) << rejoined.error->message();
  person->shutdown();
  (void)daemon->kill();
  daemon->wait();
  daemon.reset();
  ASSERT_TRUE(within([&] { return state(rejoined.view.SessionID) == "exited"; }));
  EXPECT_TRUE(manager->RetireSession(rejoined.view.SessionID, "owner", 1));
}

// A thread joined in the person's terminal has no MCP client of ours: it is
// told the peers command, and that command reaches the relay for its agent.
TEST_F(CodexTest, AnAttachedThreadIsToldHowToReachItsPeers) {
  startDaemon({{"loaded", {"live-1"}},
               {"threads", {{"live-1", threadRecord("live-1", workspace, "cli", "idle")}}}});
  for (bool relayed : {true, false}) {
    SCOPED_TRACE(relayed ? "with a relay" : "without a relay");
    withRelay = relayed;
    if (manager) manager->Close();
    makeManager();
    auto found = manager->Discover(base::background(), "codex_cli", "ws", discoveryBinding());
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->Entries.size(), 1u);
    OpenRequest r;
    r.binding = connectionBinding();
    r.Provider = "codex_cli";
    r.WorkspaceID = "ws";
    r.RequestID = relayed ? "o-1" : "o-2";
    r.Mode = "attach";
    r.SourceHandle = found->Entries[0].Handle;
    auto attached = manager->Open(base::background(), r);
    ASSERT_FALSE(attached.error) << attached.error->message();
    EXPECT_EQ(attached.view.Caps.PeerMCP, relayed);
    auto injected = received("thread/inject_items");
    if (!relayed) {
      EXPECT_EQ(injected.size(), 1u) << "told only once, by the session with a relay";
      continue;
    }
    ASSERT_EQ(injected.size(), 1u);
    auto s = manager->find(attached.view.SessionID);
    const std::string command = s->dir + "/nimbrook-peers";
    EXPECT_EQ(
        injected[0]["params"],
        nlohmann::json::parse(R"({"threadId":"live-1","items":[{"type":"message",)"
                              R"("role":"developer","content":[{"type":"input_text",)"
                              R"("text":)" +
                              nlohmann::json(peerInstructions("ada", command)).dump() + "}]}]}"));
    // What the thread would run in the person's terminal.
    base::SpawnOptions opts;
    opts.argv = {command, "list"};
    auto listed = base::runCapture(opts, "", 1 << 20, 1 << 20, std::chrono::milliseconds(60s));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->err, "");
    EXPECT_EQ(base::parseJson(listed->out).value_or(nullptr),
              nlohmann::json::parse(R"({"peers":[{"slug":"bob","asked_by":"ada"}]})"));
    ASSERT_FALSE(manager->Detach(base::background(), attached.view.SessionID, "owner", 1).error);
  }
}

TEST_F(CodexTest, SavedListWithARepeatedCursorIsCut) {
  startDaemon({{"loaded", nlohmann::json::array()},
               {"repeat_cursor", true},
               {"saved",
                {{threadRecord("s-1", workspace, "cli", "notLoaded")},
                 {threadRecord("s-2", workspace, "cli", "notLoaded")}}}});
  makeManager();
  auto found = manager->Discover(base::background(), "codex_cli", "ws", discoveryBinding());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->SavedTruncated);
  ASSERT_EQ(found->Entries.size(), 2u);
}

}  // namespace
}  // namespace rizodiv::cli
