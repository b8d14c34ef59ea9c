#include "rizodiv/files/patch_workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/files/file_services.h"
#include "testing/app_fixture.h"

namespace rizodiv::files {
namespace {

TEST(PatchVirtualPath, ResolvesOrRefuses) {
  struct Case {
    std::string path;
    std::string rel;  // empty: `error` expected
    std::string error;
  };
  const std::string traversal = "path traversal is not allowed";
  const std::string sameFolder = "all patch paths must be inside the same shared folder";
  const std::vector<Case> cases = {
      {"tunnel-connection/node/a/b.txt", "a/b.txt", ""},
      {"  tunnel-connection\\NODE//./a\\\\b.txt \t", "a/b.txt", ""},
      {"tunnel-connection/Node/x", "x", ""},
      {"tunnel-connection/node/a/../b", "", traversal},
      {"tunnel-connection/node/..", "", traversal},
      {std::string("tunnel-connection/node/a\0b", 26), "", traversal},
      {"Tunnel-Connection/node/a", "", sameFolder},
      {"tunnel-connection/node", "", sameFolder},
      {"tunnel-connection/node/", "", sameFolder},
      {"tunnel-connection/other/a", "", sameFolder},
      {"/abs/tunnel-connection/node/a", "", sameFolder},
      // Names that only other systems reserve are ordinary names here.
      {"tunnel-connection/node/a:b", "a:b", ""},
      {"tunnel-connection/node/dir/NUL.txt", "dir/NUL.txt", ""},
      {"tunnel-connection/node/src/aux.c", "src/aux.c", ""},
      {"tunnel-connection/node/con.h", "con.h", ""},
      {"tunnel-connection/node/com1", "com1", ""},
      {"tunnel-connection/node/CONOUT$", "CONOUT$", ""},
      // The node compares under Unicode case folding, not ASCII only.
      {"tunnel-connection/CAFÉ/x", "x", ""},
      {"tunnel-connection/ΣΟΦΊΑ/x", "x", ""},
      {"tunnel-connection/cafe/x", "", sameFolder},
  };
  for (const Case& c : cases) {
    const bool unicodeNode = c.path.find("CAF") != std::string::npos ||
                             c.path.find("cafe") != std::string::npos;
    const bool greekNode = c.path.find("\xce\xa3") != std::string::npos;
    auto rel = patchVirtualPath(c.path, greekNode ? "σοφία" : unicodeNode ? "Café" : "node");
    if (c.rel.empty()) {
      ASSERT_FALSE(rel.has_value()) << c.path;
      EXPECT_EQ(rel.error().message(), c.error) << c.path;
    } else {
      ASSERT_TRUE(rel.has_value()) << c.path << ": " << rel.error().message();
      EXPECT_EQ(*rel, c.rel) << c.path;
    }
  }
}

TEST(PatchRandomID, GivesThirtyTwoLowerHexDigits) {
  auto a = patchRandomID();
  auto b = patchRandomID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(patchStageName(*a, 7), ".nimbrook-patch-" + *a + "-007");
}

TEST(PatchNames, TemporariesAreTheNamesFileServicesHide) {
  // The workspace names its temporaries and the file services recognise them
  // separately; a change to one side alone would show them to the agent.
  auto id = patchRandomID();
  ASSERT_TRUE(id);
  for (size_t step : {0u, 7u, 999u}) {
    EXPECT_TRUE(patchInternalPath("/work/" + patchStageName(*id, step) + "/before")) << step;
  }
  EXPECT_TRUE(patchInternalPath("/work/" + patchCreatedMarker(*id)));
}

class PatchWorkspaceTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    shareFolders({shared_.path()});
  }

  std::unique_ptr<patchWorkspace> open() {
    auto ws = patchWorkspace::open(*app_, shared_.path());
    EXPECT_TRUE(ws.has_value()) << ws.error().message();
    return ws ? std::move(*ws) : nullptr;
  }

  base::TempDir shared_;
  const base::Context& bg() { return *ctx_; }
  base::ContextPtr ctx_ = base::background();
};

TEST_F(PatchWorkspaceTest, OpensOnlyTheSharedFolderItself) {
  std::filesystem::create_directory(shared_.join("inner"));
  base::TempDir elsewhere;
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"relative/path", "shared root must be absolute"},
      {shared_.join("inner"), "shared folder is no longer authorized"},
      {elsewhere.path(), "shared folder is no longer authorized"},
  };
  for (const Case& c : cases) {
    auto ws = patchWorkspace::open(*app_, c.path);
    ASSERT_FALSE(ws.has_value()) << c.path;
    EXPECT_EQ(ws.error().message(), c.error) << c.path;
  }
  auto ws = open();
  ASSERT_TRUE(ws);
  struct stat st {};
  ASSERT_EQ(::stat(shared_.path().c_str(), &st), 0);
  EXPECT_EQ(ws->rootID(), patchRootIdentity(st));
}

TEST_F(PatchWorkspaceTest, ReadsGuardedAgainstLinksSizesAndOddFiles) {
  base::TempDir outside;
  base::writeFileContents(outside.join("secret"), "outside");
  std::filesystem::create_directory(shared_.join("dir"));
  base::writeFileContents(shared_.join("dir/plain"), "hello");
  base::writeFileContents(shared_.join("exact"), std::string(kPatchFileMaxBytes, 'x'));
  base::writeFileContents(shared_.join("over"), std::string(kPatchFileMaxBytes + 1, 'x'));
  base::writeFileContents(shared_.join("linked"), "two names");
  ASSERT_EQ(::link(shared_.join("linked").c_str(), shared_.join("linked2").c_str()), 0);
  // Links that stay inside the folder are refused by the walk; links that lead
  // out of it already by the path check.
  ASSERT_EQ(::symlink(shared_.join("dir").c_str(), shared_.join("lnkdir").c_str()), 0);
  ASSERT_EQ(::symlink(shared_.join("dir/plain").c_str(), shared_.join("lnkfile").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), shared_.join("outdir").c_str()), 0);
  ASSERT_EQ(::mkfifo(shared_.join("fifo").c_str(), 0600), 0);
  base::writeFileContents(shared_.join("dir/parentfile"), "x");

  auto ws = open();
  ASSERT_TRUE(ws);
  struct Case {
    std::string rel;
    std::string content;  // expected bytes when no error
    std::string error;
    bool absent = false;
  };
  const std::vector<Case> cases = {
      {"dir/plain", "hello", ""},
      {"exact", std::string(kPatchFileMaxBytes, 'x'), ""},
      {"over", "", "patch file exceeds size limit"},
      {"linked", "", "hard-linked files cannot be patched"},
      {"lnkdir/plain", "", "patch parent is not a directory"},
      {"outdir/secret", "", "Folder contains an inaccessible path"},
      {"lnkfile", "", "patch requires a regular file without symlinks"},
      {"fifo", "", "patch requires a regular file without symlinks"},
      {"dir", "", "patch requires a regular file without symlinks"},
      {"dir/parentfile/x", "", "Folder contains an inaccessible path"},
      {"missing", "", "", true},
      {"nodir/deeper/missing", "", "", true},
  };
  for (const Case& c : cases) {
    auto r = ws->read(bg(), c.rel);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.rel;
      EXPECT_EQ(r.error().message(), c.error) << c.rel;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error().message();
    if (c.absent) {
      EXPECT_FALSE(r->bytes.has_value()) << c.rel;
      EXPECT_FALSE(r->info.has_value()) << c.rel;
    } else {
      ASSERT_TRUE(r->bytes.has_value()) << c.rel;
      EXPECT_EQ(*r->bytes, c.content) << c.rel;
    }
  }
  // Where links are allowed (recovery, validation) the second name reads fine.
  auto linked = patchReadAt(ws->root(), "linked", true, ws->deviceID());
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(*linked->bytes, "two names");
}

TEST_F(PatchWorkspaceTest, CheckRefusesWhatTheTransactionMayNotTouch) {
  auto ws = open();
  ASSERT_TRUE(ws);
  const std::string id(32, 'a');
  struct Case {
    std::string rel;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ok/file.txt", ""},
      {"dir/.nimbrook-patch-" + id + "-003/after", "Folder contains an inaccessible path"},
      {".NIMBROOK-PATCH-CREATED-" + std::string(32, 'A'), "Folder contains an inaccessible path"},
      {"a/../b", "invalid patch path"},
      {"x:y", ""},
      {"aux.c", ""},
  };
  for (const Case& c : cases) {
    auto ok = ws->check(bg(), c.rel);
    if (c.error.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.rel << ": " << ok.error().message();
    } else {
      ASSERT_FALSE(ok.has_value()) << c.rel;
      EXPECT_EQ(ok.error().message(), c.error) << c.rel;
    }
  }

  // The read-only switch and a revoked agent stop the transaction, but not the
  // restoring of what was there.
  ws->setCheckAgent(
      [] { return base::Status(base::fail("agent access was revoked during the patch")); });
  auto agent = ws->check(bg(), "f");
  ASSERT_FALSE(agent.has_value());
  EXPECT_EQ(agent.error().message(), "agent access was revoked during the patch");
  EXPECT_TRUE(ws->check(bg(), "f", /*restoring=*/true).has_value());
  ws->setCheckAgent({});
  {
    std::lock_guard lock(app_->mu);
    app_->readOnly = true;
  }
  auto readOnly = ws->check(bg(), "f");
  ASSERT_FALSE(readOnly.has_value());
  EXPECT_EQ(readOnly.error().message(), "read-only mode is on");
  EXPECT_TRUE(ws->check(bg(), "f", /*restoring=*/true).has_value());
  {
    std::lock_guard lock(app_->mu);
    app_->readOnly = false;
    app_->folders.clear();
  }
  auto unshared = ws->check(bg(), "f", true);
  ASSERT_FALSE(unshared.has_value());
  EXPECT_EQ(unshared.error().message(), "shared folder is no longer authorized");

  auto cancelled = base::withCancel(ctx_);
  cancelled.cancel();
  EXPECT_FALSE(ws->check(*cancelled.context, "f", true).has_value());
}

TEST_F(PatchWorkspaceTest, CheckRefusesProgramDataAndShieldedPaths) {
  {
    std::lock_guard lock(app_->mu);
    app_->folders = {home_.path()};
  }
  std::filesystem::create_directories(home_.join(".nimbrook"));
  std::filesystem::create_directories(home_.join(".ssh"));
  auto ws = patchWorkspace::open(*app_, home_.path());
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  auto own = (*ws)->check(bg(), ".nimbrook/config.json", true);
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().message(), "Folder contains an inaccessible path");
  auto shielded = (*ws)->check(bg(), ".ssh/id_ed25519");
  ASSERT_FALSE(shielded.has_value());
  EXPECT_EQ(shielded.error().message(),
            "Folder contains a shielded path; grant the matching override before deleting it");
  EXPECT_TRUE(shielded.error().code().starts_with(kPatchShieldCodePrefix));
  // Putting back what a transaction changed needs no grant (it may have run out).
  EXPECT_TRUE((*ws)->check(bg(), ".ssh/id_ed25519", true).has_value());
}

TEST_F(PatchWorkspaceTest, NoticesAReplacedRoot) {
  auto ws = open();
  ASSERT_TRUE(ws);
  std::string moved = shared_.path() + ".old";
  ASSERT_EQ(::rename(shared_.path().c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(shared_.path().c_str(), 0700), 0);
  auto ok = ws->check(bg(), "f");
  std::filesystem::remove_all(moved);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), "shared root changed");
}

TEST_F(PatchWorkspaceTest, ParentMakesMissingFoldersWithMarkers) {
  auto ws = open();
  ASSERT_TRUE(ws);
  const std::string id(32, 'b');
  auto p = ws->parent("x/y/file.txt", id, true, bg());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->base, "file.txt");
  for (const char* dir : {"x", "x/y"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(shared_.join(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    struct stat marker {};
    ASSERT_EQ(
        ::lstat(shared_.join(std::string(dir) + "/" + patchCreatedMarker(id)).c_str(), &marker), 0);
    EXPECT_EQ(marker.st_size, 0);
  }
  EXPECT_TRUE(ws->parentStillAtPath("x/y/file.txt", p->dir).has_value());
  auto other = ws->parent("x/file.txt", id, false, bg());
  ASSERT_TRUE(other.has_value());
  auto changed = ws->parentStillAtPath("x/y/file.txt", other->dir);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "patch parent changed");
}

TEST_F(PatchWorkspaceTest, StagingFolderIsVerifiedByIdentity) {
  auto ws = open();
  ASSERT_TRUE(ws);
  const std::string name = patchStageName(std::string(32, 'c'), 0);
  auto stage = patchStage(ws->root(), name, true);
  ASSERT_TRUE(stage.has_value()) << stage.error().message();
  EXPECT_TRUE(patchStageStillAtPath(ws->root(), stage->get(), name).has_value());
  EXPECT_TRUE(ws->checkStageMount(stage->get()).has_value());
  ASSERT_EQ(::rename(shared_.join(name).c_str(), shared_.join("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(shared_.join(name).c_str(), 0700), 0);
  auto changed = patchStageStillAtPath(ws->root(), stage->get(), name);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "patch staging directory changed");
  base::writeFileContents(shared_.join("plainfile"), "");
  auto notDir = patchStage(ws->root(), "plainfile", false);
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().message(), "transaction staging directory changed");
}

TEST(PatchLock, TwoDescriptorsInOneProcessExcludeEachOther) {
  base::TempDir dir;
  const std::string path = dir.join("lock");
  base::UniqueFd a(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  base::UniqueFd b(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(a.valid() && b.valid());
  ASSERT_TRUE(patchLock(a.get()).has_value());
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_len = 1;
  EXPECT_NE(::fcntl(b.get(), F_OFD_SETLK, &probe), 0);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_TRUE(patchLock(b.get()).has_value());
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  patchUnlock(a.get());
  waiter.join();
  EXPECT_TRUE(got.load());
  patchUnlock(b.get());
}

}  // namespace
}  // namespace rizodiv::files
