#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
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
#include "base/json.h"
#include "base/testing/temp_dir.h"
#include "base/testing/ws_peer.h"
#include <re2/re2.h>
#include "rizodiv/localrt/sync_session.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tokens.h"
#include "testing/other_user.h"
#include "testing/pg_server.h"
#include "base/socket_owner.h"

// How a dial to one port behaves here, for the connection tests below: a
// connect that completes at once (as it may on other systems and for other
// kinds of socket) and a connected socket whose ends cannot be read. This test
// program's own connect and getpeername, which libpq and the check reach
// before the C library's, change that port's dial and hand every other call on.
namespace dialquirk {
enum class Kind { kNone, kConnectsAtOnce, kEndsUnreadable };
std::atomic<Kind> kind{Kind::kNone};
std::atomic<int> port{0};
std::atomic<int> dialled{-1};

int portOf(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  return -1;
}
}  // namespace dialquirk

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const auto library = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
  const int r = library(fd, addr, len);
  if (dialquirk::kind.load() == dialquirk::Kind::kNone || dialquirk::portOf(addr) != dialquirk::port.load()) {
    return r;
  }
  dialquirk::dialled = fd;
  if (dialquirk::kind.load() != dialquirk::Kind::kConnectsAtOnce || r == 0 || errno != EINPROGRESS) return r;
  pollfd p{fd, POLLOUT, 0};
  int soError = 0;
  socklen_t soLen = sizeof soError;
  if (::poll(&p, 1, 20000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0 ||
      soError != 0) {
    errno = EINPROGRESS;
    return -1;
  }
  return 0;
}

extern "C" int getpeername(int fd, sockaddr* addr, socklen_t* len) {
  if (dialquirk::kind.load() == dialquirk::Kind::kEndsUnreadable && fd == dialquirk::dialled.load()) {
    errno = ENOTCONN;
    return -1;
  }
  using Getpeername = int (*)(int, sockaddr*, socklen_t*);
  static const auto library = reinterpret_cast<Getpeername>(::dlsym(RTLD_NEXT, "getpeername"));
  return library(fd, addr, len);
}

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
  // Every "not ready" session asks the dsn hook as often as the first one did
  // (before the first wait, only that session had run).
  ASSERT_GT(before, 0);
  const int sessions = (r.dsnCalls.load() - before) / before;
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

// The runtime's database is reached over loopback with the person's sign-in: a
// program of another user that took the port gets none of it, not even the user
// and database names of libpq's first message.
TEST(SyncConnection, AnotherUsersProgramOnThePortGetsNothing) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    testing_peers::OtherUserPeer other({"listen", ip, "0"});
    const std::string port = other.line();
    auto conn = pgConn::connect(*base::background(),
                                "host=" + ip + " port=" + port +
                                    " user=person dbname=runtime password=secret "
                                    "connect_timeout=30 sslmode=disable");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().code(), base::kOtherUserListensCode) << conn.error().message();
    // The connection ended before a byte went out.
    EXPECT_EQ(other.line(), "got ");
  }
}

// The same when the connection is made at once, with no wait for libpq to
// report, and when its ends cannot be read: nothing goes out.
TEST(SyncConnection, AConnectionMadeAtOnceOrWithUnreadableEndsSendsNothing) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  for (auto kind : {dialquirk::Kind::kConnectsAtOnce, dialquirk::Kind::kEndsUnreadable}) {
    for (const std::string ip : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(ip + (kind == dialquirk::Kind::kConnectsAtOnce ? " made at once" : " ends unreadable"));
      testing_peers::OtherUserPeer other({"listen", ip, "0"});
      const std::string port = other.line();
      dialquirk::port = std::stoi(port);
      dialquirk::dialled = -1;
      dialquirk::kind = kind;
      auto conn = pgConn::connect(*base::background(),
                                  "host=" + ip + " port=" + port +
                                      " user=person dbname=runtime password=secret "
                                      "connect_timeout=30 sslmode=disable");
      dialquirk::kind = dialquirk::Kind::kNone;
      EXPECT_GE(dialquirk::dialled.load(), 0) << "the dial went elsewhere";
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().code(), base::kOtherUserListensCode) << conn.error().message();
      EXPECT_EQ(other.line(), "got ");
    }
  }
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

// A snapshot page's batch is written by hand; it must read exactly as the
// list of change objects would encode, whatever the rows hold.
TEST(SyncRecords, ASnapshotBatchReadsAsItsChangeObjects) {
  struct page {
    std::string table;
    std::vector<std::string> pk;
    json rows;
  };
  const std::vector<page> pages = {
      {"notes", {"id"}, json::array({{{"id", uuid(1)}, {"body", "plain"}}})},
      {"notes",
       {"id"},
       json::array({{{"id", uuid(2)}, {"body", "<b>&</b> \"q\" \\ \n\t\x01 \u2028 \u00e9\u6f22"}},
                    {{"id", uuid(3)}, {"body", nullptr}, {"n", -12}, {"f", 0.25}, {"big", 1e21}},
                    {{"id", uuid(4)}, {"nested", {{"z", json::array({1, "two", nullptr, true})}, {"a", json::object()}}}}})},
      {"data_files", {"id"}, json::array({{{"body", "no key column"}}})},
      {"pairs", {"b", "a"}, json::array({{{"a", 1}, {"b", "x"}, {"c", false}}, {{"a", 2}}})},
      {"odd \"<table>\"", {"id"}, json::array({5, "text", nullptr, json::array({1})})},
      {"notes", {"id", "id"}, json::array({{{"id", uuid(5)}}})},
      {"notes", {}, json::array({{{"id", uuid(6)}}})},
      {"notes", {"k\"<", "id"}, json::array({{{"id", uuid(7)}, {"k\"<", {{"n", 1}}}}})},
  };
  for (const page& p : pages) {
    json changes = json::array();
    for (const json& row : p.rows) {
      json key = json::object();
      for (const std::string& col : p.pk) key[col] = row.is_object() && row.contains(col) ? row[col] : json();
      changes.push_back({{"table", p.table}, {"op", "I"}, {"pk", key}, {"data", row}, {"at", "-infinity"}});
    }
    // The page as the program would write it, and as another writer might:
    // spaced out and with nothing escaped that need not be.
    std::string last;
    auto batch = snapshotBatch(p.table, p.pk, *base::dumpJson(p.rows), last);
    ASSERT_TRUE(batch) << p.table << ": " << batch.error().message();
    EXPECT_EQ(*batch, *base::dumpJson(changes)) << p.table;
    EXPECT_EQ(last, *base::dumpJson(changes.back()["pk"])) << p.table;
    auto spaced = snapshotBatch(p.table, p.pk, p.rows.dump(2), last);
    ASSERT_TRUE(spaced) << p.table << ": " << spaced.error().message();
    EXPECT_EQ(json::parse(*spaced), changes) << p.table;
    EXPECT_EQ(json::parse(last), changes.back()["pk"]) << p.table;
  }
  // Numbers keep their digits; a repeated column keeps its last value; text
  // that is not UTF-8 reads as it would decoded.
  std::string last;
  auto exact = snapshotBatch(
      "notes", {"n"}, "[{\"n\": 1, \"n\": 12345678901234567890.10, \"s\": \"a\xff\"}]", last);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact, R"([{"at":"-infinity","data":{"n":12345678901234567890.10,"s":"a)"
                    "\xEF\xBF\xBD"
                    R"("},"op":"I",)"
                    R"("pk":{"n":12345678901234567890.10},"table":"notes"}])");
  EXPECT_EQ(last, R"({"n":12345678901234567890.10})");
}

TEST(SyncFiles, TheFolderAndItsMissingParentsAreMadePrivate) {
  base::TempDir tmp;
  const std::string folder = tmp.path() + "/a/b";
  auto dir = syncFileDirectory(folder, folder + "/x/y/name.txt", true);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->name, "name.txt");
  for (const std::string& made : {tmp.path() + "/a", folder, folder + "/x", folder + "/x/y"}) {
    struct stat st{};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  for (const std::string& bad : {folder + "/x/../y/n", folder + "/n/", folder + "x/n", std::string("/elsewhere/n")}) {
    auto refused = syncFileDirectory(folder, bad, true);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().is(kSyncFileFault)) << bad;
  }
  EXPECT_FALSE(syncFileDirectory("relative", "relative/x/n", true));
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
    if (path) {
      EXPECT_EQ(*path, "/data/" + c.owner + "/" + c.group + "/" + c.name);
    }
  }
}


// --- against a real database and the fake service ---

const std::string kUser = uuid(100);
const std::string kCompany = uuid(200);

json noteRow(int n, const std::string& body) { return {{"id", uuid(n)}, {"company_id", kCompany}, {"body", body}}; }

json pairAnswer(const json& tables) {
  return {{"company", {{"id", kCompany}, {"name", "Acme"}}},
          {"user_id", kUser},
          {"cursor", "p1"},
          {"tables", tables}};
}

class SyncExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testing_peers::pgServer::get().freshDatabase();
    r.creds = {cloud.server(), testing_peers::deviceToken(kUser), "fp-1"};
    r.db = {testing_peers::pgServer::get().dsn(db), true};
    r.install();
    r.d().caFile = base::TestCA::get().caFile();
    auto connected = pgConn::connect(*base::background(), r.db.dsn);
    ASSERT_TRUE(connected) << connected.error().message();
    conn = std::move(*connected);
  }

  // A step run outside the loop: always current.
  syncSession plain() { return {base::withCancel(base::background()).context, nullptr}; }
  std::string sql(const std::string& q) { return testing_peers::pgServer::get().query(db, q); }
  void exec(const std::string& q) { testing_peers::pgServer::get().psql(db, q); }
  syncPairing paired() {
    syncPairing p;
    p.Server = cloud.server();
    p.UserID = kUser;
    p.CompanyID = kCompany;
    p.CompanyName = "Acme";
    p.Fingerprint = "fp-1";
    p.Pull = "p1";
    p.Complete = true;
    EXPECT_TRUE(writePairing(*base::background(), *conn, p));
    return p;
  }
  syncPairing stored() {
    auto p = readPairing(*base::background(), *conn);
    EXPECT_TRUE(p && *p);
    return p && *p ? **p : syncPairing{};
  }
  std::vector<json> requests(const std::string& method, const std::string& path) {
    std::vector<json> out;
    for (const json& e : cloud.events()) {
      if (e["kind"] == "http" && e["method"] == method && e["path"] == path) out.push_back(e);
    }
    return out;
  }

  testing_peers::FakeCloud cloud;
  base::ManualClock clock{base::TimePoint{} + 1000h};
  rig r{clock};
  std::string db;
  std::unique_ptr<pgConn> conn;
};

TEST_F(SyncExchangeTest, FirstCopyPageByPageThenARoundPullsAndPushes) {
  const json tables = json::array({{{"table", "companies"}, {"pk", {"id"}}},
                                   {{"table", "notes"}, {"pk", {"id"}}},
                                   {{"table", "data_groups"}, {"pk", {"id"}}}});
  cloud.route("POST", "/api/device/sync/pair", {okReply(pairAnswer(tables))});
  cloud.route("GET", "/api/device/sync/snapshot",
              {okReply({{"rows", {{{"id", kCompany}, {"name", "Acme"}}}}, {"done", true}}),
               okReply({{"rows", {noteRow(1, "one"), noteRow(2, "two")}}, {"done", false}}),
               okReply({{"rows", {noteRow(3, "three")}}, {"done", true}}),
               okReply({{"rows", json::array()}, {"done", false}})});
  auto pairing = r.d().pair(plain(), *conn, std::nullopt);
  ASSERT_TRUE(pairing) << pairing.error().message();
  EXPECT_TRUE(pairing->Complete);
  EXPECT_EQ(pairing->Pull, "p1");
  EXPECT_EQ(pairing->Push, "0:0");
  EXPECT_EQ(sql("SELECT string_agg(body, ',' ORDER BY body) FROM notes"), "one,three,two");
  EXPECT_EQ(sql("SELECT count(*) FROM sync_changes"), "0");  // the copy is not echoed back
  EXPECT_EQ(sql("SELECT value::text FROM sync_state WHERE key = 'role'"), "\"mac\"");
  EXPECT_EQ(sql("SELECT company_id || ' ' || user_id FROM sync_scope"), kCompany + " " + kUser);
  EXPECT_TRUE(stored().Complete);

  auto pages = requests("GET", "/api/device/sync/snapshot");
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0]["query"], json({{"fingerprint", "fp-1"}, {"limit", "500"}, {"table", "companies"}}));
  EXPECT_FALSE(pages[1]["query"].contains("after"));
  EXPECT_EQ(pages[2]["query"]["after"], json({{"id", uuid(2)}}).dump());
  EXPECT_EQ(pages[3]["query"]["table"], "data_groups");
  EXPECT_EQ(requests("POST", "/api/device/sync/pair")[0]["json"], json({{"fingerprint", "fp-1"}}));
  std::vector<std::string> progress;
  for (const SyncStatus& st : r.statuses.all()) {
    if (progress.empty() || progress.back() != st.Progress) progress.push_back(st.Progress);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"", "1/3 companies: 1", "2/3 notes: 2", "2/3 notes: 3",
                                                "3/3 data_groups: 0", "files", ""}));
  EXPECT_EQ(r.syncer.Status().State, "copying");
  EXPECT_EQ(r.syncer.Status().Company, "Acme");

  // A local change, then a round.
  exec("INSERT INTO notes VALUES ('" + uuid(4) + "', '" + kCompany + "', 'local')");
  cloud.route("GET", "/api/device/sync/changes",
              {okReply({{"changes", {{{"table", "notes"}, {"op", "I"}, {"pk", {{"id", uuid(5)}}},
                                      {"data", noteRow(5, "cloud")}, {"at", "2026-01-01T00:00:00Z"}}}},
                        {"cursor", "p2"},
                        {"more", false}})});
  cloud.route("POST", "/api/device/sync/changes", {okReply(json::object())});
  ASSERT_TRUE(r.d().round(plain(), *conn, *pairing));
  EXPECT_EQ(sql("SELECT body FROM notes WHERE id = '" + uuid(5) + "'"), "cloud");
  EXPECT_EQ(pairing->Pull, "p2");
  EXPECT_EQ(stored().Pull, "p2");
  EXPECT_NE(pairing->Push, "0:0");
  EXPECT_EQ(stored().Push, pairing->Push);
  auto pulls = requests("GET", "/api/device/sync/changes");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0]["query"], json({{"after", "p1"}, {"fingerprint", "fp-1"}, {"limit", "500"}}));
  EXPECT_EQ(pulls[0]["headers"]["authorization"], "Bearer " + r.creds.token.str());
  auto pushes = requests("POST", "/api/device/sync/changes");
  ASSERT_EQ(pushes.size(), 1u);
  const json sent = pushes[0]["json"];
  EXPECT_EQ(sent["fingerprint"], "fp-1");
  ASSERT_EQ(sent["changes"].size(), 1u);
  EXPECT_EQ(sent["changes"][0]["table"], "notes");
  EXPECT_EQ(sent["changes"][0]["op"], "I");
  EXPECT_EQ(sent["changes"][0]["pk"], json({{"id", uuid(4)}}));
  EXPECT_EQ(sent["changes"][0]["data"]["body"], "local");
  EXPECT_TRUE(re2::RE2::FullMatch(sent["changes"][0]["at"].get<std::string>(),
                                  R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))"))
      << sent["changes"][0]["at"];
  const SyncStatus st = r.syncer.Status();
  EXPECT_EQ(st.State, "synced");
  EXPECT_EQ(st.Company, "Acme");
  EXPECT_EQ(st.Waiting, 0);
  EXPECT_EQ(st.Conflicts, 0);
  EXPECT_FALSE(st.LastSync.empty());
}

// Values travel as they were written: a number with more digits than a
// double holds, or with trailing zeros, keeps every digit, in the first copy,
// in a pulled batch and in a pushed one alike.
TEST_F(SyncExchangeTest, CopiedPulledAndPushedValuesKeepEveryDigit) {
  exec("ALTER TABLE notes ADD COLUMN amount numeric");
  const std::string exact = "12345678901234567890.123456789";
  const json tables = json::array({{{"table", "notes"}, {"pk", {"id"}}}});
  cloud.route("POST", "/api/device/sync/pair", {okReply(pairAnswer(tables))});
  cloud.route(
      "GET", "/api/device/sync/snapshot",
      {{{"status", 200},
        {"body", R"({"rows": [{"id": ")" + uuid(1) + R"(", "company_id": ")" + kCompany +
                     R"(", "body": "copied", "amount": )" + exact + R"(}], "done": true})"}}});
  auto pairing = r.d().pair(plain(), *conn, std::nullopt);
  ASSERT_TRUE(pairing) << pairing.error().message();
  EXPECT_EQ(sql("SELECT amount::text FROM notes WHERE id = '" + uuid(1) + "'"), exact);

  cloud.route(
      "GET", "/api/device/sync/changes",
      {{{"status", 200},
        {"body", R"({"changes": [ {"table": "notes", "op": "I", "pk": {"id": ")" + uuid(2) +
                     R"("}, "data": {"id": ")" + uuid(2) + R"(", "company_id": ")" + kCompany +
                     R"(", "body": "pulled", "amount": 1.50}},
                              {"table": "notes", "op": "U", "pk": {"id": ")" +
                     uuid(1) + R"("}, "data": {"id": ")" + uuid(1) + R"(", "company_id": ")" +
                     kCompany + R"(", "body": "again", "amount": -)" + exact +
                     R"(}} ], "cursor": "p2", "more": false})"}}});
  cloud.route("POST", "/api/device/sync/changes", {okReply(json::object())});
  ASSERT_TRUE(r.d().round(plain(), *conn, *pairing));
  EXPECT_EQ(sql("SELECT string_agg(body || ' ' || amount::text, ', ' ORDER BY body) FROM notes"),
            "again -" + exact + ", pulled 1.50");
  EXPECT_TRUE(requests("POST", "/api/device/sync/changes").empty());  // nothing local yet

  // A local row goes to the service as the database holds it.
  exec("INSERT INTO notes VALUES ('" + uuid(3) + "', '" + kCompany + "', 'local', " + exact + "0)");
  cloud.route("GET", "/api/device/sync/changes",
              {okReply({{"changes", json::array()}, {"cursor", "p3"}, {"more", false}})});
  ASSERT_TRUE(r.d().round(plain(), *conn, *pairing));
  auto pushes = requests("POST", "/api/device/sync/changes");
  ASSERT_EQ(pushes.size(), 1u);
  const std::string sent = pushes[0]["body"].get<std::string>();
  EXPECT_NE(sent.find("\"amount\":" + exact + "0"), std::string::npos) << sent;
}

TEST_F(SyncExchangeTest, ABatchWithAMalformedRowIsRefusedWhole) {
  syncPairing pairing = paired();
  cloud.route("GET", "/api/device/sync/changes",
              {okReply({{"changes",
                         {{{"table", "notes"}, {"op", "I"}, {"pk", {{"id", uuid(1)}}}, {"data", noteRow(1, "good")}},
                          {{"table", "notes"}, {"op", "I"}, {"pk", {{"id", "not-a-uuid"}}},
                           {"data", {{"id", "not-a-uuid"}, {"body", "bad"}}}}}},
                        {"cursor", "p2"},
                        {"more", false}})});
  auto ran = r.d().round(plain(), *conn, pairing);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().message().find("uuid"), std::string::npos) << ran.error().message();
  EXPECT_EQ(sql("SELECT count(*) FROM notes"), "0");
  EXPECT_EQ(pairing.Pull, "p1");
  EXPECT_EQ(stored().Pull, "p1");
  // An unknown table is refused the same way.
  cloud.route("GET", "/api/device/sync/changes",
              {okReply({{"changes",
                         {{{"table", "notes"}, {"op", "I"}, {"pk", {{"id", uuid(1)}}}, {"data", noteRow(1, "good")}},
                          {{"table", "pg_authid"}, {"op", "D"}, {"pk", {{"id", uuid(2)}}}}}},
                        {"cursor", "p2"},
                        {"more", false}})});
  EXPECT_FALSE(r.d().round(plain(), *conn, pairing));
  EXPECT_EQ(sql("SELECT count(*) FROM notes"), "0");
  EXPECT_EQ(stored().Pull, "p1");
}

// Within one pulled batch each key ends as its last change left it, in every
// table the batch names, and none of it is recorded as a local change.
TEST_F(SyncExchangeTest, APulledBatchLeavesEachKeyAsItsLastChangeLeftIt) {
  syncPairing pairing = paired();
  exec("INSERT INTO notes VALUES ('" + uuid(3) + "', '" + kCompany + "', 'three'), ('" + uuid(4) + "', '" +
       kCompany + "', 'four'), ('" + uuid(5) + "', '" + kCompany + "', 'five'), ('" + uuid(6) + "', '" + kCompany +
       "', 'six')");
  exec("DELETE FROM sync_changes");
  auto change = [](const std::string& table, const std::string& op, int id, json data) {
    return json{{"table", table}, {"op", op}, {"pk", {{"id", uuid(id)}}}, {"data", std::move(data)}};
  };
  const json changes = json::array({
      change("notes", "I", 1, noteRow(1, "one")),
      change("notes", "U", 1, noteRow(1, "one again")),
      change("notes", "I", 2, noteRow(2, "two")),
      change("notes", "D", 2, nullptr),
      change("notes", "D", 3, nullptr),
      change("notes", "I", 3, noteRow(3, "three back")),
      change("notes", "U", 4, {{"id", uuid(4)}, {"body", "four, no company"}}),
      change("notes", "D", 5, nullptr),
      change("companies", "I", 200, {{"id", kCompany}, {"name", "Acme"}}),
      change("data_groups", "U", 7, {{"id", uuid(7)}, {"user_id", kUser}}),
  });
  cloud.route("GET", "/api/device/sync/changes",
              {okReply({{"changes", changes}, {"cursor", "p2"}, {"more", false}})});
  cloud.route("POST", "/api/device/sync/changes", {okReply(json::object())});
  ASSERT_TRUE(r.d().round(plain(), *conn, pairing));
  EXPECT_EQ(sql("SELECT string_agg(right(id::text, 1) || ':' || body || ':' || coalesce(company_id::text, '-'), "
                "' ' ORDER BY id) FROM notes"),
            "1:one again:" + kCompany + " 3:three back:" + kCompany + " 4:four, no company:- 6:six:" + kCompany);
  EXPECT_EQ(sql("SELECT name FROM companies"), "Acme");
  EXPECT_EQ(sql("SELECT id || ' ' || user_id FROM data_groups"), uuid(7) + " " + kUser);
  EXPECT_EQ(sql("SELECT count(*) FROM sync_changes"), "0");
  EXPECT_EQ(stored().Pull, "p2");
}

// One lost answer on the session's kept connection costs the round nothing:
// the request goes out again on a new connection.
TEST_F(SyncExchangeTest, AKeptConnectionLostOnceIsReplacedWithinTheRound) {
  syncPairing pairing = paired();
  const json batch = {{"changes", {{{"table", "notes"}, {"op", "I"}, {"pk", {{"id", uuid(1)}}},
                                    {"data", noteRow(1, "one")}}}},
                      {"cursor", "p2"},
                      {"more", true}};
  cloud.route("GET", "/api/device/sync/changes",
              {okReply(batch), json{{"drop", true}}, okReply({{"changes", json::array()}, {"cursor", "p3"}})});
  cloud.route("POST", "/api/device/sync/changes", {okReply(json::object())});
  ASSERT_TRUE(r.d().round(plain(), *conn, pairing));
  EXPECT_EQ(sql("SELECT count(*) FROM notes"), "1");
  const auto pulls = requests("GET", "/api/device/sync/changes");
  ASSERT_EQ(pulls.size(), 3u);
  EXPECT_EQ(pulls[1]["query"]["after"], "p2");
  EXPECT_EQ(pulls[2]["query"]["after"], "p2");
}

TEST_F(SyncExchangeTest, ADroppedConnectionMidBatchAppliesNothingAndShowsOffline) {
  syncPairing pairing = paired();
  exec("INSERT INTO notes VALUES ('" + uuid(9) + "', '" + kCompany + "', 'waiting')");
  const json batch = {{"changes", {{{"table", "notes"}, {"op", "I"}, {"pk", {{"id", uuid(1)}}},
                                    {"data", noteRow(1, "one")}}}},
                      {"cursor", "p2"},
                      {"more", true}};
  // The session keeps its connection to the cloud, and a request that finds a
  // kept connection gone is sent once more on a new one: an outage is a loss
  // of that one too.
  cloud.route("GET", "/api/device/sync/changes",
              {okReply(batch), json{{"drop", true}}, json{{"drop", true}},
               okReply({{"changes", json::array()}, {"cursor", "p3"}})});
  const syncSession s = plain();
  auto ran = r.d().round(s, *conn, pairing);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(isNetworkFailure(ran.error())) << ran.error().message();
  // The first batch landed with its cursor; the dropped one left nothing.
  EXPECT_EQ(sql("SELECT count(*) FROM notes"), "2");
  EXPECT_EQ(stored().Pull, "p2");
  auto shown = r.d().failOnline(s, *conn, &pairing, ran.error());
  EXPECT_TRUE(isNetworkFailure(shown));
  SyncStatus st = r.syncer.Status();
  EXPECT_EQ(st.State, "offline");
  EXPECT_EQ(st.Error, kSyncOfflineText);
  EXPECT_EQ(st.Waiting, 1);
  // The next round asks again from the stored cursor.
  cloud.route("POST", "/api/device/sync/changes", {okReply(json::object())});
  ASSERT_TRUE(r.d().round(s, *conn, pairing));
  EXPECT_EQ(requests("GET", "/api/device/sync/changes").back()["query"]["after"], "p2");
  EXPECT_EQ(r.syncer.Status().State, "synced");
}

TEST_F(SyncExchangeTest, ARestartInTheMiddleOfTheFirstCopyCopiesAgainFromTheStart) {
  const json tables = json::array({{{"table", "notes"}, {"pk", {"id"}}}});
  cloud.route("POST", "/api/device/sync/pair", {okReply(pairAnswer(tables))});
  cloud.route("GET", "/api/device/sync/snapshot",
              {okReply({{"rows", {noteRow(1, "one"), noteRow(2, "two")}}, {"done", false}}), json{{"drop", true}}});
  auto first = r.d().pair(plain(), *conn, std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_TRUE(isNetworkFailure(first.error()));
  syncPairing half = stored();
  EXPECT_FALSE(half.Complete);
  EXPECT_EQ(sql("SELECT count(*) FROM notes"), "2");
  // What was pushed before survives the second pairing.
  half.Push = "731:4";
  half.Uploads = {uuid(77)};
  ASSERT_TRUE(writePairing(*base::background(), *conn, half));

  cloud.route("GET", "/api/device/sync/snapshot",
              {okReply({{"rows", {noteRow(1, "one"), noteRow(2, "two")}}, {"done", false}}),
               okReply({{"rows", {noteRow(3, "three")}}, {"done", true}})});
  auto second = r.d().pair(plain(), *conn, half);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->Complete);
  EXPECT_EQ(second->Push, "731:4");
  EXPECT_EQ(second->Uploads, std::vector<std::string>{uuid(77)});
  EXPECT_EQ(sql("SELECT count(*) FROM notes"), "3");
  EXPECT_TRUE(stored().Complete);
}

// The statements of a transaction go out together: a failing one keeps
// nothing of the others, and the connection stays usable.
TEST_F(SyncExchangeTest, ATransactionSentAtOnceKeepsAllOrNothing) {
  const std::vector<pgValue> one = {uuid(1)}, two = {uuid(2)}, three = {uuid(3)};
  const std::string insert = "INSERT INTO notes VALUES ($1::uuid, NULL, 'x')";
  struct step {
    std::vector<pgStatement> statements;
    bool ok;
    std::string notes;  // the count after it
  };
  const std::vector<step> steps = {
      {{{insert, one}, {"SELECT 1 / 0", {}}}, false, "0"},
      {{{insert, one}, {insert, two}}, true, "2"},
      {{{"SELECT 1 / 0", {}}, {insert, three}}, false, "2"},
      {{{insert, three}, {insert, one}}, false, "2"},  // the second breaks the key
      {{{insert, three}}, true, "3"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    auto done = conn->transaction(*base::background(), steps[i].statements);
    EXPECT_EQ(done.has_value(), steps[i].ok) << i << ": " << (done ? "" : done.error().message());
    auto count = conn->queryValue(*base::background(), "SELECT count(*) FROM notes");
    ASSERT_TRUE(count) << i << ": " << count.error().message();
    EXPECT_EQ(**count, steps[i].notes) << i;
  }
}

// The next snapshot page is fetched while one is applied; what is fetched
// ahead is dropped, unapplied and without waiting for its answer, when the
// copy stops.
TEST_F(SyncExchangeTest, ACopyThatStopsDropsThePageFetchedAhead) {
  const json tables = json::array({{{"table", "notes"}, {"pk", {"id"}}}});
  cloud.route("POST", "/api/device/sync/pair", {okReply(pairAnswer(tables))});
  json slow = okReply({{"rows", {noteRow(4, "four")}}, {"done", false}});
  slow["delay_ms"] = 30000;
  cloud.route("GET", "/api/device/sync/snapshot",
              {okReply({{"rows", {noteRow(1, "one"), noteRow(2, "two")}}, {"done", false}}),
               okReply({{"rows", {noteRow(3, "three"), {{"id", "not-a-uuid"}, {"body", "bad"}}}}, {"done", false}}),
               slow, okReply({{"rows", {noteRow(5, "five")}}, {"done", true}})});
  const auto started = std::chrono::steady_clock::now();
  auto refused = r.d().pair(plain(), *conn, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("uuid"), std::string::npos) << refused.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(sql("SELECT string_agg(body, ',' ORDER BY body) FROM notes"), "one,two");
  EXPECT_FALSE(stored().Complete);
  auto pages = requests("GET", "/api/device/sync/snapshot");
  ASSERT_LE(pages.size(), 3u);
  ASSERT_GE(pages.size(), 2u);
  EXPECT_EQ(pages[1]["query"]["after"], json({{"id", uuid(2)}}).dump());
  if (pages.size() == 3) {
    EXPECT_EQ(pages[2]["query"]["after"], json({{"id", "not-a-uuid"}}).dump());
  }

  // A session that ends while a page is on its way applies nothing more.
  cloud.route("GET", "/api/device/sync/snapshot",
              {okReply({{"rows", {noteRow(6, "six"), noteRow(7, "seven")}}, {"done", false}}), slow});
  auto session = base::withCancel(base::background());
  std::jthread ender([&] {
    while (sql("SELECT count(*) FROM notes") != "4" ||
           requests("GET", "/api/device/sync/snapshot").size() < pages.size() + 2) {
      std::this_thread::sleep_for(20ms);
    }
    session.cancel();
  });
  auto ended = r.d().pair({session.context, nullptr}, *conn, stored());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(base::kCanceled)) << ended.error().message();
  EXPECT_EQ(sql("SELECT string_agg(body, ',' ORDER BY body) FROM notes"), "one,seven,six,two");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(SyncExchangeTest, RefusedPushesAreKeptAsConflictsOrSentAgain) {
  syncPairing pairing = paired();
  exec("INSERT INTO notes VALUES ('" + uuid(1) + "', '" + kCompany + "', 'mine')");
  // A passing refusal: the cursor stays, the same batch goes again later.
  cloud.route("POST", "/api/device/sync/changes", {{{"status", 409}, {"json", {{"detail", {{"code", "busy"}}}}}}});
  auto passing = r.d().push(plain(), *conn, pairing);
  ASSERT_FALSE(passing);
  EXPECT_EQ(pairing.Push, "0:0");
  EXPECT_EQ(sql("SELECT count(*) FROM sync_conflicts"), "0");
  // A permanent refusal files the batch and moves on.
  cloud.route("POST", "/api/device/sync/changes",
              {{{"status", 422}, {"json", {{"detail", {{"code", "sync_bad_rows"}, {"error", "Rows refused."}}}}}}});
  auto permanent = r.d().push(plain(), *conn, pairing);
  ASSERT_TRUE(permanent) << permanent.error().message();
  EXPECT_FALSE(*permanent);
  EXPECT_NE(pairing.Push, "0:0");
  EXPECT_EQ(sql("SELECT kind || '|' || table_name || '|' || (pk->>'id') || '|' || reason FROM sync_conflicts"),
            "error|notes|" + uuid(1) + "|Rows refused.");
  auto sends = requests("POST", "/api/device/sync/changes");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["json"], sends[1]["json"]);
  EXPECT_EQ(countLocal(*base::background(), *conn, pairing.Push), (std::pair<int64_t, int64_t>{0, 1}));
  EXPECT_EQ(countLocal(*base::background(), *conn, "0:0"), (std::pair<int64_t, int64_t>{1, 1}));
}

TEST_F(SyncExchangeTest, AFullPushBatchAsksForAnother) {
  syncPairing pairing = paired();
  exec("INSERT INTO notes SELECT ('00000000-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid, NULL, 'n' || i "
       "FROM generate_series(1, 501) i");
  cloud.route("POST", "/api/device/sync/changes", {okReply(json::object())});
  auto first = r.d().push(plain(), *conn, pairing);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = r.d().push(plain(), *conn, pairing);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto sends = requests("POST", "/api/device/sync/changes");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["json"]["changes"].size(), 500u);
  EXPECT_EQ(sends[1]["json"]["changes"].size(), 1u);
  auto third = r.d().push(plain(), *conn, pairing);
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  EXPECT_EQ(requests("POST", "/api/device/sync/changes").size(), 2u);  // nothing left: no request
}

TEST_F(SyncExchangeTest, NotPairedAnswerMakesTheNextSessionPairAgain) {
  syncPairing pairing = paired();
  cloud.route("GET", "/api/device/sync/changes",
              {{{"status", 409}, {"json", {{"detail", {{"code", "sync_not_paired"}}}}}}});
  EXPECT_TRUE(r.d().pullLoop(plain(), *conn, pairing));
  EXPECT_FALSE(stored().Complete);
}

TEST_F(SyncExchangeTest, AForeignCopyIsNeverSynced) {
  struct row {
    std::string user, server, want;
  };
  const std::vector<row> rows = {
      {uuid(101), "", "This computer keeps a copy of a different Nimbrook account."},
      {kUser, "https://other.example/", "This computer keeps a copy from another Nimbrook server (https://other.example/)."},
  };
  for (const row& c : rows) {
    syncPairing p = paired();
    p.UserID = c.user;
    if (!c.server.empty()) p.Server = c.server;
    ASSERT_TRUE(writePairing(*base::background(), *conn, p));
    auto begun = r.d().beginSyncSession(base::background());
    ASSERT_TRUE(begun);
    auto ran = r.d().runSyncSession(begun->first);
    begun->second();
    ASSERT_FALSE(ran);
    const SyncStatus st = r.syncer.Status();
    EXPECT_EQ(st.State, "error");
    EXPECT_TRUE(st.Foreign);
    EXPECT_EQ(st.Error, c.want);
  }
  EXPECT_TRUE(cloud.events().empty() || requests("POST", "/api/device/sync/pair").empty());

  // Rows of another company before the first pairing.
  exec("DELETE FROM sync_state");
  exec("INSERT INTO companies VALUES ('" + uuid(300) + "', 'Older')");
  cloud.route("POST", "/api/device/sync/pair", {okReply(pairAnswer(json::array()))});
  auto refused = r.d().pair(plain(), *conn, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isSyncForeign(refused.error()));
  EXPECT_EQ(refused.error().message(), "This computer's Nimbrook holds data from before sync.");
  EXPECT_EQ(sql("SELECT count(*) FROM sync_state"), "0");
}

TEST_F(SyncExchangeTest, ASessionWithoutADeviceTokenOrDatabaseStaysOff) {
  {
    std::lock_guard lock(r.mu);
    r.creds.token = testing_peers::sessionToken(kUser);
  }
  auto begun = r.d().beginSyncSession(base::background());
  ASSERT_TRUE(begun);
  auto ran = r.d().runSyncSession(begun->first);
  begun->second();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().is(kSyncNotReady));
  EXPECT_EQ(r.syncer.Status().State, "off");
  EXPECT_EQ(r.syncer.Status().Error, kSyncBrowserSignInText);
  EXPECT_TRUE(cloud.events().empty());
}


TEST_F(SyncExchangeTest, TheLoopSendsALocalChange300msAfterItsNotification) {
  paired();
  cloud.route("GET", "/api/device/sync/changes", {okReply({{"changes", json::array()}, {"cursor", "p1"}})});
  cloud.route("POST", "/api/device/sync/changes", {okReply(json::object())});
  loopThread loop(r.syncer);
  // After the first round: the live pause while the cloud lane is down.
  ASSERT_EQ(nextTimer(clock), 3s);
  EXPECT_EQ(r.syncer.Status().State, "synced");
  EXPECT_TRUE(r.syncer.WaitFirstSync(1s));
  exec("INSERT INTO notes VALUES ('" + uuid(1) + "', NULL, 'typed here')");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto due = clock.pendingDeadlines();
    if (due.size() == 1 && due.front() - clock.now() == 300ms) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(nextTimer(clock), 300ms);
  EXPECT_TRUE(requests("POST", "/api/device/sync/changes").empty());
  clock.advance(300ms);
  auto sent = cloud.waitFor([](const json& e) { return e["kind"] == "http" && e["method"] == "POST"; }, 60s);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["json"]["changes"][0]["data"]["body"], "typed here");
  ASSERT_EQ(nextTimer(clock), 3s);
  // A new sign-in ends the session at its next turn; the loop then waits a minute.
  {
    std::lock_guard lock(r.mu);
    r.creds.token = testing_peers::deviceToken(uuid(101));
  }
  clock.advance(3s);
  ASSERT_EQ(nextTimer(clock), 60s);
  EXPECT_EQ(requests("GET", "/api/device/sync/changes").size(), 2u);
}

TEST_F(SyncExchangeTest, ALargeFirstCopyOnALimitedNetworkWaitsForConsent) {
  {
    std::lock_guard lock(r.mu);
    r.limits = {kSyncMaxFileBytes, true};
  }
  cloud.route("GET", "/api/device/sync/estimate", {okReply({{"bytes", 20971521}})});
  cloud.route("POST", "/api/device/sync/pair", {okReply(pairAnswer(json::array()))});
  auto waiting = r.d().pair(plain(), *conn, std::nullopt);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().is(kSyncWaitingConsent));
  SyncStatus st = r.syncer.Status();
  EXPECT_EQ(st.State, "needs_consent");
  EXPECT_TRUE(st.Limited);
  EXPECT_EQ(st.EstimateBytes, 20971521);
  EXPECT_TRUE(requests("POST", "/api/device/sync/pair").empty());
  EXPECT_EQ(requests("GET", "/api/device/sync/estimate")[0]["query"]["fingerprint"], "fp-1");
  // "waiting for consent" publishes nothing more when the session ends.
  r.d().failSession(plain(), waiting.error());
  EXPECT_EQ(r.syncer.Status().State, "needs_consent");

  r.syncer.ApproveLargeCopy();
  auto approved = r.d().pair(plain(), *conn, std::nullopt);
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_EQ(requests("GET", "/api/device/sync/estimate").size(), 1u);
  EXPECT_EQ(r.syncer.Status().EstimateBytes, 0);
}

TEST(SyncFailures, EachKindOfFailureShowsItsState) {
  struct row {
    base::Error err;
    std::string state, shown;
    bool foreign;
  };
  base::HttpResponse missing;
  missing.status = 404;
  const std::vector<row> rows = {
      {kSyncReauth, "off", kSyncReauthText, false},
      {syncForeign("This computer keeps a copy of another company."), "error",
       "This computer keeps a copy of another company.", true},
      {*syncResponseError(missing, "/api/device/sync/pair"), "unavailable", kSyncUnavailableText, false},
      {base::Error("this computer's database: no socket"), "error", "this computer's database: no socket", false},
  };
  for (const row& c : rows) {
    rig r;
    r.install();
    r.d().setStatus([](SyncStatus& st) { st.Progress = "1/2 notes: 5"; });
    const syncSession s{base::background(), nullptr};
    EXPECT_EQ(r.d().failSession(s, c.err).message(), c.err.message());
    const SyncStatus st = r.syncer.Status();
    EXPECT_EQ(st.State, c.state) << c.err.message();
    EXPECT_EQ(st.Error, c.shown);
    EXPECT_EQ(st.Foreign, c.foreign);
    EXPECT_EQ(st.Progress, "");
  }
}

// --- the file mirror ---

const std::string kOwner = uuid(500);
const std::string kGroup = uuid(501);

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// `n` bytes of letters that do not repeat every 64 KiB.
std::string patterned(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
  return out;
}

// How far this program's open descriptor of `path` has read, once it has
// stopped moving for half a second (within 30 s); -1 when none is open.
int64_t settledPosition(const std::string& path) {
  auto position = [&]() -> int64_t {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code linkError;
      if (fs::read_symlink(e.path(), linkError) != path) continue;
      std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
      std::string key;
      int64_t value = 0;
      while (info >> key >> value) {
        if (key == "pos:") return value;
      }
    }
    return -1;
  };
  int64_t last = position();
  auto still = std::chrono::steady_clock::now();
  for (auto until = still + 30s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    const int64_t now = position();
    if (now != last) {
      last = now;
      still = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still > 500ms) {
      break;
    }
  }
  return last;
}

class SyncMirrorTest : public SyncExchangeTest {
 protected:
  void SetUp() override {
    SyncExchangeTest::SetUp();
    folder = tmp.path() + "/files";
    {
      std::lock_guard lock(r.mu);
      r.files = folder;
      r.limits = {1000, false};
    }
    groupDir = folder + "/" + kOwner + "/" + kGroup;
    exec("INSERT INTO data_groups VALUES ('" + kGroup + "', '" + kOwner + "')");
  }
  void addFile(int n, const std::string& name, int64_t size) {
    exec(base::sprintf("INSERT INTO data_files VALUES ('%s', '%s', '%s', %d)", uuid(n), kGroup, name, size));
  }
  std::string filePath(int n) { return "/api/device/sync/files/" + uuid(n); }
  base::TempDir tmp;
  std::string folder, groupDir;
};

TEST_F(SyncMirrorTest, DownloadsWhatIsMissingWithinTheSizeSetting) {
  addFile(1, "a.txt", 5);
  addFile(2, "big.bin", 1001);   // above the setting: never asked for
  addFile(3, "liar.bin", 3);     // claims little, answers too much
  addFile(4, ".hidden", 1);      // no place in the mirror
  addFile(5, "gone.txt", 1);     // the service no longer has it
  // Already present (in a group of another owner, so the folders above stay
  // the mirror's own).
  const std::string otherDir = folder + "/" + uuid(600) + "/" + uuid(601);
  exec("INSERT INTO data_groups VALUES ('" + uuid(601) + "', '" + uuid(600) + "')");
  exec(base::sprintf("INSERT INTO data_files VALUES ('%s', '%s', 'here.txt', 1)", uuid(6), uuid(601)));
  fs::create_directories(otherDir);
  std::ofstream(otherDir + "/here.txt") << "old";
  cloud.route("GET", filePath(1), {{{"status", 200}, {"body", "hello"}}});
  cloud.route("GET", filePath(3), {{{"status", 200}, {"body", std::string(2000, 'x')}}});
  cloud.route("GET", filePath(5), {{{"status", 404}, {"json", {{"detail", {{"code", "sync_file_missing"}}}}}}});
  ASSERT_TRUE(r.d().fetchFiles(plain(), *conn));
  EXPECT_EQ(readAll(groupDir + "/a.txt"), "hello");
  EXPECT_EQ(readAll(otherDir + "/here.txt"), "old");
  EXPECT_EQ(namesIn(groupDir), (std::vector<std::string>{"a.txt"}));  // no temporary left
  for (const std::string& made : {folder + "/" + kOwner, groupDir}) {
    struct stat st{};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  EXPECT_EQ(r.syncer.Status().FilesInCloud, 2);
  std::vector<std::string> asked;
  for (const json& e : cloud.events()) {
    if (e["kind"] == "http") asked.push_back(e["path"]);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{filePath(1), filePath(3), filePath(5)}));
  EXPECT_EQ(requests("GET", filePath(1))[0]["query"]["fingerprint"], "fp-1");

  // With the setting at 0 every missing file stays in the cloud unasked.
  {
    std::lock_guard lock(r.mu);
    r.limits = {0, false};
  }
  ASSERT_TRUE(r.d().fetchFiles(plain(), *conn));
  EXPECT_EQ(r.syncer.Status().FilesInCloud, 3);
  // On a limited network files within the setting are held back.
  {
    std::lock_guard lock(r.mu);
    r.limits = {1000, true};
  }
  ASSERT_TRUE(r.d().fetchFiles(plain(), *conn));
  EXPECT_EQ(r.syncer.Status().FilesWaiting, 2);
  EXPECT_EQ(r.syncer.Status().FilesWaitingBytes, 4);
  EXPECT_EQ(r.syncer.Status().FilesInCloud, 1);
  EXPECT_EQ(asked.size() + 0, requests("GET", filePath(1)).size() + requests("GET", filePath(3)).size() +
                                  requests("GET", filePath(5)).size());
}

// The names of the temporary files of downloads under way in `dir`.
std::vector<std::string> tempsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : namesIn(dir)) {
    if (name.starts_with(".sync-")) out.push_back(name);
  }
  return out;
}

// True once the one temporary file in `dir` holds exactly `content`, within 20 s.
bool tempHolds(const std::string& dir, const std::string& content) {
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    auto temps = tempsIn(dir);
    if (temps.size() == 1 && readAll(dir + "/" + temps[0]) == content) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The service sends the body in two halves and holds the second until the test
// lets it go; meanwhile the first half is already on disk.
TEST_F(SyncMirrorTest, ABodyIsWrittenToDiskAsItArrivesAndKeptOnlyWithinTheLimit) {
  struct row {
    const char* what;
    std::string body;
    bool kept;
  };
  const std::vector<row> rows = {
      {"within the limit", std::string(500, 'a') + std::string(500, 'b'), true},
      {"more than the limit without a declared length",
       std::string(600, 'a') + std::string(600, 'b'), false},
  };
  int n = 0;
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    const std::string name = base::sprintf("f%d.bin", ++n);
    addFile(n, name, 10);
    cloud.route("GET", filePath(n), {{{"status", 200}, {"hold_body", true}, {"body", c.body}}});
    base::Status pass;
    std::thread fetch([&] { pass = r.d().fetchFiles(plain(), *conn); });
    EXPECT_TRUE(tempHolds(groupDir, c.body.substr(0, c.body.size() / 2)));
    cloud.releaseStalled();
    fetch.join();
    ASSERT_TRUE(pass) << pass.error().message();
    EXPECT_TRUE(tempsIn(groupDir).empty());
    if (c.kept) {
      EXPECT_EQ(readAll(groupDir + "/" + name), c.body);
      EXPECT_EQ(r.syncer.Status().FilesInCloud, 0);
    } else {
      EXPECT_FALSE(fs::exists(groupDir + "/" + name));
      EXPECT_EQ(r.syncer.Status().FilesInCloud, 1);
    }
    exec("DELETE FROM data_files");
  }
}

TEST_F(SyncMirrorTest, TheSessionEndingMidBodyEndsTheDownloadAndLeavesNoFile) {
  addFile(1, "a.bin", 10);
  const std::string body = std::string(500, 'a') + std::string(500, 'b');
  cloud.route("GET", filePath(1), {{{"status", 200}, {"hold_body", true}, {"body", body}}});
  auto session = base::withCancel(base::background());
  base::Status pass;
  std::thread fetch([&] { pass = r.d().fetchFiles({session.context, nullptr}, *conn); });
  EXPECT_TRUE(tempHolds(groupDir, body.substr(0, 500)));
  const auto ended = std::chrono::steady_clock::now();
  session.cancel();
  fetch.join();
  // The second half is held for a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 20s);
  ASSERT_FALSE(pass);
  EXPECT_TRUE(pass.error().is(base::kCanceled)) << pass.error().message();
  EXPECT_EQ(namesIn(groupDir), std::vector<std::string>{});
  cloud.releaseStalled();
}

// A declared length above the limit is refused with the headers: the rest of
// the body, which would take a minute, is never waited for.
TEST_F(SyncMirrorTest, ADeclaredLengthAboveTheLimitIsRefusedBeforeTheBody) {
  addFile(1, "a.bin", 10);
  cloud.route("GET", filePath(1), {{{"status", 200}, {"stall_body", true}}});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.d().fetchFiles(plain(), *conn));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.syncer.Status().FilesInCloud, 1);
  EXPECT_EQ(namesIn(groupDir), std::vector<std::string>{});
}

TEST_F(SyncMirrorTest, ALinkOnThePathEndsThePassWithoutWritingOutside) {
  addFile(1, "a.txt", 5);
  base::TempDir outside;
  fs::create_directories(folder);
  fs::create_directory_symlink(outside.path(), folder + "/" + kOwner);
  fs::create_directories(outside.path() + "/" + kGroup);
  cloud.route("GET", filePath(1), {{{"status", 200}, {"body", "hello"}}});
  auto pass = r.d().fetchFiles(plain(), *conn);
  ASSERT_FALSE(pass);
  EXPECT_TRUE(pass.error().is(kSyncFileFault));
  EXPECT_EQ(namesIn(outside.path() + "/" + kGroup), std::vector<std::string>{});
  EXPECT_TRUE(requests("GET", filePath(1)).empty());
}

TEST_F(SyncMirrorTest, UploadsPendingFilesAndKeepsOnlyWhatMustBeTriedAgain) {
  fs::create_directories(groupDir);
  addFile(1, "sent.txt", 3);
  std::ofstream(groupDir + "/sent.txt") << "abc";
  addFile(2, "twice.txt", 3);
  std::ofstream(groupDir + "/twice.txt") << "xyz";
  fs::create_hard_link(groupDir + "/twice.txt", groupDir + "/other-name.txt");
  addFile(3, "deleted.txt", 3);  // its row is here, its file is not
  addFile(5, "empty.txt", 0);
  std::ofstream(groupDir + "/empty.txt") << "";
  // Many pieces of 64 KiB and a part of one.
  const std::string large = patterned(5 * 65536 + 7);
  addFile(6, "large.bin", static_cast<int64_t>(large.size()));
  std::ofstream(groupDir + "/large.bin") << large;
  for (int n : {1, 5, 6}) cloud.route("PUT", filePath(n), {{{"status", 200}, {"body", ""}}});
  syncPairing pairing = paired();
  pairing.Uploads = {uuid(1), uuid(2), uuid(3), uuid(4), uuid(5), uuid(6)};
  auto flushed = r.d().flushUploads(plain(), *conn, pairing);
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().is(kSyncFileFault)) << flushed.error().message();
  EXPECT_EQ(pairing.Uploads, std::vector<std::string>{uuid(2)});
  EXPECT_EQ(stored().Uploads, std::vector<std::string>{uuid(2)});
  const std::pair<int, std::string> uploaded[] = {{1, "abc"}, {5, ""}, {6, large}};
  for (const auto& [n, content] : uploaded) {
    SCOPED_TRACE(n);
    auto sent = requests("PUT", filePath(n));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]["body"] == content);
    EXPECT_EQ(sent[0]["headers"]["content-length"], std::to_string(content.size()));
    EXPECT_EQ(sent[0]["headers"]["x-content-sha256"], base::hexLower(base::sha256(content)));
    EXPECT_EQ(sent[0]["headers"]["content-type"], "application/octet-stream");
  }
  EXPECT_EQ(requests("PUT", filePath(5))[0]["headers"]["x-content-sha256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(requests("PUT", filePath(2)).empty());
  EXPECT_TRUE(requests("PUT", filePath(3)).empty());

  // A passing refusal keeps the file and every later one.
  pairing.Uploads = {uuid(1), uuid(5)};
  cloud.route("PUT", filePath(1), {{{"status", 503}, {"body", ""}}});
  auto later = r.d().flushUploads(plain(), *conn, pairing);
  ASSERT_FALSE(later);
  EXPECT_EQ(pairing.Uploads, (std::vector<std::string>{uuid(1), uuid(5)}));
}

TEST_F(SyncMirrorTest, APulledDeleteRemovesTheLocalFileOnlyWhenItsRowIsGone) {
  fs::create_directories(groupDir);
  addFile(1, "gone.txt", 1);
  addFile(2, "back.txt", 1);
  std::ofstream(groupDir + "/gone.txt") << "g";
  std::ofstream(groupDir + "/back.txt") << "b";
  const json row2 = {{"id", uuid(2)}, {"group_id", kGroup}, {"stored_name", "back.txt"}, {"size_bytes", 1}};
  cloud.route("GET", "/api/device/sync/changes",
              {okReply({{"changes",
                         {{{"table", "data_files"}, {"op", "D"}, {"pk", {{"id", uuid(1)}}}},
                          {{"table", "data_files"}, {"op", "D"}, {"pk", {{"id", uuid(2)}}}},
                          {{"table", "data_files"}, {"op", "I"}, {"pk", {{"id", uuid(2)}}}, {"data", row2}}}},
                        {"cursor", "p2"}})});
  syncPairing pairing = paired();
  auto pulled = r.d().pull(plain(), *conn, pairing);
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_TRUE(pulled->second);  // touched data files
  EXPECT_EQ(namesIn(groupDir), std::vector<std::string>{"back.txt"});
}

}  // namespace rizodiv::localrt::synctest

namespace rizodiv::localrt::synctest {

// Far more than the connection holds while the service reads nothing.
constexpr size_t kHeldUpload = 64u << 20;

class SyncUploadHeldTest : public SyncMirrorTest {
 protected:
  // Writes file `n` of `content`, makes it pending, and starts its upload,
  // which the service holds after the body's first 64 KiB.
  void start(int n, const std::string& content, const syncSession& session) {
    fs::create_directories(groupDir);
    name = base::sprintf("held%d.bin", n);
    addFile(n, name, static_cast<int64_t>(content.size()));
    std::ofstream(groupDir + "/" + name) << content;
    cloud.route("PUT", filePath(n), {{{"status", 200}, {"hold_request", 65536}, {"body", ""}}});
    pairing = paired();
    pairing.Uploads = {uuid(n)};
    ASSERT_TRUE(writePairing(*base::background(), *conn, pairing));
    upload =
        std::thread([this, session] { flushed = r.d().flushUploads(session, *conn, pairing); });
    held = cloud
               .waitFor(
                   [&](const json& e) {
                     return e["kind"] == "request_held" && e["path"] == filePath(n);
                   },
                   60s)
               .has_value();
  }
  void TearDown() override {
    cloud.releaseStalled();
    if (upload.joinable()) upload.join();
  }
  std::optional<json> incomplete(int n) {
    return cloud.waitFor(
        [&](const json& e) {
          return e["kind"] == "request_incomplete" && e["path"] == filePath(n);
        },
        30s);
  }

  std::string name;
  syncPairing pairing;
  std::thread upload;
  bool held = false;
  base::Status flushed;
};

// The body is read from the file as it goes out: with the service reading
// nothing, only what the connection holds was read. The session's end then
// stops the upload at once, and the file stays pending.
TEST_F(SyncUploadHeldTest, TheSessionEndingMidBodyEndsTheUploadAndKeepsTheFilePending) {
  auto session = base::withCancel(base::background());
  start(1, patterned(kHeldUpload), {session.context, nullptr});
  ASSERT_TRUE(held);
  const int64_t read = settledPosition(groupDir + "/" + name);
  EXPECT_GT(read, 0);
  EXPECT_LT(read, static_cast<int64_t>(kHeldUpload));
  const auto ended = std::chrono::steady_clock::now();
  session.cancel();
  upload.join();
  // The service holds the body for a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 20s);
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().is(base::kCanceled)) << flushed.error().message();
  EXPECT_EQ(pairing.Uploads, std::vector<std::string>{uuid(1)});
  EXPECT_EQ(stored().Uploads, std::vector<std::string>{uuid(1)});
  // Let go, the service finds the body cut short.
  cloud.releaseStalled();
  auto cut = incomplete(1);
  ASSERT_TRUE(cut);
  EXPECT_LT((*cut)["bytes"].get<int64_t>(), static_cast<int64_t>(kHeldUpload));
  EXPECT_TRUE(requests("PUT", filePath(1)).empty());
}

// The file changes after it was hashed, while its body goes out: the service
// gets a whole body only when it is the one hashed, of the declared length;
// otherwise the file stays pending, and the next pass sends it as it is then.
TEST_F(SyncUploadHeldTest, AFileChangedAfterItsHashIsNeverSentWithAnotherContent) {
  struct row {
    const char* what;
    std::function<void(const std::string& path)> change;
    bool sent;  // the hashed bytes, cut at the hashed length
  };
  const std::vector<row> rows = {
      {"a byte not yet sent changes",
       [](const std::string& path) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(kHeldUpload) - 1);
         f.put('!');
       }},
      {"the file is cut short",
       [](const std::string& path) { fs::resize_file(path, kHeldUpload - 1); }},
      {"the file grows",
       [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; }, true},
  };
  const std::string content = patterned(kHeldUpload);
  int n = 0;
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    start(++n, content, plain());
    ASSERT_TRUE(held);
    const std::string path = groupDir + "/" + name;
    EXPECT_LT(settledPosition(path), static_cast<int64_t>(kHeldUpload));
    c.change(path);
    cloud.releaseStalled();
    upload.join();
    if (c.sent) {
      ASSERT_TRUE(flushed) << flushed.error().message();
      auto sent = requests("PUT", filePath(n));
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_TRUE(sent[0]["body"] == content);
      EXPECT_EQ(sent[0]["headers"]["content-length"], std::to_string(kHeldUpload));
      EXPECT_EQ(sent[0]["headers"]["x-content-sha256"], base::hexLower(base::sha256(content)));
      EXPECT_TRUE(pairing.Uploads.empty());
      continue;
    }
    ASSERT_FALSE(flushed);
    EXPECT_NE(flushed.error().message().find("changed"), std::string::npos)
        << flushed.error().message();
    EXPECT_EQ(pairing.Uploads, std::vector<std::string>{uuid(n)});
    EXPECT_TRUE(incomplete(n));
    EXPECT_TRUE(requests("PUT", filePath(n)).empty());
  }

  // The next pass sends the first file as it now is.
  std::string now = content;
  now.back() = '!';
  cloud.route("PUT", filePath(1), {{{"status", 200}, {"body", ""}}});
  pairing.Uploads = {uuid(1)};
  ASSERT_TRUE(r.d().flushUploads(plain(), *conn, pairing));
  auto sent = requests("PUT", filePath(1));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["x-content-sha256"], base::hexLower(base::sha256(now)));
  EXPECT_TRUE(sent[0]["body"] == now);
}

}  // namespace rizodiv::localrt::synctest
