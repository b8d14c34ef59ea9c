#include "rizodiv/cli/claude_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "internal/cliagents/contracts.h"
#include "rizodiv/account/device_api.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/cli/cli_approvals.h"
#include "rizodiv/cli/cli_lane.h"
#include "rizodiv/cli/cli_test_engine.h"
#include "rizodiv/entry.h"
#include "rizodiv/files/shell_scope.h"
#include "rizodiv/lane_writer.h"
#include "testing/cloud_fixture.h"
#include "testing/webhost/xvfb_display.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the stand-in Claude (testing/fake_claude.py) did, one JSON value per
// step; the log it appends to is named by FAKE_CLAUDE_LOG.
class FakeClaudeLog {
 public:
  explicit FakeClaudeLog(std::string path) : path_(std::move(path)) {}
  std::vector<nlohmann::json> steps(const std::string& step) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      auto v = nlohmann::json::parse(line, nullptr, false);
      if (v.is_object() && v.value("step", "") == step) out.push_back(v);
    }
    return out;
  }
  // The steps once there are at least `n` of them (or what there is after 60 s).
  std::vector<nlohmann::json> waitSteps(const std::string& step, size_t n) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto found = steps(step);
    while (found.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      found = steps(step);
    }
    return found;
  }
  // The stand-in's own process and the MCP relay children it started.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const char* step : {"start", "mcp_child"})
      for (const auto& s : steps(step)) out.push_back(s["pid"].get<pid_t>());
    return out;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gone from the process table, or only a zombie waiting to be reaped.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A bin folder with a `claude` that runs the stand-in.
std::string installFakeClaude(const std::string& bin) {
  std::string path = bin + "/claude";
  std::ofstream(path) << "#!/bin/sh\nexec /usr/bin/python3 " << RIZODIV_SOURCE_DIR
                      << "/testing/fake_claude.py \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

using testing_peers::eventually;

class stubRelay : public Relay {
 public:
  base::Result<nlohmann::json> Call(const base::ContextPtr&, const Binding&, const std::string&,
                                    const nlohmann::json&) override {
    return nlohmann::json{{"peers", nlohmann::json::array()}};
  }
};

class ClaudeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace = fs::canonical(workspace_.path()).string();
    claude = installFakeClaude(bin_.path());
    logEnv_.emplace("FAKE_CLAUDE_LOG", bin_.path() + "/claude.log");
    terminal = std::make_shared<ShellTerminal>();
  }
  void TearDown() override {
    if (manager) manager->Close();
    // Whatever the test did, nothing the session started outlives it.
    for (pid_t pid : log.pids())
      EXPECT_TRUE(eventually([&] { return processGone(pid); }, 30s)) << "pid " << pid << " left";
  }

  void makeManager(bool consent) {
    Options o = standInOptions(refuse, workspace, runtime_.path(), terminal);
    o.relay = &relay;
    o.Executables[cliagents::kClaudeProvider] = claude;
    o.ClaudeChannelConsent = [consent](const std::string& digest) {
      EXPECT_EQ(digest.size(), 64u);
      return consent;
    };
    o.Engines = [](const std::string&) -> base::Result<std::shared_ptr<engine>> {
      return newClaudeEngine();
    };
    auto m = Manager::New(base::background(), o);
    ASSERT_TRUE(m);
    manager = *m;
  }

  ViewOutcome start(const std::string& message) {
    StartRequest req;
    req.binding = testBinding();
    req.Provider = cliagents::kClaudeProvider;
    req.WorkspaceID = "ws";
    req.RequestID = "r1";
    req.Message = message;
    auto out = manager->Start(base::background(), req);
    if (!out.error) s = manager->find(out.view.SessionID);
    return out;
  }
  ViewOutcome send(const std::string& message, std::string run = "run-1") {
    SessionRequest req;
    req.binding = testBinding(std::move(run));
    req.SessionID = s->id;
    req.RequestID = "send-" + std::to_string(++sends_);
    req.Message = message;
    if (!(req.binding == s->binding)) {
      std::lock_guard lock(s->mu);
      s->binding = req.binding;
    }
    return manager->Send(base::background(), req);
  }
  ViewOutcome stop() {
    SessionRequest req;
    req.binding = s->binding;
    req.SessionID = s->id;
    return manager->Stop(base::background(), req);
  }
  // Every event of the session still in the ring.
  std::vector<Event> events() {
    std::vector<Event> out;
    SessionRequest req;
    {
      std::lock_guard lock(s->mu);
      req.binding = s->binding;
    }
    req.SessionID = s->id;
    while (true) {
      auto page = manager->Events(base::background(), req);
      if (!page || page->Events.empty()) return out;
      out.insert(out.end(), page->Events.begin(), page->Events.end());
      req.After = page->Next;
    }
  }
  // The events once one of `type` (and `state`, when given) is there.
  std::vector<Event> waitEvent(const std::string& type, const std::string& state = "",
                               size_t count = 1) {
    std::vector<Event> got;
    eventually(
        [&] {
          got = events();
          size_t n = 0;
          for (const auto& e : got)
            if (e.Type == type && (state.empty() || e.State == state)) ++n;
          return n >= count;
        },
        60s);
    return got;
  }
  // The turn's events after the last "ready" or turn end before it.
  static std::vector<std::pair<std::string, std::string>> kinds(const std::vector<Event>& list,
                                                                size_t from = 0) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = from; i < list.size(); ++i) out.emplace_back(list[i].Type, list[i].State);
    return out;
  }
  // Starts with consent and waits until the handshake made the session ready.
  void startReady(const std::string& message = "hello") {
    makeManager(true);
    auto out = start(message);
    ASSERT_FALSE(out.error) << out.error->message();
    waitEvent("turn_completed");
  }

  base::TempDir workspace_, runtime_, bin_;
  std::string workspace, claude;
  std::optional<base::ScopedEnv> logEnv_;
  FakeClaudeLog log{bin_.path() + "/claude.log"};
  std::shared_ptr<ShellTerminal> terminal;
  stubRelay relay;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<session> s;
  bool refuse = false;
  int sends_ = 0;
};

TEST(ClaudeEngineUUIDTest, VersionFourVariantA) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = uuidString();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(ClaudeEngineTest, ConsentedSessionIsConfiguredProvesItsChannelAndRunsTheFirstMessage) {
  makeManager(true);
  auto out = start("hello");
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.view.State, "requires_native_channel_ack");
  EXPECT_TRUE(out.view.ChannelPending);
  EXPECT_TRUE(out.view.Caps.VisibleTerminal);
  EXPECT_FALSE(out.view.Caps.Send);
  EXPECT_TRUE(out.view.Caps.Events && out.view.Caps.Stop && out.view.Caps.NativePermissions);

  auto got = waitEvent("turn_completed");
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(kinds(got), (std::vector<std::pair<std::string, std::string>>{
                            {"setup_required", "requires_native_channel_ack"},
                            {"ready", "idle"},
                            {"assistant_delta", ""},
                            {"turn_completed", "idle"}}));
  EXPECT_EQ(got[2].Text, "echo: hello");
  EXPECT_EQ(got[2].RunID, "run-1");
  EXPECT_EQ(got[2].TurnID, "turn-1");
  EXPECT_EQ(got[2].MessageID, "msg-1");
  EXPECT_TRUE(got[2].Final);
  EXPECT_EQ(got[3].RunID, "run-1");
  EXPECT_EQ(got[3].TurnID, "turn-1");
  EXPECT_TRUE(got[3].Final);
  auto view = s->view();
  EXPECT_EQ(view.State, "idle");
  EXPECT_FALSE(view.ChannelPending);
  EXPECT_TRUE(view.Caps.Send);
  EXPECT_TRUE(view.Caps.PeerMCP);

  // What Claude was started with, and the files it read.
  auto started = log.steps("start");
  ASSERT_EQ(started.size(), 1u);
  const auto& argv = started[0]["argv"];
  const std::string dir = s->dir;
  ASSERT_EQ(argv.size(), 10u) << argv;
  EXPECT_EQ(argv[0], "--session-id");
  EXPECT_TRUE(std::regex_match(argv[1].get<std::string>(),
                               std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-"
                                          "[0-9a-f]{12}$")));
  EXPECT_EQ(view.NativeSessionLabel, argv[1]);
  EXPECT_EQ(nlohmann::json(std::vector<nlohmann::json>(argv.begin() + 2, argv.end())),
            (nlohmann::json{"--mcp-config", dir + "/mcp.json", "--settings", dir + "/hooks.json",
                            "--plugin-dir", dir + "/nimbrook-plugin",
                            "--dangerously-load-development-channels", "server:nimbrook"}));
  EXPECT_EQ(started[0]["cwd"], workspace);
  EXPECT_EQ(started[0]["mcp"],
            (nlohmann::json{{"mcpServers",
                             {{"nimbrook",
                               {{"command", kProgramBinary},
                                {"args", {"--cli-agent-mcp", dir + "/helper.json"}}}}}}}));
  const std::string hookCommand =
      "'" + kProgramBinary + "' --cli-agent-hook '" + dir + "/helper.json'";
  const auto& hooks = started[0]["hooks"];
  ASSERT_EQ(hooks.size(), 7u) << hooks;
  auto wantHook = nlohmann::json::parse(R"([{"hooks": [{"type": "command", "timeout": 3}]}])");
  wantHook[0]["hooks"][0]["command"] = hookCommand;
  for (const char* name : {"MessageDisplay", "UserPromptSubmit", "Stop", "StopFailure",
                           "SessionEnd", "Notification", "PreToolUse"}) {
    EXPECT_EQ(hooks[name], wantHook) << name;
  }
  EXPECT_EQ(started[0]["plugin"],
            (nlohmann::json{".claude-plugin/plugin.json", "skills/nimbrook-roundhouse/SKILL.md"}));
  for (const char* file : {"mcp.json", "hooks.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  // The channel probe carried the nonce the acknowledgement returned.
  auto notes = log.steps("notification");
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0]["params"]["meta"], (nlohmann::json{{"kind", "channel_probe"}}));
  EXPECT_TRUE(std::regex_match(notes[0]["params"]["content"].get<std::string>(),
                               std::regex("^Nimbrook channel_probe\\. Confirm receipt with "
                                          "nimbrook_channel_ack nonce=[0-9a-f]{32}$")));
  EXPECT_EQ(notes[1]["params"],
            (nlohmann::json{{"content", "hello"},
                            {"meta", {{"conversation_id", "conv"}, {"run_id", "run-1"}}}}));
  auto acks = log.steps("ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["answer"]["result"]["content"][0]["text"], R"({"ready":true})");
  // Every hook the hook child forwarded was answered.
  for (const auto& h : log.steps("hook")) EXPECT_EQ(h["output"], "{}\n") << h;
}

TEST_F(ClaudeEngineTest, AcknowledgementDuringATypedTurnKeepsTheFirstMessageUntilTheTurnEnds) {
  base::ScopedEnv typedFirst("FAKE_CLAUDE_TYPED_FIRST", "1");
  makeManager(true);
  auto out = start("hello");
  ASSERT_FALSE(out.error) << out.error->message();
  auto got = waitEvent("turn_completed", "idle", 2);
  EXPECT_EQ(kinds(got), (std::vector<std::pair<std::string, std::string>>{
                            {"setup_required", "requires_native_channel_ack"},
                            {"turn_started", "running"},
                            {"ready", "idle"},
                            {"turn_completed", "idle"},
                            {"assistant_delta", ""},
                            {"turn_completed", "idle"}}));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[3].RunID, "");  // the typed turn
  EXPECT_EQ(got[4].Text, "echo: hello");
  EXPECT_EQ(got[5].RunID, "run-1");
}

// Starts as if the manager had opened a saved Claude session `id`.
class resumedClaude : public claudeEngine {
 public:
  explicit resumedClaude(std::string id) : id_(std::move(id)) {}
  base::Status Start(const base::ContextPtr& ctx, session& s, const std::string& message) override {
    {
      std::lock_guard lock(s.mu);
      s.mode = "resume";
      s.nativeID = id_;
    }
    return claudeEngine::Start(ctx, s, message);
  }

 private:
  std::string id_;
};

TEST_F(ClaudeEngineTest, ResumedSessionRunsUnderItsStoredIdHeldByOneSessionAtATime) {
  makeManager(true);
  Options o = manager->options();
  manager->Close();
  std::string next = "saved-1";
  o.Engines = [&next](const std::string&) -> base::Result<std::shared_ptr<engine>> {
    return std::shared_ptr<engine>(std::make_shared<resumedClaude>(next));
  };
  auto m = Manager::New(base::background(), o);
  ASSERT_TRUE(m);
  manager = *m;
  auto out = start("hello");
  ASSERT_FALSE(out.error) << out.error->message();
  auto got = waitEvent("turn_completed");
  auto argv = log.steps("start")[0]["argv"];
  EXPECT_EQ(argv[0], "--resume");
  EXPECT_EQ(argv[1], "saved-1");
  EXPECT_EQ(got.back().RunID, "run-1");  // the hooks carried the stored id

  struct row {
    std::string id, error;
  };
  for (const auto& r :
       {row{"saved-1", kErrActiveTurn.message()}, row{"bad id", kErrAuthorityEnded.message()}}) {
    next = r.id;
    StartRequest req;
    req.binding = testBinding();
    req.binding.ConversationID = "other-" + r.id.substr(0, 3);
    req.Provider = cliagents::kClaudeProvider;
    req.WorkspaceID = "ws";
    req.RequestID = "r-" + r.id;
    req.Message = "hello";
    auto again = manager->Start(base::background(), req);
    ASSERT_TRUE(again.error) << r.id;
    EXPECT_EQ(again.error->message(), r.error) << r.id;
  }
  EXPECT_EQ(log.steps("start").size(), 1u);
}

TEST_F(ClaudeEngineTest, WithoutConsentTheChannelIsNeverOffered) {
  makeManager(false);
  auto out = start("hello");
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.view.State, "requires_channel_consent");
  EXPECT_FALSE(out.view.ChannelPending);
  auto started = log.waitSteps("tools", 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["names"], (nlohmann::json{"nimbrook_channel_ack", "roundhouse_list_peers",
                                                 "roundhouse_send_message"}));
  auto argv = log.steps("start")[0]["argv"];
  EXPECT_EQ(argv.size(), 8u) << argv;

  auto sent = send("more");
  ASSERT_TRUE(sent.error);
  EXPECT_EQ(sent.error->message(), kErrCapability.message());
  // The MCP client has initialised; no probe follows it.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(log.steps("notification").empty());
  EXPECT_EQ(kinds(events()), (std::vector<std::pair<std::string, std::string>>{
                                 {"setup_required", "requires_channel_consent"}}));
  EXPECT_EQ(s->view().State, "requires_channel_consent");
}

TEST_F(ClaudeEngineTest, HookCallsBecomeTheTurnsEvents) {
  startReady();
  using kindList = std::vector<std::pair<std::string, std::string>>;
  struct row {
    std::string message;
    std::string last;
    kindList want;
  };
  const std::vector<row> rows = {
      {"tool",
       "turn_completed",
       {{"tool", ""}, {"status", "native_attention_required"}, {"turn_completed", "idle"}}},
      // A prompt typed in the terminal takes the turn the cloud's message was
      // waiting for.
      {"typed",
       "turn_completed",
       {{"error", "interrupted_by_native_input"},
        {"turn_started", "running"},
        {"turn_completed", "idle"}}},
      {"twice", "turn_completed", {{"assistant_delta", ""}, {"turn_completed", "idle"}}},
      {"fail", "error", {{"error", "failed"}}},
      {"ack again", "turn_completed", {{"turn_completed", "idle"}}},
  };
  int run = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    const size_t before = events().size();
    const std::string runID = "run-" + std::to_string(++run);
    auto sent = send(r.message, runID);
    ASSERT_FALSE(sent.error) << sent.error->message();
    EXPECT_EQ(sent.view.State, "running");
    std::vector<Event> got;
    ASSERT_TRUE(eventually(
        [&] {
          got = events();
          return got.size() > before && got.back().Type == r.last &&
                 kinds(got, before).size() >= r.want.size();
        },
        60s))
        << r.message;
    EXPECT_EQ(kinds(got, before), r.want);
    const Event& end = got.back();
    EXPECT_TRUE(end.Final);
    if (r.message == "typed") {
      EXPECT_EQ(got[before].RunID, runID);
      EXPECT_EQ(end.RunID, "");  // the typed turn is no cloud run
    } else {
      EXPECT_EQ(end.RunID, runID);
    }
    if (r.message == "tool") {
      EXPECT_EQ(got[before].Text, "Bash");
    }
    EXPECT_EQ(s->view().State, "idle");
  }
  // A second acknowledgement and a wrong nonce were refused.
  auto acks = log.steps("ack");
  ASSERT_EQ(acks.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(acks[i]["answer"]["error"]["message"], cliagents::kMCPRefusal) << acks[i];
  }
  EXPECT_EQ(s->view().State, "idle");
}

TEST_F(ClaudeEngineTest, HookRulesAndTurnsWithoutAnIdentity) {
  startReady();
  const std::string native = s->view().NativeSessionLabel;
  auto hook = [&](std::string event) {
    cliagents::ClaudeHook h;
    h.SessionID = native;
    h.Event = std::move(event);
    return h;
  };
  struct refusal {
    const char* what;
    cliagents::ClaudeHook h;
    std::string error;
  };
  std::vector<refusal> refusals;
  {
    auto h = hook("Stop");
    h.SessionID = "another";
    refusals.push_back({"another session", h, kErrAuthorityEnded.message()});
    h = hook("MessageDisplay");
    h.TurnID = h.MessageID = "t";
    h.Delta = std::string(131073, 'x');
    refusals.push_back({"delta too long", h, kErrAuthorityEnded.message()});
    h.Delta = "x";
    h.MessageID = std::string(129, 'm');
    refusals.push_back({"message id too long", h, kErrAuthorityEnded.message()});
    h.MessageID = "m";
    h.TurnID = std::string(129, 't');
    refusals.push_back({"turn id too long", h, kErrAuthorityEnded.message()});
    h.TurnID = "t";
    h.Index = -1;
    refusals.push_back({"negative index", h, kErrAuthorityEnded.message()});
    h.Index = 0;
    h.TurnID.clear();
    refusals.push_back({"display without a turn", h, "invalid display identifiers"});
  }
  const size_t before = events().size();
  for (const auto& r : refusals) {
    auto res = s->eng->acceptHook(r.h);
    ASSERT_FALSE(res) << r.what;
    EXPECT_EQ(res.error().message(), r.error) << r.what;
  }
  EXPECT_EQ(events().size(), before);

  // A turn end without Claude's turn id: while a cloud run waits its identity
  // is lost; without one the turn simply completed.
  {
    std::lock_guard lock(s->mu);
    s->binding.RunID = "run-9";
  }
  ASSERT_TRUE(s->eng->acceptHook(hook("Stop")));
  auto afterPlain = events();
  ASSERT_EQ(afterPlain.size(), before + 1);
  EXPECT_EQ(afterPlain.back().Type, "turn_completed");
  EXPECT_EQ(afterPlain.back().RunID, "");

  // A cloud run pending on a message whose turn the stand-in never ends.
  ASSERT_FALSE(send("hang", "run-9").error);
  ASSERT_TRUE(s->eng->acceptHook(hook("Stop")));
  auto afterPending = events();
  EXPECT_EQ(afterPending.back().Type, "error");
  EXPECT_EQ(afterPending.back().State, "native_turn_identity_unavailable");
  EXPECT_EQ(afterPending.back().RunID, "run-9");
  EXPECT_EQ(s->view().State, "idle");

  // Authority gone: every hook is refused.
  refuse = true;
  auto res = s->eng->acceptHook(hook("Notification"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), kErrAuthorityEnded.message());
  refuse = false;
}

TEST_F(ClaudeEngineTest, SessionEndHookEndsTheSession) {
  startReady();
  ASSERT_FALSE(send("end", "run-2").error);
  waitEvent("exit", "exited");
  EXPECT_EQ(s->view().State, "exited");
  EXPECT_FALSE(s->view().Caps.Send);
  // The hook and the terminal helper's report both end it; one exit event.
  std::this_thread::sleep_for(300ms);
  size_t exits = 0;
  for (const auto& e : events()) exits += e.Type == "exit";
  EXPECT_EQ(exits, 1u);
  ASSERT_EQ(terminal->exit.wait_for(30s), std::future_status::ready);
}

TEST_F(ClaudeEngineTest, ClaudeThatDiesMidTurnEndsTheSession) {
  startReady();
  ASSERT_FALSE(send("die", "run-2").error);
  auto got = waitEvent("exit", "exited");
  EXPECT_EQ(got.back().Type, "exit");
  EXPECT_EQ(s->view().State, "exited");
  ASSERT_EQ(terminal->exit.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(terminal->exit.get().code, 1);  // the CLI failed
  auto sent = send("more", "run-3");
  EXPECT_TRUE(sent.error);
}

TEST_F(ClaudeEngineTest, ClaudeThatNeverAnswersIsStoppedWithEverythingItStarted) {
  startReady();
  ASSERT_FALSE(send("hang", "run-2").error);
  log.waitSteps("notification", 3);
  auto busy = send("more", "run-2");
  ASSERT_TRUE(busy.error);
  EXPECT_EQ(busy.error->message(), kErrActiveTurn.message());
  auto out = stop();
  EXPECT_FALSE(out.error) << out.error->message();
  EXPECT_TRUE(out.view.StopConfirmed);
  EXPECT_EQ(out.view.State, "stopped");
  ASSERT_EQ(terminal->exit.wait_for(30s), std::future_status::ready);
  for (pid_t pid : log.pids()) EXPECT_TRUE(eventually([&] { return processGone(pid); }));
}

TEST_F(ClaudeEngineTest, FloodOfDisplayedPiecesKeepsTheRingBounded) {
  startReady();
  // 40 pieces of the largest size make 5 MiB of text.
  ASSERT_FALSE(send("flood 40", "run-2").error);
  std::vector<Event> got;
  ASSERT_TRUE(eventually(
      [&] {
        got = events();
        return !got.empty() && got.back().Type == "turn_completed" && got.back().RunID == "run-2";
      },
      180s));
  size_t bytes = 0;
  for (const auto& e : got) bytes += e.Text.size();
  EXPECT_LE(bytes, kRingBytes);
  EXPECT_GT(got.front().Seq, 1u);
  EXPECT_EQ(got.back().Seq, got.front().Seq + got.size() - 1);
  std::set<std::string> pieces;
  for (const auto& e : got)
    if (e.Type == "assistant_delta") pieces.insert(e.Text);
  EXPECT_EQ(pieces.size(), got.size() - 1);
  SessionRequest req;
  req.binding = s->binding;
  req.SessionID = s->id;
  auto page = manager->Events(base::background(), req);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Truncated);
}

TEST_F(ClaudeEngineTest, GarbageOnTheMCPConnectionDropsItUntilClaudeConnectsAgain) {
  startReady();
  ASSERT_FALSE(send("garbage", "run-2").error);
  // The connection ends; Claude connects again and acknowledges the new probe.
  waitEvent("ready", "idle", 2);
  auto got = waitEvent("turn_completed", "idle", 2);
  EXPECT_EQ(got.back().RunID, "run-2");
  EXPECT_GE(log.steps("mcp_child").size(), 2u);
  EXPECT_TRUE(s->view().Caps.Send);
  auto sent = send("again", "run-3");
  ASSERT_FALSE(sent.error) << sent.error->message();
  got = waitEvent("turn_completed", "idle", 3);
  EXPECT_EQ(got[got.size() - 2].Text, "echo: again");
}

TEST_F(ClaudeEngineTest, StartWithoutATerminalFailsAfterTheFilesAreWritten) {
  makeManager(true);
  // A terminal that never runs the command file.
  class deadTerminal : public TerminalLauncher {
   public:
    base::Status Launch(const base::ContextPtr&, const TerminalRequest&) override {
      return base::fail(kErrCapability);
    }
  };
  Options o = manager->options();
  o.Terminal = std::make_shared<deadTerminal>();
  manager->Close();
  auto m = Manager::New(base::background(), o);
  ASSERT_TRUE(m);
  manager = *m;
  auto out = start("hello");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "visible Terminal launch failed: " + kErrCapability.message());
  EXPECT_EQ(out.view.State, "error");
  EXPECT_TRUE(out.view.SessionID.size() > 0);
  auto s2 = manager->find(out.view.SessionID);
  ASSERT_TRUE(s2);
  EXPECT_TRUE(fs::exists(s2->dir + "/mcp.json"));
  EXPECT_TRUE(fs::exists(s2->dir + "/hooks.json"));
  SessionRequest req;
  req.binding = testBinding();
  req.SessionID = s2->id;
  auto page = manager->Events(base::background(), req);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Events.empty());
}

}  // namespace
}  // namespace rizodiv::cli

// --- A Claude session driven by the service's CLI actions over the lane ---

namespace rizodiv::cli {
namespace {

class ClaudeOverTheLaneTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    workspace = fs::canonical(workspace_.path()).string();
    installFakeClaude(bin_.path());
    // A Codex this build has no engine for.
    std::string codex = bin_.path() + "/codex";
    std::ofstream(codex) << "#!/bin/sh\necho codex-cli 0.170.0\n";
    ::chmod(codex.c_str(), 0755);
    env_.emplace_back("PATH", bin_.path() + ":" + std::getenv("PATH"));
    env_.emplace_back("FAKE_CLAUDE_LOG", log.path());
    setExecutableOverride(kProgramBinary);
    shareFolders({workspace});
    allowCLIAgent(*app_);
    window_ = std::make_shared<webhost::RuntimeContext>();
    window_->ctx = base::background();
    std::lock_guard lock(app_->mu);
    app_->ctx = window_;
  }
  void TearDown() override {
    CloudFixture::TearDown();
    clearExecutableOverrideForTest();
    for (pid_t pid : log.pids())
      EXPECT_TRUE(eventually([&] { return processGone(pid); }, 30s)) << "pid " << pid << " left";
  }

  // A terminal that runs its command file without a window, as x-terminal-emulator.
  void headlessTerminal() {
    std::string path = bin_.path() + "/x-terminal-emulator";
    std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = -e ] && shift\nexec /bin/sh \"$1\"\n";
    ::chmod(path.c_str(), 0755);
    // A terminal is offered only on a desktop that answers.
    if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
    auto display = testing_peers::XvfbDisplay::start();
    ASSERT_TRUE(display) << display.error().message();
    desktop_.emplace(std::move(*display));
    env_.emplace_back("DISPLAY", desktop_->name());
  }

  void connect() {
    signIn(deviceToken("u1", 4000000000));
    startTunnel(*app_);
    ASSERT_TRUE(waitHello());
    ASSERT_TRUE(waitStatus("connected"));
  }

  // One CLI action from the service; its result.
  nlohmann::json command(const std::string& action, nlohmann::json extra = {}) {
    return commandResult(cliCommand(action, extra), "c" + std::to_string(++commands_), 120s);
  }

  // The person allows the channel when asked.
  void allowChannel() {
    std::shared_ptr<wsWriter> writer;
    {
      std::lock_guard lock(app_->mu);
      writer = app_->ws;
    }
    ASSERT_TRUE(writer && writer->shells->cli);
    writer->shells->cli->consent->prompt = [this](const webhost::RuntimeContextPtr&,
                                                  const std::string& message) {
      ++asked;
      EXPECT_NE(message.find("Reviewed package SHA-256: "), std::string::npos);
      return base::Result<bool>(true);
    };
  }

  // The event pages the service received for `session`, in order.
  std::vector<nlohmann::json> published(const std::string& session) {
    std::vector<nlohmann::json> out;
    for (const auto& call : httpCalls("/api/local-cli/session-events")) {
      const auto& page = call["json"];
      if (page.value("session_id", "") != session) continue;
      EXPECT_EQ(call["headers"].value("authorization", ""), "Bearer " + credential);
      for (const auto& e : page["events"]) out.push_back(e);
    }
    return out;
  }

  // Starts a session through the service and runs the first turn.
  void startAndRunOneTurn() {
    auto status = command("cli_agent_status");
    ASSERT_TRUE(status["workspaces"].is_array() && !status["workspaces"].empty()) << status;
    bool claudeReady = false;
    for (const auto& p : status["providers"]) {
      if (p["provider"] == "claude_cli") {
        EXPECT_EQ(p["version"], "2.1.300 (Claude Code)");
        claudeReady = p.value("setup_required", "") == "" && p["capabilities"]["send"] == true;
      }
    }
    EXPECT_TRUE(claudeReady) << status;
    allowChannel();
    auto started = command("cli_agent_start", {{"provider", "claude_cli"},
                                               {"workspace_id", status["workspaces"][0]["id"]},
                                               {"request_id", "r1"},
                                               {"message", "hello"},
                                               {"relay_credential", credential}});
    ASSERT_FALSE(started.contains("error")) << started;
    EXPECT_EQ(started["state"], "requires_native_channel_ack");
    EXPECT_EQ(started["capabilities"]["visible_terminal"], true);
    EXPECT_EQ(asked, 1);
    session = started["session_id"];
    std::vector<nlohmann::json> events;
    ASSERT_TRUE(eventually(
        [&] {
          events = published(session);
          return events.size() >= 4;
        },
        120s))
        << nlohmann::json(events);
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e["type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"setup_required", "ready", "assistant_delta",
                                               "turn_completed"}));
    EXPECT_EQ(events[2]["text"], "echo: hello");
    EXPECT_EQ(events[3]["run_id"], "run-1");
  }

  base::TempDir workspace_, bin_;
  std::string workspace;
  std::optional<testing_peers::XvfbDisplay> desktop_;
  std::list<base::ScopedEnv> env_;
  FakeClaudeLog log{bin_.path() + "/claude.log"};
  webhost::RuntimeContextPtr window_;
  const std::string credential = "clir_" + std::string(40, 'k');
  std::string session;
  int commands_ = 0;
  std::atomic<int> asked{0};
};

TEST_F(ClaudeOverTheLaneTest, ServiceStartsSendsReadsAndStopsAClaudeSession) {
  ASSERT_NO_FATAL_FAILURE(headlessTerminal());
  if (IsSkipped()) return;
  connect();
  ASSERT_NO_FATAL_FAILURE(startAndRunOneTurn());

  auto sent = command(
      "cli_agent_send",
      {{"session_id", session}, {"request_id", "s1"}, {"message", "more"}, {"run_id", "run-1"}});
  ASSERT_FALSE(sent.contains("error")) << sent;
  EXPECT_EQ(sent["state"], "running");
  auto page = nlohmann::json();
  ASSERT_TRUE(eventually(
      [&] {
        page = command("cli_agent_events", {{"session_id", session}, {"after", 4}});
        return page["events"].size() >= 2;
      },
      120s))
      << page;
  EXPECT_EQ(page["events"][0]["text"], "echo: more");
  EXPECT_EQ(page["events"][1]["type"], "turn_completed");
  EXPECT_EQ(page["state"], "idle");

  auto stopped = command("cli_agent_stop", {{"session_id", session}});
  ASSERT_FALSE(stopped.contains("error")) << stopped;
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["stop_confirmed"], true);
  for (pid_t pid : log.pids()) EXPECT_TRUE(eventually([&] { return processGone(pid); }));
}

TEST_F(ClaudeOverTheLaneTest, ClaudeRunsInARealTerminalWindow) {
  if (!testing_peers::XvfbDisplay::installed() || ::access("/usr/bin/xterm", X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb and xterm";
  auto display = testing_peers::XvfbDisplay::start();
  ASSERT_TRUE(display) << display.error().message();
  env_.emplace_back("DISPLAY", display->name());
  ASSERT_EQ(::symlink("/usr/bin/xterm", (bin_.path() + "/x-terminal-emulator").c_str()), 0);
  connect();
  ASSERT_NO_FATAL_FAILURE(startAndRunOneTurn());
  // Claude ran under the terminal's pseudo-terminal.
  auto started = log.steps("start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["tty"], true);
  auto stopped = command("cli_agent_stop", {{"session_id", session}});
  EXPECT_EQ(stopped["stop_confirmed"], true) << stopped;
}

}  // namespace
}  // namespace rizodiv::cli
