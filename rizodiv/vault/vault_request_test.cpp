#include "rizodiv/vault/vault_request.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/testing/file_contents.h"
#include "base/testing/http_peer.h"
#include "base/task_runner.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/command_budget.h"
#include "rizodiv/command_road_testing.h"
#include "rizodiv/lane_switch.h"
#include "base/time_format.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/credentials.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/vault/vault_keys.h"
#include "rizodiv/vault/vault.h"
#include "rizodiv/vault/vault_audit.h"
#include "rizodiv/vault/vault_services.h"
#include "rizodiv/vault/vault_testing.h"
#include "testing/cloud_fixture.h"
#include "testing/keyring_session.h"

namespace rizodiv::vault {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

json command(json request) {
  return {{"id", "c1"}, {"issued_at", 1700000000}, {"secret_id", "s"}, {"request", request}};
}

TEST(ParseSecretHTTPTest, RefusesMalformedCommandsWithTheirSentence) {
  const std::string tenMiB(kMaxRequestBody, 'b');
  const struct {
    const char* name;
    json cmd;
    const char* msg;  // empty: accepted
  } cases[] = {
      {"no request", {{"id", "c1"}}, "secret.http without a request"},
      {"request not an object", {{"request", "GET /"}}, "secret.http without a request"},
      {"method a number", command({{"method", 5}}), "the request's method is not text"},
      {"url an object", command({{"url", json::object()}}), "the request's url is not text"},
      {"body a list", command({{"body_b64", json::array()}}), "the request's body_b64 is not text"},
      {"OPTIONS", command({{"method", "options"}}), "method OPTIONS is not allowed"},
      {"post with spaces", command({{"method", " post "}}), ""},
      {"null method", command({{"method", nullptr}}), ""},
      {"headers null", command({{"headers", nullptr}}), ""},
      {"headers a list", command({{"headers", json::array()}}),
       "the request's headers are not an object"},
      {"header value a number", command({{"headers", {{"X-A", 1}}}}), "a header value is not text"},
      // A header line the agent could end early to add headers of its own.
      {"value with CR LF", command({{"headers", {{"X-Note", "a\r\nX-Injected: yes"}}}}),
       "a header value holds a line break or a NUL"},
      {"value with LF", command({{"headers", {{"X-Note", "a\nHost: evil"}}}}),
       "a header value holds a line break or a NUL"},
      {"value with CR", command({{"headers", {{"X-Note", "a\rb"}}}}),
       "a header value holds a line break or a NUL"},
      {"value with NUL", command({{"headers", {{"X-Note", std::string("a\0b", 3)}}}}),
       "a header value holds a line break or a NUL"},
      {"name with CR LF", command({{"headers", {{"X-A\r\nX-Injected", "yes"}}}}),
       "a header name is not an HTTP token"},
      {"name with a colon", command({{"headers", {{"X-A: b\r\nX", "c"}}}}),
       "a header name is not an HTTP token"},
      {"name with a space", command({{"headers", {{"X A", "b"}}}}),
       "a header name is not an HTTP token"},
      {"name with NUL", command({{"headers", {{std::string("X\0A", 3), "b"}}}}),
       "a header name is not an HTTP token"},
      {"empty name", command({{"headers", {{"", "b"}}}}), "a header name is not an HTTP token"},
      {"name beyond ASCII", command({{"headers", {{"X-\xc3\xa9", "b"}}}}),
       "a header name is not an HTTP token"},
      {"token marks, tab and empty value", command({{"headers", {{"X-A!#$%&'*+.^_`|~1", "a\tb"}, {"X-E", ""}}}}),
       ""},
      {"body only spaces", command({{"body_b64", "   "}}), ""},
      {"body not base64", command({{"body_b64", "@@@@"}}), "the body is not base64"},
      {"body of 10 MiB", command({{"body_b64", base::base64Encode(tenMiB)}}), ""},
      {"body one byte over", command({{"body_b64", base::base64Encode(tenMiB + "b")}}),
       "the body is too large"},
      {"body far over", command({{"body_b64", std::string(20 << 20, 'A')}}),
       "the body is too large"},
  };
  for (const auto& c : cases) {
    auto [req, refusal] = parseSecretHTTP(c.cmd);
    if (*c.msg == 0) {
      EXPECT_FALSE(refusal.has_value()) << c.name << ": " << refusal->Msg;
    } else {
      ASSERT_TRUE(refusal.has_value()) << c.name;
      EXPECT_EQ(*refusal, (vaultRefusal{"bad_request", c.msg})) << c.name;
    }
  }
}

TEST(ParseSecretHTTPTest, ReadsFieldsWithTheirDefaultsAndBounds) {
  json cmd = {{"id", "  c9 "},
              {"issued_at", 1700000000.25},
              {"secret_id", " 0f8fad5b-d9cb-469f-a165-70867728950e "},
              {"requester", {{"kind", " agent "}, {"company_id", "co"}, {"audience", "internal"}}},
              {"request",
               {{"method", " post "},
                {"url", " https://api.example.com/v1 "},
                {"headers", {{"X-Trace", " keep spaces "}}},
                {"body_b64", "aGVs\r\nbG8="},
                {"timeout_ms", 1500.7},
                {"stream", true}}}};
  auto [req, refusal] = parseSecretHTTP(cmd);
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(req.id, "c9");
  EXPECT_EQ(req.issuedAt, base::parseRfc3339("2023-11-14T22:13:20.25Z").value());
  EXPECT_EQ(req.secretID, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(req.requester.kind, "agent");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://api.example.com/v1");
  EXPECT_EQ(req.headers.at("X-Trace"), " keep spaces ");
  EXPECT_EQ(req.body, "hello");
  EXPECT_EQ(req.timeout, 1500ms);
  EXPECT_TRUE(req.stream);

  const struct {
    json timeout;
    std::chrono::milliseconds want;
  } timeouts[] = {{nullptr, 30s}, {0, 30s}, {-5, 30s}, {"100", 30s}, {500000, 120s}, {250, 250ms}};
  for (const auto& t : timeouts) {
    json request = {{"url", "https://a.example/"}};
    if (!t.timeout.is_null()) request["timeout_ms"] = t.timeout;
    EXPECT_EQ(parseSecretHTTP(command(request)).first.timeout, t.want) << t.timeout;
  }
  const json times[] = {1e11, 0, -1, "1700000000", nullptr};
  for (const auto& t : times) {
    json c = command({});
    c["issued_at"] = t;
    EXPECT_EQ(parseSecretHTTP(c).first.issuedAt, base::TimePoint{}) << t;
  }
  json noMethod = command({{"stream", "true"}});
  EXPECT_EQ(parseSecretHTTP(noMethod).first.method, "GET");
  EXPECT_FALSE(parseSecretHTTP(noMethod).first.stream);
}

class AuthorizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = vaultIndex::load(dir.join("vault.json")).value();
    index->sealWith(keys);
    v = std::make_shared<vault>(index, nullptr, [this] { return clock; });
    vaultRecord r;
    r.SecretID = id;
    r.Origin = kServiceOrigin;
    r.Scope.CompanyID = "co";
    r.AllowedHosts = {"api.example.com"};
    r.Scheme = "bearer";
    ASSERT_TRUE(index->insert(r).has_value());
  }
  // A well-formed request for the key, issued now.
  secretHTTPRequest request(const std::string& cmdID) {
    secretHTTPRequest req;
    req.id = cmdID;
    req.issuedAt = clock;
    req.secretID = id;
    req.requester.companyID = "co";
    req.requester.projectID = "p1";
    req.requester.agentSlug = "scout";
    req.serverOrigin = kServiceOrigin;
    req.url = "https://api.example.com/v1/items";
    return req;
  }
  std::optional<vaultRefusal> run(const secretHTTPRequest& req) { return v->authorize(req).second; }
  void change(const std::function<void(vaultRecord&)>& fn) {
    ASSERT_TRUE(v->index->update(id, fn).has_value());
  }

  base::TempDir dir;
  std::shared_ptr<memorySealKeys> keys = std::make_shared<memorySealKeys>();
  base::TimePoint clock = base::parseRfc3339("2026-03-01T10:00:00Z").value();
  std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::shared_ptr<vault> v;
  int n = 0;
  std::string next() { return "cmd-" + std::to_string(++n); }
};

TEST_F(AuthorizeTest, ReplayNeedsAnIdAFreshTimeAndANewId) {
  auto req = request("");
  EXPECT_EQ(run(req)->Msg, "the command carries no id or no time");
  req = request(next());
  req.issuedAt = {};
  EXPECT_EQ(run(req)->Msg, "the command carries no id or no time");
  for (auto skew : {-30s, 30s}) {
    req = request(next());
    req.issuedAt = clock + skew;
    EXPECT_FALSE(run(req).has_value()) << skew.count();
  }
  for (auto skew : {-31s, 31s}) {
    req = request(next());
    req.issuedAt = clock + skew;
    EXPECT_EQ(run(req), (vaultRefusal{"replay_refused", "the command is stale or from the future"}));
  }
  // An id refused by a later check is remembered all the same.
  req = request("once");
  req.secretID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  EXPECT_EQ(run(req)->Code, "secret_not_found");
  req.secretID = id;
  EXPECT_EQ(run(req), (vaultRefusal{"replay_refused", "this command was already run"}));
  clock += 601s;
  req.issuedAt = clock;
  EXPECT_FALSE(run(req).has_value());
}

TEST_F(AuthorizeTest, RecordOriginPauseAndScopeAreCheckedInOrder) {
  auto req = request(next());
  req.serverOrigin = "https://other.example:443";
  EXPECT_EQ(run(req), (vaultRefusal{"record_tampered",
                                    "this key was added through another Nimbrook server"}));
  req = request(next());
  req.serverOrigin.clear();
  EXPECT_EQ(run(req)->Code, "record_tampered");

  change([](vaultRecord& r) { r.Paused = true; });
  EXPECT_EQ(run(request(next())), (vaultRefusal{"paused", "the keyholder paused this key"}));
  change([](vaultRecord& r) { r.Paused = false; });

  const struct {
    std::function<void(vaultScope&)> scope;
    std::function<void(vaultRequester&)> who;
    const char* msg;
  } scopes[] = {
      {[](auto&) {}, [](auto& w) { w.companyID = "CO"; }, "the key belongs to another company"},
      {[](auto& s) { s.CompanyID.clear(); }, [](auto& w) { w.companyID.clear(); },
       "the key belongs to another company"},
      {[](auto& s) { s.ProjectID = "p1"; }, [](auto& w) { w.projectID.clear(); },
       "the key belongs to another project"},
      {[](auto& s) { s.AgentSlugs = {"other", "Scout"}; }, [](auto&) {},
       "the key is not for this agent"},
      {[](auto& s) { s.ProjectID = "p1", s.AgentSlugs = {"other", "scout"}; }, [](auto&) {}, ""},
  };
  for (const auto& c : scopes) {
    change([&](vaultRecord& r) {
      r.Scope = {"co", "", "", "", {}};
      c.scope(r.Scope);
    });
    auto req = request(next());
    c.who(req.requester);
    auto got = run(req);
    if (*c.msg == 0) {
      EXPECT_FALSE(got.has_value()) << got->Msg;
    } else {
      EXPECT_EQ(got, (vaultRefusal{"scope_mismatch", c.msg}));
    }
  }

  // A record changed on disk is refused even though everything else matches.
  auto file = base::parseJson(base::fileContents(v->index->path())).value();
  file["secrets"][0]["scope"]["agent_slugs"] = json::array();
  base::writeFileContents(v->index->path(), file.dump());
  auto reloaded = vaultIndex::load(v->index->path()).value();
  reloaded->sealWith(keys);
  vault other(reloaded, nullptr, [this] { return clock; });
  EXPECT_EQ(other.authorize(request(next())).second->Code, "record_tampered");
}

TEST_F(AuthorizeTest, TheDailyLimitComesFirstAndAGivenBackUseFreesItsPlace) {
  change([](vaultRecord& r) { r.Limits = {2, 3}; });
  EXPECT_FALSE(run(request("a")).has_value());
  EXPECT_FALSE(run(request("b")).has_value());
  EXPECT_EQ(run(request("c")),
            (vaultRefusal{"rate_limited", "the key's per-minute limit is reached"}));
  clock += 61s;
  EXPECT_FALSE(run(request("d")).has_value());
  EXPECT_EQ(run(request("e")), (vaultRefusal{"rate_limited", "the key's daily limit is reached"}));
  v->releaseUse(id, "d");
  v->releaseUse(id, "no-such-command");
  EXPECT_FALSE(run(request("f")).has_value());
  clock += 24h;
  EXPECT_FALSE(run(request("g")).has_value());

  change([](vaultRecord& r) { r.Limits = {0, 0}; });
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(run(request(next())).has_value());
}

class SecretHTTPRoadTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(testing_peers::ensureKeyringSession().has_value());
    startVault(*app_, ctx.context);
    v = currentVault(*app_);
    ASSERT_NE(v, nullptr);
    {
      std::lock_guard lock(app_->mu);
      app_->server = "https://service.example";
    }
    vaultRecord r;
    r.SecretID = id;
    r.Label = "Weather";
    r.Origin = vaultServerOrigin("https://service.example");
    r.Scope.CompanyID = "co";
    r.AllowedHosts = {"api.example.com"};
    r.Scheme = "query:api_key";
    ASSERT_TRUE(v->add(key, r).has_value());
  }
  void TearDown() override {
    ctx.cancel();
    EXPECT_TRUE(base::waitForSpawnedTasks(30s));
  }
  json run(const json& cmd) {
    std::vector<std::string> sent;
    handleSecretHTTP(*app_, nullptr, cmd, [&](std::vector<std::string> messages, bool) {
      for (auto& m : messages) sent.push_back(std::move(m));
    });
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? json() : base::parseJsonObject(sent[0]).value();
  }
  json call(const std::string& cmdID) {
    return {{"id", cmdID},
            {"action", "secret.http"},
            {"issued_at", std::chrono::duration<double>(clock_.now().time_since_epoch()).count()},
            {"secret_id", id},
            {"requester",
             {{"kind", "agent"}, {"agent_slug", "scout"}, {"company_id", "co"}, {"audience", "internal"}}},
            {"request", {{"url", "https://api.example.com/v1/items?q=" + key}}}};
  }
  // Lets the vault call `peer` on loopback as upstream.example.com.
  void reachLoopback(base::HttpPeer& peer) {
    v->upstream.judge = [](std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; };
    v->upstream.caFile = peer.caFile();
    v->upstream.connectTo = {"upstream.example.com:443:127.0.0.1:" + std::to_string(peer.port())};
  }
  base::CancelableContext ctx = base::withCancel(base::background());
  std::shared_ptr<vault> v;
  std::string id = permissions::newGrantID();
  std::string key = "sk-live-ROAD-9f8e7d6c";
};

TEST_F(SecretHTTPRoadTest, EveryCommandGetsOneAnswerOneAuditLineAndOneEntry) {
  const struct {
    const char* name;
    std::function<void(json&)> edit;
    const char* code;
    const char* msg;
    const char* status;  // the activity entry's
    const char* path;
  } cases[] = {
      {"malformed", [](json& c) { c["request"]["method"] = "TRACE"; }, "bad_request",
       "method TRACE is not allowed", "bad_request", ""},
      {"a person's call", [](json& c) { c["requester"]["kind"] = "user"; }, "scope_mismatch",
       "only an agent's call may use a key held on this computer", "scope_mismatch", ""},
      {"audience in another case", [](json& c) { c["requester"]["audience"] = "External"; },
       "unknown_audience",
       "only an agent whose audience this computer is told may use a key held on this computer",
       "unknown_audience", ""},
      {"no such key", [](json& c) { c["secret_id"] = permissions::newGrantID(); },
       "secret_not_found", "this computer holds no such key", "refused:secret_not_found",
       "api.example.com/v1/items"},
      {"another company", [](json& c) { c["requester"]["company_id"] = "co2"; }, "scope_mismatch",
       "the key belongs to another company", "refused:scope_mismatch", "api.example.com/v1/items"},
      {"the key's own parameter already set",
       [](json& c) { c["request"]["url"] = "https://api.example.com/v1/items?a;API%5Fkey=2"; },
       "placement_refused", "the request already sets ?api_key", "refused:placement_refused",
       "api.example.com/v1/items"},
      {"another host",
       [](json& c) { c["request"]["url"] = "https://evil.example.com/v1/items?k=1"; },
       "host_not_allowed", "evil.example.com is not one of this key's hosts",
       "refused:host_not_allowed", "evil.example.com/v1/items"},
      {"authorized, but the request already carries the key", [](json&) {}, "placement_refused",
       "the request already carries the key", "refused:placement_refused",
       "api.example.com/v1/items"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json cmd = call("road-" + std::to_string(++i));
    c.edit(cmd);
    json answer = run(cmd);
    EXPECT_EQ(answer, (json{{"type", "fs.result"},
                            {"id", cmd["id"]},
                            {"ok", false},
                            {"code", c.code},
                            {"error", c.msg}}));
    auto logs = GetLogs(*app_);
    ASSERT_EQ(logs.size(), static_cast<size_t>(i + 0));
    EXPECT_EQ(logs.back().Action, "secret.http");
    EXPECT_EQ(logs.back().Status, c.status);
    EXPECT_EQ(logs.back().Path, c.path);
    auto audit = readVaultAudit(vaultAuditPath(), 1);
    EXPECT_TRUE(audit.chain.OK);
    EXPECT_EQ(audit.chain.Lines, i);
    ASSERT_EQ(audit.entries.size(), 1u);
    EXPECT_EQ(audit.entries[0].Outcome, std::string("refused:") + c.code);
    EXPECT_EQ(audit.entries[0].Detail, c.msg);
    // A command refused before its URL was read is audited without one.
    EXPECT_EQ(audit.entries[0].Path, std::string(c.code) == "bad_request" ? "" : "/v1/items");
  }
  // The key never left: not in the audit file, the activity log or the index.
  for (const char* name : {"vault-audit.jsonl", "activity.log", "vault.json"}) {
    const std::string path = home + "/.nimbrook/" + name;
    EXPECT_EQ(base::fileContents(path).find(key), std::string::npos) << name;
  }
  EXPECT_EQ(base::fileContents(home + "/.nimbrook/vault-audit.jsonl").find("?q="),
            std::string::npos);
}

TEST_F(SecretHTTPRoadTest, AnAuthorizedCallIsRelayedAndItsEntryCountsAsASuccess) {
  auto peer = base::HttpPeer::start();
  ASSERT_TRUE(peer.has_value()) << peer.error().message();
  reachLoopback(**peer);
  ASSERT_TRUE(v->index->update(id, [](vaultRecord& r) { r.AllowedHosts = {"upstream.example.com"}; })
                  .has_value());
  json cmd = call("road-ok");
  cmd["request"]["url"] = "https://upstream.example.com/echo?a=1";
  json answer = run(cmd);
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  EXPECT_EQ(answer["id"], "road-ok");
  // The upstream saw the key in its parameter and echoed it; the cloud sees it replaced.
  const auto echoed = json::parse(base::base64Decode(answer["body_b64"].get<std::string>()).value());
  EXPECT_EQ(echoed["target"], "/echo?a=1&api_key=[redacted]");
  EXPECT_GE(answer["echo_redacted"].get<int>(), 1);
  auto logs = GetLogs(*app_);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Status, "ok");
  EXPECT_EQ(logs.back().Detail, "Weather");
  EXPECT_EQ(logs.back().Path, "upstream.example.com/echo");
  auto audit = readVaultAudit(vaultAuditPath(), 1);
  ASSERT_EQ(audit.entries.size(), 1u);
  EXPECT_EQ(audit.entries[0].Outcome, "echo_redacted");
  EXPECT_EQ(audit.entries[0].Status, 200);
}

// A protected key on the whole road: the PIN prompt, the consent prompt, then
// the call; an unanswered consent ends the use and closes its prompt.
TEST_F(SecretHTTPRoadTest, APresenceKeyAsksForThePINAndTheConsentBeforeItsCall) {
  auto peer = base::HttpPeer::start();
  ASSERT_TRUE(peer.has_value()) << peer.error().message();
  reachLoopback(**peer);
  ASSERT_TRUE(v->index->update(id, [](vaultRecord& r) {
                  r.AllowedHosts = {"upstream.example.com"};
                  r.Protected = {"presence", "each_use"};
                  r.Consent = "each_use";
                }).has_value());
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  {
    std::lock_guard lock(app_->mu);
    app_->uiEvent = [&](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard l(mu);
      events.emplace_back(name, payload);
    };
  }
  auto pinRequest = [&](size_t n) {
    std::string found;
    testing_peers::eventually([&] {
      std::lock_guard l(mu);
      size_t seen = 0;
      for (const auto& [name, payload] : events) {
        if (name == "vault:pin_request" && seen++ == n) found = payload["id"];
      }
      return !found.empty();
    });
    return found;
  };
  auto pendingPrompt = [&] {
    std::string found;
    auto grants = app_->ensureGrants();
    testing_peers::eventually([&] {
      std::lock_guard l(grants->mu);
      if (grants->pending && grants->pending->kind == "vault_use") found = grants->pending->id;
      return !found.empty();
    });
    return found;
  };
  ASSERT_TRUE(VaultSetPIN(*app_, "", "246810"));

  json cmd = call("road-pin");
  cmd["request"]["url"] = "https://upstream.example.com/echo";
  auto answer = std::async(std::launch::async, [&] { return run(cmd); });
  ASSERT_TRUE(VaultAnswerPIN(*app_, pinRequest(0), "246810"));
  const std::string prompt = pendingPrompt();
  ASSERT_FALSE(prompt.empty());
  permissions::RespondGrantPrompt(*app_, prompt, 60);
  json relayed = answer.get();
  EXPECT_TRUE(relayed["ok"].get<bool>()) << relayed.dump();
  auto audit = readVaultAudit(vaultAuditPath(), 2);
  ASSERT_EQ(audit.entries.size(), 2u);
  EXPECT_EQ(audit.entries[0].Outcome, "echo_redacted");
  EXPECT_EQ(audit.entries[1].Outcome, "unlocked");

  // Nobody answers the consent: refused after 45 s, the prompt closed.
  cmd = call("road-unanswered");
  cmd["request"]["url"] = "https://upstream.example.com/echo";
  answer = std::async(std::launch::async, [&] { return run(cmd); });
  ASSERT_TRUE(VaultAnswerPIN(*app_, pinRequest(1), "246810"));
  ASSERT_FALSE(pendingPrompt().empty());
  // The use's own 45 s wait is armed before the clock moves.
  ASSERT_TRUE(testing_peers::eventually([&] {
    for (base::TimePoint due : clock_.pendingDeadlines()) {
      if (due - clock_.now() == 45s) return true;
    }
    return false;
  }));
  clock_.advance(45s);
  EXPECT_EQ(answer.get()["code"], "consent_denied");
  auto grants = app_->ensureGrants();
  std::lock_guard l(grants->mu);
  EXPECT_EQ(grants->pending, nullptr);
}

// A streamed answer keeps its command's slot until its end, not only until its
// first chunk: sixteen open streams fill the lane's ordinary pool, so the next
// command is answered "busy"; once one stream has ended, a command runs again.
TEST_F(SecretHTTPRoadTest, AnOpenStreamHoldsItsSlotUntilItsEnd) {
  auto peer = base::HttpPeer::start();
  ASSERT_TRUE(peer.has_value()) << peer.error().message();
  reachLoopback(**peer);
  ASSERT_TRUE(v->index->update(id, [](vaultRecord& r) { r.AllowedHosts = {"upstream.example.com"}; })
                  .has_value());
  base::TempDir marks;
  const std::string firstEnds = marks.join("first-ends");
  road_testing::KeptLane lane(clock_);
  auto offer = [&](json msg) {
    msg["type"] = "fs.command";
    const std::string text = msg.dump();
    ASSERT_TRUE(handleLaneMessage(*app_, nullptr, lane.writer, "fs.command", msg, text.size()));
  };
  // The answers sent so far of the command `cmdID`.
  auto answersOf = [&](const std::string& cmdID) {
    std::vector<json> found;
    for (const auto& frame : lane.socket->frames()) {
      auto parsed = base::parseJson(frame);
      if (parsed && parsed->is_object() && parsed->value("id", "") == cmdID) found.push_back(*parsed);
    }
    return found;
  };
  auto streamID = [](int i) { return "stream-" + std::to_string(i); };
  for (int i = 0; i < static_cast<int>(kMaxActiveCommands); ++i) {
    json cmd = call(streamID(i));
    // Far longer than the test: the streams end when they are told to or when
    // the lane closes.
    cmd["request"]["url"] = "https://upstream.example.com/headers_then_wait?seconds=600" +
                            std::string(i == 0 ? "&until=" + firstEnds : "");
    cmd["request"]["stream"] = true;
    cmd["request"]["timeout_ms"] = 120000;
    offer(cmd);
  }
  // Every stream is open: its first chunk, with the status, is out.
  EXPECT_TRUE(testing_peers::eventually(
      [&] {
        for (int i = 0; i < static_cast<int>(kMaxActiveCommands); ++i) {
          if (answersOf(streamID(i)).empty()) return false;
        }
        return true;
      },
      60s));
  for (int i = 0; i < static_cast<int>(kMaxActiveCommands); ++i) {
    auto answers = answersOf(streamID(i));
    ASSERT_FALSE(answers.empty()) << i;
    EXPECT_EQ(answers[0]["type"], "secret.http.chunk") << answers[0];
  }

  const json stat = {{"action", "stat"}, {"path", home}};
  json over = stat;
  over["id"] = "over";
  offer(over);
  EXPECT_TRUE(testing_peers::eventually([&] { return !answersOf("over").empty(); }, 10s));
  ASSERT_FALSE(answersOf("over").empty());
  EXPECT_EQ(answersOf("over")[0]["code"], "busy") << answersOf("over")[0];

  std::ofstream(firstEnds) << "end";
  EXPECT_TRUE(testing_peers::eventually(
      [&] {
        auto answers = answersOf(streamID(0));
        return !answers.empty() && answers.back()["type"] == "secret.http.end";
      },
      60s));
  json after = stat;
  after["id"] = "after";
  offer(after);
  EXPECT_TRUE(testing_peers::eventually([&] { return !answersOf("after").empty(); }, 30s));
  ASSERT_FALSE(answersOf("after").empty());
  EXPECT_EQ(answersOf("after")[0]["type"], "fs.result");
  EXPECT_NE(answersOf("after")[0].value("code", ""), "busy") << answersOf("after")[0];
  // The other streams end with the lane.
  lane.writer->close();
}

}  // namespace
}  // namespace rizodiv::vault
