#include "rizodiv/cli/runtime_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/testing/as_nobody.h"
#include "base/testing/read_line.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/cli/cli_manager.h"
#include "rizodiv/cli/cli_test_engine.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> runtimeFolders(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().starts_with("nimbrook-cli-")) out.push_back(e.path());
  }
  return out;
}

std::shared_ptr<Manager> managerIn(const std::string& root, const std::string& workspace) {
  Options o;
  o.Authorize = [](const base::ContextPtr&, const Binding&) -> base::Status { return {}; };
  o.ResolveWorkspace = [workspace](const base::ContextPtr&, const Binding&,
                                   const std::string&) -> base::Result<std::string> {
    return workspace;
  };
  o.RuntimeRoot = root;
  o.Engines = [](const std::string&) -> base::Result<std::shared_ptr<engine>> {
    return std::shared_ptr<engine>(std::make_shared<fakeEngine>());
  };
  auto m = Manager::New(base::background(), std::move(o));
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : nullptr;
}

void makeOld(const std::string& path) {
  const timespec old[2] = {{::time(nullptr) - 2 * 3600, 0}, {::time(nullptr) - 2 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(RuntimeFolderTest, PrivateFolderGoesWithTheManagerThatMadeIt) {
  base::TempDir root, workspace;
  auto m = managerIn(root.path(), fs::canonical(workspace.path()));
  ASSERT_TRUE(m);
  const std::string dir = m->dir();
  EXPECT_EQ(fs::path(dir).parent_path(), root.path());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  auto out = m->Start(base::background(), {testBinding(), "codex_cli", "ws", "r1", "hi"});
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string sessionDir = m->find(out.view.SessionID)->dir;
  EXPECT_TRUE(fs::is_directory(sessionDir));
  std::ofstream(fs::path(sessionDir) / "file") << "x";

  m.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(runtimeFolders(root.path()).empty());
}

// Started only by the test below, as the program it kills: a manager that
// holds its runtime folder under $TMPDIR with a session in it.
TEST(RuntimeFolderTest, DISABLED_HostHoldingAFolder) {
  const std::string root = std::getenv("TMPDIR");
  base::TempDir workspace;
  auto m = managerIn(root, fs::canonical(workspace.path()));
  ASSERT_TRUE(m);
  auto out = m->Start(base::background(), {testBinding(), "codex_cli", "ws", "r1", "hi"});
  ASSERT_FALSE(out.error) << out.error->message();
  std::cout << "folder " << m->dir() << std::endl;
  std::this_thread::sleep_for(10min);
}

// A later manager removes what ended owners left: a killed program's folder
// with what is in it once the program is gone, and an old empty folder made
// before folders were held. Everything else stays: a live program's folder,
// an unheld folder that is recent or not empty, another user's, a link and
// other names.
TEST(RuntimeFolderTest, LaterManagerRemovesOnlyWhatEndedOwnersLeft) {
  base::TempDir root, workspace, elsewhere;
  auto host = base::Process::spawn(base::testing::killedProgramCase{false, false}.hostOptions(
      "RuntimeFolderTest.DISABLED_HostHoldingAFolder", root.path()));
  ASSERT_TRUE(host) << host.error().message();
  const std::string line = base::readLineStartingWith(host->stdoutFd().get(), "folder ", 120s);
  ASSERT_FALSE(line.empty());
  const std::string killed = line.substr(7);
  ASSERT_TRUE(fs::is_directory(killed));

  auto plant = [&](const std::string& name, bool old, bool withFile) {
    const std::string path = root.join(name);
    fs::create_directory(path);
    if (withFile) std::ofstream(fs::path(path) / "left") << "x";
    if (old) makeOld(path);
    return path;
  };
  const std::string unheldOld = plant("nimbrook-cli-unheld", true, false);
  const std::string unheldRecent = plant("nimbrook-cli-recent", false, false);
  const std::string unheldFull = plant("nimbrook-cli-full", true, true);
  const std::string otherName = plant("nimbrook-other", true, false);
  fs::create_directory_symlink(elsewhere.path(), root.join("nimbrook-cli-link"));
  std::ofstream(fs::path(elsewhere.path()) / "kept") << "x";
  std::string othersFolder;
  if (::geteuid() == 0) {
    othersFolder = plant("nimbrook-cli-nobody", true, false);
    ASSERT_EQ(::chown(othersFolder.c_str(), base::testing::kNobody, base::testing::kNoGroup), 0);
  }

  // While the program lives, its folder is its own.
  {
    auto live = managerIn(root.path(), fs::canonical(workspace.path()));
    ASSERT_TRUE(live);
    EXPECT_TRUE(fs::exists(fs::path(killed) / "owner.lock"));
    EXPECT_FALSE(fs::exists(unheldOld));
  }
  EXPECT_TRUE(fs::is_directory(killed));

  ASSERT_TRUE(host->kill(SIGKILL));
  host->wait();
  auto live = managerIn(root.path(), fs::canonical(workspace.path()));
  ASSERT_TRUE(live);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(unheldRecent));
  EXPECT_TRUE(fs::exists(fs::path(unheldFull) / "left"));
  EXPECT_TRUE(fs::exists(otherName));
  EXPECT_TRUE(fs::is_symlink(root.join("nimbrook-cli-link")));
  EXPECT_TRUE(fs::exists(fs::path(elsewhere.path()) / "kept"));
  if (!othersFolder.empty()) {
    EXPECT_TRUE(fs::exists(othersFolder));
  }
  // A folder held by a live manager is never taken by another's sweep.
  EXPECT_EQ(sweepRuntimeFolders(root.path()), 0u);
  EXPECT_TRUE(fs::is_directory(live->dir()));
}

}  // namespace
}  // namespace rizodiv::cli
