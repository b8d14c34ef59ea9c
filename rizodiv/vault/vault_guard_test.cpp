#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "base/process.h"
#include "base/task_runner.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/vault/vault.h"
#include "rizodiv/vault/vault_audit.h"
#include "rizodiv/vault/vault_pin.h"
#include "rizodiv/vault/vault_services.h"
#include "rizodiv/vault/vault_store.h"
#include "testing/cloud_fixture.h"
#include "testing/dbus_session.h"
#include "testing/keyring_session.h"

namespace rizodiv::vault {
namespace {

using namespace std::chrono_literals;

const std::string kGuardedKey = "sk-guarded-0123456789";
const std::string kGuardOrigin = "https://service.example:443";

// Confirms (or refuses) and counts; `during` runs inside the check, while the
// person would be asked.
class countingVerifier : public presenceVerifier {
 public:
  base::Status Verify(const std::string&, base::Duration) override {
    ++asked;
    if (during) during();
    if (!confirm) return base::fail(errPresenceNotConfirmed());
    return {};
  }
  int asked = 0;
  bool confirm = true;
  std::function<void()> during;
};

// A local time on 10 March 2026.
base::TimePoint localTime(int hour, int minute) {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 10;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A key of company c1 for api.example.com with the given protection.
vaultRecord guardedRecord(const std::string& mode, const std::string& window) {
  vaultRecord r;
  r.SecretID = permissions::newGrantID();
  r.Label = "Weather";
  r.Scheme = "bearer";
  r.AllowedHosts = {"api.example.com"};
  r.Scope.CompanyID = "c1";
  r.Protected = {mode, window};
  r.Origin = kGuardOrigin;
  return r;
}

class VaultGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = testing_peers::ensureKeyringSession();
    ASSERT_TRUE(session.has_value()) << session.error().message();
    auto store = newOSSecretStore();
    ASSERT_TRUE(store.has_value());
    auto index = vaultIndex::load(dir.path() + "/vault.json");
    ASSERT_TRUE(index.has_value());
    (*index)->sealWith(*store);
    v = std::make_shared<vault>(*index, *store, [this] { return now; });
    v->guard.presence = verifier;
    v->guard.sessionActive = [this] { return active; };
    v->guard.userSwitched = [this] { return switched; };
    v->guard.onLock = [this](const std::string& reason, const std::vector<std::string>& ids) {
      for (const auto& id : ids) locks.emplace_back(reason, id);
    };
    v->guard.onUnlock = [this](const vaultRecord&) { ++unlocks; };
    v->guard.askConsent = [this](const vaultRecord&, const permissions::grantRequester&,
                                 const std::string& host) {
      asks.push_back(host);
      return consentAnswer;
    };
    v->setWatching(true);
  }

  vaultRecord add(const std::string& window, const std::string& consent = "none",
                  const std::string& mode = "presence") {
    vaultRecord r = guardedRecord(mode, window);
    r.Consent = consent;
    r.Limits.PerMinute = 1;
    auto added = v->add(kGuardedKey, r);
    EXPECT_TRUE(added.has_value());
    return *added;
  }
  secretHTTPRequest request(const vaultRecord& rec, const std::string& agent = "scout") {
    secretHTTPRequest req;
    req.id = permissions::newGrantID();
    req.issuedAt = now;
    req.secretID = rec.SecretID;
    req.method = "GET";
    req.url = "https://api.example.com:443/v1/forecast";
    req.requester = {"agent", "c1", "", agent, agent, "", "u1", "internal"};
    req.who.Kind = "agent";
    req.who.AgentSlug = agent;
    req.who.AgentID = "a-" + agent;
    req.who.CompanyID = "c1";
    req.serverOrigin = kGuardOrigin;
    return req;
  }
  // A whole use as secret.http makes it: authorization, then the guard.
  std::optional<vaultRefusal> useOnce(const vaultRecord&, const secretHTTPRequest& req) {
    auto [got, denied] = v->authorize(req);
    if (denied) return denied;
    auto [key, refused] = v->use("use the key", req, *got);
    if (refused) return refused;
    EXPECT_EQ(key, kGuardedKey);
    return std::nullopt;
  }
  std::optional<vaultRefusal> useOnce(const vaultRecord& rec) { return useOnce(rec, request(rec)); }

  base::TempDir dir;
  base::TimePoint now = localTime(10, 0);
  std::shared_ptr<countingVerifier> verifier = std::make_shared<countingVerifier>();
  bool active = true;
  bool switched = false;
  std::vector<std::pair<std::string, std::string>> locks;
  int unlocks = 0;
  std::vector<std::string> asks;
  std::pair<bool, bool> consentAnswer{true, true};
  std::shared_ptr<vault> v;
};

TEST_F(VaultGuardTest, AWindowSparesThePresenceCheckForItsKeyUntilItEnds) {
  auto each = add("each_use");
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(useOnce(each));
    now += 2min;
  }
  EXPECT_EQ(verifier->asked, 2);

  verifier->asked = 0;
  auto quarter = add("15m");
  ASSERT_FALSE(useOnce(quarter));
  now += 5min;
  ASSERT_FALSE(useOnce(quarter, request(quarter, "other-agent")));  // per key, not per agent
  EXPECT_EQ(verifier->asked, 1);
  EXPECT_EQ(unlocks, 3);
  now += 10min;
  ASSERT_FALSE(useOnce(quarter));
  EXPECT_EQ(verifier->asked, 2);

  // A key without presence protection is read as it is.
  verifier->asked = 0;
  auto plain = add("", "none", "none");
  ASSERT_FALSE(useOnce(plain));
  EXPECT_EQ(verifier->asked, 0);

  verifier->confirm = false;
  auto locked = add("8h");
  EXPECT_EQ(useOnce(locked), (vaultRefusal{"credential_locked", "nobody confirmed at the computer"}));
  v->guard.presence = nullptr;
  now += 1min;
  EXPECT_EQ(useOnce(locked), (vaultRefusal{"credential_locked", "this computer cannot confirm who is there"}));
  // Both refusals gave their use back (one a minute allowed).
  v->guard.presence = verifier;
  verifier->confirm = true;
  EXPECT_FALSE(useOnce(locked));
}

TEST_F(VaultGuardTest, NoWindowOpensWithoutTheWatchOrWhileTheSessionIsAway) {
  const struct {
    const char* name;
    bool watching, active;
  } cases[] = {{"no watch", false, true}, {"screen locked", true, false}};
  for (const auto& c : cases) {
    v->setWatching(c.watching);
    active = c.active;
    verifier->asked = 0;
    auto rec = add("8h");
    ASSERT_FALSE(useOnce(rec)) << c.name;
    now += 1min;
    ASSERT_FALSE(useOnce(rec)) << c.name;
    now += 1min;
    EXPECT_EQ(verifier->asked, 2) << c.name;
  }
}

TEST_F(VaultGuardTest, ALockOrReplaceWhileThePersonIsAskedWinsOverTheWindow) {
  for (const char* what : {"lock", "drop"}) {
    auto rec = add("8h");
    verifier->asked = 0;
    verifier->during = [&] {
      if (std::string(what) == "lock") {
        v->lockAll("signed_out");
      } else {
        v->dropWindow(rec.SecretID);
      }
    };
    ASSERT_FALSE(useOnce(rec)) << what;  // the read itself succeeds
    verifier->during = nullptr;
    now += 1min;
    ASSERT_FALSE(useOnce(rec)) << what;
    EXPECT_EQ(verifier->asked, 2) << what;
    now += 1min;
  }
}

TEST_F(VaultGuardTest, TheSessionWatchEndsWindowsForEachReason) {
  const struct {
    const char* name;
    bool active, switched;
    base::Duration gap;
    std::string want;
  } cases[] = {
      {"still in use", true, false, 2s, ""},
      {"expired", true, false, 15min, "window_ended"},
      {"screen locked", false, false, 2s, "screen_locked"},
      {"user switched", false, true, 2s, "user_switched"},
      {"slept", true, false, 10min, "slept"},
      {"slept and locked", false, false, 10min, "screen_locked"},
  };
  for (const auto& c : cases) {
    active = true;
    switched = false;
    auto rec = add("15m");
    v->sessionTick(now);
    ASSERT_FALSE(useOnce(rec)) << c.name;
    locks.clear();
    active = c.active;
    switched = c.switched;
    now += c.gap;
    v->sessionTick(now);
    if (c.want.empty()) {
      EXPECT_TRUE(locks.empty()) << c.name;
      EXPECT_EQ(v->lockAll("app_quit"), 1) << c.name;
    } else {
      ASSERT_EQ(locks.size(), 1u) << c.name;
      EXPECT_EQ(locks[0], std::make_pair(c.want, rec.SecretID)) << c.name;
    }
    now += 1min;
  }
  // With no window open a long gap locks nothing and is forgotten.
  locks.clear();
  now += 1h;
  v->sessionTick(now);
  EXPECT_TRUE(locks.empty());
}

TEST_F(VaultGuardTest, ConsentFollowsTheKeysRuleAndTheRequester) {
  auto once = add("", "once_per_agent_per_day", "none");
  now = localTime(23, 40);
  ASSERT_FALSE(useOnce(once));
  now += 1min;
  ASSERT_FALSE(useOnce(once));  // the same agent, the same day
  EXPECT_EQ(asks, (std::vector<std::string>{"api.example.com"}));
  now += 1min;
  ASSERT_FALSE(useOnce(once, request(once, "other")));
  EXPECT_EQ(asks.size(), 2u);
  now = localTime(23, 59) + 2min;  // after local midnight
  ASSERT_FALSE(useOnce(once));
  EXPECT_EQ(asks.size(), 3u);
  now += 1min;
  v->dropWindow(once.SecretID);  // a replaced key starts over
  ASSERT_FALSE(useOnce(once));
  EXPECT_EQ(asks.size(), 4u);

  const vaultRefusal denied{"consent_denied", "the person at the computer did not allow this use"};
  const vaultRefusal busy{"consent_busy", "another question is open at the computer; try again shortly"};
  const vaultRefusal forbidden{"request_forbidden",
                               "The owner disabled further requests for this privilege. Do not ask again."};
  const struct {
    const char* name;
    std::string consent;
    bool external, blocked;
    std::pair<bool, bool> answer;
    std::optional<vaultRefusal> want;
    size_t wantAsks;
  } cases[] = {
      {"none", "none", false, false, {false, true}, std::nullopt, 0},
      {"none, blocked: not asked, not affected", "none", false, true, {false, true}, std::nullopt, 0},
      {"external: asked even for none", "none", true, false, {true, true}, std::nullopt, 1},
      {"refused", "each_use", false, false, {false, true}, denied, 1},
      {"no prompt could be raised", "each_use", false, false, {false, false}, busy, 1},
      {"blocked privilege", "each_use", false, true, {true, true}, forbidden, 0},
      {"unknown rule", "sometimes", false, false, {true, true}, denied, 0},
  };
  for (const auto& c : cases) {
    auto rec = add("", "none", "none");
    rec.Consent = c.consent;  // as read from the index; the seal is not checked here
    auto req = request(rec);
    if (c.external) req.requester.audience = "external";
    if (c.blocked) req.who.BlockedPrivileges = "vault_use";
    consentAnswer = c.answer;
    asks.clear();
    EXPECT_EQ(v->consentGiven(rec, req), c.want) << c.name;
    EXPECT_EQ(asks.size(), c.wantAsks) << c.name;
  }
}

// The real program's guard against a fake logind on a bus of its own.
class VaultSessionTest : public testing_peers::AppFixture {
 protected:
  static constexpr char kLogind[] = "org.freedesktop.login1";
  static constexpr char kSessionPath[] = "/org/freedesktop/login1/session/c7";

  void SetUp() override {
    AppFixture::SetUp();
    auto keyring = testing_peers::ensureKeyringSession();
    ASSERT_TRUE(keyring.has_value()) << keyring.error().message();
    auto bus = testing_peers::DbusSession::start();
    ASSERT_TRUE(bus) << bus.error().message();
    dbus = std::move(*bus);
    ASSERT_TRUE(dbus->startMockTemplate("logind", kLogind));
    ASSERT_TRUE(mock("/org/freedesktop/login1", "AddSession", {"c7", "seat0", "1000", "ada", "true"}));
    busEnv.emplace("DBUS_SYSTEM_BUS_ADDRESS", dbus->address());
    startVault(*app_, ctx.context);
    v = currentVault(*app_);
    ASSERT_NE(v, nullptr);
    v->guard.presence = std::make_shared<countingVerifier>();
  }
  void TearDown() override {
    ctx.cancel();
    EXPECT_TRUE(base::waitForSpawnedTasks(30s));
  }

  base::Status mock(const std::string& path, const std::string& method,
                    const std::vector<std::string>& args) {
    base::SpawnOptions o;
    o.argv = {"gdbus", "call", "--address", dbus->address(), "--dest", kLogind, "--object-path", path,
              "--method", "org.freedesktop.DBus.Mock." + method};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = base::runCapture(o, "", 65536, 65536, 30s);
    if (!r) return base::fail(r.error());
    if (r->status.exitCodeLikeShell() != 0) return base::fail(r->err);
    return {};
  }
  base::Status set(const std::string& path, const std::string& iface, const std::string& props) {
    return mock(path, "UpdateProperties", {iface, props});
  }
  // Opens a window of an "8h" key.
  vaultRecord unlocked() {
    auto added = v->add(kGuardedKey, guardedRecord("presence", "8h"));
    EXPECT_TRUE(added.has_value());
    // The reader hears logind's change through a signal, a moment after the
    // mock made it, so the first read may still find the screen locked.
    std::optional<vaultRefusal> refused;
    EXPECT_TRUE(testing_peers::eventually(
        [&] {
          refused = v->readKey("r", *added).second;
          return !refused.has_value();
        },
        10s))
        << (refused ? refused->Code : "");
    return *added;
  }
  // The reason of the last window end the audit log holds for `id`.
  std::string lastLock(const std::string& id) {
    for (const auto& e : readVaultAudit(vaultAuditPath(), 100).entries) {
      if (e.SecretID == id && e.Outcome == "lock_expired") return e.Detail;
    }
    return "";
  }
  // Moves the program's clock one tick on at a time, each time waiting long
  // for the watch to act, until it ends the window (never so fast that two
  // ticks could look like a sleep).
  std::string tickUntilLocked(const std::string& id) {
    std::string reason;
    for (int i = 0; i < 5 && reason.empty(); ++i) {
      clock_.advance(2s);
      testing_peers::eventually(
          [&] {
            reason = lastLock(id);
            return !reason.empty();
          },
          10s);
    }
    return reason;
  }

  base::CancelableContext ctx = base::withCancel(base::background());
  std::unique_ptr<testing_peers::DbusSession> dbus;
  std::optional<base::ScopedEnv> busEnv;
  base::ScopedEnv sessionEnv{"XDG_SESSION_ID", "c7"};
  std::shared_ptr<vault> v;
};

TEST_F(VaultSessionTest, LogindsLockSwitchAndSleepEndTheWindows) {
  const char* session = "org.freedesktop.login1.Session";
  const char* manager = "org.freedesktop.login1.Manager";
  auto first = unlocked();
  ASSERT_TRUE(set(kSessionPath, session, "{'LockedHint': <true>}"));
  EXPECT_EQ(tickUntilLocked(first.SecretID), "screen_locked");

  ASSERT_TRUE(set(kSessionPath, session, "{'LockedHint': <false>}"));
  auto second = unlocked();
  ASSERT_TRUE(set(kSessionPath, session, "{'Active': <false>}"));
  EXPECT_EQ(tickUntilLocked(second.SecretID), "user_switched");

  ASSERT_TRUE(set(kSessionPath, session, "{'Active': <true>}"));
  auto third = unlocked();
  ASSERT_TRUE(set("/org/freedesktop/login1", manager, "{'PreparingForSleep': <true>}"));
  EXPECT_EQ(tickUntilLocked(third.SecretID), "slept");
  ASSERT_TRUE(set("/org/freedesktop/login1", manager, "{'PreparingForSleep': <false>}"));

  // A logind that cannot be asked counts as a locked screen.
  auto fourth = unlocked();
  dbus.reset();
  EXPECT_EQ(tickUntilLocked(fourth.SecretID), "screen_locked");
}

}  // namespace
}  // namespace rizodiv::vault
