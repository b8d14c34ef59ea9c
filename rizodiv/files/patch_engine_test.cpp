#include "rizodiv/files/patch_engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/files/file_services.h"
#include "rizodiv/files/patch_workspace.h"
#include "testing/app_fixture.h"

namespace rizodiv::files {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  base::writeFileContents(path, data, mode);
}

// Every entry under a folder: "d" for folders, "l" for links, else the mode and
// the bytes.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::string& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      tree[rel] = "d";
    } else if (S_ISLNK(st.st_mode)) {
      tree[rel] = "l";
    } else {
      tree[rel] = fmt::format("{:o}:{}", st.st_mode & 0777, base::fileContents(it->path()));
    }
  }
  return tree;
}

std::string patchText(const std::string& body) {
  return "*** Begin Patch\n" + body + "*** End Patch\n";
}

class PatchEngineTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    shareFolders({shared_.path()});
    savedUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(savedUmask_);
    AppFixture::TearDown();
  }

  base::Result<std::vector<std::string>> run(const std::string& body,
                                             std::function<base::Status()> check = {}) {
    return runPatchTransaction(*app_, *base::background(), shared_.path(), "node", patchText(body),
                               check);
  }

  std::string path(const std::string& rel) const { return shared_.join(rel); }

  // No staging folder, marker or journal is left anywhere.
  void expectNoLeftovers() {
    for (auto it = fs::recursive_directory_iterator(shared_.path());
         it != fs::recursive_directory_iterator(); ++it) {
      EXPECT_FALSE(patchInternalPath(it->path().string())) << it->path();
    }
    for (auto it = fs::recursive_directory_iterator(home_.path());
         it != fs::recursive_directory_iterator(); ++it) {
      EXPECT_NE(it->path().filename(), "journal.json") << it->path();
    }
  }

  base::TempDir shared_;
  mode_t savedUmask_ = 022;
};

TEST_F(PatchEngineTest, CommitsEveryKindOfOperationAsOneTransaction) {
  writeFile(path("a.txt"), "one\ntwo\nthree\n", 0640);
  writeFile(path("gone.txt"), "bye\n");
  writeFile(path("from.txt"), "moving\n", 0604);
  auto changed =
      run("*** Update File: tunnel-connection/node/a.txt\n"
          "@@\n one\n-two\n+TWO\n"
          "*** Delete File: tunnel-connection/node/gone.txt\n"
          "*** Add File: tunnel-connection/node/new/deep/file.txt\n+hello\n+world\n"
          "*** Update File: tunnel-connection/node/from.txt\n"
          "*** Move to: tunnel-connection/node/to/moved.txt\n");
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_EQ(*changed, (std::vector<std::string>{"a.txt", "gone.txt", "new/deep/file.txt",
                                                "from.txt", "to/moved.txt"}));
  Tree tree = snapshot(shared_.path());
  EXPECT_EQ(tree, (Tree{{"a.txt", "640:one\nTWO\nthree\n"},
                        {"new", "d"},
                        {"new/deep", "d"},
                        {"new/deep/file.txt", "644:hello\nworld\n"},
                        {"to", "d"},
                        {"to/moved.txt", "604:moving\n"}}));
  expectNoLeftovers();
}

// An access list as the kernel stores it: a version, then {tag, permissions, id}
// entries in tag order.
std::string accessList(uid_t reader) {
  struct entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  constexpr uint32_t kUndefined = 0xffffffff;
  const entry entries[] = {{0x01, 6, kUndefined},
                           {0x02, 6, reader},
                           {0x04, 4, kUndefined},
                           {0x10, 6, kUndefined},
                           {0x20, 0, kUndefined}};
  std::string out(4, '\0');
  out[0] = 2;
  for (const entry& e : entries) out.append(reinterpret_cast<const char*>(&e), sizeof e);
  return out;
}

std::string attribute(const std::string& path, const std::string& name) {
  char buf[512];
  ssize_t n = ::getxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

// A patched file stays the file it was (owner, group, access list, attributes),
// a moved one stays the file it came from, and a new one gets what any
// program's new file gets under the umask.
TEST_F(PatchEngineTest, PatchedFilesKeepWhatTheyWereAndNewFilesFollowTheUmask) {
  const std::string acl = accessList(4242);
  for (const char* name : {"a.txt", "from.txt"}) {
    writeFile(path(name), "one\ntwo\n", 0640);
    if (::setxattr(path(name).c_str(), "user.origin", "kept", 4, 0) != 0 ||
        ::setxattr(path(name).c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "no attributes or access lists here: " << std::strerror(errno);
    }
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path(name).c_str(), 65534, 65534), 0);
    }
  }
  struct stat before {};
  ASSERT_EQ(::stat(path("a.txt").c_str(), &before), 0);
  ASSERT_EQ(before.st_mode & 0777, 0660u);

  auto changed =
      run("*** Update File: tunnel-connection/node/a.txt\n@@\n one\n-two\n+TWO\n"
          "*** Update File: tunnel-connection/node/from.txt\n"
          "*** Move to: tunnel-connection/node/to/moved.txt\n"
          "*** Add File: tunnel-connection/node/new.txt\n+hi\n");
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  for (const char* name : {"a.txt", "to/moved.txt"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(attribute(path(name), "user.origin"), "kept");
    EXPECT_EQ(attribute(path(name), "system.posix_acl_access"), acl);
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
  }
  struct stat after {};
  ASSERT_EQ(::stat(path("a.txt").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the new content is a new file";
  EXPECT_EQ(base::fileContents(path("a.txt")), "one\nTWO\n");

  struct stat fresh {};
  ASSERT_EQ(::stat(path("new.txt").c_str(), &fresh), 0);
  EXPECT_EQ(fresh.st_mode & 07777, 0644u);
  EXPECT_EQ(fresh.st_uid, ::geteuid());
  EXPECT_EQ(attribute(path("new.txt"), "user.origin"), "<none>");
  ::umask(027);
  ASSERT_TRUE(run("*** Add File: tunnel-connection/node/private.txt\n+x\n").has_value());
  ASSERT_EQ(::stat(path("private.txt").c_str(), &fresh), 0);
  EXPECT_EQ(fresh.st_mode & 07777, 0640u);
  expectNoLeftovers();
}

TEST_F(PatchEngineTest, ReportsNothingForAPatchThatChangesNothing) {
  writeFile(path("same.txt"), "x\n");
  auto changed =
      run("*** Update File: tunnel-connection/node/same.txt\n@@\n-x\n+x\n"
          "*** Update File: tunnel-connection/node/same.txt\n"
          "*** Move to: tunnel-connection/node/same.txt\n");
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_TRUE(changed->empty());
  EXPECT_EQ(snapshot(shared_.path()), (Tree{{"same.txt", "644:x\n"}}));
}

TEST_F(PatchEngineTest, CombinesOperationsOnOnePath) {
  writeFile(path("r.txt"), "old\n");
  auto changed =
      run("*** Delete File: tunnel-connection/node/r.txt\n"
          "*** Add File: tunnel-connection/node/r.txt\n+new\n"
          "*** Add File: tunnel-connection/node/n.txt\n+a\n"
          "*** Update File: tunnel-connection/node/n.txt\n@@\n-a\n+b\n");
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_EQ(*changed, (std::vector<std::string>{"r.txt", "n.txt"}));
  EXPECT_EQ(snapshot(shared_.path()), (Tree{{"r.txt", "644:new\n"}, {"n.txt", "644:b\n"}}));
}

TEST_F(PatchEngineTest, RefusesBadPatchesAndChangesNothing) {
  writeFile(path("a"), "a\n");
  writeFile(path("big"), std::string(kPatchFileMaxBytes, 'x'));
  writeFile(path("linked"), "l\n");
  ASSERT_EQ(::link(path("linked").c_str(), path("linked2").c_str()), 0);
  fs::create_directory(path("real"));
  writeFile(path("real/f"), "f\n");
  ASSERT_EQ(::symlink(path("real").c_str(), path("alias").c_str()), 0);
  const Tree before = snapshot(shared_.path());
  const std::string tc = "tunnel-connection/node/";
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"*** Delete File: " + tc + "../x\n", "path traversal is not allowed"},
      {"*** Delete File: tunnel-connection/other/a\n",
       "all patch paths must be inside the same shared folder"},
      {"*** Add File: " + tc + "a\n+x\n", "Add File destination exists: " + tc + "a"},
      {"*** Delete File: " + tc + "missing\n", "source does not exist: " + tc + "missing"},
      {"*** Update File: " + tc + "a\n*** Move to: " + tc + "linked\n",
       "linked: hard-linked files cannot be patched"},
      {"*** Update File: " + tc + "linked\n@@\n-l\n+m\n",
       "linked: hard-linked files cannot be patched"},
      {"*** Update File: " + tc + "alias/f\n@@\n-f\n+g\n",
       "alias/f: patch parent is not a directory"},
      {"*** Update File: " + tc + "a\n@@\n-zzz\n+y\n",
       "hunk context missing or ambiguous; supply more context"},
      {"*** Update File: " + tc + "big\n@@\n+y\n", "patched file exceeds size limit"},
      {"*** Add File: " + tc + "p\n+x\n*** Add File: " + tc + "p/q\n+y\n",
       "a patched file cannot also be a parent directory"},
      // Below an existing file the path check already refuses the path.
      {"*** Delete File: " + tc + "a\n*** Add File: " + tc + "a/b\n+y\n",
       "a/b: Folder contains an inaccessible path"},
      {"*** Update File: " + tc + "a\n*** Move to: " + tc + "a/b\n",
       "a/b: Folder contains an inaccessible path"},
      {"*** Delete File: " + tc + "real/f\n*** Add File: " + tc + "real\n+y\n",
       "real: patch requires a regular file without symlinks"},
      {"*** Update File: " + tc + "a\n*** Move to: " + tc + "big\n",
       "move destination exists: " + tc + "big"},
      {"*** Add File: " + tc + ".nimbrook-patch-created-" + std::string(32, '0') + "\n+x\n",
       ".nimbrook-patch-created-" + std::string(32, '0') +
           ": Folder contains an inaccessible path"},
  };
  for (const Case& c : cases) {
    auto result = run(c.body);
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error().message(), c.error) << c.body;
    EXPECT_EQ(snapshot(shared_.path()), before) << c.body;
  }
  auto node = runPatchTransaction(*app_, *base::background(), shared_.path(), "a/b",
                                  patchText("*** Delete File: tunnel-connection/a/b/a\n"), {});
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().message(), "invalid shared folder node");
  EXPECT_EQ(snapshot(shared_.path()), before);
  expectNoLeftovers();
}

TEST_F(PatchEngineTest, RefusesATransactionOverTheTotalSizeLimit) {
  std::string body;
  for (int i = 0; i < 9; ++i) {
    writeFile(path(fmt::format("f{}", i)), std::string(500 * 1024, 'x') + "\n");
    body += fmt::format("*** Update File: tunnel-connection/node/f{}\n@@\n+y\n", i);
  }
  auto result = run(body);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "patch transaction exceeds total size limit");
}

TEST_F(PatchEngineTest, RollsBackWhenTheAgentLosesAccessMidway) {
  writeFile(path("a"), "a\n");
  writeFile(path("b"), "b\n");
  const Tree before = snapshot(shared_.path());
  int calls = 0;
  auto check = [&]() -> base::Status {
    // Planning checks each path twice and each commit four times: the revocation
    // lands in the second file, after the first was committed.
    if (++calls > 12) return base::fail("agent access was revoked during the patch");
    return {};
  };
  auto result =
      run("*** Update File: tunnel-connection/node/a\n@@\n-a\n+A\n"
          "*** Update File: tunnel-connection/node/b\n@@\n-b\n+B\n"
          "*** Add File: tunnel-connection/node/n/c\n+c\n",
          check);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "agent access was revoked during the patch");
  // Putting back what was there does not need the access that was revoked.
  EXPECT_EQ(snapshot(shared_.path()), before);
  expectNoLeftovers();
}

TEST_F(PatchEngineTest, RollsBackAFileEditedBetweenPlanAndCommit) {
  writeFile(path("a"), "a\n");
  writeFile(path("b"), "b\n");
  setPatchFailpointForTesting([&](size_t index, int step) {
    if (index == 1 && step == 0) writeFile(path("b"), "someone else\n");
  });
  auto result =
      run("*** Update File: tunnel-connection/node/a\n@@\n-a\n+A\n"
          "*** Update File: tunnel-connection/node/b\n@@\n-b\n+B\n");
  setPatchFailpointForTesting({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "file changed before commit: b");
  EXPECT_EQ(snapshot(shared_.path()), (Tree{{"a", "644:a\n"}, {"b", "644:someone else\n"}}));
  expectNoLeftovers();
}

TEST_F(PatchEngineTest, ShieldRefusalsReachTheDispatcherWithTheirKind) {
  {
    std::lock_guard lock(app_->mu);
    app_->folders = {home_.path()};
  }
  fs::create_directories(home_.join(".ssh"));
  fs::create_directories(home_.join("repo/.git/hooks"));
  struct Case {
    std::string rel;
    std::string kind;  // empty: a plain error; "write shield": the write shield's own
  };
  const std::vector<Case> cases = {
      {".ssh/config", "?"},
      {"repo/.git/hooks/pre-commit", "write shield"},
      {".nimbrook/grants.json", ""},
  };
  for (const Case& c : cases) {
    auto result = applyStructuredPatch(
        *app_, *base::background(), home_.path(), "node",
        patchText("*** Add File: tunnel-connection/node/" + c.rel + "\n+x\n"), {});
    ASSERT_FALSE(result.has_value()) << c.rel;
    const auto* policy = std::get_if<permissions::deletePolicyError>(&result.error());
    if (c.kind == "write shield") {
      // Answered as a write to that path is, not as a grant to prompt for.
      EXPECT_EQ(policy, nullptr) << c.rel;
      const auto* shield = std::get_if<writeShieldError>(&result.error());
      ASSERT_NE(shield, nullptr) << c.rel << ": " << policyErrorText(result.error());
      EXPECT_EQ(shield->reason, "a git hook or git config runs programs the next time git is used");
    } else if (c.kind.empty()) {
      EXPECT_EQ(policy, nullptr) << c.rel;
      EXPECT_EQ(policyErrorText(result.error()), c.rel + ": Folder contains an inaccessible path");
    } else {
      ASSERT_NE(policy, nullptr) << c.rel << ": " << policyErrorText(result.error());
      EXPECT_FALSE(policy->kind.empty()) << c.rel;
      if (c.kind != "?") {
        EXPECT_EQ(policy->kind, c.kind) << c.rel;
      }
    }
    EXPECT_FALSE(fs::exists(home_.join(c.rel))) << c.rel;
  }
}

// A child runs the transaction and ends the process at one commit point; the
// next transaction must find every file as it was before (or, once the commit
// was recorded, as the patch made it) and leave nothing behind.
TEST_F(PatchEngineTest, RecoversFromACrashAtEveryCommitPoint) {
  const std::string body =
      "*** Update File: tunnel-connection/node/a.txt\n@@\n one\n-two\n+TWO\n"
      "*** Delete File: tunnel-connection/node/gone.txt\n"
      "*** Add File: tunnel-connection/node/c/d/e.txt\n+new\n"
      "*** Update File: tunnel-connection/node/f.txt\n*** Move to: tunnel-connection/node/g/h.txt\n"
      "*** Delete File: tunnel-connection/node/keep/x\n"
      "*** Add File: tunnel-connection/node/keep/x\n+replaced\n";
  const size_t files = 6;
  auto setUpTree = [&] {
    fs::remove_all(shared_.path());
    fs::create_directory(shared_.path());
    writeFile(path("a.txt"), "one\ntwo\n", 0640);
    writeFile(path("gone.txt"), "", 0600);
    writeFile(path("f.txt"), "moving\n", 0604);
    fs::create_directory(path("keep"));
    writeFile(path("keep/x"), "x\n", 0444);
  };
  setUpTree();
  const Tree original = snapshot(shared_.path());
  ASSERT_TRUE(run(body).has_value());
  const Tree target = snapshot(shared_.path());
  ASSERT_NE(original, target);

  std::vector<std::pair<size_t, int>> points;
  for (size_t i = 0; i < files; ++i) {
    for (int step = 0; step <= 6; ++step) points.emplace_back(i, step);
  }
  for (int step = 0; step <= 2; ++step) points.emplace_back(files, step);
  for (auto [index, step] : points) {
    SCOPED_TRACE(fmt::format("crash at file {} step {}", index, step));
    setUpTree();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setPatchFailpointForTesting([index, step](size_t i, int s) {
        if (i == index && s == step) ::_exit(42);
      });
      auto r = run(body);
      ::_exit(r.has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 42 || code == 0) << code;
    // A patch that changes nothing still settles what the crash left.
    writeFile(path("probe"), "p\n");
    auto next =
        run("*** Update File: tunnel-connection/node/probe\n*** Move to: "
            "tunnel-connection/node/probe\n");
    ASSERT_TRUE(next.has_value()) << next.error().message();
    fs::remove(path("probe"));
    const bool committed = code == 0 || (index == files && step == 2);
    EXPECT_EQ(snapshot(shared_.path()), committed ? target : original);
    expectNoLeftovers();
  }
}

}  // namespace
}  // namespace rizodiv::files
