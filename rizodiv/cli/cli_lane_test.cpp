#include "rizodiv/cli/cli_lane.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/http_client.h"
#include "base/json.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/account/device_api.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/cli/cli_services.h"
#include "rizodiv/cli/cli_test_engine.h"
#include "rizodiv/cli/codex_test_peers.h"
#include "rizodiv/command_road_testing.h"
#include "rizodiv/files/shell_scope.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/lane_writer.h"
#include "testing/app_fixture.h"
#include "testing/fake_tokens.h"
#include "testing/python_peer.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;

// testing/cli_relay.py: the service's relay endpoints on loopback HTTP.
class RelayPeer {
 public:
  RelayPeer() : peer_("cli_relay.py", {}) {
    origin = "http://127.0.0.1:" + std::to_string(peer_.port());
  }
  // Every request the relay received, oldest first.
  nlohmann::json log() const {
    base::HttpRequest req;
    req.url = origin + "/log";
    auto resp = base::httpDo(req);
    if (!resp) return nullptr;
    auto parsed = base::parseJson(resp->body);
    return parsed ? *parsed : nlohmann::json();
  }
  // Waits until the relay has received `n` requests.
  nlohmann::json waitLog(size_t n) const {
    auto until = std::chrono::steady_clock::now() + 30s;
    nlohmann::json l;
    while (std::chrono::steady_clock::now() < until) {
      l = log();
      if (l.is_array() && l.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return l;
  }

  testing_peers::PythonPeer peer_;
  std::string origin;
};

class CLILaneTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    workspace = std::filesystem::canonical(workspace_.path()).string();
    token = testing_peers::deviceToken("u1", 4000000000);
    shareFolders({workspace});
    allowCLIAgent(*app_);
    {
      std::lock_guard lock(app_->mu);
      app_->server = relay.origin + "/";
      app_->token = token;
      app_->ws = lane.writer;
    }
    app_->cliEngines = [](const std::string&) -> base::Result<std::shared_ptr<engine>> {
      return std::shared_ptr<engine>(std::make_shared<fakeEngine>());
    };
    initializeCLILane(*app_, lane.writer->shells, lane.writer, relay.origin + "/", token, nullptr);
  }

  // The connection ends with the test, and with it what its CLI state runs.
  void TearDown() override { lane.writer->close(); }

  nlohmann::json command(const std::string& action, nlohmann::json extra = {}) {
    return cliCommand(action, extra);
  }
  nlohmann::json run(const nlohmann::json& cmd) {
    return executeCLIInScope(*app_, lane.writer->shells, cmd);
  }
  std::string workspaceID() {
    auto status = run(command("cli_agent_status"));
    return status["workspaces"][0]["id"];
  }

  RelayPeer relay;
  base::TempDir workspace_;
  std::string workspace;
  std::string token;
  road_testing::KeptLane lane{clock_};
};

TEST_F(CLILaneTest, StartPublishesEveryEventToTheRelayInOrder) {
  const std::string secret = "clir_" + std::string(4091, 's');
  auto started = run(command("cli_agent_start", {{"provider", "claude_cli"},
                                                 {"workspace_id", workspaceID()},
                                                 {"request_id", "r1"},
                                                 {"message", "hello"},
                                                 {"relay_credential", secret}}));
  ASSERT_EQ(started["state"], "idle") << started;
  const std::string id = started["session_id"];
  auto sent = run(
      command("cli_agent_send", {{"session_id", id}, {"request_id", "s1"}, {"message", "more"}}));
  ASSERT_FALSE(sent.contains("error")) << sent;

  auto log = relay.waitLog(2);
  ASSERT_EQ(log.size(), 2u) << log;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(log[i]["path"], "/api/local-cli/session-events");
    EXPECT_EQ(log[i]["authorization"], "Bearer " + secret);
    EXPECT_EQ(log[i]["content_type"], "application/json");
    EXPECT_EQ(log[i]["body"]["session_id"], id);
    EXPECT_EQ(log[i]["body"]["next"], i + 1);
    EXPECT_EQ(log[i]["body"]["events"][0]["seq"], i + 1);
  }
  EXPECT_EQ(log[1]["body"]["events"][0]["text"], "more");

  auto page = run(command("cli_agent_events", {{"session_id", id}, {"after", 1}}));
  ASSERT_EQ(page["events"].size(), 1u) << page;
  EXPECT_EQ(page["events"][0]["type"], "message");

  // A liveness page carries the cursor once the heartbeat passes.
  clock_.advance(61s);
  log = relay.waitLog(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2]["body"]["events"], nlohmann::json::array());
  EXPECT_EQ(log[2]["body"]["next"], 2);

  // A peer-tool call goes to the relay with the session's credential.
  auto state = lane.writer->shells->cli;
  Binding b = state->manager->find(id)->binding;
  auto peers =
      state->Call(base::background(), b, "roundhouse_list_peers", nlohmann::json::object());
  ASSERT_TRUE(peers) << peers.error().message();
  EXPECT_EQ(*peers, (nlohmann::json{{"peers", nlohmann::json::array()}}));
  EXPECT_EQ(state->Call(base::background(), b, "rm_rf", {}).error().message(),
            "unsupported CLI peer tool");
  EXPECT_EQ(relay.log().size(), 4u) << "an unsupported tool sends nothing";
}

TEST_F(CLILaneTest, RefusalsCarryTheirCodes) {
  const std::string ws = workspaceID();
  auto startWith = [&](const std::string& credential, nlohmann::json extra = {}) {
    nlohmann::json args = {{"provider", "claude_cli"},
                           {"workspace_id", ws},
                           {"request_id", "r-" + credential.substr(0, 8)},
                           {"message", "x"},
                           {"relay_credential", credential}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return run(command("cli_agent_start", args));
  };
  struct Case {
    std::string name;
    nlohmann::json reply;
    std::string code;
    std::string error;
  };
  std::vector<Case> cases = {
      {"device id mismatch", run(command("cli_agent_status", {{"device_id", "elsewhere"}})),
       "cli_not_authorized", ""},
      {"short credential", startWith("clir"), "cli_not_authorized",
       "Missing scoped CLI relay credential"},
      {"wrong prefix", startWith("abcd_xyz"), "cli_not_authorized",
       "Missing scoped CLI relay credential"},
      {"credential with line feed", startWith("clir_a\nb"), "cli_not_authorized",
       "Missing scoped CLI relay credential"},
      {"credential of 4097", startWith("clir_" + std::string(4092, 'x')), "cli_not_authorized",
       "Missing scoped CLI relay credential"},
      {"unknown action", run(command("cli_agent_dance")), "cli_action_failed",
       "unknown CLI action"},
      {"cursor as text", run(command("cli_agent_events", {{"session_id", "x"}, {"after", "3"}})),
       "cli_action_failed", "invalid event cursor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply["code"], c.code) << c.name << ": " << c.reply;
    if (!c.error.empty()) {
      EXPECT_EQ(c.reply["error"], c.error) << c.name;
    }
  }

  {
    std::lock_guard lock(app_->mu);
    app_->readOnly = true;
  }
  EXPECT_EQ(run(command("cli_agent_status"))["code"], "cli_not_authorized");
  {
    std::lock_guard lock(app_->mu);
    app_->readOnly = false;
    app_->ws = nullptr;  // the cloud lane reconnected elsewhere
  }
  EXPECT_EQ(run(command("cli_agent_status"))["code"], "cli_not_authorized");

  // The local lane never carries CLI actions, whatever the command says.
  road_testing::KeptLane local(clock_);
  initializeCLILane(*app_, local.writer->shells, local.writer, relay.origin, token,
                    std::make_shared<tunnelLane>());
  EXPECT_EQ(executeCLIInScope(*app_, local.writer->shells, command("cli_agent_status"))["code"],
            "cli_origin_unsupported");
  local.writer->close();
}

TEST(CLIEndpointTest, HTTPSOrLoopbackHTTPOnly) {
  struct Case {
    std::string origin;
    std::string want;  // URL, or the error
  };
  std::vector<Case> cases = {
      {"https://relay.example", "https://relay.example/api/local-cli/peer"},
      {"https://relay.example/", "https://relay.example/api/local-cli/peer"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/local-cli/peer"},
      {"http://[::1]:8080", "http://[::1]:8080/api/local-cli/peer"},
      {"http://localhost:8080", "CLI relay requires HTTPS or loopback HTTP"},
      {"http://10.0.0.1", "CLI relay requires HTTPS or loopback HTTP"},
      {"ftp://relay.example", "CLI relay requires HTTPS or loopback HTTP"},
      {"https://relay.example/base", "invalid CLI relay origin"},
      {"https://relay.example/?q=1", "invalid CLI relay origin"},
      {"https://user@relay.example", "invalid CLI relay origin"},
  };
  for (const auto& c : cases) {
    auto url = cliEndpoint(c.origin, kPeerPath);
    EXPECT_EQ(url ? *url : url.error().message(), c.want) << c.origin;
  }
}

}  // namespace
}  // namespace rizodiv::cli

namespace rizodiv::cli {
namespace {

TEST_F(CLILaneTest, ConsentMayBeAskedOnlyWhileTheConnectionIsCurrent) {
  auto& scope = *lane.writer->shells;
  // No window yet: nobody to ask.
  EXPECT_FALSE(consentCurrent(*app_, scope));
  auto window = std::make_shared<webhost::RuntimeContext>();
  window->ctx = base::background();
  {
    std::lock_guard lock(app_->mu);
    app_->ctx = window;
  }
  EXPECT_TRUE(consentCurrent(*app_, scope));
  {
    std::lock_guard lock(app_->mu);
    app_->token = testing_peers::deviceToken("u1", 4000000001);
  }
  EXPECT_FALSE(consentCurrent(*app_, scope));
  {
    std::lock_guard lock(app_->mu);
    app_->token = token;
    app_->grantsSignedOut = true;
  }
  EXPECT_FALSE(consentCurrent(*app_, scope));
  {
    std::lock_guard lock(app_->mu);
    app_->grantsSignedOut = false;
    app_->ws = nullptr;
  }
  EXPECT_FALSE(consentCurrent(*app_, scope));
  {
    std::lock_guard lock(app_->mu);
    app_->ws = lane.writer;
    app_->ctx = nullptr;
  }
}

}  // namespace
}  // namespace rizodiv::cli

namespace rizodiv::cli {
namespace {

TEST_F(CLILaneTest, CodexSessionRunsThroughTheLaneActions) {
  // The fake Codex program on PATH, and a desktop terminal that runs the
  // command file with this program's binary in place of the test's own.
  base::TempDir tools;
  writeFakeCodex(tools.path());
  const std::string terminal = tools.join("x-terminal-emulator");
  std::ofstream(terminal) << "#!/bin/sh\n[ \"$1\" = -e ] || exit 9\n"
                             "sed \"s|^exec [^ ]* |exec '" RIZODIV_BINARY "' |\" \"$2\" > \"$2.real\"\n"
                             "exec /bin/sh \"$2.real\"\n";
  ::chmod(terminal.c_str(), 0755);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  base::ScopedEnv pathEnv("PATH", tools.path() + ":" + path);
  base::ScopedEnv display("DISPLAY", ":97");
  base::ScopedEnv log("FAKE_CODEX_LOG", tools.join("log.jsonl"));
  app_->cliEngines = nullptr;

  auto status = run(command("cli_agent_status"));
  nlohmann::json codex;
  for (const auto& p : status["providers"]) {
    if (p["provider"] == "codex_cli") codex = p;
  }
  ASSERT_EQ(codex["version"], "codex-cli 0.170.0") << status;
  EXPECT_EQ(codex["capabilities"]["visible_terminal"], true) << status;

  const std::string secret = "clir_" + std::string(64, 'c');
  auto started = run(command("cli_agent_start", {{"provider", "codex_cli"},
                                                 {"workspace_id", status["workspaces"][0]["id"]},
                                                 {"request_id", "r1"},
                                                 {"message", "hello"},
                                                 {"relay_credential", secret}}));
  ASSERT_FALSE(started.contains("error")) << started;
  const std::string id = started["session_id"];
  EXPECT_EQ(started["capabilities"]["visible_terminal"], true);

  // Every event reaches the service once, in order, until the app-server dies.
  std::vector<nlohmann::json> published;
  auto publishedUntil = [&](const std::string& type) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      published.clear();
      for (const auto& page : relay.log()) {
        for (const auto& e : page["body"]["events"]) published.push_back(e);
      }
      if (!published.empty() && published.back()["type"] == type) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(publishedUntil("turn_completed"));
  auto sent =
      run(command("cli_agent_send", {{"session_id", id}, {"request_id", "s1"}, {"message", "die"}}));
  ASSERT_FALSE(sent.contains("error")) << sent;
  ASSERT_TRUE(publishedUntil("exit"));
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back()["state"], "exited");
  std::vector<std::string> types;
  for (size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(published[i]["seq"], i + 1);
    types.push_back(published[i]["type"]);
  }
  EXPECT_NE(std::find(types.begin(), types.end(), "assistant_message"), types.end());
  auto page = run(command("cli_agent_events", {{"session_id", id}}));
  EXPECT_EQ(page["state"], "exited") << page;
  EXPECT_TRUE(processesGone(fakeCodexPids(tools.join("log.jsonl"))));
}

}  // namespace
}  // namespace rizodiv::cli
