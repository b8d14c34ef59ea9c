#include "platform/cgroup.h"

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

TEST(CgroupTest, BadNamesAreRefused) {
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(CgroupLeaf::create(name)) << name;
}

}  // namespace
}  // namespace platform
