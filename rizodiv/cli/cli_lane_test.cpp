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
  base::ScopedEnv display("DISPLAY", ":97");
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

}  // namespace
}  // namespace rizodiv::cli
