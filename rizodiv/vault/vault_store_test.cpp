#include "rizodiv/vault/vault_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/process.h"
#include "base/task_runner.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "platform/secret_store.h"
#include "rizodiv/credentials.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/vault/vault.h"
#include "rizodiv/vault/vault_audit.h"
#include "rizodiv/vault/vault_keys.h"
#include "rizodiv/vault/vault_services.h"
#include "testing/app_fixture.h"
#include "testing/keyring_session.h"
#include "testing/log_capture.h"

extern char** environ;

namespace rizodiv::vault {
namespace {

using namespace std::chrono_literals;

constexpr char kChildEnv[] = "RIZODIV_VAULT_TEST_CHILD";

// A store that dies (SIGKILL) right after a key reached the OS key store, as a
// crash between the two writes of an add would.
class dyingStore : public secretStore {
 public:
  explicit dyingStore(std::shared_ptr<osSecretStore> inner) : inner_(std::move(inner)) {}
  base::Status Delete(std::string_view id) override { return inner_->Delete(id); }
  base::Result<std::string> Get(std::string_view id, std::string_view reason, bool presence,
                                std::chrono::milliseconds timeout) override {
    return inner_->Get(id, reason, presence, timeout);
  }
  bool PresenceBuiltIn() const override { return false; }
  base::Status Put(std::string_view id, std::string_view key, bool presence) override {
    auto r = inner_->Put(id, key, presence);
    if (r) ::kill(::getpid(), SIGKILL);
    return r;
  }

 private:
  std::shared_ptr<osSecretStore> inner_;
};

// Locks the keyring's login collection, as the desktop does; only the person
// can open it again.
bool lockLoginCollection() {
  return testing_peers::lockLoginCollection(testing_peers::keyringBusAddress()).has_value();
}

// The "locked" child mode. Its keyring is its own, so locking it leaves the parent's
// open, and it is ended and its folder removed before the child leaves, which it does
// with _exit: nothing of this process's static life (where a shared keyring would
// live) is ever ended.
int runLockedKeyringChild() {
  auto keyring = testing_peers::KeyringSession::start();
  if (!keyring) return 110;
  base::setEnvForTest("DBUS_SESSION_BUS_ADDRESS", (*keyring)->address().c_str());
  platform::SecretServiceStore service;
  secretStoreCredOps ops(service);
  credStore creds(ops);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  if (!creds.Put(id, "sk-live-LOCKED", false) || !creds.PutSealKey(std::string(32, 's'))) {
    return 111;
  }
  if (!testing_peers::lockLoginCollection((*keyring)->address())) return 112;
  auto say = [](const char* op, const base::Error& e) {
    std::cout << op << ": " << e.message() << (e.is(errNoSuchSecret()) ? " (not found)" : "")
              << "\n";
  };
  auto got = creds.Get(id, "", false, std::chrono::seconds(1));
  say("get", got ? base::Error("read") : got.error());
  auto seal = creds.GetSealKey();
  say("seal", seal ? base::Error("read") : seal.error());
  auto put = creds.Put(id, "sk-live-OTHER", false);
  say("put", put ? base::Error("written") : put.error());
  auto del = creds.Delete(id);
  say("delete", del ? base::Error("deleted") : del.error());
  return 0;
}

// Child modes of this test program, run before any test when the environment
// asks for one: the self test as the program's entry runs it, and an add that
// is killed between the key store and the index.
const int kChildMode = [] {
  const char* mode = std::getenv(kChildEnv);
  if (mode == nullptr) return 0;
  int status = 100;
  if (std::string_view(mode) == "selftest") {
    status = runVaultSelfTest(std::cout);
  } else if (std::string_view(mode) == "add-then-die") {
    auto store = newOSSecretStore();
    if (!store) _exit(101);
    auto index = vaultIndex::load(vaultIndexPath());
    if (!index) _exit(102);
    (*index)->sealWith(*store);
    vault v(*index, std::make_shared<dyingStore>(*store), [] { return base::TimePoint{}; });
    vaultRecord r;
    r.SecretID = std::getenv("VAULT_ID");
    r.Origin = "https://service.example:443";
    (void)v.add(std::getenv("VAULT_KEY"), r);
    status = 103;
  } else if (std::string_view(mode) == "locked") {
    status = runLockedKeyringChild();
  }
  std::cout.flush();
  _exit(status);
}();

struct childResult {
  base::ExitStatus status;
  std::string out;
};

childResult runChild(const std::string& mode, std::vector<std::string> extraEnv) {
  extraEnv.push_back(std::string(kChildEnv) + "=" + mode);
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extraEnv) {
      replaced = replaced || entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
    }
    if (!replaced) env.emplace_back(entry);
  }
  base::SpawnOptions o;
  o.argv = {"/proc/self/exe"};
  o.env = env;
  o.stdoutMode = base::StdioMode::kPipe;
  o.stderrMode = base::StdioMode::kPipe;
  auto r = base::runCapture(o, "", 1 << 16, 1 << 16, std::chrono::seconds(120));
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  return {r->status, r->out};
}

// What another program sees and writes: secret-tool on the same bus.
using testing_peers::outsideLookup;

void outsideStore(const std::string& target, const std::string& secret) {
  ASSERT_TRUE(testing_peers::outsideStore(target, secret)) << target;
}

std::string target(const std::string& id) { return std::string(kVaultTargetPrefix) + id; }
std::string legacy(const std::string& id) { return std::string(kLegacyVaultTargetPrefix) + id; }

std::string newID() { return permissions::newGrantID(); }

class VaultStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = testing_peers::ensureKeyringSession();
    ASSERT_TRUE(session.has_value()) << session.error().message();
    // Each test starts without seal keys, whichever test ran before in this process.
    (void)ops.del(target("seal"));
    (void)ops.del(legacy("seal"));
  }

  // Every file the vault left in the data folder, read whole.
  std::string dataFiles() {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path(), ec)) {
      if (e.is_regular_file()) all += base::fileContents(e.path().string());
    }
    return all;
  }

  base::TempDir home;
  base::ScopedEnv homeEnv{"HOME", home.path()};
  platform::SecretServiceStore service;
  secretStoreCredOps ops{service};
  credStore creds{ops};
};

TEST_F(VaultStoreTest, TheSealKeyLivesInItsItemAndWaitsForTheLegacyOneToMove) {
  auto none = creds.GetSealKey();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(errNoSuchSecret()));

  outsideStore(legacy("seal"), std::string(32, 'L'));
  EXPECT_EQ(creds.GetSealKey().value(), std::string(32, 'L'));
  auto refused = creds.PutSealKey(std::string(32, 'N'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "credential seal: legacy seal still exists; retry migration before creating a seal");
  EXPECT_FALSE(outsideLookup(target("seal")).has_value());

  ASSERT_TRUE(ops.del(legacy("seal")).has_value());
  ASSERT_TRUE(creds.PutSealKey(std::string(32, 'N')).has_value());
  EXPECT_EQ(outsideLookup(target("seal")), std::string(32, 'N'));
  EXPECT_EQ(creds.GetSealKey().value(), std::string(32, 'N'));
}

TEST_F(VaultStoreTest, LegacyItemsMoveOnceAndConflictsKeepBothCopies) {
  const std::string moved = newID(), same = newID(), conflict = newID();
  outsideStore(legacy(moved), "key-one");
  outsideStore(legacy(same), "key-two");
  outsideStore(target(same), "key-two");
  outsideStore(legacy(conflict), "old-bytes");
  outsideStore(target(conflict), "new-bytes");
  outsideStore(legacy("not-a-uuid"), "odd");

  auto [count, err] = vaultMigrateLegacy(ops);
  EXPECT_EQ(count, 3);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "credential conflict at \"" + target(conflict) +
                                       "\"; keeping both copies");
  EXPECT_EQ(outsideLookup(target(moved)), "key-one");
  EXPECT_FALSE(outsideLookup(legacy(moved)).has_value());
  EXPECT_FALSE(outsideLookup(legacy(same)).has_value());
  EXPECT_EQ(outsideLookup(target("not-a-uuid")), "odd");
  EXPECT_EQ(outsideLookup(legacy(conflict)), "old-bytes");
  EXPECT_EQ(outsideLookup(target(conflict)), "new-bytes");

  auto [again, err2] = vaultMigrateLegacy(ops);
  EXPECT_EQ(again, 0);
  EXPECT_FALSE(err2.has_value());  // the conflict is reported on every start
}

// A store that refuses every write, as a key store without room would.
class refusingStore : public secretStore {
 public:
  base::Status Delete(std::string_view) override { return base::fail(errNoSuchSecret()); }
  base::Result<std::string> Get(std::string_view, std::string_view, bool,
                                std::chrono::milliseconds) override {
    return base::fail(errNoSuchSecret());
  }
  bool PresenceBuiltIn() const override { return false; }
  base::Status Put(std::string_view, std::string_view, bool) override {
    return base::fail("credential write: access denied");
  }
};

TEST_F(VaultStoreTest, SelfTestRunsEndToEndAndNamesTheStepThatFails) {
  auto store = newOSSecretStore();
  ASSERT_TRUE(store.has_value());
  std::ostringstream out;
  EXPECT_EQ(runVaultSelfTestOn(**store, out), 0);
  EXPECT_EQ(out.str(), "vault selftest: ok\n");
  auto left = ops.list(kVaultTargetPrefix);
  ASSERT_TRUE(left.has_value());
  for (const auto& name : *left) EXPECT_FALSE(ops.read(name).value_or("").starts_with("vault-selftest"));

  refusingStore refusing;
  std::ostringstream failed;
  EXPECT_EQ(runVaultSelfTestOn(refusing, failed), 1);
  EXPECT_EQ(failed.str(), "vault selftest: write: credential write: access denied\n");

  // The program's own mode, in a process of its own.
  auto child = runChild("selftest", {});
  EXPECT_TRUE(child.status.exited);
  EXPECT_EQ(child.status.code, 0);
  EXPECT_EQ(child.out, "vault selftest: ok\n");
}

TEST_F(VaultStoreTest, WithoutASecretServiceTheSelfTestSaysUnsupported) {
  auto child = runChild("selftest", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.join("no-bus")});
  EXPECT_TRUE(child.status.exited);
  EXPECT_EQ(child.status.code, 2);
  EXPECT_TRUE(child.out.starts_with("vault selftest: unsupported: ")) << child.out;
}

TEST_F(VaultStoreTest, ALockedKeyringIsAnErrorNeverAMissingKeyOrAPrompt) {
  // The child's keyring keeps its folder in the child's temporary folder, and takes
  // it with it.
  base::TempDir childTemp;
  auto child = runChild("locked", {"TMPDIR=" + childTemp.path()});
  ASSERT_TRUE(child.status.exited);
  ASSERT_EQ(child.status.code, 0) << child.out;
  EXPECT_TRUE(std::filesystem::is_empty(childTemp.path()));
  const std::string prefix = "secret service: the keyring holding NimbrookRizodiv/vault/";
  EXPECT_EQ(child.out,
            "get: credential read: " + prefix + "0f8fad5b-d9cb-469f-a165-70867728950e is locked\n"
            "seal: credential read: " + prefix + "seal is locked\n"
            "put: credential write: " + prefix + "0f8fad5b-d9cb-469f-a165-70867728950e is locked\n"
            "delete: credential delete: " + prefix + "0f8fad5b-d9cb-469f-a165-70867728950e is locked\n");
}

// Run in a child of its own (its own keyring, so locking it leaves the parent's
// open): a vault started while the keyring holding its seal key is locked.
TEST(VaultLockedKeyringChild, SaysLockedAndKeepsTheRecords) {
  if (std::getenv("RIZODIV_VAULT_LOCKED_CHILD") == nullptr) {
    GTEST_SKIP() << "runs only as the child of LockedKeyringAtStartIsLockedNeverTampered";
  }
  ASSERT_TRUE(testing_peers::ensureKeyringSession().has_value());
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(500000)};
  auto app = NewApp(clock);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string origin = "https://service.example:443";
  {
    auto store = newOSSecretStore();
    ASSERT_TRUE(store.has_value());
    auto index = vaultIndex::load(vaultIndexPath());
    ASSERT_TRUE(index.has_value());
    (*index)->sealWith(*store);
    vault first(*index, *store, [&] { return clock.now(); });
    vaultRecord r;
    r.SecretID = id;
    r.Label = "Weather";
    r.Scheme = "bearer";
    r.AllowedHosts = {"api.example.com"};
    r.Scope.CompanyID = "co";
    r.Origin = origin;
    ASSERT_TRUE(first.add("sk-live-LOCKED-KEY", r).has_value());
  }
  const std::string indexBefore = base::fileContents(vaultIndexPath());

  ASSERT_TRUE(lockLoginCollection());

  // The program's own start, as after a reboot into a desktop whose keyring
  // stays locked.
  auto ctx = base::withCancel(base::background());
  startVault(*app, ctx.context);
  auto v = currentVault(*app);
  ASSERT_NE(v, nullptr);
  secretHTTPRequest req;
  req.id = "c1";
  req.issuedAt = clock.now();
  req.secretID = id;
  req.requester.companyID = "co";
  req.serverOrigin = origin;
  req.url = "https://api.example.com/v1";
  auto [rec, refusal] = v->authorize(req);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, keyringLockedRefusal());
  EXPECT_EQ(refusal->Code, "credential_locked");

  auto status = VaultStatusInfo(*app);
  EXPECT_EQ(status.SealProblem, "unavailable");
  EXPECT_TRUE(status.Tampered.empty());
  EXPECT_EQ(status.Keys, 1);
  EXPECT_EQ(base::fileContents(vaultIndexPath()), indexBefore);

  // Pausing the key while the seal key cannot be read is refused and changes
  // nothing: saved under its old seal, the record would fail for good.
  auto paused = VaultSetPaused(*app, id, true);
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().codeInChain(), "credential_locked") << paused.error().message();
  EXPECT_EQ(base::fileContents(vaultIndexPath()), indexBefore);
  EXPECT_FALSE(v->index->get(id)->Paused);

  // Once the person unlocks the keyring the key is as it was, and can be paused.
  ASSERT_TRUE(testing_peers::unlockLoginCollection(testing_peers::keyringBusAddress()).has_value());
  ASSERT_TRUE(v->index->verify(*v->index->get(id)).has_value());
  ASSERT_TRUE(VaultSetPaused(*app, id, true).has_value());
  EXPECT_TRUE(v->index->verify(*v->index->get(id)).has_value());
  EXPECT_TRUE(v->index->get(id)->Paused);
  status = VaultStatusInfo(*app);
  EXPECT_EQ(status.SealProblem, "");
  EXPECT_TRUE(status.Tampered.empty());
  ctx.cancel();
  EXPECT_TRUE(base::waitForSpawnedTasks(std::chrono::seconds(30)));
}

TEST_F(VaultStoreTest, LockedKeyringAtStartIsLockedNeverTampered) {
  base::SpawnOptions o;
  o.argv = {"/proc/self/exe", "--gtest_filter=VaultLockedKeyringChild.SaysLockedAndKeepsTheRecords"};
  std::vector<std::string> env = {"RIZODIV_VAULT_LOCKED_CHILD=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    // The child starts a keyring of its own.
    if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.emplace_back(*e);
  }
  o.env = env;
  o.stdoutMode = base::StdioMode::kPipe;
  o.stderrMode = base::StdioMode::kPipe;
  auto r = base::runCapture(o, "", 1 << 20, 1 << 20, std::chrono::seconds(240));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->status.exited && r->status.code == 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

class VaultEditsTest : public VaultStoreTest {
 protected:
  void SetUp() override {
    VaultStoreTest::SetUp();
    auto opened = newOSSecretStore();
    ASSERT_TRUE(opened.has_value());
    store = *opened;
    auto index = vaultIndex::load(vaultIndexPath());
    ASSERT_TRUE(index.has_value());
    (*index)->sealWith(store);
    v = std::make_shared<vault>(*index, store, [this] { return clock; });
  }
  vaultRecord record(const std::string& id) {
    vaultRecord r;
    r.SecretID = id;
    r.Label = "Weather";
    r.Scheme = "bearer";
    r.AllowedHosts = {"api.example.com"};
    r.Protected = {"none", "each_use"};
    r.Origin = "https://service.example:443";
    return r;
  }
  base::TimePoint clock = base::TimePoint{} + std::chrono::hours(500000);
  std::shared_ptr<osSecretStore> store;
  std::shared_ptr<vault> v;
};

TEST_F(VaultEditsTest, KeyAndIndexStayInStep) {
  const std::string id = newID();
  const std::string key = "sk-live-ADD-4f1c9e";
  auto added = v->add(key, record(id));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(outsideLookup(target(id)), key);
  EXPECT_EQ(added->Fingerprint, keyFingerprint(key));
  EXPECT_EQ(added->CreatedAt, clock);
  EXPECT_TRUE(v->index->verify(*added).has_value());
  EXPECT_EQ(store->GetSealKey().value().size(), 32u);

  auto twice = v->add("other", record(id));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(),
            "vault: this secret is already on this computer; replace its key instead (" + id + ")");
  EXPECT_EQ(outsideLookup(target(id)), key);

  const std::string rotated = "sk-live-REPLACED-77";
  auto replaced = v->replaceKey(id, rotated, vaultProtection{"presence", "15m"});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(outsideLookup(target(id)), rotated);
  EXPECT_EQ(replaced->Fingerprint, keyFingerprint(rotated));
  EXPECT_EQ(replaced->Protected.Mode, "presence");
  EXPECT_TRUE(v->index->verify(*replaced).has_value());

  ASSERT_TRUE(v->setPaused(id, true).has_value());
  auto reloaded = vaultIndex::load(vaultIndexPath()).value();
  reloaded->sealWith(store);
  EXPECT_TRUE(reloaded->get(id)->Paused);
  EXPECT_TRUE(reloaded->verify(*reloaded->get(id)).has_value());

  // A key already gone from the store still leaves the index on remove.
  const std::string gone = newID();
  ASSERT_TRUE(v->add("sk-live-GONE-1", record(gone)).has_value());
  ASSERT_TRUE(ops.del(target(gone)).has_value());
  ASSERT_TRUE(v->remove(gone).has_value());
  EXPECT_FALSE(v->index->get(gone).has_value());

  ASSERT_TRUE(v->remove(id).has_value());
  EXPECT_FALSE(outsideLookup(target(id)).has_value());
  EXPECT_FALSE(v->index->get(id).has_value());
  EXPECT_TRUE(v->remove(id).has_value());
  auto unpause = v->setPaused(id, false);
  ASSERT_FALSE(unpause.has_value());
  EXPECT_EQ(unpause.error().message(), "vault: no such secret on this computer");
  auto replaceGone = v->replaceKey(id, "k", {});
  ASSERT_FALSE(replaceGone.has_value());
  EXPECT_EQ(replaceGone.error().message(), "vault: no such secret on this computer");

  const std::string files = dataFiles();
  EXPECT_NE(files.find("\"version\": 1"), std::string::npos);
  for (const auto& k : {key, rotated, std::string("sk-live-GONE-1")}) {
    EXPECT_EQ(files.find(k), std::string::npos) << k;
  }
}

TEST_F(VaultEditsTest, RefusedAddsWriteNothing) {
  const std::string id = newID();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto noOrigin = record(id);
  noOrigin.Origin.clear();
  const struct {
    const char* name;
    vaultRecord rec;
    std::string key;
    std::string error;
  } cases[] = {
      {"empty key", record(id), "", "vault: a secret id and a key are required"},
      {"empty id", record(""), "k", "vault: a secret id and a key are required"},
      {"upper-case id", record(upper), "k",
       "vault: a secret id must be a lower-case UUID (\"" + upper + "\")"},
      {"not a uuid", record("../device-token"), "k",
       "vault: a secret id must be a lower-case UUID (\"../device-token\")"},
      {"no origin", noOrigin, "k", "vault: the server the key is enrolled through is required"},
      {"too long", record(id), std::string(4097, 'k'),
       "credential write: the key is 4097 bytes; the key store takes at most 4096"},
  };
  for (const auto& c : cases) {
    auto r = v->add(c.key, c.rec);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_FALSE(outsideLookup(target(id)).has_value()) << c.name;
    EXPECT_TRUE(v->index->list().empty()) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(vaultIndexPath()));

  auto full = v->add(std::string(4096, 'k'), record(id));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(outsideLookup(target(id)), std::string(4096, 'k'));
}

TEST_F(VaultEditsTest, AnAddWhoseSealKeyCannotBeStoredTakesTheKeyBack) {
  outsideStore(legacy("seal"), std::string(16, 'L'));  // too short to use, still blocks a new one
  const std::string id = newID();
  auto r = v->add("sk-live-NOSEAL", record(id));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "vault: the seal key could not be stored: credential seal: legacy seal still exists; "
            "retry migration before creating a seal");
  EXPECT_FALSE(outsideLookup(target(id)).has_value());
  EXPECT_FALSE(v->index->get(id).has_value());
}

TEST_F(VaultEditsTest, AKillBetweenTheKeyStoreAndTheIndexLeavesAHarmlessOrphan) {
  const std::string kept = newID();
  ASSERT_TRUE(v->add("sk-live-KEPT", record(kept)).has_value());
  const std::string before = base::fileContents(vaultIndexPath());

  const std::string id = newID();
  auto child = runChild("add-then-die", {"VAULT_ID=" + id, "VAULT_KEY=sk-live-ORPHAN"});
  ASSERT_FALSE(child.status.exited) << child.status.code;
  EXPECT_EQ(child.status.signal, SIGKILL);

  // The key reached the store, the index never heard of it.
  EXPECT_EQ(outsideLookup(target(id)), "sk-live-ORPHAN");
  EXPECT_EQ(base::fileContents(vaultIndexPath()), before);
  auto index = vaultIndex::load(vaultIndexPath()).value();
  EXPECT_FALSE(index->get(id).has_value());
  EXPECT_EQ(index->list().size(), 1u);

  // A replace of that id is refused and takes the orphan with it; so does a remove.
  auto replaced = v->replaceKey(id, "sk-live-NEW", {});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().is(errNoSuchSecret()));
  EXPECT_FALSE(outsideLookup(target(id)).has_value());

  auto child2 = runChild("add-then-die", {"VAULT_ID=" + id, "VAULT_KEY=sk-live-ORPHAN2"});
  ASSERT_FALSE(child2.status.exited);
  ASSERT_TRUE(v->remove(id).has_value());
  EXPECT_FALSE(outsideLookup(target(id)).has_value());
  EXPECT_EQ(base::fileContents(vaultIndexPath()), before);
}

TEST_F(VaultEditsTest, LastUseIsWrittenAtMostOnceAMinute) {
  const std::string id = newID();
  ASSERT_TRUE(v->add("sk-live-USED", record(id)).has_value());
  auto lastUsed = [&] {
    auto idx = vaultIndex::load(vaultIndexPath()).value();
    return idx->get(id)->LastUsedAt;
  };
  const base::TimePoint t0 = clock;
  v->noteUsed(id, t0);
  EXPECT_EQ(lastUsed(), t0);
  v->noteUsed(id, t0 + 30s);
  EXPECT_EQ(lastUsed(), t0);
  v->flushLastUsed(t0 + 59s, false);
  EXPECT_EQ(lastUsed(), t0);
  v->flushLastUsed(t0 + 60s, false);
  EXPECT_EQ(lastUsed(), t0 + 30s);
  v->noteUsed(id, t0 + 70s);
  v->flushLastUsed(t0 + 71s, true);  // quit
  EXPECT_EQ(lastUsed(), t0 + 70s);
  EXPECT_TRUE(v->index->verify(*v->index->get(id)).has_value());

  // A key removed before the flush is skipped without a word.
  v->noteUsed(id, t0 + 200s);
  v->noteUsed(id, t0 + 210s);
  ASSERT_TRUE(v->remove(id).has_value());
  testing_peers::LogCapture log;
  v->flushLastUsed(t0 + 400s, true);
  EXPECT_EQ(log.text(), "");
}

class StartVaultTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto session = testing_peers::ensureKeyringSession();
    ASSERT_TRUE(session.has_value()) << session.error().message();
  }
  void TearDown() override {
    ctx.cancel();
    EXPECT_TRUE(base::waitForSpawnedTasks(std::chrono::seconds(30)));
  }
  base::CancelableContext ctx = base::withCancel(base::background());
};

TEST_F(StartVaultTest, StartsOnceAndIsAnnouncedWhileItRuns) {
  startVault(*app_, ctx.context);
  auto v = currentVault(*app_);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->auditFailed());
  EXPECT_EQ(v->now(), clock_.now());
  startVault(*app_, ctx.context);
  EXPECT_EQ(currentVault(*app_), v);
  EXPECT_TRUE(vaultAnnounced(*app_));
}

TEST_F(StartVaultTest, ACorruptIndexOrNoKeyStoreLeavesTheVaultOff) {
  testing_peers::LogCapture log;
  startVaultWith(*app_, ctx.context, [] {
    return base::Result<std::shared_ptr<osSecretStore>>(
        base::fail("secret service: no such name on the bus"));
  });
  EXPECT_EQ(currentVault(*app_), nullptr);
  EXPECT_TRUE(log.contains("vault: no OS secret store: secret service: no such name on the bus"));

  std::filesystem::create_directories(std::filesystem::path(vaultIndexPath()).parent_path());
  base::writeFileContents(vaultIndexPath(), "{\"version\": 1, \"secrets\": [oops");
  startVault(*app_, ctx.context);
  EXPECT_EQ(currentVault(*app_), nullptr);
  EXPECT_TRUE(log.contains("vault: index unreadable, vault off: vault index " + vaultIndexPath()));
  EXPECT_EQ(base::fileContents(vaultIndexPath()), "{\"version\": 1, \"secrets\": [oops");
}

TEST_F(StartVaultTest, AnUnopenableAuditLeavesTheVaultRunningAndSaysSo) {
  std::filesystem::create_directories(vaultAuditPath());  // a folder where the file belongs
  testing_peers::LogCapture log;
  startVault(*app_, ctx.context);
  auto v = currentVault(*app_);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->auditFailed());
  EXPECT_EQ(v->audit(), nullptr);
  EXPECT_TRUE(log.contains("vault: audit log unavailable: "));
}

}  // namespace
}  // namespace rizodiv::vault
