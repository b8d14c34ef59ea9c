#include "rizodiv/cli/cli_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/testing/temp_dir.h"
#include "rizodiv/cli/cli_test_engine.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace = std::filesystem::canonical(dir_.path()).string();
    Options o;
    o.Authorize = [this](const base::ContextPtr&, const Binding&) -> base::Status {
      if (refuse) return base::fail("agent no longer shared");
      return {};
    };
    o.ResolveWorkspace = [this](const base::ContextPtr&, const Binding&,
                                const std::string& id) -> base::Result<std::string> {
      if (id != "ws") return base::fail("unknown");
      return workspace;
    };
    o.RuntimeRoot = dir_.path();
    o.Engines = [this](const std::string& provider) -> base::Result<std::shared_ptr<engine>> {
      if (provider != "claude_cli" && provider != "codex_cli") return base::fail(kErrCapability);
      auto e = std::make_shared<fakeEngine>();
      e->failStart = failStart;
      e->terminal = terminal;
      e->failStop = failStop;
      engines.push_back(e);
      return std::shared_ptr<engine>(e);
    };
    o.OnEvent = [this](const Binding&, const std::string&, const Event& e) {
      seen.push_back(e.Seq);
    };
    auto m = Manager::New(base::background(), o);
    ASSERT_TRUE(m);
    manager = *m;
  }

  static Binding binding(std::string run = "run-1") { return testBinding(std::move(run)); }
  base::Result<nlohmann::json> handle(const std::string& action, const nlohmann::json& args,
                                      const Binding& b = binding()) {
    return manager->Handle(base::background(), b, action, args);
  }
  nlohmann::json start(const std::string& request = "r1", const std::string& message = "hi",
                       const Binding& b = binding(), const std::string& provider = "claude_cli") {
    auto out = handle("cli_agent_start",
                      {{"provider", provider},
                       {"workspace_id", "ws"},
                       {"request_id", request},
                       {"message", message}},
                      b);
    return out ? *out : nlohmann::json{{"error", out.error().message()}};
  }

  base::TempDir dir_;
  std::string workspace;
  std::atomic<bool> refuse{false};
  bool failStart = false;
  bool terminal = false, failStop = false;
  std::vector<std::shared_ptr<fakeEngine>> engines;
  std::vector<uint64_t> seen;
  std::shared_ptr<Manager> manager;
};

TEST(BindingTest, ValidityAndIdentity) {
  Binding b;
  b.CompanyID = b.AgentID = b.AgentSlug = b.ConversationID = b.DeviceID = b.OwnerID = "x";
  b.RunID = "r";
  EXPECT_TRUE(b.valid());
  Binding noRun = b;
  noRun.RunID.clear();
  EXPECT_FALSE(noRun.valid());
  noRun.ConnectionID = "123e4567-e89b-12d3-a456-426614174000";
  noRun.ConnectionGeneration = "123e4567-e89b-12d3-a456-426614174001";
  EXPECT_TRUE(noRun.valid());
  Binding longRun = b;
  longRun.RunID = std::string(257, 'r');
  EXPECT_FALSE(longRun.valid());
  Binding slugLF = b;
  slugLF.AgentSlug = "a\nb";
  EXPECT_FALSE(slugLF.valid());

  Binding other = b;
  other.RunID = "another";
  other.AgentSlug = "y";
  EXPECT_EQ(other.identity(), b.identity());
  other.Generation = 2;
  EXPECT_NE(other.identity(), b.identity());
}

TEST(CleanTextTest, DropsControlsRepairsAndCuts) {
  EXPECT_EQ(cleanText("a\tb\nc\rd\x01\x7f"
                      "e\xc2\x85"
                      "f"),
            "a\tb\ncdef");
  EXPECT_EQ(cleanText("bad\xff"), "bad\xef\xbf\xbd");
  EXPECT_EQ(cleanText(std::string(200000, 'x')).size(), 131072u);
}

TEST_F(ManagerTest, RingKeepsTheLatestEventsAndPages) {
  auto view = start();
  ASSERT_EQ(view["state"], "idle") << view;
  auto s = manager->find(view["session_id"]);
  for (int i = 0; i < 599; ++i) s->emit(event("message", "e"));
  s->emit(event("message", "", std::string(257, 't')));  // dropped: turn id too long

  auto page = handle("cli_agent_events", {{"session_id", view["session_id"]}, {"after", 0}});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ((*page)["truncated"], true);
  EXPECT_EQ((*page)["events"][0]["seq"], 89);
  EXPECT_EQ((*page)["events"].size(), 128u);
  EXPECT_EQ((*page)["next"], 216);
  page = handle("cli_agent_events",
                {{"session_id", view["session_id"]}, {"after", 88}, {"limit", 500}});
  EXPECT_EQ((*page)["truncated"], false);
  EXPECT_EQ((*page)["events"].size(), 128u);
  page = handle("cli_agent_events", {{"session_id", view["session_id"]}, {"after", 598}});
  EXPECT_EQ((*page)["events"].size(), 2u) << "600 is the last number";

  for (const nlohmann::json& bad : {nlohmann::json(1.5), nlohmann::json(-1),
                                    nlohmann::json(9007199254740992ULL), nlohmann::json("5")}) {
    auto refused = handle("cli_agent_events", {{"session_id", view["session_id"]}, {"after", bad}});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "invalid event cursor") << bad;
  }
  ASSERT_EQ(seen.size(), 600u);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i + 1) << "in order, no gaps";
}

TEST_F(ManagerTest, StartsAreIdempotentAndContinueIdleSessions) {
  auto first = start("r1", "hello");
  auto again = start("r1", "hello");
  EXPECT_EQ(again["session_id"], first["session_id"]);
  EXPECT_EQ(again["event_cursor"], first["event_cursor"]);
  EXPECT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0]->starts, 1);
  EXPECT_EQ(start("r1", "other")["error"], kErrAuthorityEnded.message());

  // A new run of the same conversation continues the idle session.
  auto next = start("r2", "more", binding("run-2"));
  EXPECT_EQ(next["session_id"], first["session_id"]);
  EXPECT_EQ(next["state"], "running");
  EXPECT_EQ(next["event_cursor"], 1) << "the events before the new run";
  EXPECT_EQ(engines[0]->sends, 1);
  EXPECT_EQ(start("r3", "busy", binding("run-3"))["error"], kErrActiveTurn.message());
  EXPECT_EQ(start("r4", "x", binding("run-4"), "codex_cli")["error"],
            "stop the existing conversation runtime before changing provider or workspace");

  // The previous run no longer reaches the session.
  auto old =
      handle("cli_agent_send",
             {{"session_id", first["session_id"]}, {"request_id", "s1"}, {"message", "late"}});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), kErrAuthorityEnded.message());
}

TEST_F(ManagerTest, SendsRepeatAndStopEndsTheSession) {
  auto view = start();
  const nlohmann::json id = view["session_id"];
  auto send = [&](const std::string& request, const std::string& message) {
    return handle("cli_agent_send",
                  {{"session_id", id}, {"request_id", request}, {"message", message}});
  };
  ASSERT_TRUE(send("s1", "one"));
  ASSERT_TRUE(send("s1", "one"));
  EXPECT_EQ(engines[0]->sends, 1) << "a repeat does not reach the engine";
  EXPECT_EQ(send("s1", "two").error().message(), "request ID was already used for another message");
  EXPECT_EQ(send("s2", "   ").error().message(), "invalid CLI message");
  EXPECT_EQ(send("s3", std::string(131073, 'm')).error().message(), "invalid CLI message");

  auto stopped = handle("cli_agent_stop", {{"session_id", id}});
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ((*stopped)["state"], "stopped");
  EXPECT_EQ(engines[0]->stops, 1);
  EXPECT_EQ(send("s4", "after").error().message(), kErrCapability.message());
  auto page = handle("cli_agent_events", {{"session_id", id}});
  EXPECT_EQ((*page)["state"], "stopped");
  EXPECT_EQ((*page)["events"].size(), 2u) << "a stopped session's events stay readable";

  // The identity is free again: a new start makes a new session.
  auto fresh = start("r9", "again", binding("run-9"));
  EXPECT_NE(fresh["session_id"], id);
}

// A stop is confirmed once everything the session ran has ended: its terminal
// child's exit acknowledged or, for a session without one, its engine stopped.
TEST_F(ManagerTest, StopIsConfirmedOnceWhatTheSessionRanHasEnded) {
  struct Case {
    std::string name;
    bool terminal, failStop, confirmed;
  };
  const std::vector<Case> cases = {
      {"terminal child that acknowledges its exit", true, false, true},
      {"no terminal child", false, false, true},
      {"no terminal child, engine could not stop", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terminal = c.terminal;
    failStop = c.failStop;
    Binding b = binding();
    b.ConversationID = "conv " + c.name;
    auto view = start("r1", "hi", b);
    ASSERT_FALSE(view.contains("error")) << view;
    auto out = manager->Stop(base::background(), {b, view["session_id"], "", ""});
    EXPECT_EQ(out.view.State, "stopped");
    EXPECT_EQ(out.view.StopConfirmed, c.confirmed);
    EXPECT_EQ(toJson(out.view).value("stop_confirmed", false), c.confirmed);
    EXPECT_EQ(out.error.has_value(), c.failStop);
  }
}

TEST_F(ManagerTest, FailedEngineStartIsRemembered) {
  failStart = true;
  auto first = handle(
      "cli_agent_start",
      {{"provider", "claude_cli"}, {"workspace_id", "ws"}, {"request_id", "r1"}, {"message", ""}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "engine could not start");
  auto again = manager->Start(base::background(), {binding(), "claude_cli", "ws", "r1", ""});
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->message(), "engine could not start");
  EXPECT_EQ(again.view.State, "error");
  EXPECT_EQ(engines.size(), 1u);
  EXPECT_EQ(start("r2", "x", binding(), "other")["error"], kErrCapability.message());
}

TEST_F(ManagerTest, WatchdogRetiresSessionsThatLoseAuthority) {
  auto view = start();
  auto s = manager->find(view["session_id"]);
  refuse = true;
  // The watchdog marks the session stopped, then stops its engine: wait for both.
  auto until = std::chrono::steady_clock::now() + 20s;
  while ((s->view().State != "stopped" || engines[0]->stops == 0) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s->view().State, "stopped");
  EXPECT_EQ(engines[0]->stops, 1);
}

TEST_F(ManagerTest, CloseEndsEveryAction) {
  auto view = start();
  ASSERT_TRUE(manager->Close());
  ASSERT_TRUE(manager->Close());
  EXPECT_EQ(manager->find(view["session_id"])->view().State, "stopped");
  auto page = handle("cli_agent_events", {{"session_id", view["session_id"]}});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), kErrAuthorityEnded.message());
  EXPECT_EQ(start("r5", "x", binding("run-5"))["error"], kErrAuthorityEnded.message());
}

TEST(CanonicalWorkspaceChildTest, StaysInsideTheRoot) {
  base::TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directory(root + "/sub");
  std::filesystem::create_directory_symlink("/", root + "/escape");
  EXPECT_EQ(*canonicalWorkspaceChild(root, root), root);
  EXPECT_EQ(*canonicalWorkspaceChild(root, root + "/sub"), root + "/sub");
  EXPECT_FALSE(canonicalWorkspaceChild(root, root + "/escape"));
  EXPECT_FALSE(canonicalWorkspaceChild(root, root + "/missing"));
  EXPECT_FALSE(canonicalWorkspaceChild(root, "relative"));
}

}  // namespace
}  // namespace rizodiv::cli
