#include "rizodiv/files/delete_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    home = fs::canonical(home_.path()).string();
    ::setenv("HOME", home.c_str(), 1);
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
  std::string home, shared;
};

TEST_F(DeleteTreeTest, RemovesTheTreeAndLinksAsThemselves) {
  EXPECT_EQ(text(del(shared + "/t/")), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(shared + "/t")));
  EXPECT_TRUE(fs::exists(shared + "/kept/keep"));
  EXPECT_TRUE(fs::is_directory(shared));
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
  ::setenv("HOME", (shared + "/t/user").c_str(), 1);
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

}  // namespace
}  // namespace rizodiv::files
