#include "rizodiv/cli/cli_lane.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "base/http_client.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/account/device_api.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/cli/cli_providers.h"
#include "rizodiv/cli/cli_services.h"
#include "rizodiv/cli/cli_test_engine.h"
#include "rizodiv/cli/codex_test_peers.h"
#include "rizodiv/command_road_testing.h"
#include "rizodiv/files/shell_scope.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/page/bindings.h"
#include "rizodiv/webhost/page_assets.h"
#include "testing/app_fixture.h"
#include "testing/fake_tokens.h"
#include "testing/recording_frontend.h"
#include "testing/python_peer.h"
#include "testing/webhost/xvfb_display.h"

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
  // From now on the relay answers every event page of `session` with `status`
  // and `body`; a status of 0 goes back to accepting them.
  void answer(const std::string& session, int status,
              const nlohmann::json& body = nlohmann::json::object()) const {
    base::HttpRequest req;
    req.method = "PUT";
    req.url = origin + "/answer";
    req.body = nlohmann::json{{"session_id", session}, {"status", status}, {"body", body}}.dump();
    auto resp = base::httpDo(req);
    EXPECT_TRUE(resp && resp->status == 200);
  }
  // The event pages posted for `session`, oldest first, refused ones included.
  std::vector<nlohmann::json> pages(const std::string& session) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : log()) {
      if (r["path"] == "/api/local-cli/session-events" && r["body"]["session_id"] == session)
        out.push_back(r["body"]);
    }
    return out;
  }
  // The "seq" of every event page of `session` (liveness pages left out).
  std::vector<uint64_t> seqs(const std::string& session) const {
    std::vector<uint64_t> out;
    for (const auto& p : pages(session)) {
      if (!p["events"].empty()) out.push_back(p["events"][0]["seq"]);
    }
    return out;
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

// Sessions of terminal connections beside ordinary ones: each connection-bound
// session publishes on a task of its own, and a publication that cannot be
// kept exact ends only that session.
class PublicationTest : public CLILaneTest {
 protected:
  void SetUp() override {
    CLILaneTest::SetUp();
    app_->cliEngines = [](const std::string&) -> base::Result<std::shared_ptr<engine>> {
      auto e = std::make_shared<fakeEngine>();
      e->terminal = true;
      return std::shared_ptr<engine>(e);
    };
    ws = workspaceID();
    state = lane.writer->shells->cli;
    ASSERT_TRUE(state);
  }

  // The binding of terminal connection `n` (one hex digit) of this lane.
  Binding connection(char n) {
    const auto& owner = *lane.writer->shells->cliOwner;
    Binding b = testBinding("");
    b.ConversationID = std::string("conv-") + n;
    b.DeviceID = owner.fingerprint;
    b.OwnerID = owner.owner;
    b.Generation = owner.generation;
    b.ConnectionID = std::string("44444444-4444-4444-8444-44444444444") + n;
    b.ConnectionGeneration = "55555555-5555-4555-8555-555555555555";
    return b;
  }
  // Opens a new session for a terminal connection the way the service's open
  // does: its credential, the manager's open, its publication.
  std::string open(const Binding& b) {
    {
      std::lock_guard lock(state->mu);
      state->credentials[cliIdentity(b)] = {clock_.now(), b, secretOf(b)};
      state->seen.insert(cliIdentity(b));
    }
    OpenRequest r;
    r.binding = b;
    r.Provider = "claude_cli";
    r.WorkspaceID = ws;
    r.RequestID = "open-" + b.ConnectionID;
    r.Mode = "new";
    auto out = state->manager->Open(base::background(), r);
    EXPECT_FALSE(out.error) << out.error->message();
    state->trackSession(out.view.SessionID, b);
    return out.view.SessionID;
  }
  static std::string secretOf(const Binding& b) { return "clir_" + b.ConversationID; }
  // An ordinary session started by the service.
  std::string start(const std::string& conversation) {
    auto started = run(command("cli_agent_start", {{"conversation_id", conversation},
                                                   {"provider", "claude_cli"},
                                                   {"workspace_id", ws},
                                                   {"request_id", "r-" + conversation},
                                                   {"message", "hello"},
                                                   {"relay_credential", "clir_plain"}}));
    EXPECT_FALSE(started.contains("error")) << started;
    return started.value("session_id", "");
  }
  void emit(const std::string& id, const std::string& text) {
    auto s = state->manager->find(id);
    ASSERT_TRUE(s);
    s->emit(event("message", text));
  }
  std::string sessionState(const std::string& id) { return state->manager->find(id)->view().State; }
  bool failedAndRetired(const std::string& id) {
    return until([&] {
      std::lock_guard lock(state->mu);
      return state->failedSessions.contains(id) && !state->cleanupPending.contains(id);
    });
  }
  static bool until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Moves the clock a second at a time until `done` holds: a publisher waiting
  // to retry a page wakes at the next second.
  bool advanceUntil(const std::function<bool()>& done) {
    return until([&] {
      if (done()) return true;
      clock_.advance(1s);
      std::this_thread::sleep_for(20ms);
      return false;
    });
  }

  std::string ws;
  std::shared_ptr<localCLIState> state;
};

TEST_F(PublicationTest, AHeldBackConnectionHoldsBackNoOtherSession) {
  const Binding c = connection('1');
  const std::string held = open(c);
  ASSERT_TRUE(until([&] { return relay.seqs(held) == std::vector<uint64_t>{1}; }));
  EXPECT_EQ(relay.pages(held)[0]["events"][0]["type"], "started");
  EXPECT_EQ(relay.log().back()["authorization"], "Bearer " + secretOf(c));

  // The service answers the connection's pages with 503: its publisher retries
  // each second of the (unmoving) clock, and meanwhile others still publish.
  relay.answer(held, 503);
  emit(held, "held");
  ASSERT_TRUE(until([&] { return relay.seqs(held).size() == 2; }));
  const std::string plain = start("conv");
  const std::string other = open(connection('2'));
  emit(other, "other");
  ASSERT_TRUE(until([&] {
    return relay.seqs(plain) == std::vector<uint64_t>{1} &&
           relay.seqs(other) == std::vector<uint64_t>{1, 2};
  }));
  emit(held, "queued");

  relay.answer(held, 0);
  ASSERT_TRUE(advanceUntil([&] { return relay.seqs(held).back() == 3; }));
  auto seqs = relay.seqs(held);
  ASSERT_GE(seqs.size(), 4u);
  EXPECT_EQ(seqs.front(), 1u);
  EXPECT_TRUE(std::all_of(seqs.begin() + 1, seqs.end() - 1, [](uint64_t s) { return s == 2; }))
      << "the refused page is retried until accepted, then the next follows";
  {
    std::lock_guard lock(state->mu);
    EXPECT_TRUE(state->failedSessions.empty());
    EXPECT_EQ(state->publications[held].cursor, 3u);
  }

  // The connection is disconnected: its boundary is the cursor, so its
  // publication retires at once and takes its credential with it.
  auto detached = state->manager->Detach(base::background(), other, c.OwnerID, c.Generation);
  ASSERT_FALSE(detached.error) << detached.error->message();
  EXPECT_TRUE(detached.view.DisconnectConfirmed);
  ASSERT_TRUE(until([&] { return relay.seqs(other).size() == 2; }));
  EXPECT_TRUE(state->markStopped(other, detached.view.EventCursor, connection('2')));
  {
    std::lock_guard lock(state->mu);
    EXPECT_TRUE(state->retiredPublications.contains(other));
    EXPECT_FALSE(state->credentials.contains(cliIdentity(connection('2'))));
  }

  // A liveness page for every live publication, each with its cursor; none
  // for the retired one.
  const size_t before = relay.log().size();
  clock_.advance(61s);
  auto liveness = [&](const std::string& id) {
    auto log = relay.log();
    for (size_t i = before; i < log.size(); ++i) {
      const auto& p = log[i]["body"];
      if (p["session_id"] == id && p["events"].empty()) return p["next"].get<int64_t>();
    }
    return int64_t{-1};
  };
  ASSERT_TRUE(until([&] { return liveness(held) >= 0 && liveness(plain) >= 0; }));
  EXPECT_EQ(liveness(held), 3);
  EXPECT_EQ(liveness(plain), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(liveness(other), -1);
  EXPECT_EQ(relay.log().size(), before + 2);
}

TEST_F(PublicationTest, AConnectionWhosePagesCannotBeKeptExactEndsAlone) {
  const std::string plain = start("conv");
  struct Case {
    std::string name;
    int status;  // the service's answer to the session's next page
    nlohmann::json body;
    bool gap = false;  // the page skips a number instead
  };
  const std::vector<Case> cases = {
      {"connection gone at the service", 404, {{"detail", {{"code", "not_found"}}}}},
      {"accepted below the page", 200, {{"accepted", 0}}},
      {"accepted missing", 200, nlohmann::json::object()},
      {"accepted not whole", 200, {{"accepted", 2.5}}},
      {"a number skipped", 0, nullptr, true},
  };
  char n = '1';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Binding b = connection(n++);
    const std::string id = open(b);
    ASSERT_TRUE(until([&] { return relay.seqs(id).size() == 1; }));
    if (c.gap) {
      Event e = event("message", "skipped");
      e.Seq = 3;
      state->onEvent(b, id, e);
    } else {
      relay.answer(id, c.status, c.body);
      emit(id, "refused");
    }
    ASSERT_TRUE(failedAndRetired(id));
    EXPECT_EQ(sessionState(id), "stopped");
    std::lock_guard lock(state->mu);
    EXPECT_FALSE(state->failed);
    EXPECT_FALSE(state->cleanupErrors.contains(id));
    EXPECT_FALSE(state->publications.contains(id));
    EXPECT_FALSE(state->credentials.contains(cliIdentity(b)));
  }
  // The ordinary session goes on publishing.
  emit(plain, "still here");
  EXPECT_TRUE(until([&] { return relay.seqs(plain) == std::vector<uint64_t>{1, 2}; }));
}

TEST_F(PublicationTest, AnOrdinarySessionsRefusedPageEndsTheWholeState) {
  const std::string id = start("conv");
  ASSERT_TRUE(until([&] { return relay.seqs(id).size() == 1; }));
  relay.answer(id, 404);
  emit(id, "refused");
  ASSERT_TRUE(until([&] {
    std::lock_guard lock(state->mu);
    return state->failed && state->closed;
  }));
  EXPECT_EQ(sessionState(id), "stopped");
  auto events = run(command("cli_agent_events", {{"session_id", id}}));
  EXPECT_EQ(events["code"], "cli_channel_ended") << events;
}

TEST_F(PublicationTest, AFullConnectionQueueEndsOnlyThatSession) {
  const Binding b = connection('1');
  const std::string held = open(b);
  const std::string other = open(connection('2'));
  ASSERT_TRUE(until([&] { return relay.seqs(held).size() == 1 && relay.seqs(other).size() == 1; }));
  // The publisher takes event 2 and waits to retry it; 256 more fill its queue.
  relay.answer(held, 503);
  emit(held, "taken");
  ASSERT_TRUE(until([&] { return relay.seqs(held).size() == 2; }));
  for (int i = 0; i < 256; ++i) emit(held, "queued " + std::to_string(i));
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard lock(state->mu);
    EXPECT_FALSE(state->failedSessions.contains(held)) << "256 waiting deliveries still fit";
  }
  emit(held, "one too many");
  ASSERT_TRUE(failedAndRetired(held));
  EXPECT_EQ(sessionState(held), "stopped");

  // The other connection and the state live on; the ended session's waiting
  // pages never reach the service, even once it answers again.
  emit(other, "fine");
  EXPECT_TRUE(until([&] { return relay.seqs(other) == std::vector<uint64_t>{1, 2}; }));
  relay.answer(held, 0);
  clock_.advance(2s);
  std::this_thread::sleep_for(300ms);
  auto seqs = relay.seqs(held);
  EXPECT_TRUE(std::all_of(seqs.begin(), seqs.end(), [](uint64_t s) { return s <= 2; }))
      << nlohmann::json(seqs);
  std::lock_guard lock(state->mu);
  EXPECT_FALSE(state->failed);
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
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  auto xvfb = testing_peers::XvfbDisplay::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().message();
  base::ScopedEnv display("DISPLAY", xvfb->name());
  base::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  base::ScopedEnv log("FAKE_CODEX_LOG", tools.join("log.jsonl"));
  // The lane names its own executable as the MCP server; this test binary is
  // none, so the app-server starts the real program instead.
  base::ScopedEnv mcpCommand("FAKE_CODEX_MCP_COMMAND", RIZODIV_BINARY);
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
  // The MCP server the app-server started answered, and ends with its parent.
  nlohmann::json mcp;
  std::ifstream entries(tools.join("log.jsonl"));
  for (std::string line; std::getline(entries, line);) {
    auto e = base::parseJson(line);
    if (e && e->contains("mcp")) mcp = (*e)["mcp"];
  }
  EXPECT_TRUE(mcp["result"].contains("serverInfo")) << mcp;
  EXPECT_TRUE(processesGone(fakeCodexPids(tools.join("log.jsonl"))));
}


// A computer without a desktop still runs Codex sessions: the app-server is
// driven from the chat, no terminal is opened, and the terminal is shown only
// once a desktop can show it.
TEST_F(CLILaneTest, CodexSessionRunsWithoutADesktopAndItsTerminalIsShownOnOne) {
  base::TempDir tools;
  writeFakeCodex(tools.path());
  const std::string terminal = tools.join("x-terminal-emulator");
  std::ofstream(terminal) << "#!/bin/sh\n[ \"$1\" = -e ] || exit 9\nexec /bin/sh \"$2\"\n";
  ::chmod(terminal.c_str(), 0755);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  base::ScopedEnv pathEnv("PATH", tools.path() + ":" + path);
  // The display variable is left over from a desktop that has ended.
  const std::string stale = testing_peers::displayNobodyServes();
  ASSERT_FALSE(stale.empty());
  std::optional<base::ScopedEnv> display;
  display.emplace("DISPLAY", stale);
  base::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  const std::string logPath = tools.join("log.jsonl");
  base::ScopedEnv log("FAKE_CODEX_LOG", logPath);
  base::ScopedEnv mcpCommand("FAKE_CODEX_MCP_COMMAND", RIZODIV_BINARY);
  app_->cliEngines = nullptr;
  auto argvs = [&] {
    std::vector<nlohmann::json> out;
    std::ifstream entries(logPath);
    for (std::string line; std::getline(entries, line);) {
      auto e = base::parseJson(line);
      if (e && e->contains("argv") && !(*e)["argv"].empty() && (*e)["argv"][0] == "--remote")
        out.push_back(*e);
    }
    return out;
  };

  auto status = run(command("cli_agent_status"));
  nlohmann::json codex;
  for (const auto& p : status["providers"]) {
    if (p["provider"] == "codex_cli") codex = p;
  }
  EXPECT_EQ(codex["capabilities"]["visible_terminal"], false) << status;
  EXPECT_EQ(codex["capabilities"]["send"], true) << status;
  auto started = run(command("cli_agent_start", {{"provider", "codex_cli"},
                                                 {"workspace_id", status["workspaces"][0]["id"]},
                                                 {"request_id", "r1"},
                                                 {"message", "hello"},
                                                 {"relay_credential", "clir_" + std::string(64, 'c')}}));
  ASSERT_FALSE(started.contains("error")) << started;
  const std::string id = started["session_id"];
  EXPECT_EQ(started["capabilities"]["visible_terminal"], false);
  EXPECT_EQ(started["capabilities"]["stop"], true);
  bool answered = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !answered && std::chrono::steady_clock::now() < until;) {
    auto page = run(command("cli_agent_events", {{"session_id", id}}));
    for (const auto& e : page["events"]) answered = answered || e["text"] == "echo: hello";
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answered) << "the turn sent from the chat was answered";
  EXPECT_TRUE(argvs().empty()) << "no terminal client was started";
  EXPECT_EQ(ShowCLITerminalApp(*app_, "ada", "conv"),
            "Open the native terminal application from your taskbar");

  // A desktop appears: the chat's terminal opens on the session's thread.
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  auto xvfb = testing_peers::XvfbDisplay::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().message();
  display.reset();
  display.emplace("DISPLAY", xvfb->name());
  EXPECT_EQ(ShowCLITerminalApp(*app_, "ada", "other-conv"),
            "Open the native terminal application from your taskbar");
  EXPECT_EQ(ShowCLITerminalApp(*app_, "ada", "conv"), "");
  std::vector<nlohmann::json> clients;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       clients.empty() && std::chrono::steady_clock::now() < until;) {
    clients = argvs();
    if (clients.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(clients.size(), 1u);
  auto s = lane.writer->shells->cli->manager->find(id);
  ASSERT_TRUE(s);
  std::string thread;
  {
    std::lock_guard lock(s->mu);
    thread = s->nativeID;
  }
  EXPECT_EQ(clients[0]["argv"], nlohmann::json({"--remote", "unix://" + s->dir + "/codex.sock",
                                                "resume", thread}));
  EXPECT_EQ(clients[0]["cwd"], workspace);
  // Closing the shown terminal leaves the session as it was.
  ::kill(clients[0]["pid"].get<int>(), SIGTERM);
  auto stopped = run(command("cli_agent_stop", {{"session_id", id}}));
  EXPECT_EQ(stopped["state"], "stopped") << stopped;
  EXPECT_TRUE(processesGone(fakeCodexPids(logPath)));
}

// A headless Codex session has no terminal child to wait for: its stop is
// confirmed once its app-server has ended, so the service gets the final
// boundary, the publication retires with its relay credential and no liveness
// page follows for it, while another session's pages go on.
TEST_F(CLILaneTest, HeadlessCodexStopIsConfirmedAndEndsItsPublication) {
  base::TempDir tools;
  writeFakeCodex(tools.path());
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  base::ScopedEnv pathEnv("PATH", tools.path() + ":" + path);
  base::ScopedEnv display("DISPLAY", std::nullopt);
  base::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  const std::string logPath = tools.join("log.jsonl");
  base::ScopedEnv log("FAKE_CODEX_LOG", logPath);
  base::ScopedEnv mcpCommand("FAKE_CODEX_MCP_COMMAND", RIZODIV_BINARY);
  app_->cliEngines = nullptr;
  const std::string ws = workspaceID();
  auto startIn = [&](const std::string& conversation, char key) {
    return run(command("cli_agent_start", {{"provider", "codex_cli"},
                                           {"conversation_id", conversation},
                                           {"workspace_id", ws},
                                           {"request_id", "r1"},
                                           {"message", "hello"},
                                           {"relay_credential", "clir_" + std::string(64, key)}}));
  };
  auto stoppedStart = startIn("conv", 's');
  auto liveStart = startIn("conv-live", 'l');
  ASSERT_FALSE(stoppedStart.contains("error")) << stoppedStart;
  ASSERT_FALSE(liveStart.contains("error")) << liveStart;
  ASSERT_EQ(stoppedStart["capabilities"]["visible_terminal"], false);
  const std::string stoppedID = stoppedStart["session_id"], liveID = liveStart["session_id"];
  auto completed = [&](const std::string& id) {
    for (const auto& page : relay.pages(id)) {
      for (const auto& e : page["events"]) {
        if (e["type"] == "turn_completed") return true;
      }
    }
    return false;
  };
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!(completed(stoppedID) && completed(liveID)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(completed(stoppedID) && completed(liveID));

  auto state = lane.writer->shells->cli;
  const std::string identity = cliIdentity(state->manager->find(stoppedID)->binding);
  auto stopped = run(command("cli_agent_stop", {{"session_id", stoppedID}}));
  EXPECT_FALSE(stopped.contains("error")) << stopped;
  EXPECT_EQ(stopped["state"], "stopped") << stopped;
  EXPECT_EQ(stopped["stop_confirmed"], true) << stopped;
  until = std::chrono::steady_clock::now() + 30s;
  auto retired = [&] {
    std::lock_guard lock(state->mu);
    return state->retiredPublications.contains(stoppedID) && !state->credentials.contains(identity);
  };
  while (!retired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(retired());
  {
    std::lock_guard lock(state->mu);
    EXPECT_FALSE(state->failed);
    EXPECT_FALSE(state->publications.contains(stoppedID));
  }

  // Two heartbeats: once the live session's second liveness page is in, the
  // first has passed every publication.
  auto liveness = [&](const std::string& id) {
    size_t n = 0;
    for (const auto& p : relay.pages(id)) n += p["events"].empty();
    return n;
  };
  for (size_t beat = 1; beat <= 2; ++beat) {
    clock_.advance(61s);
    until = std::chrono::steady_clock::now() + 30s;
    while (liveness(liveID) < beat && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(liveness(liveID), beat);
  }
  EXPECT_EQ(liveness(stoppedID), 0u) << "a liveness page for the stopped session";
}

// Terminal connections: the picker registers an enrolment, the service's
// "cli_agent_open" claims and opens it, "cli_agent_disconnect" ends it.
class TerminalEnrolmentTest : public CLILaneTest {
 protected:
  static constexpr char kCompany[] = "11111111-1111-4111-8111-111111111111";
  static constexpr char kAgent[] = "22222222-2222-4222-8222-222222222222";
  static constexpr char kConversation[] = "33333333-3333-4333-8333-333333333333";
  static constexpr char kConnection[] = "44444444-4444-4444-8444-444444444444";
  static constexpr char kConnectionGen[] = "55555555-5555-4555-8555-555555555555";

  void SetUp() override {
    CLILaneTest::SetUp();
    ws = workspaceID();
    state = lane.writer->shells->cli;
    ASSERT_TRUE(state);
  }
  Binding selection() {
    const auto& owner = *lane.writer->shells->cliOwner;
    Binding b;
    b.CompanyID = kCompany;
    b.AgentID = kAgent;
    b.AgentSlug = "ada";
    b.DeviceID = owner.fingerprint;
    b.OwnerID = owner.owner;
    b.Generation = owner.generation;
    return b;
  }
  std::string enrol(std::string mode = "new", std::string conversation = "") {
    CLIConnectRequest r;
    r.provider = "codex_cli";
    r.workspaceId = ws;
    r.companyId = kCompany;
    r.agentId = kAgent;
    r.agentSlug = "ada";
    r.mode = std::move(mode);
    r.conversationId = std::move(conversation);
    auto id = registerCLIEnrollment(*state, r, selection());
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? *id : "";
  }
  nlohmann::json connectionCommand(const std::string& action, nlohmann::json extra) {
    nlohmann::json cmd = command(action, {{"company_id", kCompany},
                                          {"agent_id", kAgent},
                                          {"conversation_id", kConversation},
                                          {"connection_id", kConnection},
                                          {"connection_generation", kConnectionGen}});
    cmd.erase("run_id");
    for (const auto& [k, v] : extra.items()) cmd[k] = v;
    return cmd;
  }
  nlohmann::json open(const std::string& request, nlohmann::json extra = {}) {
    nlohmann::json fields = {{"request_id", request},
                             {"relay_credential", secret},
                             {"provider", "codex_cli"},
                             {"workspace_id", ws},
                             {"mode", "new"}};
    for (const auto& [k, v] : extra.items()) fields[k] = v;
    return run(connectionCommand("cli_agent_open", fields));
  }
  // The manager was made at set-up: a fresh CLI state takes `engines` (none:
  // the program's own).
  void freshState(decltype(App::cliEngines) engines) {
    app_->cliEngines = std::move(engines);
    lane.writer->shells->cli.reset();
    state.reset();
    ws = workspaceID();
    state = lane.writer->shells->cli;
  }
  static base::Result<std::shared_ptr<engine>> failingEngines(const std::string&) {
    auto e = std::make_shared<fakeEngine>();
    e->failStart = true;
    return std::shared_ptr<engine>(e);
  }
  size_t credentialsHeld() {
    std::lock_guard lock(state->mu);
    return state->credentials.size();
  }
  std::vector<std::string> heldSessions() {
    auto list = state->manager->SessionList(base::background(), state->owner.owner,
                                            state->owner.generation);
    std::vector<std::string> ids;
    if (list) {
      for (const auto& c : *list) ids.push_back(c.view.SessionID);
    }
    return ids;
  }

  std::string ws;
  std::shared_ptr<localCLIState> state;
  const std::string secret = "clir_" + std::string(4091, 'k');  // 4096 bytes, the most taken
};

TEST_F(TerminalEnrolmentTest, OpenClaimsTheEnrolmentAndDisconnectDetachesTheSession) {
  const std::string request = enrol("new", kConversation);
  auto opened = open(request);
  ASSERT_FALSE(opened.contains("error")) << opened;
  const std::string id = opened["session_id"];
  EXPECT_EQ(opened["provider"], "codex_cli");
  EXPECT_EQ(opened["state"], "idle");
  EXPECT_EQ(credentialsHeld(), 1u);
  EXPECT_EQ(heldSessions(), std::vector<std::string>{id});

  // The same binding may open again and finds the same session; another
  // connection may not claim it.
  auto again = open(request);
  EXPECT_EQ(again.value("session_id", ""), id) << again;
  auto other = run(connectionCommand(
      "cli_agent_open", {{"request_id", request},
                         {"relay_credential", secret},
                         {"provider", "codex_cli"},
                         {"workspace_id", ws},
                         {"mode", "new"},
                         {"connection_id", "66666666-6666-4666-8666-666666666666"}}));
  EXPECT_EQ(other["code"], "cli_local_enrollment_required") << other;

  // A disconnect of a connection this session does not belong to detaches nothing.
  auto notYours = run(connectionCommand(
      "cli_agent_disconnect",
      {{"session_id", id}, {"connection_generation", "77777777-7777-4777-8777-777777777777"}}));
  EXPECT_EQ(notYours["session_unknown"], true) << notYours;
  EXPECT_EQ(notYours["disconnect_confirmed"], true);
  EXPECT_EQ(heldSessions(), std::vector<std::string>{id});

  // An unknown session (or none named) still answers a confirmed disconnect.
  for (const std::string& unknown : {std::string("not-held")}) {
    auto gone = run(connectionCommand("cli_agent_disconnect", {{"session_id", unknown}}));
    EXPECT_EQ(gone, nlohmann::json({{"session_id", unknown},
                                    {"state", "disconnected"},
                                    {"disconnect_confirmed", true},
                                    {"session_unknown", true},
                                    {"event_cursor", 0},
                                    {"final_cursor", 0}}));
  }
}

TEST_F(TerminalEnrolmentTest, OpensThatDoNotMatchAnEnrolmentAreRefused) {
  const std::string request = enrol("new", kConversation);
  struct Case {
    const char* name;
    nlohmann::json fields;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"run id", {{"run_id", "run-1"}}, "cli_not_authorized"},
      {"request id not a uuid", {{"request_id", "r1"}}, "cli_not_authorized"},
      {"connection id not a uuid", {{"connection_id", "c1"}}, "cli_not_authorized"},
      {"credential of 4097 bytes",
       {{"relay_credential", "clir_" + std::string(4092, 'k')}},
       "cli_not_authorized"},
      {"credential with a line break", {{"relay_credential", "clir_a\nb"}}, "cli_not_authorized"},
      {"credential of another form", {{"relay_credential", "tok_abcdef"}}, "cli_not_authorized"},
      {"unknown request", {{"request_id", "88888888-8888-4888-8888-888888888888"}},
       "cli_local_enrollment_required"},
      {"other provider", {{"provider", "claude_cli"}}, "cli_local_enrollment_required"},
      {"other folder", {{"workspace_id", "elsewhere"}}, "cli_local_enrollment_required"},
      {"other mode", {{"mode", "resume"}}, "cli_local_enrollment_required"},
      {"other conversation",
       {{"conversation_id", "99999999-9999-4999-8999-999999999999"}},
       "cli_local_enrollment_required"},
      {"other agent", {{"agent_id", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"}},
       "cli_local_enrollment_required"},
  };
  for (const auto& c : cases) {
    auto out = open(request, c.fields);
    EXPECT_EQ(out["code"], c.code) << c.name << ": " << out;
    EXPECT_EQ(out["error"],
              "Terminal connection authority or setup is no longer valid. Refresh the Rizodiv "
              "Terminals view.")
        << c.name;
  }
  EXPECT_EQ(credentialsHeld(), 0u);
  EXPECT_TRUE(heldSessions().empty());

  // Another secret already held for the identity.
  {
    Binding b = selection();
    b.ConversationID = kConversation;
    b.ConnectionID = kConnection;
    b.ConnectionGeneration = kConnectionGen;
    std::lock_guard lock(state->mu);
    state->credentials[cliIdentity(b)] = {clock_.now(), b, "clir_other"};
  }
  EXPECT_EQ(open(request)["code"], "cli_credential_conflict");
  EXPECT_TRUE(heldSessions().empty());
}

TEST_F(TerminalEnrolmentTest, EnrolmentsExpireAndAreBounded) {
  const std::string request = enrol();
  clock_.advance(std::chrono::seconds(120));
  EXPECT_EQ(open(request)["code"], "cli_local_enrollment_required");
  // The expired one no longer counts against the bound of 32.
  for (size_t i = 0; i < kMaxPendingEnrollments; ++i) enrol();
  CLIConnectRequest r;
  auto refused = registerCLIEnrollment(*state, r, selection());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "busy");
  {
    std::lock_guard lock(state->mu);
    EXPECT_EQ(state->pending.size(), kMaxPendingEnrollments);
    EXPECT_FALSE(state->pending.contains(request));
  }
}

TEST_F(TerminalEnrolmentTest, FailedOpenKeepsNoCredentialAndRecordsItsError) {
  freshState(failingEngines);
  const std::string request = enrol();
  auto out = open(request);
  EXPECT_EQ(out["code"], "cli_open_failed") << out;
  EXPECT_EQ(credentialsHeld(), 0u);
  std::lock_guard lock(state->mu);
  auto& e = state->pending.at(request);
  ASSERT_TRUE(e->openErr);
  EXPECT_NE(e->openErr->message().find("engine could not start"), std::string::npos)
      << e->openErr->message();
  EXPECT_FALSE(e->opened);
}

TEST_F(TerminalEnrolmentTest, ReconnectionBeforeTheOpenMakesTheEnrolmentStale) {
  const std::string request = enrol();
  // The lane reconnects: a new owner generation for the same connection.
  initializeCLILane(*app_, lane.writer->shells, lane.writer, relay.origin + "/", token, nullptr);
  auto out = open(request);
  EXPECT_EQ(out["code"], "cli_local_enrollment_required") << out;
  EXPECT_EQ(credentialsHeld(), 0u);
  EXPECT_TRUE(heldSessions().empty());
}


// The picker's side: the page's calls, the service's device API (the relay
// peer) and the service's "cli_agent_open" played by the test.
class TerminalPickerTest : public TerminalEnrolmentTest {
 protected:
  void SetUp() override {
    TerminalEnrolmentTest::SetUp();
    device("state", {{"capabilities", {"cli_connections", "cli_agents"}},
                     {"agents", {agentRow()}},
                     {"connections", nlohmann::json::array()}});
    auto runtime = std::make_shared<webhost::RuntimeContext>(
        webhost::RuntimeContext{base::background(), &window});
    std::lock_guard lock(app_->mu);
    app_->ctx = runtime;
  }

  // One control call of the relay's device API ("state", "answers",
  // "connect-answer").
  void device(const std::string& call, const nlohmann::json& body) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = relay.origin + "/device/" + call;
    req.body = body.dump();
    auto resp = base::httpDo(req);
    ASSERT_TRUE(resp && resp->status == 200) << call;
  }
  void script(const std::string& kind, nlohmann::json responses) {
    device("answers", {{"kind", kind}, {"responses", std::move(responses)}});
  }
  static nlohmann::json agentRow() {
    return {{"id", kAgent},        {"slug", "ada"},       {"name", "Ada"},
            {"company_id", kCompany}, {"company_name", "Co"}, {"project_id", "p1"},
            {"runtime", "cli"}};
  }
  std::string generation() { return std::to_string(lane.writer->shells->cliOwner->generation); }
  CLIConnectRequest connectRequest(const std::string& mode = "new") {
    CLIConnectRequest r;
    r.generation = generation();
    r.provider = "codex_cli";
    r.workspaceId = ws;
    r.companyId = kCompany;
    r.agentId = kAgent;
    r.agentSlug = "ada";
    r.mode = mode;
    return r;
  }
  // The service's record of the connection of this computer.
  nlohmann::json connectionRow(const std::string& session, const std::string& state = "connected",
                               const std::string& id = kConnection) {
    return {{"id", id},
            {"generation", kConnectionGen},
            {"company_id", kCompany},
            {"agent_id", kAgent},
            {"agent_slug", "ada"},
            {"agent_name", "Ada"},
            {"conversation_id", kConversation},
            {"conversation_title", "Fix it"},
            {"rizodiv_id", account::deviceFingerprint()},
            {"workspace_id", ws},
            {"provider", "codex_cli"},
            {"mode", "new"},
            {"state", state},
            {"session_id", session}};
  }
  // The bodies of the connects the service received so far, waiting for `n`.
  std::vector<nlohmann::json> connectsPosted(size_t n) {
    auto until = std::chrono::steady_clock::now() + 30s;
    std::vector<nlohmann::json> posted;
    while (std::chrono::steady_clock::now() < until) {
      posted.clear();
      for (const auto& e : relay.log()) {
        if (e["path"] == "/api/device/local-cli/connections" && e["body"].is_object())
          posted.push_back(e["body"]);
      }
      if (posted.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return posted;
  }
  std::vector<nlohmann::json> requestsTo(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& e : relay.log()) {
      if (e["path"] == path) out.push_back(e);
    }
    return out;
  }
  size_t pendingEnrolments() {
    std::lock_guard lock(state->mu);
    return state->pending.size();
  }
  // A connect that the service completes the way it does: it sends
  // "cli_agent_open" with the connect's request id, then answers the POST.
  CLITerminalResult connectCompleted(const CLIConnectRequest& r, nlohmann::json* opened = nullptr) {
    const size_t before = connectsPosted(0).size();
    auto pending = std::async(std::launch::async, [&] { return ConnectCLITerminal(*app_, r); });
    auto posted = connectsPosted(before + 1);
    EXPECT_EQ(posted.size(), before + 1);
    if (posted.size() == before + 1) {
      auto out = open(posted.back()["request_id"], {{"mode", r.mode}});
      if (opened) *opened = out;
      device("connect-answer", {{"status", 200},
                                {"json", connectionRow(out.value("session_id", ""))}});
    }
    return pending.get();
  }

  testing_peers::RecordingFrontend window;
};

TEST_F(TerminalPickerTest, ConnectIsCompletedByTheServicesOpenAndListed) {
  auto r = connectRequest();
  r.conversationId = kConversation;
  r.title = std::string(640, 't');
  nlohmann::json opened;
  auto done = connectCompleted(r, &opened);
  ASSERT_TRUE(done.ok) << done.errorCode << ": " << done.error;
  EXPECT_EQ(done.sessionId, opened["session_id"]);
  EXPECT_EQ(done.conversationId, kConversation);
  EXPECT_EQ(pendingEnrolments(), 0u);

  auto posted = connectsPosted(1).at(0);
  EXPECT_EQ(posted["fingerprint"], account::deviceFingerprint());
  EXPECT_EQ(posted["company_id"], kCompany);
  EXPECT_EQ(posted["agent_id"], kAgent);
  EXPECT_EQ(posted["agent_slug"], "ada");
  EXPECT_EQ(posted["provider"], "codex_cli");
  EXPECT_EQ(posted["workspace_id"], ws);
  EXPECT_EQ(posted["mode"], "new");
  EXPECT_EQ(posted["conversation_id"], kConversation);
  EXPECT_EQ(posted["title"], r.title);
  EXPECT_TRUE(matchesUUID(posted["request_id"].get<std::string>()));
  auto sent = requestsTo("/api/device/local-cli/connections").back();
  EXPECT_EQ(sent["authorization"], "Bearer " + token);

  // The list: this computer's connection, held by the opened session.
  auto view = toJson(GetCLITerminals(*app_));
  EXPECT_EQ(view["generation"], generation());
  EXPECT_EQ(view["errorCode"], "") << view;
  EXPECT_EQ(view["connected"], true);
  EXPECT_EQ(view["capabilities"], nlohmann::json({"cli_connections", "cli_agents"}));
  ASSERT_EQ(view["agents"].size(), 1u);
  EXPECT_EQ(view["agents"][0]["canConnect"], true);
  EXPECT_EQ(view["agents"][0]["companyName"], "Co");
  ASSERT_EQ(view["workspaces"].size(), 1u);
  EXPECT_EQ(view["workspaces"][0]["id"], ws);
  ASSERT_EQ(view["providers"].size(), 2u);
  for (const auto& p : view["providers"]) {
    EXPECT_EQ(p["label"], p["id"] == "claude_cli" ? "Claude CLI" : "Codex CLI");
    EXPECT_EQ(p["attach"], p["id"] == "codex_cli" && p["newSession"] == true);
  }
  ASSERT_EQ(view["sessions"].size(), 1u) << view;
  const auto& row = view["sessions"][0];
  EXPECT_EQ(row["id"], done.sessionId);
  EXPECT_EQ(row["state"], "connected");
  EXPECT_EQ(row["canDetach"], true);
  EXPECT_EQ(row["workspaceLabel"], view["workspaces"][0]["label"]);
  EXPECT_EQ(row["conversationTitle"], "Fix it");
  EXPECT_NE(std::find(window.eventNames().begin(), window.eventNames().end(), "cli:terminals"),
            window.eventNames().end());

  // The page's disconnect asks the service; the local session ends when the
  // service sends "cli_agent_disconnect".
  auto ended = DisconnectCLITerminal(*app_, done.sessionId, generation());
  EXPECT_TRUE(ended.ok) << ended.errorCode << ": " << ended.error;
  auto disconnects =
      requestsTo(std::string("/api/device/local-cli/connections/") + kConnection + "/disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0]["body"],
            nlohmann::json({{"fingerprint", account::deviceFingerprint()},
                            {"connection_generation", kConnectionGen}}));
}

TEST_F(TerminalPickerTest, ConnectRefusalsReachNoService) {
  struct Case {
    const char* name;
    std::function<void(CLIConnectRequest&)> change;
    const char* code;
    const char* error;
  };
  const char* ended = "CLI session authority ended or does not match";
  const std::vector<Case> cases = {
      {"no generation", [](auto& r) { r.generation.clear(); }, "stale_session", ended},
      {"another generation", [](auto& r) { r.generation = "999999"; }, "stale_session", ended},
      {"unknown mode", [](auto& r) { r.mode = "later"; }, "bad_request", ended},
      {"title of 641 bytes", [](auto& r) { r.title = std::string(641, 't'); }, "bad_request",
       ended},
      {"resume unconfirmed", [](auto& r) { r.mode = "resume"; }, "bad_request", ended},
      {"new with a handle", [](auto& r) { r.sourceHandle = "h"; }, "bad_request", ended},
      {"attach of Claude",
       [](auto& r) {
         r.mode = "attach";
         r.provider = "claude_cli";
         r.sourceHandle = "h";
       },
       "bad_request", ended},
      {"attach naming a native id",
       [](auto& r) {
         r.mode = "attach";
         r.sourceHandle = "h";
         r.nativeSessionId = "t1";
       },
       "bad_request", ended},
      {"conversation not a uuid", [](auto& r) { r.conversationId = "c1"; }, "bad_request", ended},
      {"company not a uuid", [](auto& r) { r.companyId = "co"; }, "bad_request", ended},
      {"other provider", [](auto& r) { r.provider = "gemini_cli"; }, "bad_request",
       "CLI capability is unavailable; use the native terminal to complete setup"},
      {"agent not listed", [](auto& r) { r.agentSlug = "bob"; }, "agent_not_paired", ended},
      {"unknown folder", [](auto& r) { r.workspaceId = "elsewhere"; }, "workspace_required",
       ended},
  };
  for (const auto& c : cases) {
    auto r = connectRequest();
    c.change(r);
    auto out = ConnectCLITerminal(*app_, r);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.errorCode, c.code) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
  }
  EXPECT_TRUE(connectsPosted(0).empty());
  EXPECT_EQ(pendingEnrolments(), 0u);
}

TEST_F(TerminalPickerTest, ServiceAnswersThatDoNotConfirmTheConnectFailIt) {
  const char* refusedHere =
      "Nimbrook could not authorize this terminal connection. Refresh the account, computer and "
      "agent settings.";
  struct Case {
    const char* name;
    nlohmann::json answer;
    const char* code;
    const char* error;
  };
  const std::vector<Case> cases = {
      // Answered before any "cli_agent_open" came: nothing was opened.
      {"never opened", {{"status", 200}, {"json", connectionRow("s1")}}, "bad_response",
       "CLI session authority ended or does not match"},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, "bad_response",
       "Invalid terminal connection response"},
      {"unlisted code, 405", {{"status", 405}, {"json", {{"detail", {{"code", "nope"}}}}}},
       "server_unsupported", refusedHere},
      // A redirect is not followed, nor taken for the service's refusal.
      {"redirect", {{"status", 302}, {"json", {{"detail", {{"code", "nope"}}}}}}, "network",
       "Terminal connection request could not be confirmed. Refresh before trying again."},
      {"unlisted code, 409", {{"status", 409}, {"json", {{"detail", {{"code", "nope"}}}}}},
       "connection_refused", refusedHere},
      {"device offline",
       {{"status", 409}, {"json", {{"detail", {{"code", "local_cli_device_offline"}}}}}},
       "disconnected", refusedHere},
      {"agent not approved",
       {{"status", 403}, {"json", {{"detail", {{"code", "local_cli_agent_not_approved"}}}}}},
       "agent_not_paired", refusedHere},
      {"too old",
       {{"status", 426},
        {"json", {{"detail", {{"code", "local_cli_connections_upgrade_required"}}}}}},
       "server_unsupported", refusedHere},
  };
  for (const auto& c : cases) {
    script("connect", {c.answer});
    auto out = ConnectCLITerminal(*app_, connectRequest());
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.errorCode, c.code) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_EQ(pendingEnrolments(), 0u) << c.name;
  }
}

TEST_F(TerminalPickerTest, ConnectReportsTheErrorOfAFailedOpen) {
  freshState(failingEngines);

  auto pending =
      std::async(std::launch::async, [&] { return ConnectCLITerminal(*app_, connectRequest()); });
  auto posted = connectsPosted(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(open(posted[0]["request_id"])["code"], "cli_open_failed");
  device("connect-answer", {{"status", 409}, {"json", {{"detail", {{"code", "open_failed"}}}}}});
  auto out = pending.get();
  EXPECT_EQ(out.errorCode, "open_failed");
  EXPECT_NE(out.error.find("engine could not start"), std::string::npos) << out.error;
  EXPECT_EQ(credentialsHeld(), 0u);
  EXPECT_EQ(pendingEnrolments(), 0u);
}

TEST_F(TerminalPickerTest, ListShowsThisComputersConnectionsByTheirState) {
  auto other = connectionRow("s-other", "connected", "66666666-6666-4666-8666-666666666666");
  other["rizodiv_id"] = "another computer";
  device("state", {{"connections",
                    {connectionRow("s-connected", "connected",
                                   "11111111-0000-4000-8000-000000000001"),
                     connectionRow("s-uncertain", "uncertain",
                                   "11111111-0000-4000-8000-000000000002"),
                     connectionRow("s-opening", "opening", "11111111-0000-4000-8000-000000000003"),
                     connectionRow("", "disconnected", "11111111-0000-4000-8000-000000000004"),
                     other}}});
  auto view = toJson(GetCLITerminals(*app_));
  ASSERT_EQ(view["sessions"].size(), 4u) << view;
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"s-connected", "disconnected", false},
      {"s-uncertain", "failed", true},
      {"s-opening", "starting", true},
      {"11111111-0000-4000-8000-000000000004", "disconnected", false}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [id, shown, detach] = want[i];
    EXPECT_EQ(view["sessions"][i]["id"], id);
    EXPECT_EQ(view["sessions"][i]["state"], shown) << id;
    EXPECT_EQ(view["sessions"][i]["canDetach"], detach) << id;
    EXPECT_EQ(view["sessions"][i]["canStop"], false) << id;
  }

  // The answer's size: 1 MiB is read, one byte more is not.
  script("list", {{{"status", 200},
                   {"json", {{"capabilities", {"cli_connections"}}}},
                   {"pad_to", 1 << 20}},
                  {{"status", 200},
                   {"json", {{"capabilities", {"cli_connections"}}}},
                   {"pad_to", (1 << 20) + 1}},
                  {{"status", 200}, {"json", {{"capabilities", {"cli_agents"}}}}}});
  auto full = GetCLITerminals(*app_);
  EXPECT_EQ(full.errorCode, "agent_not_paired") << full.error;  // no agent listed
  EXPECT_TRUE(full.connected);
  auto over = GetCLITerminals(*app_);
  EXPECT_EQ(over.errorCode, "bad_response");
  EXPECT_EQ(over.error, "Invalid terminal connection response");
  auto old = GetCLITerminals(*app_);
  EXPECT_EQ(old.errorCode, "server_unsupported");
  EXPECT_EQ(old.error, "CLI capability is unavailable; use the native terminal to complete setup");

  auto get = requestsTo("/api/device/local-cli/connections?fingerprint=" +
                        base::queryEscape(account::deviceFingerprint()));
  EXPECT_EQ(get.size(), 4u);
}

// Without a desktop the picker still offers Codex, whose app-server needs no
// terminal; Claude, which runs only in one, waits for a desktop. The service's
// status says the same of what a start would do.
TEST_F(TerminalPickerTest, WithoutADesktopOnlyCodexIsOffered) {
  base::TempDir tools;
  writeFakeCodex(tools.path());
  for (const char* name : {"claude", "x-terminal-emulator"}) {
    const std::string file = tools.join(name);
    std::ofstream(file) << "#!/bin/sh\necho '2.1.300 (Claude Code)'\n";
    ::chmod(file.c_str(), 0755);
  }
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  base::ScopedEnv pathEnv("PATH", tools.path() + ":" + path);
  base::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  nlohmann::json view, status;
  // Per provider: the picker's new, attach and resume, then the status's
  // setup_required and whether a session could send, take events and stop.
  auto offered = [&](const char* display) {
    base::ScopedEnv env("DISPLAY", display ? std::optional<std::string>(display) : std::nullopt);
    view = toJson(GetCLITerminals(*app_));
    status = run(command("cli_agent_status"));
    std::map<std::string, nlohmann::json> rows;
    for (const auto& p : view["providers"]) {
      rows[p["id"]] = {p["newSession"], p["attach"], p["resume"]};
    }
    for (const auto& p : status["providers"]) {
      const auto& caps = p["capabilities"];
      rows[p["provider"]].push_back(p.value("setup_required", ""));
      rows[p["provider"]].push_back(caps["send"] && caps["events"] && caps["stop"]);
    }
    return rows;
  };
  auto headless = offered(nullptr);
  EXPECT_EQ(headless["codex_cli"], nlohmann::json({true, true, true, "", true})) << view << status;
  EXPECT_EQ(headless["claude_cli"],
            nlohmann::json({false, false, false, "unsupported_platform", false}))
      << view << status;
  // A display variable left over from a desktop that has ended is no desktop:
  // a terminal opened there would never appear.
  const std::string stale = testing_peers::displayNobodyServes();
  ASSERT_FALSE(stale.empty());
  auto gone = offered(stale.c_str());
  EXPECT_EQ(gone, headless) << view << status;
  for (const auto& p : status["providers"]) {
    EXPECT_EQ(p["capabilities"]["visible_terminal"], false) << p;
  }

  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  auto xvfb = testing_peers::XvfbDisplay::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().message();
  auto desktop = offered(xvfb->name().c_str());
  EXPECT_EQ(desktop["codex_cli"], nlohmann::json({true, true, true, "", true})) << view << status;
  EXPECT_EQ(desktop["claude_cli"], nlohmann::json({true, false, true, "", true})) << view << status;
}

TEST_F(TerminalPickerTest, ASessionBeingRetiredAfterAFailedPublicationShowsSo) {
  device("state", {{"connections",
                    {connectionRow("s-retiring", "connected",
                                   "11111111-0000-4000-8000-000000000001"),
                     connectionRow("s-unconfirmed", "connected",
                                   "11111111-0000-4000-8000-000000000002"),
                     connectionRow("s-plain", "connected",
                                   "11111111-0000-4000-8000-000000000003")}}});
  auto lane = terminalScope(*app_, "");
  ASSERT_TRUE(lane) << lane.error().message();
  auto state = terminalState(*app_, *lane->scope);
  ASSERT_TRUE(state) << state.error().message();
  {
    std::lock_guard lock((*state)->mu);
    (*state)->cleanupPending.insert("s-retiring");
    (*state)->cleanupErrors.insert("s-unconfirmed");
  }
  auto view = toJson(GetCLITerminals(*app_));
  ASSERT_EQ(view["sessions"].size(), 3u) << view;
  EXPECT_EQ(view["sessions"][0]["state"], "starting");
  EXPECT_EQ(view["sessions"][0]["error"], "");
  EXPECT_EQ(view["sessions"][1]["state"], "failed");
  EXPECT_EQ(view["sessions"][1]["error"],
            "The connection ended, but closing its local terminal could not be confirmed. "
            "Check the native terminal.");
  EXPECT_EQ(view["sessions"][2]["state"], "disconnected");
}

TEST_F(TerminalPickerTest, EveryOperationNeedsTheCurrentSignedInWritableLane) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* code;
  };
  const std::string device = token;
  const std::vector<Case> cases = {
      {"signed out", [&] { app_->grantsSignedOut = true; }, "unauthorized"},
      {"no token", [&] { app_->token.clear(); }, "unauthorized"},
      {"account token", [&] { app_->token = testing_peers::sessionToken("u1"); },
       "use_account_token"},
      {"no lane", [&] { app_->ws.reset(); }, "disconnected"},
      {"read-only", [&] { app_->readOnly = true; }, "read_only"},
      {"another server", [&] { app_->server = "http://127.0.0.2:1"; }, "stale_session"},
      {"token renewed", [&] { app_->token = testing_peers::deviceToken("u1", 4000000000, "j2"); },
       "stale_session"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(app_->mu);
      c.change();
    }
    auto view = GetCLITerminals(*app_);
    EXPECT_EQ(view.errorCode, c.code) << c.name;
    EXPECT_EQ(view.generation, "") << c.name;
    EXPECT_TRUE(view.sessions.empty()) << c.name;
    EXPECT_EQ(DisconnectCLITerminal(*app_, "s1", generation()).errorCode, c.code) << c.name;
    EXPECT_EQ(ReadChatTerminalView(*app_, "s1", generation(), "v", 0, 80, 24).error,
              "CLI session authority ended or does not match")
        << c.name;
    std::lock_guard lock(app_->mu);
    app_->grantsSignedOut = false;
    app_->token = device;
    app_->ws = lane.writer;
    app_->readOnly = false;
    app_->server = relay.origin + "/";
  }
  EXPECT_TRUE(requestsTo("/api/device/local-cli/connections?fingerprint=" +
                         base::queryEscape(account::deviceFingerprint()))
                  .empty());

  // The lane reconnected: what the page holds is stale.
  const std::string held = generation();
  initializeCLILane(*app_, lane.writer->shells, lane.writer, relay.origin + "/", token, nullptr);
  EXPECT_EQ(StopCLITerminalTurn(*app_, "s1", held).errorCode, "stale_session");
  auto r = connectRequest();
  r.generation = held;
  EXPECT_EQ(ConnectCLITerminal(*app_, r).errorCode, "stale_session");
  EXPECT_EQ(GetCLITerminals(*app_).generation, generation());
}

TEST_F(TerminalPickerTest, SessionOperationsFindOnlyThisComputersConnections) {
  auto done = connectCompleted(connectRequest());
  ASSERT_TRUE(done.ok) << done.error;
  auto foreign = connectionRow("s-foreign", "connected", "66666666-6666-4666-8666-666666666666");
  foreign["rizodiv_id"] = "another computer";
  device("state", {{"connections", {connectionRow(done.sessionId), foreign}}});

  for (const char* id : {"unknown", "s-foreign"}) {
    EXPECT_EQ(DisconnectCLITerminal(*app_, id, generation()).errorCode, "not_found") << id;
    EXPECT_EQ(StopCLITerminalTurn(*app_, id, generation()).errorCode, "not_found") << id;
    EXPECT_EQ(OpenCLITerminalChat(*app_, id, generation()), "CLI session not found") << id;
  }
  EXPECT_EQ(DisconnectCLITerminal(*app_, done.sessionId, "").errorCode, "stale_session");
  // The stand-in engine's session runs no turn of this program's.
  auto stop = StopCLITerminalTurn(*app_, done.sessionId, generation());
  EXPECT_EQ(stop.errorCode, "no_owned_turn");

  (void)window.take();
  EXPECT_EQ(OpenCLITerminalChat(*app_, done.sessionId, generation()), "");
  auto events = window.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "cli:open-chat");
  EXPECT_EQ(events[0].second,
            nlohmann::json({{"generation", generation()},
                            {"path", std::string("/app/agent/ada/chat?c=") + kConversation}}));

  EXPECT_EQ(OpenCLIAgentSetup(*app_, "gemini_cli"),
            "CLI capability is unavailable; use the native terminal to complete setup");
  EXPECT_EQ(OpenCLIAgentSetup(*app_, "codex_cli"), "");
  EXPECT_EQ(window.ops, std::vector<std::string>{"open " + relay.origin + "/app/new"});

  // A refused disconnect still tells the page to look again.
  script("disconnect", {{{"status", 409}, {"json", {{"detail", {{"code", "busy"}}}}}}});
  (void)window.take();
  auto refused = DisconnectCLITerminal(*app_, done.sessionId, generation());
  EXPECT_EQ(refused.errorCode, "connection_refused");
  EXPECT_EQ(window.eventNames(), std::vector<std::string>{"cli:terminals"});

  // The chat's terminal view needs a connected connection of this computer;
  // this one runs no Codex thread to show.
  ChatTerminalViewRequest view{"ada", kConversation, kConnection, kConnectionGen, 80, 24};
  EXPECT_EQ(OpenChatTerminalView(*app_, view).error,
            "CLI capability is unavailable; use the native terminal to complete setup");
  view.connectionGeneration = "77777777-7777-4777-8777-777777777777";
  EXPECT_EQ(OpenChatTerminalView(*app_, view).error,
            "This chat's terminal is not connected on this computer");
  EXPECT_EQ(WriteChatTerminalView(*app_, done.sessionId, generation(), "v", "aGk="),
            "CLI session authority ended or does not match");
  EXPECT_EQ(WriteChatTerminalView(*app_, done.sessionId, generation(), "v", "!!"),
            base::base64Decode("!!").error().message());
  EXPECT_EQ(CloseChatTerminalView(*app_, done.sessionId, generation(), "v"),
            "CLI session authority ended or does not match");
}

TEST_F(TerminalPickerTest, ReconcileReleasesOnlyConnectionsNoSessionHolds) {
  auto done = connectCompleted(connectRequest());
  ASSERT_TRUE(done.ok) << done.error;
  const std::string lost = "11111111-0000-4000-8000-000000000001";
  auto foreign = connectionRow("s-foreign", "connected", "66666666-6666-4666-8666-666666666666");
  foreign["rizodiv_id"] = "another computer";
  device("state", {{"connections",
                    {connectionRow(done.sessionId), connectionRow("s-lost", "uncertain", lost),
                     connectionRow("s-opening", "opening", "11111111-0000-4000-8000-000000000003"),
                     foreign}}});
  auto lane = terminalScope(*app_, generation());
  ASSERT_TRUE(lane) << lane.error().message();

  // The service cannot release it yet, then can.
  script("disconnect", {{{"status", 503}, {"json", nlohmann::json::object()}}});
  EXPECT_EQ(reconcileCLIConnections(*app_, *lane, *state), 1);
  EXPECT_EQ(reconcileCLIConnections(*app_, *lane, *state), 0);
  const std::string path = "/api/device/local-cli/connections/";
  EXPECT_EQ(requestsTo(path + lost + "/disconnect").size(), 2u);
  size_t disconnects = 0;
  for (const auto& e : relay.log()) {
    if (e["path"].get<std::string>().ends_with("/disconnect")) ++disconnects;
  }
  EXPECT_EQ(disconnects, 2u);

  // A list that cannot be read.
  script("list", {{{"status", 500}, {"json", nlohmann::json::object()}}});
  EXPECT_EQ(reconcileCLIConnections(*app_, *lane, *state), -1);
}

TEST_F(TerminalPickerTest, ReconcileRunsSoonAfterTheConnectionAndRetries) {
  const std::string lost = "11111111-0000-4000-8000-000000000001";
  device("state", {{"connections", {connectionRow("s-lost", "connected", lost)}}});
  script("disconnect", {{{"status", 503}, {"json", nlohmann::json::object()}}});
  const std::string path = "/api/device/local-cli/connections/" + lost + "/disconnect";
  app_->cliReconcileClock = &clock_;
  reconcileCLIConnectionsSoon(*app_, lane.writer->shells);
  // Asks that come in on the manual clock: each step is one second.
  auto askedAfter = [&](size_t n, int seconds) {
    for (int i = 0; i < seconds * 4; ++i) {
      if (requestsTo(path).size() >= n) return true;
      clock_.advance(250ms);
      std::this_thread::sleep_for(20ms);
    }
    return requestsTo(path).size() >= n;
  };
  EXPECT_FALSE(askedAfter(1, 1));
  EXPECT_TRUE(askedAfter(1, 2));
  // Refused once: the next try comes 15 s later.
  EXPECT_FALSE(askedAfter(2, 13));
  EXPECT_TRUE(askedAfter(2, 3));
  EXPECT_EQ(requestsTo(path).size(), 2u);
}


TEST_F(TerminalPickerTest, AttachedCodexThreadDetachesAndIsJoinedAgainAfterAReconnection) {
  std::signal(SIGPIPE, SIG_IGN);
  // The fake Codex program on PATH with its shared session service holding
  // one live thread in the shared folder.
  base::TempDir tools;
  const std::string program = writeFakeCodex(tools.path());
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  base::ScopedEnv pathEnv("PATH", tools.path() + ":" + path);
  base::ScopedEnv log("FAKE_CODEX_LOG", tools.join("log.jsonl"));
  const std::string socket = tools.join("daemon.sock");
  base::ScopedEnv daemonEnv("FAKE_CODEX_DAEMON", socket);
  base::ScopedEnv threadsEnv("FAKE_CODEX_THREADS", tools.join("threads.json"));
  base::ScopedEnv stderrEnv("FAKE_CODEX_PROXY_STDERR", std::nullopt);
  std::ofstream(tools.join("threads.json"))
      << nlohmann::json({{"loaded", {"live-1"}},
                         {"threads",
                          {{"live-1",
                            {{"id", "live-1"},
                             {"cwd", workspace},
                             {"status", {{"type", "idle"}}},
                             {"updatedAt", 7},
                             {"source", "cli"},
                             {"name", "Fix the build"}}}}},
                         {"saved", nlohmann::json::array()}})
             .dump();
  // The program's own engines, found on PATH by a fresh CLI state.
  freshState(nullptr);

  // Without Codex's shared session service there is nothing to attach to.
  auto down = DiscoverCLITerminals(*app_, {generation(), "codex_cli", ws, kCompany, kAgent, "ada"});
  EXPECT_EQ(down.errorCode, "codex_daemon_unavailable") << down.error;
  EXPECT_TRUE(down.entries.empty());

  base::SpawnOptions daemonOptions;
  daemonOptions.argv = {program, "daemon", socket};
  auto daemon = base::Process::spawn(daemonOptions);
  ASSERT_TRUE(daemon) << daemon.error().message();
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(socket));

  auto found = DiscoverCLITerminals(
      *app_, {generation(), "codex_cli", ws, kCompany, kAgent, "ada"});
  ASSERT_EQ(found.errorCode, "") << found.error;
  EXPECT_EQ(found.generation, generation());
  ASSERT_EQ(found.entries.size(), 1u) << toJson(found);
  EXPECT_EQ(found.entries[0]["label"], "Fix the build");
  EXPECT_EQ(found.entries[0]["canAttach"], true);

  auto r = connectRequest("attach");
  r.sourceHandle = found.entries[0]["handle"];
  r.title = "Fix the build";
  auto done = connectCompleted(r);
  ASSERT_TRUE(done.ok) << done.errorCode << ": " << done.error;
  {
    std::lock_guard lock(app_->mu);
    ASSERT_TRUE(app_->cliRejoin.contains(kConversation));
    const auto& plan = *app_->cliRejoin.at(kConversation);
    EXPECT_EQ(plan.nativeID, "live-1");
    EXPECT_EQ(plan.request.mode, "attach");
    EXPECT_EQ(plan.request.sourceHandle, "");
    EXPECT_EQ(plan.request.title, "");
    EXPECT_EQ(plan.request.conversationId, kConversation);
  }

  // The service ends the connection: the attached session lets go of the
  // thread and says so.
  auto ended =
      run(connectionCommand("cli_agent_disconnect", {{"session_id", done.sessionId}}));
  EXPECT_EQ(ended["disconnect_confirmed"], true) << ended;
  EXPECT_EQ(ended["state"], "disconnected");
  EXPECT_FALSE(ended.contains("session_unknown"));
  EXPECT_EQ(ended["event_cursor"], ended["final_cursor"]);

  // The lane comes back as a new connection; the service still lists the old
  // one as connected. It is released, and the thread is attached again under a
  // new connection the service opens.
  road_testing::KeptLane back{clock_};
  {
    std::lock_guard lock(app_->mu);
    app_->ws = back.writer;
  }
  initializeCLILane(*app_, back.writer->shells, back.writer, relay.origin + "/", token, nullptr);
  auto lane2 = terminalScope(*app_, "");
  ASSERT_TRUE(lane2) << lane2.error().message();
  auto state2 = terminalState(*app_, *lane2->scope);
  ASSERT_TRUE(state2);
  const std::string generation2 = std::to_string(lane2->owner->generation);
  auto reconciled = std::async(std::launch::async, [&] {
    return reconcileCLIConnections(*app_, *lane2, **state2);
  });
  auto posted = connectsPosted(2);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1]["mode"], "attach");
  EXPECT_EQ(posted[1]["conversation_id"], kConversation);
  const std::string connection2 = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
  nlohmann::json cmd = connectionCommand("cli_agent_open", {{"request_id", posted[1]["request_id"]},
                                                            {"relay_credential", secret},
                                                            {"provider", "codex_cli"},
                                                            {"workspace_id", ws},
                                                            {"mode", "attach"},
                                                            {"connection_id", connection2}});
  auto reopened = executeCLIInScope(*app_, back.writer->shells, cmd);
  ASSERT_FALSE(reopened.contains("error")) << reopened;
  EXPECT_EQ(reopened["mode"], "attach");
  auto row = connectionRow(reopened["session_id"], "connected", connection2);
  device("connect-answer", {{"status", 200}, {"json", row}});
  EXPECT_EQ(reconciled.get(), 0);
  EXPECT_EQ(requestsTo(std::string("/api/device/local-cli/connections/") + kConnection +
                       "/disconnect")
                .size(),
            1u);
  {
    std::lock_guard lock(app_->mu);
    ASSERT_TRUE(app_->cliRejoin.contains(kConversation));
    EXPECT_EQ(app_->cliRejoin.at(kConversation)->nativeID, "live-1");
  }
  auto view = toJson(GetCLITerminals(*app_));
  EXPECT_EQ(view["generation"], generation2);
  bool shown = false;
  for (const auto& s : view["sessions"]) {
    if (s["id"] == reopened["session_id"]) {
      shown = true;
      EXPECT_EQ(s["state"], "connected") << s;
      EXPECT_EQ(s["nativeSessionLabel"], "live-1");
    }
  }
  EXPECT_TRUE(shown) << view;

  // The page's disconnect forgets the thread.
  EXPECT_TRUE(DisconnectCLITerminal(*app_, reopened["session_id"], generation2).ok);
  {
    std::lock_guard lock(app_->mu);
    EXPECT_FALSE(app_->cliRejoin.contains(kConversation));
  }

  back.writer->close();
  lane.writer->close();
  (void)daemon->kill();
  daemon->wait();
  EXPECT_TRUE(processesGone(fakeCodexPids(tools.join("log.jsonl"))));
}


TEST_F(TerminalPickerTest, ReconnectionWhileTheConnectIsInFlightMakesItStale) {
  auto pending =
      std::async(std::launch::async, [&] { return ConnectCLITerminal(*app_, connectRequest()); });
  auto posted = connectsPosted(1);
  ASSERT_EQ(posted.size(), 1u);
  auto opened = open(posted[0]["request_id"]);
  ASSERT_FALSE(opened.contains("error")) << opened;
  // The lane reconnects before the service's answer arrives.
  initializeCLILane(*app_, lane.writer->shells, lane.writer, relay.origin + "/", token, nullptr);
  device("connect-answer", {{"status", 200}, {"json", connectionRow(opened["session_id"])}});
  auto out = pending.get();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.errorCode, "stale_session");
  EXPECT_EQ(out.error, "CLI session authority ended or does not match");
  EXPECT_EQ(pendingEnrolments(), 0u);
  {
    std::lock_guard lock(app_->mu);
    EXPECT_TRUE(app_->cliRejoin.empty());
  }
}

TEST_F(TerminalPickerTest, PageReachesTheMethodsByTheirNames) {
  auto bindings = appBindings(app_);
  auto names = bindings->names();
  for (const char* method :
       {"GetCLITerminals", "DiscoverCLITerminals", "ConnectCLITerminal", "DisconnectCLITerminal",
        "StopCLITerminalTurn", "OpenCLITerminalChat", "OpenCLIAgentSetup", "ShowCLITerminalApp",
        "OpenChatTerminalView", "ReadChatTerminalView", "WriteChatTerminalView",
        "CloseChatTerminalView"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), webhost::boundName(method)), names.end())
        << method;
  }
  auto call = [&](const std::string& method, const nlohmann::json& args) {
    auto answer = bindings->dispatch(
        nlohmann::json({{"name", webhost::boundName(method)}, {"args", args}, {"callbackID", "1"}})
            .dump());
    return answer ? nlohmann::json::parse(*answer) : nlohmann::json();
  };
  auto view = call("GetCLITerminals", nlohmann::json::array());
  EXPECT_EQ(view["result"]["generation"], generation()) << view;
  EXPECT_TRUE(view["result"]["sessions"].is_array());

  auto connect = call("ConnectCLITerminal", {{{"generation", generation()},
                                              {"provider", "codex_cli"},
                                              {"workspaceId", ws},
                                              {"companyId", kCompany},
                                              {"agentId", kAgent},
                                              {"agentSlug", "ada"},
                                              {"mode", "resume"},
                                              {"nativeSessionId", "t1"},
                                              {"resumeConfirmed", false}}});
  EXPECT_EQ(connect["result"],
            nlohmann::json({{"ok", false},
                            {"errorCode", "bad_request"},
                            {"error", "CLI session authority ended or does not match"},
                            {"sessionId", ""},
                            {"conversationId", ""}}));
  auto found = call("DiscoverCLITerminals", {{{"generation", "x"}}});
  EXPECT_EQ(found["result"]["generation"], "x");
  EXPECT_EQ(found["result"]["errorCode"], "stale_session");
  EXPECT_EQ(call("DisconnectCLITerminal", {"s1"})["error"],
            "DisconnectCLITerminal: argument 2 is missing");
  EXPECT_EQ(call("ShowCLITerminalApp", nlohmann::json::array())["error"],
            "Open the native terminal application from your taskbar");
  auto read = call("ReadChatTerminalView", {"s1", generation(), "v", 0, 80, 24});
  EXPECT_EQ(read["result"]["error"], "CLI session not found") << read;
  auto opened = call("OpenChatTerminalView", {{{"agentSlug", "ada"},
                                              {"conversationId", kConversation},
                                              {"connectionId", kConnection},
                                              {"connectionGeneration", kConnectionGen},
                                              {"cols", 80},
                                              {"rows", 24}}});
  EXPECT_EQ(opened["result"]["error"], "This chat's terminal is not connected on this computer");
  EXPECT_EQ(call("WriteChatTerminalView", {"s1", generation(), "v", "aGk="})["error"],
            "CLI session not found");
}

}  // namespace
}  // namespace rizodiv::cli
