#include "rizodiv/permissions/override_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "testing/log_capture.h"

namespace rizodiv::permissions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kServer[] = "https://rizodiv.example";

class OverrideStateTest : public ::testing::Test {
 protected:
  int64_t nowUnix() const { return unixSeconds(clock.now()); }

  // Writes a saved-grants file for kServer with the given entries.
  void writeSaved(const json& grants, int64_t version = 1, const std::string& server = kServer) {
    ASSERT_TRUE(writePrivateJSONForTest(
        json{{"version", version}, {"server", server}, {"grants", grants}}.dump()));
  }
  bool writePrivateJSONForTest(const std::string& text) {
    FILE* f = ::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    ::fputs(text.c_str(), f);
    return ::fclose(f) == 0;
  }
  json savedFile() const {
    auto parsed = base::parseJson(base::fileContents(path));
    return parsed ? *parsed : json();
  }

  base::ManualClock clock{base::TimePoint{} + 1000h + 400ms};
  overrideState state{clock};
  base::TempDir dir;
  std::string path = dir.join("grants.json");
};

TEST_F(OverrideStateTest, OrdinaryChecksCountTheMasterKindStrictChecksDoNot) {
  state.grant("all", 5min);
  state.grant("sudo", 10min);
  EXPECT_EQ(state.expiry("sudo"), nowUnix() + 600);
  EXPECT_EQ(state.expiryStrict("sudo"), nowUnix() + 600);
  EXPECT_EQ(state.expiry("wallets"), nowUnix() + 300);

  EXPECT_TRUE(state.isActive("wallets"));
  EXPECT_FALSE(state.isActiveStrict("wallets"));
  EXPECT_FALSE(state.expiryStrict("wallets"));

  clock.advance(5min);
  // At its expiry instant a grant is over.
  EXPECT_FALSE(state.isActive("wallets"));
  EXPECT_TRUE(state.isActive("sudo"));
  clock.advance(5min);
  EXPECT_FALSE(state.isActive("sudo"));
  EXPECT_FALSE(state.expiry("sudo"));
}

TEST_F(OverrideStateTest, GrantSecondsRecordsTotalsAndUnlimitedOverrides) {
  state.grantSeconds("ssh_keys", 900);
  state.grantSeconds("all", -1);
  auto list = state.snapshot();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["kind"], "ssh_keys");
  EXPECT_EQ(list[0]["total_sec"], 900);
  EXPECT_EQ(list[0]["unlimited"], false);
  EXPECT_EQ(list[1]["kind"], "all");
  EXPECT_EQ(list[1]["total_sec"], -1);
  EXPECT_EQ(list[1]["unlimited"], true);
  EXPECT_EQ(list[1]["expires_at"], nowUnix() + int64_t{876000} * 3600);
  // A count past what a clock can hold is kept at the end of time, not wrapped.
  state.grantSeconds("wallets", INT64_MAX);
  EXPECT_TRUE(state.isActive("wallets"));
}

TEST_F(OverrideStateTest, ExtendToOnlyEverLengthensAGrant) {
  struct Case {
    std::string name;
    int64_t heldSeconds;  // 0: not held; -1: unlimited
    int64_t ask;
    int64_t wantTotal;
    int64_t wantLeft;  // seconds; -1 for unlimited
  } cases[] = {
      {"unlimited stays", -1, 900, -1, -1},
      {"30 min left, 15 asked", 1800, 900, 1800, 1800},
      {"30 min left, 60 asked", 1800, 3600, 3600, 3600},
      {"30 min left, unlimited asked", 1800, -1, -1, -1},
      {"not held", 0, 600, 600, 600},
  };
  for (const auto& c : cases) {
    overrideState s(clock);
    if (c.heldSeconds != 0) s.grantSeconds("browser_js", c.heldSeconds);
    s.extendTo("browser_js", c.ask);
    auto list = s.snapshot();
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0]["total_sec"], c.wantTotal) << c.name;
    if (c.wantLeft == -1) {
      EXPECT_EQ(list[0]["unlimited"], true) << c.name;
    } else {
      EXPECT_EQ(list[0]["remaining_sec"], c.wantLeft) << c.name;
    }
  }
}

TEST_F(OverrideStateTest, SweepRemovesWhatHasExpiredAndReportsItInKindOrder) {
  state.grant("wallets", 10s);
  state.grant("browser_js", 10s);
  state.grant("sudo", 11s);
  clock.advance(9s);
  EXPECT_TRUE(state.sweep(clock.now()).empty());
  clock.advance(1s);
  EXPECT_EQ(state.sweep(clock.now()), (std::vector<std::string>{"browser_js", "wallets"}));
  EXPECT_TRUE(state.isActive("sudo"));
  state.revoke("sudo");
  state.revoke("never-held");
  EXPECT_TRUE(state.snapshot().empty());
}

TEST_F(OverrideStateTest, HeldReadsOneKindWithoutSweeping) {
  state.grant("sudo", 10s);
  state.grantUnlimited("wallets");
  state.grant("all", 1h);
  EXPECT_EQ(state.held("sudo")->expiresAt, nowUnix() + 10);  // the 400 ms are dropped
  EXPECT_EQ(state.held("sudo")->totalSeconds, 10);
  EXPECT_EQ(state.held("wallets")->totalSeconds, kUnlimitedTotal);
  EXPECT_FALSE(state.held("ssh_keys")) << "\"all\" does not count";
  clock.advance(10s);
  EXPECT_FALSE(state.held("sudo")) << "over at its expiry instant";
  EXPECT_EQ(state.sweep(clock.now()), std::vector<std::string>{"sudo"})
      << "the expired kind is left for the sweep to report";
}

TEST_F(OverrideStateTest, SnapshotOrdersByExpiryThenKindAndDropsFractions) {
  state.grant("wallets", 59900ms);
  state.grant("sudo", 2h);
  state.grant("env_files", 1h);
  state.grant("agent:helper", 1h);
  state.grant("keychain", 1s);
  clock.advance(1s);
  json list = state.snapshot();
  std::vector<std::string> kinds;
  for (const auto& e : list) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"wallets", "agent:helper", "env_files", "sudo"}));
  EXPECT_EQ(list[0]["remaining_sec"], 58);
  EXPECT_EQ(list[0]["total_sec"], 59);
  EXPECT_EQ(list[0]["label"], "Access crypto wallets");
  EXPECT_EQ(list[1]["label"], "Acces la acest computer");
  EXPECT_EQ(list[1]["expires_at"], unixSeconds(clock.now() - 1s + 1h));
}

TEST_F(OverrideStateTest, NothingIsSavedUntilAStoreIsAttached) {
  state.grantSeconds("sudo", 60);
  EXPECT_FALSE(base::fileContents(path).size());
  state.attachStore({path, [] { return std::string(" https://rizodiv.example/ "); }});
  EXPECT_EQ(savedFile()["grants"].size(), 1u);
}

TEST_F(OverrideStateTest, SavedFileHoldsSortedSavableUnexpiredGrantsPrivately) {
  state.attachStore({path, [] { return std::string(" https://rizodiv.example/ "); }});
  state.grantSeconds("wallets", 600);
  state.grantSeconds("shell_access", 600);
  state.grantSeconds("vault_use", 600);
  state.grantSeconds("app:notes", 600);
  state.grantSeconds("agent:helper", -1);
  state.grantSeconds("browser_js", 5);
  clock.advance(5s);
  state.grantSeconds("local_app:8080", 60);

  const std::string text = base::fileContents(path);
  EXPECT_EQ(text.substr(0, 17), "{\n  \"version\": 1,") << text;
  json want = {{"version", 1},
               {"server", kServer},
               {"grants",
                {{{"kind", "agent:helper"},
                  {"expires_at", nowUnix() - 5 + int64_t{876000} * 3600},
                  {"total_sec", -1}},
                 {{"kind", "local_app:8080"}, {"expires_at", nowUnix() + 60}, {"total_sec", 60}},
                 {{"kind", "wallets"}, {"expires_at", nowUnix() + 595}, {"total_sec", 600}}}}};
  EXPECT_EQ(savedFile(), want);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(::stat((path + ".tmp").c_str(), &st), 0);

  state.revokeAll();
  EXPECT_EQ(savedFile()["grants"], json::array());
}

TEST_F(OverrideStateTest, SaveIntoMissingFoldersMakesThemPrivate) {
  const std::string deep = dir.join("a/b/grants.json");
  state.attachStore({deep, [] { return std::string(kServer); }});
  struct stat st {};
  ASSERT_EQ(::stat(dir.join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
}

TEST_F(OverrideStateTest, AFailedSaveIsLoggedAndTheGrantStands) {
  testing_peers::LogCapture log;
  writePrivateJSONForTest("not a folder");
  state.attachStore({path + "/grants.json", [] { return std::string(kServer); }});
  state.grantSeconds("sudo", 60);
  EXPECT_TRUE(log.contains("grants: could not save: ")) << log.text();
  EXPECT_TRUE(state.isActive("sudo"));
}

TEST_F(OverrideStateTest, RestoreKeepsOnlyPlausibleGrantsOfRestorableKinds) {
  clock.set(base::TimePoint{} + 1001h);  // on a whole second: the boundaries are exact
  const int64_t now = nowUnix();
  struct Case {
    std::string kind;
    int64_t expiresIn;
    int64_t total;
    bool restored;
  } cases[] = {
      {"wallets", 600, 900, true},
      {"sudo", 960, 900, true},          // time left = total + 60 s
      {"keychain", 961, 900, false},     // a second more than that
      {"disk_write", 1020, 900, false},  // 17 minutes left
      {"etc_system", 60, 0, false},
      {"ssh_keys", 60, -2, false},
      {"messaging", 60, 86401, false},
      {"browser_data", 86400, 86400, true},
      {"env_files", 0, 60, false},  // expired at the restart
      {"shell_access", 600, 900, false},
      {"vault_use", 600, 900, false},
      {"app:notes", 600, 900, false},
      {"nonsense", 600, 900, false},
      {"agent:Helper.bot_1-x", 600, 900, true},
      {"agent:", 600, 900, false},
      {"agent:bad/slug", 600, 900, false},
      {"agent:" + std::string(65, 'a'), 600, 900, false},
      {"local_app:8080", 600, 900, true},
      {"local_app:08080", 600, 900, false},
      {"all", 1, -1, true},
  };
  json grants = json::array();
  for (const auto& c : cases) {
    grants.push_back({{"kind", c.kind}, {"expires_at", now + c.expiresIn}, {"total_sec", c.total}});
  }
  writeSaved(grants);

  EXPECT_EQ(state.restore(path, kServer, clock.now()), 6);
  for (const auto& c : cases) {
    EXPECT_EQ(state.isActiveStrict(c.kind), c.restored) << c.kind;
  }
  // An unlimited grant starts its long span again from the restart.
  EXPECT_EQ(state.expiryStrict("all"), now + int64_t{876000} * 3600);
  EXPECT_EQ(state.expiryStrict("sudo"), now + 960);
}

TEST_F(OverrideStateTest, RestoreLeavesHeldGrantsUnlessASavedOneReplacesThem) {
  state.grantSeconds("sudo", 60);
  state.grantSeconds("wallets", 60);
  writeSaved({{{"kind", "wallets"}, {"expires_at", nowUnix() + 500}, {"total_sec", 600}}});
  EXPECT_EQ(state.restore(path, kServer, clock.now()), 1);
  EXPECT_EQ(state.expiryStrict("sudo"), nowUnix() + 60);
  EXPECT_EQ(state.expiryStrict("wallets"), nowUnix() + 500);
}

TEST_F(OverrideStateTest, FilesOfAnotherServerOrVersionOrShapeRestoreNothing) {
  const json one = {{{"kind", "sudo"}, {"expires_at", nowUnix() + 60}, {"total_sec", 60}}};
  struct Case {
    std::string name;
    std::string text;  // empty: no file at all
    bool logged;
  } cases[] = {
      {"other server",
       json{{"version", 1}, {"server", "https://other.example"}, {"grants", one}}.dump(), false},
      {"server differs in form",
       json{{"version", 1}, {"server", "https://rizodiv.example/"}, {"grants", one}}.dump(), false},
      {"other version", json{{"version", 2}, {"server", kServer}, {"grants", one}}.dump(), false},
      {"no version", json{{"server", kServer}, {"grants", one}}.dump(), false},
      {"missing file", "", false},
      {"not JSON", "{\"version\": 1,", true},
      {"a list", "[]", true},
      {"version as text", json{{"version", "1"}, {"server", kServer}, {"grants", one}}.dump(),
       true},
      {"grants as object", json{{"version", 1}, {"server", kServer}, {"grants", {{"a", 1}}}}.dump(),
       true},
      {"expiry as text",
       json{{"version", 1},
            {"server", kServer},
            {"grants", {{{"kind", "sudo"}, {"expires_at", "soon"}, {"total_sec", 60}}}}}
           .dump(),
       true},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    if (!c.text.empty()) {
      ASSERT_TRUE(writePrivateJSONForTest(c.text));
    }
    testing_peers::LogCapture log;
    EXPECT_EQ(state.restore(path, kServer, clock.now()), 0) << c.name;
    EXPECT_FALSE(state.isActive("sudo")) << c.name;
    EXPECT_EQ(log.contains("grants: saved grants unreadable, none restored: "), c.logged)
        << c.name << ": " << log.text();
  }
}

// Grants, revocations, snapshots and saves from many tasks at once: run under
// ThreadSanitizer, this is where a missed lock shows.
TEST_F(OverrideStateTest, ConcurrentChangesSnapshotsAndSavesStayConsistent) {
  state.attachStore({path, [] { return std::string(kServer); }});
  const std::vector<std::string> kinds = {"sudo", "wallets", "keychain", "agent:a", "env_files"};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 80; ++i) {
        const std::string& kind = kinds[(t + i) % kinds.size()];
        switch ((t + i) % 6) {
          case 0:
            state.grantSeconds(kind, 60 + i);
            break;
          case 1:
            state.extendTo(kind, 120);
            break;
          case 2:
            state.revoke(kind);
            break;
          case 3: {
            EXPECT_TRUE(state.snapshot().is_array());
            break;
          }
          case 4:
            state.persist();
            break;
          case 5:
            (void)state.isActive(kind);
            (void)state.expiry(kind);
            break;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 30; ++i) {
      clock.advance(1s);
      state.sweep(clock.now());
    }
  });
  go = true;
  for (auto& t : threads) t.join();

  // Every save ran under the save lock after the last change: the file is whole
  // and names exactly the kinds held now.
  state.persist();
  std::vector<std::string> held, saved;
  for (const auto& [kind, exp] : state.active()) held.push_back(kind);
  const json file = savedFile();
  for (const auto& g : file["grants"]) saved.push_back(g["kind"]);
  EXPECT_EQ(saved, held) << base::fileContents(path);
}

}  // namespace
}  // namespace rizodiv::permissions
