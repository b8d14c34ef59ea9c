#include "platform/cgroup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/testing/as_nobody.h"
#include "base/testing/proc_alive.h"
#include "base/testing/temp_dir.h"

extern char** environ;

namespace platform {
namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) { return base::testing::processAlive(pid); }

std::string leafName() { return "cgroup-test-" + std::to_string(::getpid()); }

TEST(CgroupTest, OwnDirectoryIsAFolderOfTheHierarchy) {
  auto dir = ownCgroupV2Dir();
  if (!dir) GTEST_SKIP() << "no cgroup v2 here: " << dir.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((*dir + "/cgroup.procs").c_str(), &st), 0) << *dir;
}

// The tree killed at once: a shell started in the leaf, a child that left its
// session with setsid and a child that lost its parent all go with it.
TEST(CgroupTest, LeafHoldsAndKillsAWholeTree) {
  auto leaf = CgroupLeaf::create(leafName());
  if (!leaf) GTEST_SKIP() << "no writable cgroup v2 leaf here: " << leaf.error().message();
  const std::string path = leaf->path();
  base::TempDir tmp;
  const std::string pids = tmp.join("pids");

  // Held at a pipe until it is in the leaf, as the shell supervisor is.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, gate[0], 0);
  posix_spawn_file_actions_addclose(&actions, gate[1]);
  const std::string script = "read go; (setsid sleep 300 & echo $! >> " + pids +
                             "); (sleep 300 & echo $! >> " + pids + "); echo $$ >> " + pids +
                             "; exec sleep 300";
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>(script.c_str()), nullptr};
  pid_t shell = -1;
  ASSERT_EQ(::posix_spawn(&shell, "/bin/sh", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(gate[0]);
  ASSERT_TRUE(leaf->add(shell)) << "add";
  ASSERT_EQ(::write(gate[1], "1\n", 2), 2);
  ::close(gate[1]);

  std::vector<pid_t> tree;
  for (int i = 0; i < 500 && tree.size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
    tree.clear();
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) tree.push_back(pid);
  }
  ASSERT_EQ(tree.size(), 3u);
  auto count = leaf->processCount();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);  // the shell (now sleep) and the two sleeps

  ASSERT_TRUE(leaf->kill());
  int status = 0;
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(leaf->remove());
  for (pid_t pid : tree) EXPECT_FALSE(alive(pid)) << pid;
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(leaf->path().empty());
}

// A child given the leaf's folder is in it when it runs: read by the child
// itself, and listed by the leaf, with nothing written to cgroup.procs by us.
// Both where the kernel starts it there and where the child moves itself
// (forced here, as on a kernel without that start), for a child that shares our
// memory until it execs and one that is forked to become another user.
TEST(CgroupTest, ChildStartsInTheLeafItIsGiven) {
  struct childCase {
    bool direct;
    bool asNobody;
  };
  for (const auto [direct, asNobody] : {childCase{true, false}, childCase{false, false},
                                        childCase{true, true}, childCase{false, true}}) {
    SCOPED_TRACE(std::string(direct ? "started there" : "moved there") +
                 (asNobody ? ", as nobody" : ""));
    if (asNobody && ::geteuid() != 0) continue;
    auto leaf = CgroupLeaf::create(leafName());
    if (!leaf) GTEST_SKIP() << "no writable cgroup v2 leaf here: " << leaf.error().message();
    auto own = ownCgroupV2Dir();
    ASSERT_TRUE(own);
    base::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "cat /proc/self/cgroup; read wait"};
    options.cgroupFd = leaf->dirFd();
    if (asNobody) options.asUser = static_cast<int>(base::testing::kNobody);
    options.stdinMode = options.stdoutMode = base::StdioMode::kPipe;
    base::setDirectCgroupStarts(direct);
    auto child = base::Process::spawn(options);
    base::setDirectCgroupStarts(true);
    ASSERT_TRUE(child) << child.error().message();
    std::string seen;
    char buf[512];
    for (ssize_t n; seen.find('\n') == std::string::npos &&
                    (n = ::read(child->stdoutFd().get(), buf, sizeof buf)) > 0;) {
      seen.append(buf, static_cast<size_t>(n));
    }
    const std::string leafRel = leaf->path().substr(own->size());
    EXPECT_NE(seen.find("0::" + leafRel + "\n"), std::string::npos) << seen;
    std::ifstream procs(leaf->path() + "/cgroup.procs");
    std::string listed;
    std::getline(procs, listed);
    EXPECT_EQ(listed, std::to_string(child->pid()));
    child->closeStdin();
    EXPECT_TRUE(child->wait().exited);
    ASSERT_TRUE(leaf->remove());
  }
}

// A folder that is no cgroup cannot hold the child: the start fails, and
// nothing of the program runs.
TEST(CgroupTest, ChildIsNotStartedOutsideAFolderThatCannotHoldIt) {
  base::TempDir tmp;
  const std::string ran = tmp.join("ran");
  base::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "started there" : "moved there");
    base::SpawnOptions options;
    options.argv = {"/bin/touch", ran};
    options.cgroupFd = dir.get();
    base::setDirectCgroupStarts(direct);
    auto child = base::Process::spawn(options);
    base::setDirectCgroupStarts(true);
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().message().find("cgroup"), std::string::npos) << child.error().message();
    EXPECT_NE(::access(ran.c_str(), F_OK), 0);
  }
}

TEST(CgroupTest, BadNamesAreRefused) {
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(CgroupLeaf::create(name)) << name;
}

}  // namespace
}  // namespace platform
