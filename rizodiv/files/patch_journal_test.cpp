#include "rizodiv/files/patch_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/files/file_services.h"
#include "rizodiv/files/patch_engine.h"
#include "rizodiv/permissions/override_state.h"
#include "testing/app_fixture.h"

namespace rizodiv::files {
namespace {

namespace fs = std::filesystem;

void putFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  base::writeFileContents(path, data, mode);
}

const std::string kID(32, 'a');

nlohmann::json validJournal() {
  return {{"version", 1},
          {"id", kID},
          {"root_id", "1:2"},
          {"phase", "prepared"},
          {"files",
           {{{"path", "a/b.txt"},
             {"before", "b2xk"},
             {"after", nullptr},
             {"before_mode", 420},
             {"after_mode", 384},
             {"stage", patchStageName(kID, 0)}}}},
          {"dirs", {"a"}}};
}

TEST(PatchJournal, WritesCompactlyAndReadsBack) {
  base::TempDir dir;
  base::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  patchJournal j;
  j.id = kID;
  j.rootID = "7:9";
  j.phase = kPatchPhasePrepared;
  patchFile f;
  f.Path = "dir/x";
  f.Before = "";
  f.After = "new\n";
  f.BeforeMode = 0640;
  f.AfterMode = 0640;
  f.Stage = patchStageName(kID, 0);
  j.files.push_back(f);
  ASSERT_TRUE(patchWriteJournal(fd.get(), j).has_value());
  EXPECT_EQ(base::fileContents(dir.join("journal.json")),
            "{\"version\":1,\"id\":\"" + kID +
                "\",\"root_id\":\"7:9\",\"phase\":\"prepared\",\"files\":[{\"path\":\"dir/x\","
                "\"before\":\"\",\"after\":\"bmV3Cg==\",\"before_mode\":416,\"after_mode\":416,"
                "\"stage\":\".nimbrook-patch-" +
                kID + "-000\"}],\"dirs\":null}");
  // Only the journal is left: the temporary name went away with the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  auto back = patchReadJournal(fd.get());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(back->has_value());
  const patchJournal& r = **back;
  EXPECT_EQ(r.rootID, "7:9");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].Before, std::optional<std::string>(""));
  EXPECT_EQ(r.files[0].After, std::optional<std::string>("new\n"));
  EXPECT_TRUE(r.dirs.empty());
}

TEST(PatchJournal, RefusesInvalidJournals) {
  base::TempDir dir;
  base::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto none = patchReadJournal(fd.get());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> edit;
    std::string error;
  };
  const std::string invalid = "invalid patch recovery journal";
  const std::vector<Case> cases = {
      {"valid", [](nlohmann::json&) {}, ""},
      {"version", [](nlohmann::json& j) { j["version"] = 2; }, invalid},
      {"phase", [](nlohmann::json& j) { j["phase"] = "done"; }, invalid},
      {"short id", [](nlohmann::json& j) { j["id"] = std::string(31, 'a'); }, invalid},
      {"stage index", [](nlohmann::json& j) { j["files"][0]["stage"] = patchStageName(kID, 1); },
       invalid},
      {"mode 512", [](nlohmann::json& j) { j["files"][0]["after_mode"] = 512; }, invalid},
      {"escaping path", [](nlohmann::json& j) { j["files"][0]["path"] = "../x"; }, invalid},
      {"rooted path", [](nlohmann::json& j) { j["files"][0]["path"] = "/etc/passwd"; }, invalid},
      {"bad base64", [](nlohmann::json& j) { j["files"][0]["before"] = "!!"; }, invalid},
      {"257 files",
       [](nlohmann::json& j) {
         nlohmann::json files = nlohmann::json::array();
         for (size_t i = 0; i < 257; ++i) {
           files.push_back({{"path", fmt::format("f{}", i)},
                            {"before", nullptr},
                            {"after", ""},
                            {"before_mode", 0},
                            {"after_mode", 384},
                            {"stage", patchStageName(kID, i)}});
         }
         j["files"] = files;
       },
       invalid},
      {"bad dir", [](nlohmann::json& j) { j["dirs"] = {"a/../.."}; },
       "invalid patch recovery directory"},
      {"not json", [](nlohmann::json& j) { j = "garbage"; }, invalid},
  };
  for (const Case& c : cases) {
    nlohmann::json j = validJournal();
    c.edit(j);
    putFile(dir.join("journal.json"), c.name == "not json" ? "{" : j.dump());
    auto r = patchReadJournal(fd.get());
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value() && r->has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

class PatchRecoveryTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    shareFolders({shared_.path()});
  }

  base::Result<std::vector<std::string>> run(const std::string& body) {
    return runPatchTransaction(*app_, *base::background(), shared_.path(), "node",
                               "*** Begin Patch\n" + body + "*** End Patch\n", {});
  }

  // Runs the patch in a child that ends the process at the commit point.
  void crashAt(const std::string& body, size_t index, int step) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setPatchFailpointForTesting([index, step](size_t i, int s) {
        if (i == index && s == step) ::_exit(42);
      });
      (void)run(body);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);
  }

  // A patch that changes nothing; it settles what an earlier one left.
  base::Result<std::vector<std::string>> settle() {
    putFile(path("probe"), "p\n");
    return run(
        "*** Update File: tunnel-connection/node/probe\n*** Move to: "
        "tunnel-connection/node/probe\n");
  }

  std::string path(const std::string& rel) const { return shared_.join(rel); }

  base::TempDir shared_;
};

TEST_F(PatchRecoveryTest, LeavesAFileChangedByOthersAndRollsBackTheRest) {
  putFile(path("a"), "a\n");
  putFile(path("b"), "b\n");
  const std::string body =
      "*** Update File: tunnel-connection/node/a\n@@\n-a\n+A\n"
      "*** Update File: tunnel-connection/node/b\n@@\n-b\n+B\n";
  crashAt(body, 1, 6);  // both files committed
  // Someone replaces b with a file of their own.
  putFile(path("b.tmp"), "theirs\n");
  ASSERT_EQ(::rename(path("b.tmp").c_str(), path("b").c_str()), 0);
  auto blocked = settle();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with(
      "patch recovery blocked at b: file changed independently; transaction "))
      << blocked.error().message();
  EXPECT_EQ(base::fileContents(path("a")), "a\n");
  EXPECT_EQ(base::fileContents(path("b")), "theirs\n");
  // Every later transaction fails the same way until the obstacle is gone.
  auto again = settle();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), blocked.error().message());
}

// Putting back a shielded file needs no grant: one that runs out at any point of
// the transaction, or after a crash there, never leaves files half rolled back.
TEST_F(PatchRecoveryTest, RollsBackAShieldedFileAfterItsGrantRanOut) {
  using namespace std::chrono_literals;
  const std::string body =
      "*** Update File: tunnel-connection/node/a\n@@\n-a\n+A\n"
      "*** Update File: tunnel-connection/node/.env\n@@\n-s\n+S\n";
  std::vector<std::pair<size_t, int>> points;
  for (size_t i = 0; i < 2; ++i) {
    for (int step = 0; step <= 6; ++step) points.emplace_back(i, step);
  }
  for (int step = 0; step <= 2; ++step) points.emplace_back(2, step);
  auto expectWhole = [&](bool committed) {
    EXPECT_EQ(base::fileContents(path("a")), committed ? "A\n" : "a\n");
    EXPECT_EQ(base::fileContents(path(".env")), committed ? "S\n" : "s\n");
    for (const auto& e : fs::directory_iterator(shared_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".nimbrook-patch-")) << e.path();
    }
  };
  for (auto [index, step] : points) {
    SCOPED_TRACE(fmt::format("grant ends at file {} step {}", index, step));
    // In one process: the grant ends and the transaction goes on.
    putFile(path("a"), "a\n");
    putFile(path(".env"), "s\n");
    app_->overrides->grant("env_files", 10min);
    setPatchFailpointForTesting([this, index, step](size_t i, int s) {
      if (i == index && s == step) clock_.advance(11min);
    });
    auto r = run(body);
    setPatchFailpointForTesting({});
    expectWhole(r.has_value());
    if (!r) {
      EXPECT_FALSE(r.error().message().contains("patch recovery blocked")) << r.error().message();
    }

    // A crash at that point, the grant ending before the next transaction.
    putFile(path("a"), "a\n");
    putFile(path(".env"), "s\n");
    app_->overrides->grant("env_files", 10min);
    crashAt(body, index, step);
    clock_.advance(11min);
    auto settled = settle();
    ASSERT_TRUE(settled.has_value()) << settled.error().message();
    expectWhole(index == 2 && step == 2);
  }
}

// A crash mid-transaction is settled when the program starts and when the folder
// is shared again, before any command can see mixed or missing files.
TEST_F(PatchRecoveryTest, StartAndSharingSettleAnUnfinishedTransaction) {
  const std::string body =
      "*** Update File: tunnel-connection/node/a\n@@\n-a\n+A\n"
      "*** Update File: tunnel-connection/node/b\n@@\n-b\n+B\n";
  auto expectOld = [&] {
    EXPECT_EQ(base::fileContents(path("a")), "a\n");
    EXPECT_EQ(base::fileContents(path("b")), "b\n");
    for (const auto& e : fs::directory_iterator(shared_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".nimbrook-patch-")) << e.path();
    }
  };
  putFile(path("a"), "a\n");
  putFile(path("b"), "b\n");
  // a committed, b moved away: one file new, one missing.
  crashAt(body, 1, 5);
  ASSERT_FALSE(fs::exists(path("b")));
  settleSharedFolders(*app_);
  expectOld();

  // Shared again after the crash: settled against the list it is joining.
  crashAt(body, 1, 5);
  shareFolders({});
  settleSharedFolders(*app_, std::vector<std::string>{shared_.path()});
  expectOld();
}

TEST_F(PatchRecoveryTest, KeepsACreatedFolderThatGotOtherContent) {
  const std::string body = "*** Add File: tunnel-connection/node/made/new.txt\n+x\n";
  crashAt(body, 0, 6);
  putFile(path("made/mine.txt"), "mine\n");
  auto ok = settle();
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_FALSE(fs::exists(path("made/new.txt")));
  EXPECT_EQ(base::fileContents(path("made/mine.txt")), "mine\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path("made"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"mine.txt"});
}

TEST_F(PatchRecoveryTest, GivesBackADiscardThatIsNotItsOwn) {
  putFile(path("a"), "a\n");
  crashAt("*** Update File: tunnel-connection/node/a\n@@\n-a\n+A\n", 0, 6);
  std::string stage;
  for (const auto& e : fs::directory_iterator(shared_.path())) {
    if (e.path().filename().string().starts_with(".nimbrook-patch-")) stage = e.path();
  }
  ASSERT_FALSE(stage.empty());
  // Something that recovery never moved sits in "discard"; the path is free.
  putFile(stage + "/discard", "stray\n");
  ASSERT_EQ(::unlink(path("a").c_str()), 0);
  auto blocked = settle();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message().find("a: recovery has an independently changed file"),
            std::string::npos)
      << blocked.error().message();
  EXPECT_EQ(base::fileContents(path("a")), "stray\n");
}

TEST_F(PatchRecoveryTest, CommittedCleanupRefusesAnEditedCandidate) {
  putFile(path("a"), "a\n");
  crashAt("*** Update File: tunnel-connection/node/a\n@@\n-a\n+A\n", 1, 2);
  // Edited in place through the path: the path and "after" are one file.
  std::ofstream(path("a"), std::ios::app) << "more\n";
  auto blocked = settle();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message().find("a: recovery candidate has changed"), std::string::npos)
      << blocked.error().message();
  EXPECT_EQ(base::fileContents(path("a")), "A\nmore\n");
}

TEST_F(PatchRecoveryTest, BlocksAJournalOfAnotherFolderIdentity) {
  auto canonical = fs::canonical(shared_.path()).string();
  {
    auto state = patchState(canonical);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    patchJournal j;
    j.id = kID;
    j.rootID = "0:0";
    j.phase = kPatchPhasePrepared;
    ASSERT_TRUE(patchWriteJournal(state->dir(), j).has_value());
  }
  auto blocked = settle();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(
      blocked.error().message(),
      "patch recovery blocked: shared root identity changed or was not recorded; transaction " +
          kID);
}

TEST_F(PatchRecoveryTest, WaitsForAnotherProcessHoldingTheFolderLock) {
  auto canonical = fs::canonical(shared_.path()).string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto state = patchState(canonical);
    char c = state ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const auto start = std::chrono::steady_clock::now();
  auto ok = settle();
  const auto waited = std::chrono::steady_clock::now() - start;
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_GE(waited, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace rizodiv::files
