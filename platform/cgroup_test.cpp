#include "platform/cgroup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing/as_nobody.h"
#include "base/testing/direct_cgroup_starts.h"
#include "base/testing/proc_alive.h"
#include "base/testing/refused_calls.h"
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

// The first line of `fd` (a child's output).
std::string firstLine(int fd) {
  std::string seen;
  char buf[512];
  for (ssize_t n; seen.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

// A child given the leaf's folder is in it when it runs: read by the child itself, and
// listed by the leaf, with nothing written to cgroup.procs by us. Where the kernel
// starts it there, the child's own move into the leaf is refused, and it is there all
// the same; where the kernel refuses that start (clone3 refused by a filter, as on a
// kernel without it), the child moves itself; with both refused it never runs. For a
// child that shares our memory until it execs and one that gets a copy of it to become
// another user.
TEST(CgroupTest, ChildStartsInTheLeafItIsGiven) {
  struct childCase {
    bool refuseStart;
    bool refuseMove;
    bool asNobody;
  };
  std::vector<childCase> cases;
  for (bool asNobody : {false, true}) {
    for (bool refuseStart : {false, true}) {
      for (bool refuseMove : {false, true}) cases.push_back({refuseStart, refuseMove, asNobody});
    }
  }
  for (const auto [refuseStart, refuseMove, asNobody] : cases) {
    SCOPED_TRACE(std::string(refuseStart ? "start in the leaf refused" : "started there") +
                 (refuseMove ? ", move refused" : "") + (asNobody ? ", as nobody" : ""));
    if (asNobody && ::geteuid() != 0) continue;
    auto leaf = CgroupLeaf::create(leafName());
    if (!leaf) GTEST_SKIP() << "no writable cgroup v2 leaf here: " << leaf.error().message();
    auto own = ownCgroupV2Dir();
    ASSERT_TRUE(own);
    base::TempDir tmp;
    const std::string ran = tmp.join("ran");
    base::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "touch " + ran + "; cat /proc/self/cgroup; read wait"};
    options.cgroupFd = leaf->dirFd();
    if (asNobody) {
      ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
      options.asUser = static_cast<int>(base::testing::kNobody);
    }
    options.stdinMode = options.stdoutMode = base::StdioMode::kPipe;
    std::vector<base::testing::RefusedCall> refused;
    if (refuseStart) refused.push_back({SYS_clone3, -1, 0, ENOSYS});
    // The child's move opens the leaf's cgroup.procs from the folder it was given.
    if (refuseMove) {
      refused.push_back({SYS_openat, 0, static_cast<uint32_t>(leaf->dirFd()), EACCES});
    }
    std::optional<base::Result<base::Process>> child;
    const std::string why =
        base::testing::withCallsRefused(refused, [&] { child = base::Process::spawn(options); });
    // The start forgets the refused clone3.
    base::testing::setDirectCgroupStarts(true);
    ASSERT_EQ(why, "");
    ASSERT_TRUE(child);
    if (refuseStart && refuseMove) {
      ASSERT_FALSE(*child);
      EXPECT_NE((*child).error().message().find("cgroup"), std::string::npos)
          << (*child).error().message();
      EXPECT_NE(::access(ran.c_str(), F_OK), 0);
      ASSERT_TRUE(leaf->remove());
      continue;
    }
    ASSERT_TRUE(*child) << (*child).error().message();
    base::Process& started = **child;
    const std::string seen = firstLine(started.stdoutFd().get());
    const std::string leafRel = leaf->path().substr(own->size());
    EXPECT_NE(seen.find("0::" + leafRel + "\n"), std::string::npos) << seen;
    std::ifstream procs(leaf->path() + "/cgroup.procs");
    std::string listed;
    std::getline(procs, listed);
    EXPECT_EQ(listed, std::to_string(started.pid()));
    started.closeStdin();
    EXPECT_TRUE(started.wait().exited);
    ASSERT_TRUE(leaf->remove());
  }
}

// A start waits for its child's exec without holding up the program's other starts,
// nor the bookkeeping of its children: here the child is frozen with its leaf before it
// can exec.
TEST(CgroupTest, AChildThatIsSlowToExecHoldsUpNoOtherStart) {
  auto leaf = CgroupLeaf::create(leafName());
  if (!leaf) GTEST_SKIP() << "no writable cgroup v2 leaf here: " << leaf.error().message();
  ASSERT_TRUE(std::ofstream(leaf->path() + "/cgroup.freeze") << "1");
  std::optional<base::Result<base::Process>> frozen;
  std::thread waiting([&] {
    base::SpawnOptions options;
    options.argv = {"/bin/true"};
    options.cgroupFd = leaf->dirFd();
    frozen = base::Process::spawn(options);
  });
  auto count = [&] {
    auto n = leaf->processCount();
    return n ? *n : 0;
  };
  for (int i = 0; i < 1000 && count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(count(), 1u);

  std::atomic<bool> done{false};
  std::thread other([&] {
    base::SpawnOptions options;
    options.argv = {"/bin/true"};
    auto quick = base::Process::spawn(options);
    EXPECT_TRUE(quick) << quick.error().message();
    if (quick) {
      EXPECT_TRUE(quick->wait().exited);
    }
    base::forgetStartedChild(-1);
    done = true;
  });
  // A wide margin for a loaded machine; the frozen child waits for it all.
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done) << "another start waited for a child that had not exec'd";
  ASSERT_TRUE(std::ofstream(leaf->path() + "/cgroup.freeze") << "0");
  other.join();
  waiting.join();
  ASSERT_TRUE(frozen && *frozen) << (frozen ? (*frozen).error().message() : "");
  EXPECT_TRUE((*frozen)->wait().exited);
  ASSERT_TRUE(leaf->remove());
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
    base::testing::setDirectCgroupStarts(direct);
    auto child = base::Process::spawn(options);
    base::testing::setDirectCgroupStarts(true);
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
