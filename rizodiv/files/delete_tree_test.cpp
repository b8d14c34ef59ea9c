#include "rizodiv/files/delete_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/testing/scoped_env.h"
#include "rizodiv/app.h"
#include "rizodiv/permissions/override_state.h"
#include "testing/app_fixture.h"

namespace rizodiv::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home with one shared folder, "shared", holding the tree t/{a, sub/b, link}
// where the link leads to the folder "kept" beside t; "outside" is in no shared
// folder.
class DeleteTreeTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    shared = home + "/shared";
    fs::create_directories(shared + "/t/sub");
    fs::create_directories(home + "/outside");
    fs::create_directories(shared + "/kept");
    std::ofstream(shared + "/t/a") << "a";
    std::ofstream(shared + "/t/sub/b") << "b";
    std::ofstream(shared + "/kept/keep") << "keep";
    std::ofstream(home + "/outside/keep") << "keep";
    fs::create_directory_symlink(shared + "/kept", shared + "/t/link");
    std::lock_guard lock(app_->mu);
    app_->folders = {shared};
  }

  std::string text(const std::expected<void, PolicyError>& r) {
    return r ? "ok" : policyErrorText(r.error());
  }
  std::string kind(const std::expected<void, PolicyError>& r) {
    if (r) return "-";
    auto* p = std::get_if<permissions::deletePolicyError>(&r.error());
    return p ? p->kind : "-";
  }
  auto del(const std::string& path) { return deleteAllowedPath(*app_, *ctx, path); }

  base::ContextPtr ctx = base::background();
  std::string shared;
};

TEST_F(DeleteTreeTest, RemovesTheTreeAndLinksAsThemselves) {
  EXPECT_EQ(text(del(shared + "/t/")), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(shared + "/t")));
  EXPECT_TRUE(fs::exists(shared + "/kept/keep"));
  EXPECT_TRUE(fs::is_directory(shared));
}

TEST_F(DeleteTreeTest, TrailingBackslashIsPartOfTheName) {
  // A backslash is a character of a Linux file name: "t\\" names another entry than
  // "t", so deleting it (absent) must leave "t" alone, and an entry that really
  // ends in a backslash is the one removed.
  EXPECT_EQ(text(del(shared + "/t\\")), "ok");
  EXPECT_TRUE(fs::exists(shared + "/t/a"));
  std::ofstream(shared + "/b\\") << "b";
  std::ofstream(shared + "/b") << "b";
  EXPECT_EQ(text(del(shared + "/b\\")), "ok");
  EXPECT_FALSE(fs::exists(shared + "/b\\"));
  EXPECT_TRUE(fs::exists(shared + "/b"));
}

TEST_F(DeleteTreeTest, RefusalsLeaveEverythingInPlace) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/", "Cannot delete a filesystem root or parent-directory reference"},
      {"///", "Cannot delete a filesystem root or parent-directory reference"},
      {shared + "/t/.", "Cannot delete a filesystem root or parent-directory reference"},
      {shared + "/t/..", "Cannot delete a filesystem root or parent-directory reference"},
      {"..", "Cannot delete a filesystem root or parent-directory reference"},
      {home + "/outside/keep", "Access denied: outside allowed folders"},
      {shared, "Access denied: outside allowed folders"},
      {shared + "/missing", "ok"},
      {shared + "/missing/deeper", "stat " + shared + "/missing: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(del(c.path)), c.want) << c.path;
  // A link in the tree that leads out of the shared folders refuses the tree.
  fs::create_directory_symlink(home + "/outside", shared + "/t/sub/out");
  EXPECT_EQ(text(del(shared + "/t")), "Folder contains an inaccessible path");
  EXPECT_EQ(text(del(shared + "/t/sub/out/keep")), "Access denied: outside allowed folders");
  EXPECT_TRUE(fs::exists(shared + "/t/sub/b"));
  EXPECT_TRUE(fs::exists(home + "/outside/keep"));
}

TEST_F(DeleteTreeTest, FolderHoldingASharedFolderIsRefused) {
  {
    std::lock_guard lock(app_->mu);
    app_->folders = {shared, shared + "/t/sub"};
  }
  auto r = del(shared + "/t");
  EXPECT_EQ(text(r), "Cannot delete a shared folder or a folder containing another shared folder");
  EXPECT_EQ(kind(r), "");
  EXPECT_TRUE(fs::exists(shared + "/t/a"));
  // A file inside a shared folder is not a folder holding one.
  EXPECT_EQ(text(del(shared + "/t/sub/b")), "ok");
}

TEST_F(DeleteTreeTest, FolderHoldingOurOwnDataIsRefused) {
  fs::create_directories(shared + "/t/user/.nimbrook");
  base::setEnvForTest("HOME", (shared + "/t/user").c_str());
  EXPECT_EQ(text(del(shared + "/t")),
            "Cannot delete a folder containing Nimbrook Rizodiv's own data");
  EXPECT_TRUE(fs::exists(shared + "/t/a"));
}

TEST_F(DeleteTreeTest, ShieldedEntryRefusesTheWholeTreeUntilGranted) {
  std::ofstream(shared + "/t/sub/.env") << "SECRET=1";
  auto r = del(shared + "/t");
  EXPECT_EQ(text(r),
            "Folder contains a shielded path; grant the matching override before deleting it");
  EXPECT_EQ(kind(r), "env_files");
  EXPECT_TRUE(fs::exists(shared + "/t/a"));
  EXPECT_TRUE(fs::exists(shared + "/t/sub/.env"));

  app_->overrides->grant("env_files", 10min);
  EXPECT_EQ(text(del(shared + "/t")), "ok");
  EXPECT_FALSE(fs::exists(shared + "/t"));
}

// The passes ask every grant again that the plan relied on: one that ended
// after the plan stops the deletion before anything goes.
TEST_F(DeleteTreeTest, AGrantThatEndsAfterThePlanStopsTheDeletion) {
  std::ofstream(shared + "/t/sub/.env") << "SECRET=1";
  app_->overrides->grant("env_files", 10min);
  auto prepared = prepareAllowedDelete(*app_, *ctx, shared + "/t");
  ASSERT_TRUE(prepared && prepared->has_value());
  app_->overrides->revoke("env_files");
  auto r = (*prepared)->remove(*ctx);
  EXPECT_EQ(kind(r), "env_files");
  EXPECT_TRUE(fs::exists(shared + "/t/a"));
  EXPECT_TRUE(fs::exists(shared + "/t/sub/.env"));
}

TEST_F(DeleteTreeTest, EntryBudgetCountsTheTargetToo) {
  fs::remove_all(shared + "/t");
  fs::create_directories(shared + "/big");
  // The folder and 99,999 files: exactly the budget; one more file passes it.
  for (int i = 0; i < kDeleteEntryBudget; ++i) {
    std::ofstream(shared + "/big/" + std::to_string(i));
  }
  EXPECT_EQ(text(del(shared + "/big")), "Folder is too large to safely delete in one request");
  EXPECT_TRUE(fs::exists(shared + "/big/0"));
  fs::remove(shared + "/big/0");
  EXPECT_EQ(text(del(shared + "/big")), "ok");
  EXPECT_FALSE(fs::exists(shared + "/big"));
}

TEST_F(DeleteTreeTest, ChangesBetweenPlanAndRemovalStopEverything) {
  const std::string changed =
      "Folder changed while preparing deletion; nothing else will be removed. Retry after changes "
      "stop";
  struct Case {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"file added", [&] { std::ofstream(shared + "/t/sub/new") << "n"; }},
      {"file swapped for a link",
       [&] {
         fs::rename(shared + "/t/sub/b", shared + "/kept/b");
         fs::create_symlink(shared + "/kept/b", shared + "/t/sub/b");
       }},
      {"folder swapped for a link",
       [&] {
         fs::rename(shared + "/t/sub", shared + "/kept/sub");
         fs::create_directory_symlink(shared + "/kept/sub", shared + "/t/sub");
       }},
      {"folder replaced by another",
       [&] {
         fs::rename(shared + "/t/sub", home + "/outside/sub");
         fs::create_directories(shared + "/t/sub");
         std::ofstream(shared + "/t/sub/b") << "other";
       }},
      {"file replaced",
       [&] {
         std::ofstream(shared + "/t/a2") << "again";
         fs::rename(shared + "/t/a2", shared + "/t/a");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(shared);
    fs::remove_all(home + "/outside");
    SetUp();
    auto prepared = prepareAllowedDelete(*app_, *ctx, shared + "/t");
    ASSERT_TRUE(prepared && prepared->has_value()) << c.name;
    c.change();
    auto r = (*prepared)->remove(*ctx);
    EXPECT_EQ(text(r), changed) << c.name;
    EXPECT_TRUE(fs::exists(shared + "/t/a")) << c.name;
    EXPECT_TRUE(fs::exists(shared + "/kept/keep")) << c.name;
    for (const std::string& moved : {home + "/outside/sub", shared + "/kept/sub"}) {
      if (fs::exists(moved)) {
        EXPECT_TRUE(fs::exists(moved + "/b")) << c.name;
      }
    }
  }
}

TEST_F(DeleteTreeTest, EndedContextRemovesNothing) {
  auto prepared = prepareAllowedDelete(*app_, *ctx, shared + "/t");
  ASSERT_TRUE(prepared && prepared->has_value());
  auto [ended, cancel] = base::withCancel(base::background());
  cancel();
  auto r = (*prepared)->remove(*ended);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::get<base::Error>(r.error()).is(base::kCanceled));
  EXPECT_TRUE(fs::exists(shared + "/t/sub/b"));
}

TEST_F(DeleteTreeTest, CancelledBetweenRemovalsKeepsWhatIsLeftAndSaysWhy) {
  for (const char* name : {"c", "d", "e"}) std::ofstream(shared + "/t/" + name) << name;
  auto prepared = prepareAllowedDelete(*app_, *ctx, shared + "/t");
  ASSERT_TRUE(prepared && prepared->has_value());
  auto [cmd, cancel] = base::withCancel(base::background());
  std::vector<std::string> removed;
  (*prepared)->onRemoved([&, cancel = cancel](const std::string& path) {
    removed.push_back(path);
    if (removed.size() == 2) cancel();
  });

  auto r = (*prepared)->remove(*cmd);
  ASSERT_FALSE(r);
  EXPECT_EQ(policyErrorText(r.error()), "context canceled");
  EXPECT_TRUE(std::get<base::Error>(r.error()).is(base::kCanceled));
  // Exactly what was removed before the end is gone; nothing after it is touched.
  ASSERT_EQ(removed.size(), 2u);
  size_t left = 0;
  for (const auto& e : fs::recursive_directory_iterator(shared + "/t")) {
    EXPECT_EQ(std::count(removed.begin(), removed.end(), e.path().string()), 0) << e.path();
    ++left;
  }
  // t held a, c, d, e, link, sub and sub/b: seven entries, two of them gone.
  EXPECT_EQ(left, 7u - 2u);
  for (const std::string& p : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_TRUE(fs::exists(shared + "/kept/keep"));
  EXPECT_TRUE(fs::exists(home + "/outside/keep"));
}

// The checks of one pass use bounds worked out once; on every kind of entry a
// tree can hold they must answer as the full check does.
TEST_F(DeleteTreeTest, BoundedCheckAnswersAsTheFullCheck) {
  const std::string t = shared + "/t";
  fs::create_directories(t + "/deep/er");
  fs::create_directories(t + "/nested/in");
  fs::create_directories(t + "/user/.nimbrook");
  fs::create_directories(t + "/.ssh");
  fs::create_directories(shared + "/real");
  std::ofstream(t + "/.env") << "S=1";
  std::ofstream(t + "/deep/er/id_rsa") << "k";
  std::ofstream(t + "/.ssh/config") << "c";
  std::ofstream(t + "/back\\slash") << "b";
  std::ofstream(t + "/.nimbrook-patch-0123456789abcdef0123456789abcdef-001") << "p";
  std::ofstream(shared + "/real/r") << "r";
  ASSERT_EQ(::mkfifo((t + "/fifo").c_str(), 0600), 0);
  fs::create_symlink(t + "/a", t + "/to-a");
  fs::create_symlink(t + "/missing", t + "/dangling");
  fs::create_symlink(home + "/outside/keep", t + "/to-outside-file");
  fs::create_directory_symlink(home + "/outside", t + "/deep/to-outside");
  fs::create_directory_symlink(shared + "/real", home + "/shared-link");

  struct Setting {
    std::string name;
    std::vector<std::string> folders;
    std::string homeDir;
    std::vector<std::string> grants;
  } settings[] = {
      {"one shared folder", {shared}, home, {}},
      {"env and keys granted", {shared}, home, {"env_files", "ssh_keys"}},
      {"all granted", {shared}, home, {"all"}},
      {"nested shared folder", {shared, t + "/nested"}, home, {}},
      {"shared folder through a link", {shared, home + "/shared-link"}, home, {}},
      {"missing and empty shared folders", {shared, home + "/gone", ""}, home, {}},
      {"home inside the tree", {shared}, t + "/user", {}},
      {"shared folder is the home", {home}, home, {}},
  };
  for (const auto& setting : settings) {
    auto app = NewApp(clock_);
    {
      std::lock_guard lock(app->mu);
      app->folders = setting.folders;
    }
    for (const auto& kind : setting.grants) app->overrides->grant(kind, 10min);
    base::setEnvForTest("HOME", setting.homeDir.c_str());
    deleteBounds bounds = deleteBoundsOf(*app);

    auto answer = [](const PolicyResult<void>& r) -> std::string {
      if (r) return "ok";
      if (auto* p = std::get_if<permissions::deletePolicyError>(&r.error())) {
        return "[" + p->kind + "] " + p->text;
      }
      return std::get<base::Error>(r.error()).message();
    };
    size_t checked = 0;
    for (auto it = fs::recursive_directory_iterator(t); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string path = it->path().string();
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(answer(checkDeleteEntry(*app, *ctx, bounds, path, st.st_mode)),
                answer(checkDeletePath(*app, *ctx, path, S_ISDIR(st.st_mode))))
          << setting.name << ": " << path;
      ++checked;
    }
    EXPECT_GT(checked, 20u);
  }
  base::setEnvForTest("HOME", home.c_str());
}

TEST_F(DeleteTreeTest, SharedFolderDroppedDuringThePassStopsIt) {
  auto prepared = prepareAllowedDelete(*app_, *ctx, shared + "/t");
  ASSERT_TRUE(prepared && prepared->has_value());
  // Between the plan and the passes the folder stops being shared.
  {
    std::lock_guard lock(app_->mu);
    app_->folders = {home + "/outside"};
  }
  EXPECT_EQ(text((*prepared)->remove(*ctx)), "Folder contains an inaccessible path");
  EXPECT_TRUE(fs::exists(shared + "/t/sub/b"));
}

TEST_F(DeleteTreeTest, ParentMovedAfterThePlanStopsEverything) {
  fs::create_directories(shared + "/p/t");
  std::ofstream(shared + "/p/t/f") << "f";
  auto prepared = prepareAllowedDelete(*app_, *ctx, shared + "/p/t");
  ASSERT_TRUE(prepared && prepared->has_value());
  // The parent's path now leads elsewhere: the plan's paths no longer name its entries.
  fs::rename(shared + "/p", shared + "/p-moved");
  fs::create_directories(shared + "/p/t");
  EXPECT_EQ(text((*prepared)->remove(*ctx)),
            "Folder changed while preparing deletion; nothing else will be removed. Retry after "
            "changes stop");
  EXPECT_TRUE(fs::exists(shared + "/p-moved/t/f"));
}

}  // namespace
}  // namespace rizodiv::files
