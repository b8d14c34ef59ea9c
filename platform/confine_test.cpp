#include "platform/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/testing/temp_dir.h"

namespace platform {
namespace {

std::string errnoName(int rc) {
  if (rc >= 0) return "ok";
  if (errno == EPERM) return "EPERM";
  if (errno == EACCES) return "EACCES";
  return std::strerror(errno);
}

// Runs `probe` in a forked child after confining it, and answers what it wrote.
std::string confinedChild(std::string (*probe)(const std::string&), const std::string& arg) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string report = confineToHeldDescriptors() ? probe(arg) : "confine failed";
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return got;
}

// A confined process opens no file, makes no socket and starts no program,
// yet reads and writes what it already held.
TEST(ConfineTest, AConfinedProcessReachesOnlyWhatItHeld) {
  base::TempDir tmp;
  const std::string held = tmp.join("held.txt");
  {
    int fd = ::open(held.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "kept", 4), 4);
    ::close(fd);
  }
  auto probe = +[](const std::string& dir) {
    std::string r;
    r += "open=" + errnoName(::open("/etc/passwd", O_RDONLY));
    r += " openat=" + errnoName(::openat(AT_FDCWD, (dir + "/held.txt").c_str(), O_RDONLY));
    r += " create=" + errnoName(::open((dir + "/new").c_str(), O_WRONLY | O_CREAT, 0644));
    r += " inet=" + errnoName(::socket(AF_INET, SOCK_STREAM, 0));
    r += " unix=" + errnoName(::socket(AF_UNIX, SOCK_STREAM, 0));
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    r += " exec=" + errnoName(::execve("/bin/true", argv, nullptr));
    return r;
  };
  EXPECT_EQ(confinedChild(probe, tmp.path()),
            "open=EPERM openat=EPERM create=EPERM inet=EPERM unix=EPERM exec=EPERM");

  // Descriptors opened before stay usable.
  int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto reads = +[](const std::string& heldFd) {
    char buf[8] = {};
    return ::read(std::stoi(heldFd), buf, 4) == 4 ? std::string(buf) : "unread";
  };
  EXPECT_EQ(confinedChild(reads, std::to_string(fd)), "kept");
  ::close(fd);
}

// Where the kernel has Landlock, the file system itself is shut too: nothing is
// made, removed, renamed or cut down by path.
TEST(ConfineTest, LandlockShutsTheFileSystemWhereTheKernelHasIt) {
  if (landlockVersion() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  base::TempDir tmp;
  const std::string victim = tmp.join("victim.txt");
  {
    int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
  }
  auto probe = +[](const std::string& dir) {
    std::string r;
    r += "mkdir=" + errnoName(::mkdir((dir + "/d").c_str(), 0755));
    r += " unlink=" + errnoName(::unlink((dir + "/victim.txt").c_str()));
    r += " rename=" +
         errnoName(::rename((dir + "/victim.txt").c_str(), (dir + "/moved.txt").c_str()));
    r += " symlink=" + errnoName(::symlink("/etc/passwd", (dir + "/l").c_str()));
    return r;
  };
  EXPECT_EQ(confinedChild(probe, tmp.path()),
            "mkdir=EACCES unlink=EACCES rename=EACCES symlink=EACCES");
  struct stat st {};
  EXPECT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
}

}  // namespace
}  // namespace platform
