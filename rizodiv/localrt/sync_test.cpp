#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/go_format.h"
#include "base/hash.h"
#include "base/testing/temp_dir.h"
#include "base/testing/ws_peer.h"
#include "rizodiv/localrt/sync_session.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tokens.h"

namespace rizodiv::localrt {
struct syncerInternals {
  static localSyncer::impl& of(localSyncer& s) { return *s.impl_; }
};
}  // namespace rizodiv::localrt

namespace rizodiv::localrt::synctest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testing_peers::okReply;

// --- a real PostgreSQL for the suite ---

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A private PostgreSQL 15 cluster under a temporary folder, listening only on a
// Unix socket in "<home>/run" (the runtime's own layout), with trust
// authentication and the runtime's user. Started once for the suite; as root
// it runs as the "postgres" account, which may not run as root.
class pgServer {
 public:
  static pgServer& get() {
    static pgServer* server = new pgServer();
    return *server;
  }
  std::string home() const { return dir_.path() + "/home"; }
  std::string socketDir() const { return home() + "/run"; }
  static constexpr int kPort = 54329;
  std::string dsn(const std::string& db) const {
    return "host=" + dsnQuote(socketDir()) + " port=" + std::to_string(kPort) + " user=zuvuded dbname=" + db +
           " sslmode=disable";
  }
  // A fresh database with the runtime's sync objects.
  std::string freshDatabase() {
    static std::atomic<int> n{0};
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    psql("postgres", "CREATE DATABASE " + name);
    if (run(psqlCommand(name) + " -v ON_ERROR_STOP=1 -f " + std::string(RIZODIV_SOURCE_DIR) +
            "/testing/sync_database.sql") != 0) {
      throw std::runtime_error("loading the schema failed");
    }
    return name;
  }
  std::string psqlCommand(const std::string& db) const {
    return "/usr/lib/postgresql/15/bin/psql -X -q -h " + socketDir() + " -p " + std::to_string(kPort) +
           " -U zuvuded -d " + db;
  }
  void psql(const std::string& db, const std::string& sql) const {
    if (run(psqlCommand(db) + " -v ON_ERROR_STOP=1 -c \"" + sql + "\"") != 0) {
      throw std::runtime_error("psql failed: " + sql);
    }
  }
  std::string query(const std::string& db, const std::string& sql) const {
    const std::string out = dir_.path() + "/out.txt";
    if (run(psqlCommand(db) + " -At -v ON_ERROR_STOP=1 -c \"" + sql + "\" -o " + out) != 0) {
      throw std::runtime_error("psql failed: " + sql);
    }
    std::ifstream in(out);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  pgServer() {
    const std::string bin = "/usr/lib/postgresql/15/bin/";
    const std::string as = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    fs::create_directories(socketDir());
    fs::permissions(dir_.path(), fs::perms::all);
    if (::geteuid() == 0 && run("chown -R postgres " + dir_.path()) != 0) {
      throw std::runtime_error("chown for postgres failed");
    }
    const std::string data = dir_.path() + "/data";
    if (run(as + bin + "initdb -D " + data + " -U zuvuded --auth=trust -E UTF8") != 0) {
      throw std::runtime_error("initdb failed");
    }
    if (run(as + bin + "pg_ctl -D " + data + " -l " + dir_.path() + "/pg.log -w -t 120 -o \"-k " + socketDir() +
            " -p " + std::to_string(kPort) + " -c listen_addresses=''\" start") != 0) {
      throw std::runtime_error("pg_ctl start failed");
    }
    std::atexit([] {
      pgServer& s = get();
      const std::string asUser = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
      run(asUser + "/usr/lib/postgresql/15/bin/pg_ctl -D " + s.dir_.path() + "/data -m immediate stop");
    });
  }
  base::TempDir dir_;
};

// --- helpers ---

std::string uuid(int n) { return base::sprintf("00000000-0000-4000-8000-%012d", n); }

struct statusLog {
  std::mutex mu;
  std::vector<SyncStatus> seen;
  void add(const SyncStatus& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  }
  std::vector<SyncStatus> all() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// A syncer with hooks over plain fields, for one test.
struct rig {
  explicit rig(base::Clock& clock = base::Clock::real()) : syncer(clock) {}
  localSyncer syncer;
  std::mutex mu;
  syncHooks::credentials creds;
  syncHooks::database db;
  std::string files;
  syncLimits limits{kSyncMaxFileBytes, false};
  statusLog statuses;
  std::atomic<int> dsnCalls{0};

  void install() {
    syncHooks h;
    h.creds = [this] {
      std::lock_guard lock(mu);
      return creds;
    };
    h.dsn = [this] {
      ++dsnCalls;
      std::lock_guard lock(mu);
      return db;
    };
    h.files = [this] {
      std::lock_guard lock(mu);
      return files;
    };
    h.limits = [this] {
      std::lock_guard lock(mu);
      return limits;
    };
    h.onStatus = [this](const SyncStatus& s) { statuses.add(s); };
    syncer.setHooks(std::move(h));
  }
  localSyncer::impl& d() { return syncerInternals::of(syncer); }
};


// Runs the loop on its own thread until the test ends.
struct loopThread {
  explicit loopThread(localSyncer& syncer) : ctx(base::withCancel(base::background())) {
    thread = std::thread([&syncer, c = ctx.context] { syncer.Run(c); });
  }
  ~loopThread() {
    ctx.cancel();
    thread.join();
  }
  base::CancelableContext ctx;
  std::thread thread;
};

// The wait the loop has chosen: the one timer pending on `clock`.
base::Duration nextTimer(base::ManualClock& clock) {
  if (!clock.waitForTimers(1, 60s)) return base::Duration::zero();
  auto due = clock.pendingDeadlines();
  return due.front() - clock.now();
}

class SyncLoopTest : public ::testing::Test {
 protected:
  base::ManualClock clock{base::TimePoint{} + 1000h};
};

TEST_F(SyncLoopTest, FailuresBackOffAndNotReadyOrSuccessResetsTheSeries) {
  rig r(clock);
  r.creds = {"https://cloud.example", testing_peers::deviceToken("u1"), "fp"};
  // A socket folder where no database listens: every session fails to connect.
  r.db = {"host=/nonexistent-sync-socket port=5 user=x dbname=x", true};
  r.install();
  loopThread loop(r.syncer);
  const std::vector<base::Duration> series = {5s, 10s, 20s, 40s, 80s, 120s, 120s};
  for (base::Duration want : series) {
    ASSERT_EQ(nextTimer(clock), want);
    clock.advance(want);
  }
  EXPECT_EQ(r.syncer.Status().State, "error");
  EXPECT_TRUE(r.syncer.Status().Error.starts_with("this computer's database: ")) << r.syncer.Status().Error;
  // A "not ready" answer waits 5 s and starts the series again.
  ASSERT_EQ(nextTimer(clock), 120s);
  {
    std::lock_guard lock(r.mu);
    r.db.ready = false;
  }
  clock.advance(120s);
  ASSERT_EQ(nextTimer(clock), 5s);
  EXPECT_EQ(r.syncer.Status().State, "off");
  EXPECT_EQ(r.syncer.Status().Error, "");
  {
    std::lock_guard lock(r.mu);
    r.db.ready = true;
  }
  clock.advance(5s);
  ASSERT_EQ(nextTimer(clock), 5s);
  clock.advance(5s);
  ASSERT_EQ(nextTimer(clock), 10s);
}

TEST_F(SyncLoopTest, AWakeCutsTheWaitShortAndTwoWakesRunOneExtraSession) {
  rig r(clock);
  r.install();  // no token, no database: "not ready" every 5 s
  loopThread loop(r.syncer);
  ASSERT_EQ(nextTimer(clock), 5s);
  const int before = r.dsnCalls.load();
  r.syncer.Poke();
  r.syncer.wake.post();
  // Both wakes are spent by two more sessions at most: the first cuts the
  // wait, the second (held in the one slot) cuts the next one.
  ASSERT_TRUE(clock.waitForTimers(1, 60s));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(clock.waitForTimers(1, 60s));
  // Each "not ready" session asks the dsn hook twice (its snapshot, its check).
  const int sessions = (r.dsnCalls.load() - before) / 2;
  EXPECT_GE(sessions, 1);
  EXPECT_LE(sessions, 2);
  EXPECT_EQ(clock.now(), base::TimePoint{} + 1000h);  // no time passed
}

TEST_F(SyncLoopTest, AnAccountChangeWithResetClearsTheWholeStatusOnce) {
  rig r(clock);
  r.install();
  r.d().setStatus([](SyncStatus& s) {
    s.State = "error";
    s.Foreign = true;
    s.Error = "This computer keeps a copy of a different Nimbrook account.";
    s.Company = "Acme";
  });
  r.d().setStatus([](SyncStatus& s) { s.State = "error"; });  // unchanged: no event
  ASSERT_EQ(r.statuses.all().size(), 1u);
  auto resume = r.syncer.beginAccountChange(true);
  EXPECT_EQ(r.syncer.Status(), SyncStatus{});
  ASSERT_EQ(r.statuses.all().size(), 2u);
  EXPECT_EQ(r.statuses.all().back().toJSON().dump(), SyncStatus{}.toJSON().dump());
  // Sessions wait while the bracket is open.
  EXPECT_FALSE(r.d().beginSyncSession(base::background()));
  resume();
  resume();  // acts once
  EXPECT_TRUE(r.d().beginSyncSession(base::background()));
  EXPECT_EQ(r.d().paused, 0);
}

TEST_F(SyncLoopTest, ASessionOfTheOldAccountCommitsAndShowsNothing) {
  rig r(clock);
  r.creds = {"https://cloud.example", testing_peers::deviceToken("u1"), "fp"};
  r.db = {"dsn", true};
  r.install();
  auto begun = r.d().beginSyncSession(base::background());
  ASSERT_TRUE(begun);
  const syncSession s = begun->first;
  bool ran = false;
  EXPECT_TRUE(r.d().withSessionCommit(s, [&]() -> base::Status {
    ran = true;
    return {};
  }));
  EXPECT_TRUE(ran);
  // A new token ends the session at its next check.
  {
    std::lock_guard lock(r.mu);
    r.creds.token = testing_peers::deviceToken("u2");
  }
  ran = false;
  auto after = r.d().withSessionCommit(s, [&]() -> base::Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(base::kCanceled));
  EXPECT_TRUE(s.ctx->done());
  r.d().publishSession(s, [](SyncStatus& st) { st.State = "synced"; });
  EXPECT_EQ(r.syncer.Status().State, "off");
  begun->second();

  // An account change ends a current session the same way.
  auto again = r.d().beginSyncSession(base::background());
  ASSERT_TRUE(again);
  auto resume = r.syncer.beginAccountChange(false);
  EXPECT_TRUE(again->first.ctx->done());
  resume();
  EXPECT_FALSE(r.d().checkSession(again->first));
}

TEST_F(SyncLoopTest, WaitFirstSyncIsFalseWhenTheAccountChangesWhileItWaits) {
  rig r(clock);
  r.install();
  std::atomic<int> answer{-1};
  std::thread waiter([&] { answer = r.syncer.WaitFirstSync(60s) ? 1 : 0; });
  std::this_thread::sleep_for(100ms);
  auto resume = r.syncer.beginAccountChange(false);
  resume();
  r.d().markFirstDone();
  waiter.join();
  EXPECT_EQ(answer.load(), 0);
  // Without a change it answers true once the first sync is done.
  EXPECT_TRUE(r.syncer.WaitFirstSync(1s));
}

TEST(SyncWaits, TheRoundPauseFollowsLiveSyncTheLaneAndPowerSaving) {
  struct row {
    bool live, pushed, saving;
    base::Duration want;
  };
  for (const row& c : {row{true, false, false, 3s}, row{true, false, true, 10s}, row{true, true, false, 60s},
                       row{false, false, false, 60s}, row{false, false, true, 300s}, row{true, true, true, 300s}}) {
    localSyncer syncer;
    syncHooks h;
    h.live = [&] { return c.live; };
    h.pushed = [&] { return c.pushed; };
    h.saving = [&] { return c.saving; };
    syncer.setHooks(h);
    EXPECT_EQ(syncerInternals::of(syncer).nextWait(), c.want) << c.live << c.pushed << c.saving;
  }
  localSyncer bare;
  EXPECT_EQ(syncerInternals::of(bare).nextWait(), base::Duration(3s));
}


TEST(SyncErrors, RefusalsReadAsTheServiceMeantThem) {
  struct row {
    int status;
    std::string path, body;
    std::string text, code;
    bool permanent;
  };
  const std::vector<row> rows = {
      {404, "/api/device/sync/changes", "not here", kSyncUnavailableText, "sync_unavailable", false},
      {404, "/api/device/sync/changes", R"({"detail":{"code":"sync_gone","error":"Gone."}})", "Gone.", "sync_gone",
       true},
      {409, "/api/device/sync/changes", R"({"detail":{"code":"sync_not_paired"}})",
       "the cloud answered 409 sync_not_paired", "sync_not_paired", false},
      {400, "/api/device/sync/changes", R"({"detail":"bad rows"})", "the cloud answered 400", "", true},
      {404, "/api/other", "", "the cloud answered 404", "", true},
      {429, "/api/device/sync/changes", "", "the cloud answered 429", "", false},
      {422, "/api/device/sync/changes", R"({"detail":{"code":"sync_unavailable","error":"Later."}})", "Later.",
       "sync_unavailable", false},
      {503, "/api/device/sync/changes", "", "the cloud answered 503", "", false},
  };
  for (const row& c : rows) {
    base::HttpResponse res;
    res.status = c.status;
    res.body = c.body;
    auto err = syncResponseError(res, c.path);
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(err->message(), c.text);
    auto refusal = syncHTTPError::from(*err);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->Status, c.status);
    EXPECT_EQ(refusal->Code, c.code);
    EXPECT_EQ(permanentSyncRefusal(*err), c.permanent) << c.status << " " << c.body;
    EXPECT_FALSE(isNetworkFailure(*err));
  }
  base::HttpResponse unauthorized;
  unauthorized.status = 401;
  auto reauth = syncResponseError(unauthorized, "/api/device/sync/pair");
  ASSERT_TRUE(reauth);
  EXPECT_TRUE(reauth->is(kSyncReauth));
  EXPECT_FALSE(permanentSyncRefusal(*reauth));
  base::HttpResponse fine;
  fine.status = 204;
  EXPECT_FALSE(syncResponseError(fine, "/api/device/sync/pair"));
}

TEST(SyncRecords, CursorsSubjectsAndConnectionStrings) {
  EXPECT_EQ(splitCursor("0:0"), (std::pair<std::string, int64_t>{"0", 0}));
  EXPECT_EQ(splitCursor("8812:41"), (std::pair<std::string, int64_t>{"8812", 41}));
  EXPECT_EQ(splitCursor("8812"), (std::pair<std::string, int64_t>{"8812", 0}));
  EXPECT_EQ(splitCursor(""), (std::pair<std::string, int64_t>{"", 0}));
  EXPECT_EQ(splitCursor(":7"), (std::pair<std::string, int64_t>{"0", 7}));
  EXPECT_EQ(splitCursor("5:x"), (std::pair<std::string, int64_t>{"5", 0}));

  EXPECT_EQ(jwtSubject(testing_peers::deviceToken("user-9")), "user-9");
  EXPECT_EQ(jwtSubject("a.b"), "");
  EXPECT_EQ(jwtSubject("a.!!.c"), "");
  EXPECT_EQ(jwtSubject(testing_peers::unsignedToken(R"({"sub":5})")), "");

  EXPECT_EQ(dsnQuote(R"(/home/o'neil\x)"), R"('/home/o\'neil\\x')");

  base::TempDir home;
  EXPECT_FALSE(localPostgresDSN(home.path()).second);  // no ports.json
  std::ofstream(home.path() + "/ports.json") << R"({"control": 1, "pg": 5544})";
  EXPECT_FALSE(localPostgresDSN(home.path()).second);  // no socket yet
  fs::create_directories(home.path() + "/run");
  std::ofstream(home.path() + "/run/.s.PGSQL.5544") << "";
  auto [dsn, ready] = localPostgresDSN(home.path());
  EXPECT_TRUE(ready);
  EXPECT_EQ(dsn, "host='" + home.path() +
                     "/run' port=5544 user=zuvuded dbname=zuvuded sslmode=disable application_name=nimbrook-sync");
  std::ofstream(home.path() + "/ports.json", std::ios::trunc) << R"({"pg": 0})";
  EXPECT_FALSE(localPostgresDSN(home.path()).second);

  syncPairing p;
  p.Server = "https://x";
  p.Uploads = {uuid(1)};
  auto back = syncPairing::fromJSON(p.toJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toJSON(), p.toJSON());
  EXPECT_FALSE(syncPairing{}.toJSON().contains("uploads"));
  EXPECT_FALSE(syncPairing::fromJSON(json{{"complete", "yes"}}));
}

TEST(SyncFiles, OnlySafeNamesHaveAPlace) {
  const std::string owner = uuid(1), group = uuid(2);
  struct row {
    std::string owner, group, name;
    bool placed;
  };
  const std::vector<row> rows = {
      {owner, group, "report.pdf", true},
      {owner, group, std::string(200, 'a'), true},
      {owner, group, std::string(201, 'a'), false},
      {owner, group, ".hidden", false},
      {owner, group, "-x", false},
      {owner, group, "a..b", false},
      {owner, group, "a/b", false},
      {"00000000-0000-4000-8000-00000000000A", group, "x", false},
      {owner, "not-a-uuid", "x", false},
  };
  for (const row& c : rows) {
    syncFile f{uuid(9), c.owner, c.group, c.name, 1};
    auto path = f.path("/data");
    EXPECT_EQ(path.has_value(), c.placed) << c.name;
    if (path) EXPECT_EQ(*path, "/data/" + c.owner + "/" + c.group + "/" + c.name);
  }
}

}  // namespace rizodiv::localrt::synctest
