#include "rizodiv/vault/vault_index.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "base/time_format.h"
#include "platform/secret_store.h"
#include "rizodiv/credentials.h"
#include "rizodiv/vault/vault_testing.h"

namespace rizodiv::vault {
namespace {

using namespace std::chrono_literals;

const std::string kID1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kID2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

vaultRecord sampleRecord(const std::string& id) {
  vaultRecord r;
  r.SecretID = id;
  r.Label = "Weather API";
  r.Scheme = "bearer";
  r.AllowedHosts = {"api.example.com"};
  r.Scope.CompanyID = "co-1";
  r.Limits = {5, 100};
  r.Consent = "none";
  r.Protected = {"none", "each_use"};
  r.Fingerprint = "0123456789abcdef";
  r.CreatedAt = base::parseRfc3339("2026-03-01T10:00:00.5Z").value();
  r.Origin = "https://service.example:443";
  return r;
}

class VaultIndexTest : public ::testing::Test {
 protected:
  std::shared_ptr<vaultIndex> load() {
    auto index = vaultIndex::load(path);
    EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().message());
    if (!index) return nullptr;
    (*index)->sealWith(keys);
    return *index;
  }
  // Changes the file on disk the way another program running as the person could.
  void editFile(const std::function<void(nlohmann::json&)>& edit) {
    auto file = base::parseJson(base::fileContents(path)).value();
    edit(file);
    base::writeFileContents(path, file.dump(2));
  }

  base::TempDir dir;
  std::string path = dir.join("data/vault.json");
  std::shared_ptr<memorySealKeys> keys = std::make_shared<memorySealKeys>();
};

TEST(SealMACTest, MatchesAnIndependentComputationOfTheCanonicalForm) {
  vaultRecord r = sampleRecord(kID1);
  r.AllowedHosts = {"api.example.com", "ex\x01" "ample"};
  r.Username = "a<b>&\u2028\"\\\n\u00e9";
  r.Limits = {5, 100};
  r.Protected = {"presence", "15m"};
  r.Label = "not sealed";
  r.Scope.CompanyID = "co";
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  // HMAC-SHA256 computed with Python's json, hmac and hashlib over the same
  // label and settings.
  EXPECT_EQ(sealMAC(key, r), "cd5f72a859209e30fdacd523cf68604616c20d6fff8fbe3fe24f70fc993c2244");
}

TEST_F(VaultIndexTest, OnlyChangesToSealedSettingsBreakTheSeal) {
  const struct {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    bool stillVerifies;
  } cases[] = {
      {"label", [](auto& r) { r["label"] = "Renamed"; }, true},
      {"fingerprint", [](auto& r) { r["fingerprint"] = "ffffffffffffffff"; }, true},
      {"created_at", [](auto& r) { r["created_at"] = "2020-01-01T00:00:00Z"; }, true},
      {"last_used_at", [](auto& r) { r["last_used_at"] = "2027-01-01T00:00:00Z"; }, true},
      {"credential_ref", [](auto& r) { r["credential_ref"] = kID2; }, true},
      {"empty agent list", [](auto& r) { r["scope"]["agent_slugs"] = nlohmann::json::array(); },
       true},
      {"allowed_hosts", [](auto& r) { r["allowed_hosts"].push_back("evil.example"); }, false},
      {"scheme", [](auto& r) { r["scheme"] = "query"; }, false},
      {"username", [](auto& r) { r["username"] = "root"; }, false},
      {"company", [](auto& r) { r["scope"]["company_id"] = "co-2"; }, false},
      {"company name", [](auto& r) { r["scope"]["company_name"] = "Other"; }, false},
      {"project", [](auto& r) { r["scope"]["project_id"] = "p"; }, false},
      {"project name", [](auto& r) { r["scope"]["project_name"] = "P"; }, false},
      {"agents", [](auto& r) { r["scope"]["agent_slugs"] = {"scout"}; }, false},
      {"consent", [](auto& r) { r["consent"] = "each_use"; }, false},
      {"limits", [](auto& r) { r["limits"]["per_day"] = 1000000; }, false},
      {"protection", [](auto& r) { r["protected"]["mode"] = "presence"; }, false},
      {"window", [](auto& r) { r["protected"]["window"] = "8h"; }, false},
      {"paused", [](auto& r) { r["paused"] = true; }, false},
      {"path denylist", [](auto& r) { r["path_denylist"] = {"/admin"}; }, false},
      {"origin", [](auto& r) { r["origin"] = "https://other.example:443"; }, false},
      {"secret id", [&](auto& r) { r["secret_id"] = kID2; }, false},
      {"seal in upper case",
       [](auto& r) {
         std::string s = r["seal"];
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r["seal"] = s;
       },
       false},
      {"no seal", [](auto& r) { r.erase("seal"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    auto index = load();
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->insert(sampleRecord(kID1)).has_value());
    editFile([&](nlohmann::json& f) { c.edit(f["secrets"][0]); });
    auto reloaded = load();
    auto recs = reloaded->list();
    ASSERT_EQ(recs.size(), 1u);
    auto verified = reloaded->verify(recs[0]);
    EXPECT_EQ(verified.has_value(), c.stillVerifies)
        << (verified ? "verified" : verified.error().message());
  }
}

TEST_F(VaultIndexTest, TheFileIsPrivateSortedAndOrderedAsWritten) {
  auto index = load();
  auto later = sampleRecord(kID1);
  later.CreatedAt += 1h;
  ASSERT_TRUE(index->insert(later).has_value());
  ASSERT_TRUE(index->insert(sampleRecord(kID2)).has_value());
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(dir.join("data")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  const std::string text = base::fileContents(path);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"secrets\": [\n    {\n      \"secret_id\""));
  EXPECT_TRUE(text.ends_with("}"));
  EXPECT_LT(text.find(kID1), text.find(kID2));  // file: by id
  auto listed = index->list();                   // list: by creation
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].SecretID, kID2);
  EXPECT_EQ(text.find("last_used_at"), std::string::npos);

  ASSERT_TRUE(index->remove(kID1).has_value());
  ASSERT_TRUE(index->remove(kID2).has_value());
  ASSERT_TRUE(index->remove(kID2).has_value());
  EXPECT_EQ(base::fileContents(path), "{\n  \"version\": 1,\n  \"secrets\": []\n}");
}

TEST_F(VaultIndexTest, LoadingRefusesWhatItCannotReadAndKeepsTheLastOfTwins) {
  EXPECT_TRUE(load()->list().empty());
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing written until the first change

  std::filesystem::create_directories(dir.join("data"));
  const struct {
    const char* text;
    const char* error;  // empty when the file loads
  } cases[] = {
      {R"({"version": 2, "secrets": []})", "is version 2; this Nimbrook Rizodiv reads up to 1"},
      {R"({"secrets": []})", ""},
      {R"({"version": 1, "secrets": [{"secret_id": 5}]})", "vault index"},
      {R"({"version": 1, "secrets": [{"created_at": "yesterday"}]})", "vault index"},
      {"{\"version\": 1, \"secrets\": [", "vault index"},
  };
  for (const auto& c : cases) {
    base::writeFileContents(path, c.text);
    auto index = vaultIndex::load(path);
    if (*c.error == 0) {
      EXPECT_TRUE(index.has_value()) << c.text;
    } else {
      ASSERT_FALSE(index.has_value()) << c.text;
      EXPECT_NE(index.error().message().find(c.error), std::string::npos)
          << index.error().message();
      EXPECT_EQ(base::fileContents(path), c.text);
    }
  }

  auto first = sampleRecord(kID1);
  auto second = sampleRecord(kID1);
  second.Label = "second";
  base::writeFileContents(path, encodeVaultIndex({first, second}));
  auto index = load();
  ASSERT_EQ(index->list().size(), 1u);
  EXPECT_EQ(index->get(kID1)->Label, "second");
  ASSERT_TRUE(index->insert(sampleRecord(kID2)).has_value());
  const std::string text = base::fileContents(path);
  EXPECT_NE(text.find("second"), std::string::npos);
  size_t twins = 0;
  for (size_t at = text.find(kID1); at != std::string::npos; at = text.find(kID1, at + 1)) ++twins;
  EXPECT_EQ(twins, 1u);
}

TEST_F(VaultIndexTest, UpdatesKeepIdentityAndNeverSealATamperedRecord) {
  auto index = load();
  auto inserted = index->insert(sampleRecord(kID1));
  ASSERT_TRUE(inserted.has_value());
  auto updated = index->update(kID1, [](vaultRecord& r) {
    r.SecretID = kID2;
    r.Origin = "https://evil.example:443";
    r.Seal = std::string(64, '0');
    r.Paused = true;
  });
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->SecretID, kID1);
  EXPECT_EQ(updated->Origin, inserted->Origin);
  EXPECT_TRUE(updated->Paused);
  EXPECT_TRUE(index->verify(*updated).has_value());  // sealed again with the change

  editFile([](nlohmann::json& f) { f["secrets"][0]["allowed_hosts"] = {"evil.example"}; });
  auto reloaded = load();
  auto unpaused = reloaded->update(kID1, [](vaultRecord& r) { r.Paused = false; });
  ASSERT_TRUE(unpaused.has_value());
  EXPECT_FALSE(unpaused->Paused);
  EXPECT_EQ(unpaused->Seal, updated->Seal);
  EXPECT_FALSE(reloaded->verify(*reloaded->get(kID1)).has_value());

  auto missing = reloaded->update(kID2, [](vaultRecord&) {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "vault: no such secret on this computer");
}

// A seal key that is stored but cannot be read now (a fresh run whose keyring
// is locked, or does not answer) refuses every edit and leaves record and file
// as they were; the edit goes through once the key reads again.
TEST_F(VaultIndexTest, AnEditWaitsForASealKeyThatCannotBeReadNow) {
  const struct {
    const char* name;
    base::Error readError;
    std::string code;
    std::string message;
  } cases[] = {
      {"locked keyring",
       base::Error::wrap("credential read: secret service: the keyring holding "
                         "NimbrookRizodiv/vault/seal is locked",
                         platform::errSecretStoreLocked()),
       "credential_locked",
       "the keyring that holds this computer's keys is locked; unlock it at the computer and try "
       "again"},
      {"no answer", base::Error("credential read: secret service: no answer within 5s"), "",
       "vault: the seal key could not be read: credential read: secret service: no answer within "
       "5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    keys->readError.reset();
    ASSERT_TRUE(load()->insert(sampleRecord(kID1)).has_value());
    const std::string before = base::fileContents(path);

    keys->readError = c.readError;
    auto index = load();
    auto refused = index->update(kID1, [](vaultRecord& r) { r.Paused = true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().codeInChain(), c.code) << refused.error().message();
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_FALSE(index->get(kID1)->Paused);
    EXPECT_EQ(base::fileContents(path), before);

    keys->readError.reset();
    auto paused = index->update(kID1, [](vaultRecord& r) { r.Paused = true; });
    ASSERT_TRUE(paused.has_value()) << paused.error().message();
    EXPECT_TRUE(paused->Paused);
    EXPECT_TRUE(load()->verify(*paused).has_value());
  }
}

TEST_F(VaultIndexTest, TheSealKeyIsMadeOnceAndOnlyByAnInsert) {
  auto index = load();
  EXPECT_EQ(index->sealProblem(), "");  // no records: nothing to seal yet
  EXPECT_EQ(keys->puts, 0);

  keys->key = std::string(16, 'k');  // the wrong length counts as no key
  ASSERT_TRUE(index->insert(sampleRecord(kID1)).has_value());
  EXPECT_EQ(keys->puts, 1);
  EXPECT_EQ(keys->key->size(), 32u);
  ASSERT_TRUE(index->insert(sampleRecord(kID2)).has_value());
  EXPECT_EQ(keys->puts, 1);

  // A later run whose store lost the key: every record is refused, and an
  // edit never makes one.
  keys->key.reset();
  auto lost = load();
  EXPECT_EQ(lost->sealProblem(), "missing");
  auto refused = lost->verify(*lost->get(kID1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(errSealKeyMissing()));
  ASSERT_TRUE(lost->update(kID1, [](vaultRecord& r) { r.Label = "x"; }).has_value());
  EXPECT_FALSE(keys->key.has_value());

  keys->readError = base::Error("secret service: locked");
  EXPECT_EQ(load()->sealProblem(), "unavailable");

  keys->readError.reset();
  keys->putError = base::Error("credential seal: legacy seal still exists");
  std::filesystem::remove(path);
  auto fresh = load();
  auto failed = fresh->insert(sampleRecord(kID1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "vault: the seal key could not be stored: credential seal: legacy seal still exists");
  EXPECT_FALSE(fresh->get(kID1).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(VaultIndexTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  auto index = load();
  ASSERT_TRUE(index->insert(sampleRecord(kID1)).has_value());
  const std::string before = base::fileContents(path);
  auto big = sampleRecord(kID2);
  big.Label = std::string(64 * 1024, 'L');
  // A file-size limit makes the write fail even for root.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 8 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = index->insert(big);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(index->get(kID2).has_value());
  EXPECT_EQ(base::fileContents(path), before);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.join("data"))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  // The map equals the file: the next change writes one record more, not two.
  ASSERT_TRUE(index->update(kID1, [](vaultRecord& r) { r.Label = "after"; }).has_value());
  EXPECT_EQ(load()->list().size(), 1u);
}

}  // namespace
}  // namespace rizodiv::vault
