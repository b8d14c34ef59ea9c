#include "rizodiv/vault/vault_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/private_file.h"
#include "platform/secret_store.h"
#include "rizodiv/credentials.h"
#include "rizodiv/page/bindings.h"
#include "rizodiv/vault/vault.h"
#include "rizodiv/vault/vault_services.h"
#include "rizodiv/vault/vault_store.h"
#include "testing/cloud_fixture.h"
#include "testing/keyring_session.h"
#include "testing/log_capture.h"

namespace rizodiv::vault {
namespace {

using nlohmann::json;
using testing_peers::okReply;
using namespace std::chrono_literals;

constexpr char kRef[] = "6f1c1a52-8a7e-4a55-9f3b-2a8d3c9b0e11";
const std::string kKey = "sk-live-0123456789abcdef";

TEST(VaultChoicesTest, HostsAreCanonicalDistinctAndSorted) {
  auto hosts = vaultHosts({" API.Example.com. ", "api.example.com", "", "*.Weather.example"});
  ASSERT_TRUE(hosts) << hosts.error().message();
  EXPECT_EQ(*hosts, (std::vector<std::string>{"*.weather.example", "api.example.com"}));

  auto bad = vaultHosts({"*.*.example.com"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("\"*.*.example.com\" is not a host a key may be sent to ("));
  EXPECT_NE(bad.error().message().find("one label"), std::string::npos);
  EXPECT_EQ(vaultHosts({"  "}).error().message(), "give between 1 and 20 hosts");
  std::vector<std::string> many;
  for (int i = 0; i < 21; ++i) many.push_back("h" + std::to_string(i) + ".example.com");
  EXPECT_EQ(vaultHosts(many).error().message(), "give between 1 and 20 hosts");
}

TEST(VaultChoicesTest, ThePersonKeepsTheTicketsOwnHost) {
  const struct {
    std::vector<std::string> ticket, chosen;
    std::string want;
  } cases[] = {
      {{"*.example.com", "api.example.com"}, {"api.example.com"}, ""},
      {{"*.example.com", "api.example.com"}, {"*.example.com"}, ""},
      {{"*.example.com", "api.example.com"}, {"other.example.org"},
       "Keep api.example.com: it is where this entry sends its key."},
      {{"*.example.com"}, {"*.example.com", "extra.example.org"}, ""},
      {{"*.example.com"}, {"api.example.com"},
       "Keep *.example.com: this entry sends its key to a host under it."},
  };
  for (const auto& c : cases) {
    auto r = vaultKeepsOwnHost(c.ticket, c.chosen);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.chosen.front();
  }
}

TEST(VaultChoicesTest, OptionsAndKeysAreChecked) {
  auto none = vaultOptions({"", "8h"}, "", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->protection.Mode, "none");
  EXPECT_EQ(none->protection.Window, "");
  EXPECT_EQ(none->consent, "none");
  const std::string protection = "protection is none, or presence with each_use, 15m or 8h";
  const std::string limits = "limits are between 0 (none) and 10000 a minute, 1000000 a day";
  const struct {
    vaultProtection p;
    std::string consent;
    vaultLimits l;
    std::string want;
  } cases[] = {
      {{"presence", "15m"}, "each_use", {10000, 1000000}, ""},
      {{"presence", ""}, "", {}, protection},
      {{"always", "8h"}, "", {}, protection},
      {{"none", ""}, "sometimes", {}, "consent is none, once_per_agent_per_day or each_use"},
      {{"none", ""}, "", {10001, 0}, limits},
      {{"none", ""}, "", {0, -1}, limits},
  };
  for (const auto& c : cases) {
    auto r = vaultOptions(c.p, c.consent, c.l);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.p.Mode << c.consent;
  }

  const std::string length = "a key is between 8 and 4096 characters";
  const std::string control = "the key has a line break or a control character in it";
  const struct {
    std::string text, want;
  } keys[] = {
      {"  1234567  ", length},
      {std::string(4097, 'k'), length},
      {std::string(4096, 'k'), ""},
      {"abcd\tefgh", control},
      {"abcdefgh\x7f", control},
      {"\n abcdefgh \n", ""},
  };
  for (const auto& k : keys) {
    auto r = vaultKey(k.text);
    EXPECT_EQ(r ? "" : r.error().message(), k.want) << k.text.size();
  }
  EXPECT_EQ(*vaultKey("\n abcdefgh \n"), "abcdefgh");
  EXPECT_EQ(vaultSecretPath("0F8FAD5B-D9CB-469F-A165-70867728950E", "removed").error().message(),
            "That is not a key on this computer.");
}

class VaultKeysTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    auto session = testing_peers::ensureKeyringSession();
    ASSERT_TRUE(session.has_value()) << session.error().message();
    signIn(deviceToken());
    startVault(*app_, ctx.context);
    v = currentVault(*app_);
    ASSERT_NE(v, nullptr);
  }
  void TearDown() override {
    ctx.cancel();
    CloudFixture::TearDown();
  }

  json ticket(const std::string& ref = kRef) {
    return {{"credential_ref", ref},
            {"label", "Weather"},
            {"scheme", "bearer"},
            {"allowed_hosts", {"API.weather.example", "api.weather.example", "*.weather.example"}},
            {"scope", {{"company_id", "c1"}, {"company_name", "Acme"}, {"project_id", "p1"}}},
            {"status", "pending"},
            {"expires_at", "2030-01-01T00:00:00Z"},
            {"platform", "windows"}};
  }
  std::string enrollPath(const std::string& ref = kRef) { return "/api/device/vault/enroll/" + ref; }
  std::string completePath() { return enrollPath() + "/complete"; }
  std::string secretPath(const std::string& id, const std::string& verb) {
    return "/api/device/vault/secrets/" + id + "/" + verb;
  }
  void begin() {
    cloud_.route("GET", enrollPath(), json::array({okReply(ticket())}));
    auto t = VaultBeginEnroll(*app_, kRef);
    ASSERT_TRUE(t) << t.error().message();
  }
  std::optional<std::string> keyring(const std::string& id) {
    return testing_peers::outsideLookup(std::string(kVaultTargetPrefix) + id);
  }
  size_t vaultItems() {
    platform::SecretServiceStore service;
    secretStoreCredOps ops{service};
    auto items = ops.list(kVaultTargetPrefix);
    return items ? items->size() : 0;
  }

  base::CancelableContext ctx = base::withCancel(base::background());
  std::shared_ptr<vault> v;
};

TEST_F(VaultKeysTest, BeginRefusesBadReferencesAndTicketsAndKeepsAGoodOne) {
  EXPECT_EQ(VaultBeginEnroll(*app_, "6F1C1A52-8A7E-4A55-9F3B-2A8D3C9B0E11").error().message(),
            "That is not an enrolment.");
  EXPECT_TRUE(httpCalls(enrollPath()).empty());

  // A ticket that does not decode says why, as the decoder puts it; one that
  // decodes but cannot be used says so.
  constexpr char kUnusable[] = "The server's enrolment could not be used.";
  const struct {
    const char* name;
    std::function<void(json&)> spoil;
    const char* want;
  } spoiled[] = {
      {"done", [](json& t) { t["status"] = "bound"; }, kUnusable},
      {"other ref", [](json& t) { t["credential_ref"] = "0f8fad5b-d9cb-469f-a165-70867728950e"; },
       kUnusable},
      {"scheme", [](json& t) { t["scheme"] = "cookie"; }, kUnusable},
      {"company", [](json& t) { t["scope"].erase("company_id"); }, kUnusable},
      {"host", [](json& t) { t["allowed_hosts"] = {"10.0.0.1:8080/x"}; }, kUnusable},
      {"label", [](json& t) { t["label"] = 5; },
       "json: cannot unmarshal number into the enrolment's field label of type string"},
      {"host type", [](json& t) { t["allowed_hosts"] = {"api.weather.example", true}; },
       "json: cannot unmarshal bool into the enrolment's field allowed_hosts of type string"},
      {"company type", [](json& t) { t["scope"]["company_id"] = json::array(); },
       "json: cannot unmarshal array into the enrolment's field scope.company_id of type string"},
      {"a list", [](json& t) { t = json::array({t}); },
       "json: cannot unmarshal array into the enrolment"},
  };
  for (const auto& s : spoiled) {
    json t = ticket();
    s.spoil(t);
    cloud_.route("GET", enrollPath(), json::array({okReply(t)}));
    auto r = VaultBeginEnroll(*app_, kRef);
    ASSERT_FALSE(r) << s.name;
    EXPECT_EQ(r.error().message(), s.want) << s.name;
  }
  cloud_.route("GET", enrollPath(),
               json::array({{{"status", 404}, {"json", {{"detail", "No such enrolment"}}}}}));
  EXPECT_EQ(VaultBeginEnroll(*app_, kRef).error().message(), "No such enrolment");

  cloud_.route("GET", enrollPath(), json::array({okReply(ticket())}));
  auto t = VaultBeginEnroll(*app_, kRef);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->AllowedHosts, (std::vector<std::string>{"*.weather.example", "api.weather.example"}));
  EXPECT_EQ(t->Platform, "linux");
  auto page = toJson(*t);
  EXPECT_FALSE(page.contains("origin"));
  auto call = httpCalls(enrollPath()).back();
  EXPECT_EQ(call["headers"]["authorization"], "Bearer " + deviceToken());
}

TEST_F(VaultKeysTest, AnEnrolmentStoresTheKeyAndTellsTheServiceOnlyItsFingerprint) {
  begin();
  cloud_.route("POST", completePath(), json::array({okReply(json::object())}));
  VaultEnrollOptions o;
  o.Protection = {"none", "8h"};
  o.Limits = {5, 100};
  auto rec = VaultSubmitEnroll(*app_, kRef, "  " + kKey + "\n", o);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->Protected.Window, "");
  EXPECT_EQ(rec->Origin, vaultServerOrigin(cloud_.server()));
  EXPECT_EQ(keyring(rec->SecretID), kKey);

  auto calls = httpCalls(completePath());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["json"],
            (json{{"secret_id", rec->SecretID},
                  {"scheme", "bearer"},
                  {"allowed_hosts", {"*.weather.example", "api.weather.example"}},
                  {"scope", {{"company_id", "c1"}, {"project_id", "p1"}}},
                  {"key_fingerprint", keyFingerprint(kKey)},
                  {"protection", {{"mode", "none"}, {"window", ""}}}}));
  for (const auto& e : cloud_.events()) EXPECT_EQ(e.dump().find(kKey), std::string::npos);

  auto logs = entries("vault.enroll");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Path, "*.weather.example api.weather.example");
  EXPECT_EQ(logs[0].Detail, "Weather");
  EXPECT_EQ(waitUIEvent("vault:changed").value(), (nlohmann::ordered_json{{"secret_id", rec->SecretID}}));
  EXPECT_EQ(VaultList(*app_).size(), 1u);
  // The ticket is spent.
  EXPECT_EQ(VaultSubmitEnroll(*app_, kRef, kKey, {}).error().message(),
            "This enrolment is no longer open. Start it again from the portal.");
}

// The completion, the update and the removal are answered by their status alone:
// a body that is no JSON does not turn an accepted call into a failed one.
TEST_F(VaultKeysTest, CallsAnsweredByTheirStatusIgnoreTheBody) {
  const json plain = {{"status", 200}, {"body", "OK"}};
  begin();
  cloud_.route("POST", completePath(), json::array({plain}));
  auto rec = VaultSubmitEnroll(*app_, kRef, kKey, {});
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(httpCalls(secretPath(rec->SecretID, "update")).size(), 0u)
      << "no probe after a success";

  cloud_.route("POST", secretPath(rec->SecretID, "update"), json::array({plain}));
  auto replaced = VaultReplaceKey(*app_, rec->SecretID, "new-key-98765432", {"none", ""});
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(keyring(rec->SecretID), "new-key-98765432");
}

// Enrolment takes keys up to 4096 bytes; the longest one must also be storable,
// or it would pass every check and fail only at the store.
// An answer longer than a MiB is read as its first MiB: a call answered by its
// status still succeeds, and a ticket cut short fails as the JSON it then is.
TEST_F(VaultKeysTest, AnAnswerOverAMebibyteIsReadAsItsFirstMebibyte) {
  cloud_.route("GET", enrollPath(),
               json::array({{{"status", 200},
                             {"body", "{\"label\": \"" + std::string(1100000, 'x') + "\"}"}}}));
  auto cut = VaultBeginEnroll(*app_, kRef);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message().find("could not be"), std::string::npos) << cut.error().message();

  begin();
  cloud_.route("POST", completePath(),
               json::array({{{"status", 200}, {"body", std::string(1100000, 'x')}}}));
  auto rec = VaultSubmitEnroll(*app_, kRef, kKey, {});
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_TRUE(httpCalls(secretPath(rec->SecretID, "update")).empty()) << "no probe after a success";
}

TEST_F(VaultKeysTest, TheLongestKeyEnrolmentTakesIsStoredAndReplaced) {
  const std::string longest(4096, 'L');
  begin();
  cloud_.route("POST", completePath(), json::array({okReply(json::object())}));
  auto rec = VaultSubmitEnroll(*app_, kRef, longest, {});
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(keyring(rec->SecretID), longest);

  const std::string other(4096, 'M');
  cloud_.route("POST", secretPath(rec->SecretID, "update"), json::array({okReply(json::object())}));
  auto replaced = VaultReplaceKey(*app_, rec->SecretID, other, {"none", ""});
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(keyring(rec->SecretID), other);
}

TEST_F(VaultKeysTest, FailedCompletionsTakeTheKeyBackOrSayPlainlyItStayed) {
  // Refused by the service: the key goes, and so does the ticket.
  begin();
  cloud_.route("POST", completePath(),
               json::array({{{"status", 409}, {"json", {{"detail", {{"CODE", "taken"}, {"Message", "Already bound"}}}}}}}));
  EXPECT_EQ(VaultSubmitEnroll(*app_, kRef, kKey, {}).error().message(), "Already bound");
  EXPECT_TRUE(VaultList(*app_).empty());
  EXPECT_EQ(VaultSubmitEnroll(*app_, kRef, kKey, {}).error().message(),
            "This enrolment is no longer open. Start it again from the portal.");

  // A server error the probe confirms unbound: the key goes, the ticket stays,
  // and saving again makes a new secret id.
  begin();
  cloud_.route("POST", completePath(), json::array({{{"status", 503}, {"body", "busy"}}, okReply(json::object())}));
  EXPECT_EQ(VaultSubmitEnroll(*app_, kRef, kKey, {}).error().message(), "Nimbrook answered 503 Service Unavailable");
  EXPECT_TRUE(VaultList(*app_).empty());
  auto first = httpCalls(completePath()).back()["json"]["secret_id"];
  EXPECT_FALSE(keyring(first.get<std::string>()).has_value());
  auto again = VaultSubmitEnroll(*app_, kRef, kKey, {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->SecretID, first);

  // A completion that got no answer and a probe saying unbound: the request may
  // still arrive, so the key stays, and the person is told so.
  testing_peers::LogCapture log;
  begin();
  cloud_.route("POST", completePath(), json::array({{{"drop", true}}}));
  clearUIEvents();
  auto uncertain = VaultSubmitEnroll(*app_, kRef, kKey, {});
  ASSERT_FALSE(uncertain);
  EXPECT_TRUE(uncertain.error().message().starts_with(
      "The key is on this computer, but Nimbrook could not confirm it was saved (Nimbrook could "
      "not be reached: "))
      << uncertain.error().message();
  EXPECT_EQ(VaultList(*app_).size(), 2u);
  EXPECT_TRUE(waitUIEvent("vault:changed").has_value());
  EXPECT_TRUE(log.contains("the completion failed"));
  EXPECT_TRUE(log.contains("could not be confirmed: the server did not answer")) << log.text();

  // The same lost answer, but the probe finds the binding: a normal success.
  // The probe's path carries the new secret id, so it is routed once the
  // (slow) completion shows which id that is.
  begin();
  const size_t sent = httpCalls(completePath()).size();
  cloud_.route("POST", completePath(), json::array({{{"delay_ms", 2000}, {"drop", true}}}));
  std::thread router([&] {
    std::string id;
    testing_peers::eventually([&] {
      auto calls = httpCalls(completePath());
      if (calls.size() <= sent) return false;
      id = calls.back()["json"]["secret_id"].get<std::string>();
      return true;
    });
    cloud_.route("POST", secretPath(id, "update"), json::array({okReply(json::object())}));
  });
  auto saved = VaultSubmitEnroll(*app_, kRef, kKey, {});
  router.join();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(log.contains("the completion's reply was lost"));
  EXPECT_EQ(log.text().find(kKey), std::string::npos);
  EXPECT_EQ(VaultSubmitEnroll(*app_, kRef, kKey, {}).error().message(),
            "This enrolment is no longer open. Start it again from the portal.");
}

TEST_F(VaultKeysTest, ReplaceTellsTheServiceFirstAndNeverLeavesAStagedCopy) {
  begin();
  cloud_.route("POST", completePath(), json::array({okReply(json::object())}));
  auto rec = VaultSubmitEnroll(*app_, kRef, kKey, {});
  ASSERT_TRUE(rec);
  const size_t items = vaultItems();
  const std::string update = secretPath(rec->SecretID, "update");

  cloud_.route("POST", update, json::array({{{"status", 500}, {"body", "down"}}}));
  EXPECT_EQ(VaultReplaceKey(*app_, rec->SecretID, "new-key-98765432", {"presence", "15m"}).error().message(),
            "Nimbrook answered 500 Internal Server Error");
  EXPECT_EQ(keyring(rec->SecretID), kKey);
  EXPECT_EQ(vaultItems(), items);

  cloud_.route("POST", update, json::array({okReply(json::object())}));
  ASSERT_TRUE(VaultReplaceKey(*app_, rec->SecretID, "new-key-98765432", {"presence", "15m"}));
  EXPECT_EQ(keyring(rec->SecretID), "new-key-98765432");
  EXPECT_EQ(vaultItems(), items);
  auto after = v->index->get(rec->SecretID);
  EXPECT_EQ(after->Fingerprint, keyFingerprint("new-key-98765432"));
  EXPECT_EQ(after->Protected.Window, "15m");
  EXPECT_EQ(httpCalls(update).back()["json"]["key_fingerprint"], keyFingerprint("new-key-98765432"));
  EXPECT_EQ(entries("vault.enroll").back().Detail, "Weather (key replaced)");

  EXPECT_EQ(VaultReplaceKey(*app_, "0f8fad5b-d9cb-469f-a165-70867728950e", kKey, {}).error().message(),
            "vault: no such secret on this computer");
}

TEST_F(VaultKeysTest, RemovalHereAndDeletionByTheService) {
  begin();
  cloud_.route("POST", completePath(), json::array({okReply(json::object())}));
  auto rec = VaultSubmitEnroll(*app_, kRef, kKey, {});
  ASSERT_TRUE(rec);
  ASSERT_TRUE(VaultSetPaused(*app_, rec->SecretID, true));
  EXPECT_TRUE(v->index->get(rec->SecretID)->Paused);

  // Told "removed"; a service that does not answer does not undo the removal.
  testing_peers::LogCapture log;
  ASSERT_TRUE(VaultRemove(*app_, rec->SecretID));
  EXPECT_FALSE(keyring(rec->SecretID).has_value());
  EXPECT_EQ(httpCalls(secretPath(rec->SecretID, "removed")).size(), 1u);
  EXPECT_TRUE(log.contains("removed here; the server was not told: Nimbrook answered 404 Not Found"));
  EXPECT_EQ(entries("vault.delete").back().Detail, "removed on this computer");

  begin();
  auto second = VaultSubmitEnroll(*app_, kRef, kKey, {});
  ASSERT_TRUE(second);
  const std::string deleted = secretPath(second->SecretID, "deleted");
  cloud_.route("POST", deleted, json::array({okReply(json::object())}));
  const size_t before = entries("vault.delete").size();
  onVaultDelete(*app_, {{"secret_id", second->SecretID}});
  onVaultDelete(*app_, {{"secret_id", second->SecretID}});
  EXPECT_FALSE(keyring(second->SecretID).has_value());
  EXPECT_TRUE(VaultList(*app_).empty());
  EXPECT_EQ(entries("vault.delete").size(), before + 1);
  EXPECT_EQ(entries("vault.delete").back().Path, "Weather");
  EXPECT_EQ(httpCalls(deleted).size(), 2u);
}

// A refusal may quote the token it was sent; the log has it blanked.
TEST_F(VaultKeysTest, ARefusalThatQuotesTheTokenLeavesItOutOfTheLog) {
  begin();
  cloud_.route("POST", completePath(), json::array({okReply(json::object())}));
  auto rec = VaultSubmitEnroll(*app_, kRef, kKey, {});
  ASSERT_TRUE(rec);
  const std::string token = deviceToken();
  cloud_.route(
      "POST", secretPath(rec->SecretID, "removed"),
      json::array({{{"status", 403}, {"json", {{"detail", "token " + token + " is revoked"}}}}}));
  testing_peers::LogCapture log;
  ASSERT_TRUE(VaultRemove(*app_, rec->SecretID));
  EXPECT_TRUE(log.contains("the server was not told: token REDACTED is revoked")) << log.text();
  EXPECT_FALSE(log.contains(token.substr(0, 20))) << log.text();
}

TEST_F(VaultKeysTest, StatusAndActivity) {
  begin();
  cloud_.route("POST", completePath(), json::array({okReply(json::object())}));
  auto rec = VaultSubmitEnroll(*app_, kRef, kKey, {});
  ASSERT_TRUE(rec);
  auto status = toJson(VaultStatusInfo(*app_));
  EXPECT_EQ(status["supported"], true);
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(status["keys"], 1);
  EXPECT_EQ(status["pin_set"], false);
  EXPECT_EQ(status["tampered"], nlohmann::ordered_json::array());
  EXPECT_EQ(status["other_server"], nlohmann::ordered_json::array());
  {
    std::lock_guard lock(app_->mu);
    app_->server = "https://elsewhere.example";
  }
  EXPECT_EQ(VaultStatusInfo(*app_).OtherServer, (std::vector<std::string>{rec->SecretID}));

  // The app PIN: the current one is needed once one is set.
  ASSERT_TRUE(VaultSetPIN(*app_, "", "123456"));
  EXPECT_TRUE(VaultStatusInfo(*app_).PINSet);
  EXPECT_EQ(VaultSetPIN(*app_, "000000", "654321").error().message(), "vault: wrong PIN");
  EXPECT_EQ(VaultSetPIN(*app_, "123456", "65432").error().message(), "vault: the PIN must be at least 6 digits");
  ASSERT_TRUE(VaultSetPIN(*app_, "123456", "654321"));
  EXPECT_FALSE(VaultAnswerPIN(*app_, "no-such-prompt", "654321"));

  // The page reaches the same methods by name.
  auto page = appBindings(app_);
  auto answer = base::parseJson(*page->dispatch(
      R"({"name":"main.App.VaultStatusInfo","args":[],"callbackID":"c1"})"));
  EXPECT_TRUE((*answer)["error"].is_null()) << answer->dump();
  EXPECT_EQ((*answer)["result"]["keys"], 1);
  answer = base::parseJson(*page->dispatch(
      R"({"name":"main.App.VaultSubmitEnroll","args":["x"],"callbackID":"c2"})"));
  EXPECT_EQ((*answer)["error"], "VaultSubmitEnroll: argument 2 is missing");

  auto act = VaultActivityLog(*app_, 0);
  EXPECT_TRUE(act.Chain.OK);
  EXPECT_EQ(toJson(act)["entries"], nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace rizodiv::vault
