// The first copy of a synced account: 100,000 rows of one table fetched page by
// page from the stand-in service and applied by the local database, next to
// `pg_dump | psql` of the same table between two databases of the same server.
// Prints both times and the ratio (peer time / our time; the goal is >= 0.5),
// and where the CPU of the copy went: this process, the stand-in service and
// the database's backend.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/go_format.h"
#include "base/testing/ws_peer.h"
#include "rizodiv/localrt/sync_session.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tokens.h"
#include "testing/pg_server.h"

namespace rizodiv::localrt {
struct syncerInternals {
  static localSyncer::impl& of(localSyncer& s) { return *s.impl_; }
};
}  // namespace rizodiv::localrt

namespace {

// Fields of a process's /proc stat line, counted from 1 as proc(5) counts
// them; empty when unreadable.
std::vector<std::string> processStat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields = {"", "", ""};  // pid and name are not read
  std::istringstream rest(stat.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// User plus system CPU seconds of a process; 0 when unreadable.
double processCPU(int pid) {
  const auto f = processStat(pid);
  if (f.size() <= 15) return 0;
  return (std::stod(f[14]) + std::stod(f[15])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Page faults a process has taken. On this kind of virtual machine each one
// costs microseconds, and the database's memory allocator returning memory
// and taking it back between statements can cost more than the work itself.
long processFaults(int pid) {
  const auto f = processStat(pid);
  return f.size() <= 12 ? 0 : std::stol(f[10]) + std::stol(f[12]);
}

double selfCPU() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The stand-in service: our child running fake_cloud.py.
int fakeServicePID() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::ifstream st(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos || line.find("fake_cloud.py") == std::string::npos) continue;
    int ppid = 0;
    std::istringstream(stat.substr(close + 4)) >> ppid;
    if (ppid == ::getpid()) return std::stoi(name);
  }
  return 0;
}

}  // namespace

int main() {
  using namespace rizodiv::localrt;
  using nlohmann::json;
  constexpr int kRows = 100000, kPage = 500, kRounds = 3;
  auto& pg = testing_peers::pgServer::get();
  testing_peers::FakeCloud cloud;
  const std::string company = "00000000-0000-4000-8000-000000000200";
  const std::string user = "00000000-0000-4000-8000-000000000100";
  cloud.route("POST", "/api/device/sync/pair",
              {testing_peers::okReply({{"company", {{"id", company}, {"name", "Bench"}}},
                                       {"user_id", user},
                                       {"cursor", "c"},
                                       {"tables", {{{"table", "notes"}, {"pk", {"id"}}}}}})});
  json pages = json::array();
  for (int p = 0; p < kRows / kPage; ++p) {
    json rows = json::array();
    for (int i = 0; i < kPage; ++i) {
      const int n = p * kPage + i + 1;
      rows.push_back({{"id", base::sprintf("00000000-0000-4000-8000-%012d", n)},
                      {"company_id", company},
                      {"body", base::sprintf("note %d with a few words of text in it", n)}});
    }
    pages.push_back(testing_peers::okReply({{"rows", rows}, {"done", p + 1 == kRows / kPage}}));
  }
  std::vector<std::string> batches;  // the same pages as the copy applies them
  for (const json& page : pages) {
    json changes = json::array();
    for (const json& row : page["json"]["rows"]) {
      changes.push_back({{"table", "notes"}, {"op", "I"}, {"pk", {{"id", row["id"]}}}, {"data", row}, {"at", "-infinity"}});
    }
    batches.push_back(changes.dump());
  }
  const int fakePID = fakeServicePID();

  // One first copy into a fresh database; its wall time, or a negative one
  // when it failed. The database it filled is kept in `filled`.
  std::string filled;
  auto copy = [&]() -> double {
    cloud.route("GET", "/api/device/sync/snapshot", pages);
    const std::string ours = pg.freshDatabase();
    localSyncer syncer;
    syncHooks hooks;
    hooks.creds = [&] { return syncHooks::credentials{cloud.server(), testing_peers::deviceToken(user), "fp"}; };
    hooks.dsn = [&] { return syncHooks::database{pg.dsn(ours), true}; };
    syncer.setHooks(hooks);
    auto& d = syncerInternals::of(syncer);
    d.caFile = base::TestCA::get().caFile();
    auto conn = pgConn::connect(*base::background(), pg.dsn(ours));
    if (!conn) {
      std::fprintf(stderr, "connect: %s\n", conn.error().message().c_str());
      return -1;
    }
    const int backendPID = (*conn)->backendPID();
    const double self0 = selfCPU(), fake0 = processCPU(fakePID), db0 = processCPU(backendPID);
    const long faults0 = processFaults(backendPID);
    const auto t0 = std::chrono::steady_clock::now();
    auto paired = d.pair({base::background(), nullptr}, **conn, std::nullopt);
    const auto t1 = std::chrono::steady_clock::now();
    const double selfSec = selfCPU() - self0, fakeSec = processCPU(fakePID) - fake0,
                 dbSec = processCPU(backendPID) - db0;
    const long dbFaults = processFaults(backendPID) - faults0;
    if (!paired || pg.query(ours, "SELECT count(*) FROM notes") != std::to_string(kRows)) {
      std::fprintf(stderr, "first copy failed: %s\n", paired ? "row count" : paired.error().message().c_str());
      return -1;
    }
    filled = ours;
    const double sec = std::chrono::duration<double>(t1 - t0).count();
    std::printf("  copy %.2f s; CPU: this program %.2f s, the stand-in service %.2f s, the database %.2f s "
                "(%ld page faults)\n",
                sec, selfSec, fakeSec, dbSec, dbFaults);
    return sec;
  };
  // The database's share: the same pages applied without the service.
  auto applyAlone = [&]() -> double {
    const std::string db = pg.freshDatabase();
    auto conn = pgConn::connect(*base::background(), pg.dsn(db));
    if (!conn) return -1;
    const int backendPID = (*conn)->backendPID();
    // First what the pairing runs on its connection before the pages: one
    // query of companies and the scope's transaction. They change what the
    // backend's apply costs after them (its page faults went from about 5,900
    // to 21,000 here, and its CPU with them), so an apply alone without them
    // is no baseline for the copy.
    const auto& ctx = *base::background();
    if (!(*conn)->queryValue(ctx, "SELECT count(*) FROM companies WHERE id <> $1::uuid", {company})) return -1;
    syncPairing pairing;
    pairing.CompanyID = company;
    pairing.UserID = user;
    if (!pgTransaction(**conn, ctx, [&]() -> base::Status {
          if (auto r = (*conn)->exec(ctx, "INSERT INTO sync_state (key, value) VALUES ('role', '\"mac\"')\n"
                                          "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()");
              !r) {
            return r;
          }
          if (auto r = (*conn)->exec(ctx, "INSERT INTO sync_scope (company_id, user_id) VALUES ($1::uuid, $2::uuid) "
                                          "ON CONFLICT DO NOTHING",
                                     {company, user});
              !r) {
            return r;
          }
          return writePairing(ctx, **conn, pairing);
        })) {
      return -1;
    }
    const double db0 = processCPU(backendPID);
    const long faults0 = processFaults(backendPID);
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::string& batch : batches) {
      if (!applyAndSave(*base::background(), **conn, batch, nullptr)) return -1;
    }
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  apply alone %.2f s; CPU: the database %.2f s (%ld page faults)\n", sec,
                processCPU(backendPID) - db0, processFaults(backendPID) - faults0);
    return sec;
  };

  // The two take turns, so a change in the machine's load falls on both; the
  // first round also warms the server (its files, caches and memory), which
  // otherwise only the first of them would pay.
  std::vector<double> added;
  double bestCopy = -1;
  for (int round = 1; round <= kRounds; ++round) {
    std::printf("round %d\n", round);
    const double ourSec = copy();
    const double applySec = applyAlone();
    if (ourSec < 0 || applySec < 0) return 1;
    added.push_back((ourSec - applySec) / applySec);
    bestCopy = bestCopy < 0 ? ourSec : std::min(bestCopy, ourSec);
    std::printf("  the program's added time over the apply alone: %.2f s, %.0f%%\n", ourSec - applySec,
                100 * added.back());
  }

  const std::string peer = pg.freshDatabase();
  const std::string bin = "/usr/lib/postgresql/15/bin/";
  const std::string dump = bin + "pg_dump -h " + pg.socketDir() + " -p " + std::to_string(pg.kPort) +
                           " -U zuvuded --data-only --disable-triggers -t notes " + filled + " | " +
                           pg.psqlCommand(peer) + " >/dev/null";
  // The dump's window holds the pipe alone, as the copy's holds the copy alone:
  // both row counts are checked outside them.
  const auto t2 = std::chrono::steady_clock::now();
  const int dumped = std::system(dump.c_str());
  const auto t3 = std::chrono::steady_clock::now();
  if (dumped != 0 || pg.query(peer, "SELECT count(*) FROM notes") != std::to_string(kRows)) {
    std::fprintf(stderr, "pg_dump | psql failed\n");
    return 1;
  }
  const double peerSec = std::chrono::duration<double>(t3 - t2).count();
  std::printf("first copy of %d rows, best of %d: %.2f s; pg_dump | psql: %.2f s; ratio %.2f (goal >= 0.5)\n", kRows,
              kRounds, bestCopy, peerSec, peerSec / bestCopy);
  std::sort(added.begin(), added.end());
  std::printf("the program's added time over the apply alone: median %.0f%%, rounds from %.0f%% to %.0f%% "
              "(goal <= 15%%)\n",
              100 * added[added.size() / 2], 100 * added.front(), 100 * added.back());
  return 0;
}
