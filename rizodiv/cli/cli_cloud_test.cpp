// The service's CLI actions over the real cloud lane: the fake service sends
// every "cli_agent_*" command the way the cloud does, and reads the event
// pages the program publishes back to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "rizodiv/cli/cli_lane.h"
#include "rizodiv/cli/cli_test_engine.h"
#include "rizodiv/entry.h"
#include "testing/cloud_fixture.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;
using testing_peers::eventually;

class CLIOverTheLaneTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    setExecutableOverride(RIZODIV_BINARY);
    shareFolders({std::filesystem::canonical(workspace_.path()).string()});
    allowCLIAgent(*app_);
    app_->cliEngines = [this](const std::string&) -> base::Result<std::shared_ptr<engine>> {
      auto e = std::make_shared<fakeEngine>();
      e->terminal = true;
      std::lock_guard lock(enginesMu_);
      engines_.push_back(e);
      return std::shared_ptr<engine>(e);
    };
  }
  void TearDown() override {
    CloudFixture::TearDown();
    clearExecutableOverrideForTest();
  }

  void connect() {
    signIn(deviceToken("u1", 4000000000));
    startTunnel(*app_);
    ASSERT_TRUE(waitHello());
    ASSERT_TRUE(waitStatus("connected"));
  }

  // One CLI action sent by the service; the program's result.
  nlohmann::json command(const std::string& action, const nlohmann::json& extra = {}) {
    return send(cliCommand(action, extra));
  }
  nlohmann::json send(const nlohmann::json& cmd) {
    return commandResult(cmd, "c" + std::to_string(++commands_));
  }

  std::string start(const std::string& request = "r1") {
    auto status = command("cli_agent_status");
    EXPECT_TRUE(status["workspaces"].is_array() && !status["workspaces"].empty()) << status;
    ws = status["workspaces"][0].value("id", "");
    auto started = command("cli_agent_start", {{"provider", "claude_cli"},
                                               {"workspace_id", ws},
                                               {"request_id", request},
                                               {"message", "hello"},
                                               {"relay_credential", credential}});
    EXPECT_FALSE(started.contains("error")) << started;
    return started.value("session_id", "");
  }

  // The event pages the service received for `session`, in order.
  std::vector<nlohmann::json> pages(const std::string& session) {
    std::vector<nlohmann::json> out;
    for (const auto& call : httpCalls("/api/local-cli/session-events")) {
      if (call["json"].value("session_id", "") == session) out.push_back(call);
    }
    return out;
  }
  std::vector<nlohmann::json> published(const std::string& session) {
    std::vector<nlohmann::json> out;
    for (const auto& call : pages(session)) {
      for (const auto& e : call["json"]["events"]) out.push_back(e);
    }
    return out;
  }
  int engineStops() {
    std::lock_guard lock(enginesMu_);
    int n = 0;
    for (const auto& e : engines_) n += e->stops;
    return n;
  }

  base::TempDir workspace_;
  std::string ws;
  const std::string credential = "clir_" + std::string(32, 'q');
  int commands_ = 0;
  std::mutex enginesMu_;
  std::vector<std::shared_ptr<fakeEngine>> engines_;
};

TEST_F(CLIOverTheLaneTest, ServiceStartsSendsReadsAndStopsASession) {
  connect();
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  auto sent = command("cli_agent_send",
                      {{"session_id", id}, {"request_id", "s1"}, {"message", "more"}});
  ASSERT_FALSE(sent.contains("error")) << sent;
  ASSERT_TRUE(eventually([&] { return published(id).size() >= 2; }, 60s));

  // Each page carries one event, numbered from 1, with the session's scoped
  // credential.
  auto calls = pages(id);
  ASSERT_EQ(calls.size(), 2u);
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& page = calls[i]["json"];
    EXPECT_EQ(calls[i]["method"], "POST");
    EXPECT_EQ(calls[i]["headers"].value("authorization", ""), "Bearer " + credential);
    EXPECT_EQ(calls[i]["headers"].value("content-type", ""), "application/json");
    EXPECT_EQ(page["next"], i + 1);
    EXPECT_EQ(page["truncated"], false);
    ASSERT_EQ(page["events"].size(), 1u);
    EXPECT_EQ(page["events"][0]["seq"], i + 1);
  }
  EXPECT_EQ(calls[0]["json"]["events"][0]["text"], "hello");
  EXPECT_EQ(calls[1]["json"]["events"][0]["text"], "more");

  auto events = command("cli_agent_events", {{"session_id", id}, {"after", 1}, {"limit", 10}});
  ASSERT_EQ(events["events"].size(), 1u) << events;
  EXPECT_EQ(events["events"][0]["text"], "more");
  EXPECT_EQ(events["next"], 2);

  auto stopped = command("cli_agent_stop", {{"session_id", id}});
  EXPECT_EQ(stopped["state"], "stopped") << stopped;
  EXPECT_EQ(stopped["stop_confirmed"], true) << stopped;
  EXPECT_EQ(engineStops(), 1);
  // Once its last event is accepted, its publication retires and takes the
  // credential with it.
  std::shared_ptr<localCLIState> state;
  {
    std::lock_guard lock(app_->mu);
    state = app_->ws->shells->cli;
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(state->mu);
    return state->retiredPublications.contains(id) && state->credentials.empty();
  }));
  std::lock_guard lock(state->mu);
  EXPECT_FALSE(state->failed);
}

TEST_F(CLIOverTheLaneTest, BadCommandsAreRefusedWithTheirCodes) {
  connect();
  const std::string id = start();
  ASSERT_TRUE(eventually([&] { return published(id).size() == 1; }, 60s));
  const std::string startMissing = "invalid CLI start request";
  const std::string noCredential = "Missing scoped CLI relay credential";
  const std::string authority = "CLI session authority ended or does not match";
  auto startWith = [&](nlohmann::json fields) {
    nlohmann::json args = {{"provider", "claude_cli"},
                           {"workspace_id", ws},
                           {"request_id", "r2"},
                           {"message", "x"},
                           {"relay_credential", credential},
                           {"conversation_id", "conv-2"}};
    for (const auto& [k, v] : fields.items()) {
      if (v.is_null()) {
        args.erase(k);
      } else {
        args[k] = v;
      }
    }
    return command("cli_agent_start", args);
  };
  auto without = [](nlohmann::json cmd, const std::string& key) {
    cmd.erase(key);
    return cmd;
  };
  struct Case {
    std::string name;
    nlohmann::json reply;
    std::string code, error;
  };
  const std::vector<Case> cases = {
      {"start without request id", startWith({{"request_id", nullptr}}), "cli_action_failed",
       startMissing},
      {"start with a numeric request id", startWith({{"request_id", 7}}), "cli_action_failed",
       startMissing},
      {"start without workspace", startWith({{"workspace_id", nullptr}}), "cli_action_failed",
       startMissing},
      {"start without credential", startWith({{"relay_credential", nullptr}}),
       "cli_not_authorized", noCredential},
      {"start with a numeric credential", startWith({{"relay_credential", 12345}}),
       "cli_not_authorized", noCredential},
      {"send with a list for message",
       command("cli_agent_send",
               {{"session_id", id}, {"request_id", "s1"}, {"message", nlohmann::json{"x"}}}),
       "cli_action_failed", "invalid CLI message"},
      {"send to a numeric session id",
       command("cli_agent_send", {{"session_id", 42}, {"request_id", "s2"}, {"message", "x"}}),
       "cli_action_failed", "CLI session not found"},
      {"send from another conversation",
       command("cli_agent_send", {{"session_id", id},
                                  {"conversation_id", "conv-2"},
                                  {"request_id", "s3"},
                                  {"message", "x"}}),
       "cli_action_failed", authority},
      {"stop for another run",
       command("cli_agent_stop", {{"session_id", id}, {"run_id", "run-2"}}), "cli_action_failed",
       authority},
      {"events with a numeric company",
       command("cli_agent_events", {{"session_id", id}, {"company_id", 5}}), "cli_action_failed",
       authority},
      {"events after a negative cursor",
       command("cli_agent_events", {{"session_id", id}, {"after", -1}}), "cli_action_failed",
       "invalid event cursor"},
      {"events after a fraction", command("cli_agent_events", {{"session_id", id}, {"after", 1.5}}),
       "cli_action_failed", "invalid event cursor"},
      {"events after a text", command("cli_agent_events", {{"session_id", id}, {"after", "1"}}),
       "cli_action_failed", "invalid event cursor"},
      {"numeric action", send(cliCommand("x", {{"action", 3}})), "", "unknown_action: "},
      {"no device id", send(without(cliCommand("cli_agent_status"), "device_id")),
       "cli_not_authorized", ""},
      {"an agent not shared here", command("cli_agent_status", {{"agent_slug", "bob"}}),
       "cli_not_authorized", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.value("code", ""), c.code) << c.name << ": " << c.reply;
    if (!c.error.empty()) {
      EXPECT_EQ(c.reply.value("error", ""), c.error) << c.name;
    }
  }

  // None of it touched the session: it still takes messages and publishes
  // them after its first event, and no other session was made.
  auto sent = command("cli_agent_send",
                      {{"session_id", id}, {"request_id", "s9"}, {"message", "still"}});
  EXPECT_EQ(sent["state"], "idle") << sent;
  ASSERT_TRUE(eventually([&] { return published(id).size() == 2; }, 60s));
  EXPECT_EQ(published(id)[1]["text"], "still");
  std::lock_guard lock(enginesMu_);
  EXPECT_EQ(engines_.size(), 1u);
}

TEST_F(CLIOverTheLaneTest, PublishingEndsWithTheConnection) {
  // The service answers every page 503, so the page is retried each second.
  cloud_.route("POST", "/api/local-cli/session-events",
               {{{"status", 503}, {"json", {{"detail", "busy"}}}}});
  connect();
  const std::string id = start();
  ASSERT_TRUE(eventually([&] { return pages(id).size() == 1; }, 60s));
  ASSERT_TRUE(eventually(
      [&] {
        clock_.advance(1s);
        std::this_thread::sleep_for(20ms);
        return pages(id).size() >= 2;
      },
      60s));

  // The service drops the connection: the session's manager closes and stops
  // it, and nothing more is posted for it, neither by the old retry nor after
  // the lane reconnects.
  std::string runtimeFolder;
  {
    std::lock_guard lock(app_->mu);
    runtimeFolder = app_->ws->shells->cli->manager->dir();
  }
  ASSERT_TRUE(std::filesystem::is_directory(runtimeFolder));
  ASSERT_TRUE(cloud_.drop());
  ASSERT_TRUE(eventually([&] { return engineStops() == 1; }, 60s));
  const size_t posted = pages(id).size();
  ASSERT_TRUE(helloAfterWaits(60s));
  ASSERT_TRUE(waitStatus("connected"));
  for (int i = 0; i < 3; ++i) {
    clock_.advance(1s);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(pages(id).size(), posted);
  // Nor is anything of the old connection's left in the runtime folder.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(runtimeFolder); }, 60s))
      << runtimeFolder;

  // The new connection does not know the old session.
  auto events = command("cli_agent_events", {{"session_id", id}});
  EXPECT_EQ(events["code"], "cli_action_failed") << events;
  EXPECT_EQ(events["error"], "CLI session not found");
}

}  // namespace
}  // namespace rizodiv::cli
