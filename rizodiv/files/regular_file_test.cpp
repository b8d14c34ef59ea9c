#include "rizodiv/files/regular_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/testing/as_nobody.h"
#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/files/file_services.h"

namespace rizodiv::files {
namespace {

void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class RegularFileTest : public ::testing::Test {
 protected:
  base::TempDir tmp;
  base::ContextPtr ctx = base::background();
};

TEST_F(RegularFileTest, FoldersPipesAndDevicesAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkdir(tmp.join("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(tmp.join("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(tmp.join("dir").c_str(), tmp.join("to-dir").c_str()), 0);
  for (const std::string& path :
       {tmp.join("dir"), tmp.join("fifo"), tmp.join("to-dir"), std::string("/dev/null")}) {
    auto read = readRegularFile(*ctx, path);
    ASSERT_FALSE(read) << path;
    EXPECT_TRUE(read.error().is(kNotRegularFile)) << path;
    EXPECT_EQ(read.error().message(), "Only regular files may be read or written");

    auto wrote = writeRegularFile(*ctx, path, "data");
    ASSERT_FALSE(wrote) << path;
    EXPECT_TRUE(wrote.error().is(kNotRegularFile)) << path;

    auto opened = openRegularFile(path, O_WRONLY | O_CREAT, 0644);
    ASSERT_FALSE(opened) << path;
    EXPECT_TRUE(opened.error().is(kNotRegularFile)) << path;
  }
  EXPECT_TRUE(S_ISFIFO(modeOf(tmp.join("fifo"))));
  EXPECT_TRUE(S_ISLNK(modeOf(tmp.join("to-dir"))));
  EXPECT_TRUE(entries(tmp.join("dir")).empty());
}

TEST_F(RegularFileTest, LinkToARegularFileIsFollowedForReadsAndWrites) {
  spit(tmp.join("real.txt"), "old");
  ASSERT_EQ(::symlink("real.txt", tmp.join("link.txt").c_str()), 0);

  EXPECT_EQ(readRegularFile(*ctx, tmp.join("link.txt")).value_or("?"), "old");
  ASSERT_TRUE(writeRegularFile(*ctx, tmp.join("link.txt"), "new"));
  EXPECT_EQ(base::fileContents(tmp.join("real.txt")), "new");
  EXPECT_TRUE(S_ISLNK(modeOf(tmp.join("link.txt"))));
}

TEST_F(RegularFileTest, WriteThroughALinkToNothingIsRefused) {
  ASSERT_EQ(::symlink(tmp.join("elsewhere/target").c_str(), tmp.join("dangling").c_str()), 0);
  auto wrote = writeRegularFile(*ctx, tmp.join("dangling"), "x");
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().is(kNotRegularFile));
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"dangling"}));
}

TEST_F(RegularFileTest, ReadsUpToExactlyTenMebibytes) {
  const std::string exact = tmp.join("exact"), over = tmp.join("over");
  spit(exact, std::string(10485760, 'a'));
  spit(over, std::string(10485761, 'a'));
  auto whole = readRegularFile(*ctx, exact);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 10485760u);

  auto refused = readRegularFile(*ctx, over);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kFileTooLarge));
  EXPECT_EQ(refused.error().message(), "File too large (max 10MB)");
}

TEST_F(RegularFileTest, MissingFileReadsAsNotExist) {
  auto read = readRegularFile(*ctx, tmp.join("missing"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().isNotExist());
}

TEST_F(RegularFileTest, WriteCreatesParentsAndReplacesTheWholeContentKeepingTheMode) {
  const std::string deep = tmp.join("a/b/c.txt");
  ASSERT_TRUE(writeRegularFile(*ctx, deep, "first, longer content"));
  EXPECT_TRUE(S_ISDIR(modeOf(tmp.join("a/b"))));
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(deep) & 0777, 0644 & ~mask);

  ASSERT_EQ(::chmod(deep.c_str(), 0600), 0);
  ASSERT_TRUE(writeRegularFile(*ctx, deep, "short"));
  EXPECT_EQ(base::fileContents(deep), "short");
  EXPECT_EQ(modeOf(deep) & 0777, 0600u);
  EXPECT_EQ(entries(tmp.join("a/b")), (std::vector<std::string>{"c.txt"}));
}

TEST_F(RegularFileTest, WriteThatFailsHalfwayLeavesTheOldContent) {
  const std::string path = tmp.join("keep.txt");
  spit(path, "precious");

  // A file size limit makes the write of the new content fail after its first
  // 4 KiB, as a full disk would; it binds root too.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto wrote = writeRegularFile(*ctx, path, std::string(8192, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().hasErrno(EFBIG)) << wrote.error().message();
  EXPECT_EQ(base::fileContents(path), "precious");
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"keep.txt"}));
}

TEST_F(RegularFileTest, EndedContextStopsBothBeforeTheFileIsTouched) {
  auto [ended, cancel] = base::withCancel(base::background());
  cancel();
  spit(tmp.join("f"), "x");

  auto read = readRegularFile(*ended, tmp.join("f"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(base::kCanceled));

  auto wrote = writeRegularFile(*ended, tmp.join("new/g"), "y");
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().is(base::kCanceled));
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"f"}));
}

TEST_F(RegularFileTest, OpenWithCreateMakesANewRegularFile) {
  auto fd = openRegularFile(tmp.join("log"), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_EQ(::write(fd->get(), "line\n", 5), 5);
  EXPECT_EQ(base::fileContents(tmp.join("log")), "line\n");
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(RegularFileTest, HistoryFilesOpenOnlyInsideTheirRoot) {
  // root/ holds f, sub/g, and links that stay inside or lead out.
  const std::string root = tmp.join("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  spit(root + "/f", "F");
  spit(root + "/sub/g", "G");
  spit(tmp.join("outside"), "OUT");
  ASSERT_EQ(::symlink("sub/g", (root + "/to-g").c_str()), 0);
  ASSERT_EQ(::symlink("../f", (root + "/sub/up-f").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (root + "/sub-link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.join("outside").c_str(), (root + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (root + "/rel-out").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", (root + "/sub/deep-out").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);

  base::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(rootFd.valid());
  auto contentOf = [&](const std::string& name) -> std::string {
    auto fd = openHistoryFile(rootFd.get(), name);
    if (!fd) return "refused: " + fd.error().message();
    char buf[16] = {};
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    return n < 0 ? std::string("unreadable") : std::string(buf, static_cast<size_t>(n));
  };
  struct Case {
    std::string name;
    std::string want;  // the content, or a prefix of the refusal
  } cases[] = {
      {"f", "F"},
      {"sub/g", "G"},
      {"./sub/../f", "F"},
      {"to-g", "G"},
      {"sub/up-f", "F"},
      {"sub-link/g", "G"},
      {"../outside", "refused: open ../outside: path escapes from parent"},
      {"sub/../../outside", "refused: open sub/../../outside: path escapes from parent"},
      {tmp.join("outside"), "refused: open " + tmp.join("outside") + ": path escapes from parent"},
      {"abs", "refused: open abs: path escapes from parent"},
      {"rel-out", "refused: open rel-out: path escapes from parent"},
      {"sub/deep-out", "refused: open sub/deep-out: path escapes from parent"},
      {"missing", "refused: open missing: No such file or directory"},
      {"f/x", "refused: open f/x: Not a directory"},
      {"pipe", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contentOf(c.name), c.want) << c.name;
}

TEST_F(RegularFileTest, ContentsAreCappedByWhatIsReadNotBySize) {
  // A file that grew after its size was taken: the reader itself stops one byte
  // past the cap and answers the sentinel, never a partial content.
  spit(tmp.join("grown"), std::string(10485761, 'g'));
  base::UniqueFd fd(::open(tmp.join("grown").c_str(), O_RDONLY | O_CLOEXEC));
  auto read = readFileContents(*ctx, fd.get());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(kFileTooLarge));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10485761);

  spit(tmp.join("exact"), std::string(10485760, 'e'));
  base::UniqueFd exact(::open(tmp.join("exact").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(readFileContents(*ctx, exact.get()).value_or("").size(), 10485760u);
}

TEST_F(RegularFileTest, ContentsOfAFileLongerThanItsSizeAreReadWhole) {
  // A size of zero that is not the content's (as the kernel's own files give)
  // leaves the reader growing its answer as it reads, within the cap.
  base::UniqueFd fd(::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto read = readFileContents(*ctx, fd.get());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_GT(read->size(), 65536u);  // past the first chunk
  EXPECT_EQ(read->find('\0'), std::string::npos);
  EXPECT_EQ(read->back(), '\n');

  base::UniqueFd capped(::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC));
  auto over = readFileContents(*ctx, capped.get(), 30000);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(kFileTooLarge));
}

TEST_F(RegularFileTest, ContentsHonourAGivenCap) {
  // A cap of a caller's own: up to it the whole content, one byte past it the
  // sentinel, with the reader stopped right there; a cap across a chunk boundary
  // and the empty cap behave alike.
  struct Case {
    size_t size, cap;
    bool fits;
  };
  const Case cases[] = {
      {0, 0, true},         {1, 0, false},         {512, 512, true},        {513, 512, false},
      {65536, 65536, true}, {65537, 65536, false}, {200000, 131073, false}, {131073, 131073, true},
  };
  for (const Case& c : cases) {
    spit(tmp.join("f"), std::string(c.size, 'c'));
    base::UniqueFd fd(::open(tmp.join("f").c_str(), O_RDONLY | O_CLOEXEC));
    auto read = readFileContents(*ctx, fd.get(), c.cap);
    if (c.fits) {
      ASSERT_TRUE(read) << c.size << "/" << c.cap;
      EXPECT_EQ(*read, std::string(c.size, 'c'));
    } else {
      ASSERT_FALSE(read) << c.size << "/" << c.cap;
      EXPECT_TRUE(read.error().is(kFileTooLarge));
      EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(c.cap + 1));
    }
  }
}

TEST_F(RegularFileTest, AStatusTakenBeforeTheReadOnlySizesTheAnswer) {
  // The caller's status may be out of date by the time of the read: whatever
  // size it gives, the answer is what the file holds, within the cap.
  const std::string content(70000, 'c');  // past the first chunk
  spit(tmp.join("f"), content);
  struct stat now {};
  ASSERT_EQ(::stat(tmp.join("f").c_str(), &now), 0);
  struct Case {
    const char* name;
    off_t size;
    mode_t mode;
  };
  const Case cases[] = {
      {"as it is", now.st_size, S_IFREG}, {"smaller then", 10, S_IFREG},
      {"empty then", 0, S_IFREG},         {"larger then", 1 << 20, S_IFREG},
      {"not a regular file", 0, S_IFDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat measured = now;
    measured.st_size = c.size;
    measured.st_mode = c.mode | 0644;
    base::UniqueFd fd(::open(tmp.join("f").c_str(), O_RDONLY | O_CLOEXEC));
    auto read = readFileContents(*ctx, fd.get(), measured);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, content);

    base::UniqueFd capped(::open(tmp.join("f").c_str(), O_RDONLY | O_CLOEXEC));
    auto over = readFileContents(*ctx, capped.get(), measured, content.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is(kFileTooLarge));
  }
}

TEST_F(RegularFileTest, ReaderTakesAtMostOneChunkAndStopsOnceTheContextEnds) {
  spit(tmp.join("f"), std::string(200000, 'x'));
  base::UniqueFd fd(::open(tmp.join("f").c_str(), O_RDONLY | O_CLOEXEC));
  auto [live, cancel] = base::withCancel(base::background());
  cancellableFileReader reader{*live, fd.get()};
  std::string buf(300000, '\0');
  EXPECT_EQ(reader.Read(buf.data(), buf.size()).value_or(0), 65536u);
  cancel();
  auto stopped = reader.Read(buf.data(), buf.size());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(base::kCanceled));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 65536);
}

TEST_F(RegularFileTest, PathFlippingBetweenFileAndFolderIsNeverOpenedAsAFolder) {
  // Another process swaps the name between a regular file and a folder as fast
  // as it can; whatever the open catches, it is a regular file or a refusal.
  // The flipper yields once the name is a file and once it is a folder: on a
  // single busy core the opener would otherwise run only where the flipper
  // happened to be preempted, and the folder lasts just two calls.
  const std::string path = tmp.join("flip");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string file = tmp.join("file"), dir = tmp.join("dir");
    while (!stop) {
      spit(file, "content");
      ::rename(file.c_str(), path.c_str());
      std::this_thread::yield();
      ::mkdir(dir.c_str(), 0755);
      ::unlink(path.c_str());
      ::rename(dir.c_str(), path.c_str());
      std::this_thread::yield();
      ::rmdir(path.c_str());
    }
  });
  int opened = 0, refused = 0;
  std::string wrong;
  // Until both outcomes were seen a good number of times (the flipper may start
  // late), within a bound.
  for (int i = 0; wrong.empty() && i < 2000000 && (i < 100000 || opened == 0 || refused == 0); ++i) {
    auto fd = openRegularFile(path, O_RDONLY, 0);
    if (fd) {
      struct stat st {};
      if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) wrong = "opened a non-file";
      ++opened;
    } else if (fd.error().is(kNotRegularFile)) {
      ++refused;
    } else if (!fd.error().isNotExist()) {
      wrong = fd.error().message();
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(wrong, "");
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(RegularFileTest, ExpectedDirectoryOpensOnlyWhileTheNameIsThatFolder) {
  ASSERT_EQ(::mkdir(tmp.join("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.join("b").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a", tmp.join("link").c_str()), 0);
  spit(tmp.join("f"), "x");
  base::UniqueFd root(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  struct stat expected {};
  ASSERT_EQ(::lstat(tmp.join("a").c_str(), &expected), 0);
  const base::Error changed = base::Error::sentinel("changed");

  auto opened = openExpectedDirectory(root.get(), "a", expected, changed, "open folder");
  ASSERT_TRUE(opened) << opened.error().message();
  struct stat own {};
  ASSERT_EQ(::fstat(opened->get(), &own), 0);
  EXPECT_EQ(own.st_ino, expected.st_ino);

  // Another folder, a link to the very folder, a file and a missing name.
  for (const char* name : {"b", "link", "f", "missing"}) {
    auto refused = openExpectedDirectory(root.get(), name, expected, changed, "open folder");
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().is(changed)) << name << ": " << refused.error().message();
  }

  // A failed open (no descriptor left, which binds root too) names the
  // operation and the folder.
  int probe = ::dup(root.get());
  ASSERT_GE(probe, 0);
  ::close(probe);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto failed = openExpectedDirectory(root.get(), "a", expected, changed, "open folder");
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is(changed));
  EXPECT_TRUE(failed.error().hasErrno(EMFILE)) << failed.error().message();
  EXPECT_EQ(failed.error().message(), "open folder a: " + std::string(std::strerror(EMFILE)));
}

TEST(PatchInternalPathTest, RecognisesStagingFoldersAndCreatedMarkersInAnyElement) {
  const std::string hex = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/work/.nimbrook-patch-" + hex + "-007/file.txt", true},
      {"/work/.NIMBROOK-PATCH-" + hex + "-123", true},
      {"/work/.nimbrook-patch-created-" + hex, true},
      {"C:\\work\\.nimbrook-patch-created-" + hex + "\\x", true},
      {"/work/.nimbrook-patch-" + hex + "-07", false},
      {"/work/.nimbrook-patch-" + hex + "-0007", false},
      {"/work/.nimbrook-patch-" + hex + "-0a7", false},
      {"/work/.nimbrook-patch-" + hex.substr(1) + "g-007", false},
      {"/work/.nimbrook-patch-created-" + hex + "0", false},
      {"/work/x.nimbrook-patch-created-" + hex, false},
      {"/work/notes.txt", false},
      {"", false},
      // A write's temporary file is hidden the same way.
      {"/work/.nimbrook-write-" + hex, true},
      {"/work/.NIMBROOK-WRITE-" + hex, true},
      {"/work/.nimbrook-write-" + hex.substr(1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(patchInternalPath(c.path), c.want) << c.path;
}

using base::testing::kNobody;
using base::testing::kNoGroup;

// Run as the unprivileged user when the tests run as root (CI).
std::string asUnprivileged(const std::function<std::string()>& fn) {
  return base::testing::inChild(fn, true);
}

struct fileFacts {
  std::string content;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  ino_t ino = 0;
  nlink_t links = 0;
};

fileFacts factsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {base::fileContents(path), st.st_uid, st.st_gid,
          st.st_mode & 07777,       st.st_ino, st.st_nlink};
}

// A write keeps what the file was, as a careful editor does, for the user who
// runs the program: what the file's own permission refuses is refused, the rest
// is written, keeping links, owner, group and mode (less setuid and setgid).
TEST(CarefulWriteTest, KeepsWhatTheFileWasForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up files of another user";
  base::TempDir tmp;
  const std::string root = tmp.join("share");
  ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  auto own = [](const std::string& path, gid_t gid, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> setUp;
    // Empty: the write succeeds.
    std::string error;
    std::function<void(const std::string& dir, const fileFacts& before, const fileFacts& after)>
        check;
  };
  const std::vector<Case> cases = {
      {"read-only file is refused",
       [&](const std::string& d) {
         spit(d + "/f", "old");
         own(d + "/f", kNoGroup, 0444);
       },
       "Permission denied",
       [](const std::string&, const fileFacts& before, const fileFacts& after) {
         EXPECT_EQ(after.content, "old");
         EXPECT_EQ(after.ino, before.ino);
       }},
      {"writable file in a read-only folder is written in place",
       [&](const std::string& d) {
         spit(d + "/f", "old content");
         own(d + "/f", kNoGroup, 0644);
         own(d, kNoGroup, 0555);
       },
       "",
       [](const std::string&, const fileFacts& before, const fileFacts& after) {
         EXPECT_EQ(after.content, "new");
         EXPECT_EQ(after.ino, before.ino);
         EXPECT_EQ(after.mode, 0644u);
       }},
      {"hard-linked file stays one file",
       [&](const std::string& d) {
         spit(d + "/f", "old");
         own(d + "/f", kNoGroup, 0644);
         ASSERT_EQ(::link((d + "/f").c_str(), (d + "/g").c_str()), 0);
       },
       "",
       [](const std::string& d, const fileFacts& before, const fileFacts& after) {
         EXPECT_EQ(after.ino, before.ino);
         EXPECT_EQ(after.links, 2u);
         EXPECT_EQ(base::fileContents(d + "/g"), "new");
       }},
      {"group the user cannot give keeps the file in place",
       [&](const std::string& d) {
         spit(d + "/f", "old");
         own(d + "/f", 0, 0664);
       },
       "",
       [](const std::string&, const fileFacts& before, const fileFacts& after) {
         EXPECT_EQ(after.gid, 0u);
         EXPECT_EQ(after.ino, before.ino);
       }},
      {"own file is replaced keeping owner, group and mode",
       [&](const std::string& d) {
         spit(d + "/f", "old");
         own(d + "/f", kNoGroup, 0640);
       },
       "",
       [](const std::string&, const fileFacts& before, const fileFacts& after) {
         EXPECT_NE(after.ino, before.ino);
         EXPECT_EQ(after.uid, kNobody);
         EXPECT_EQ(after.gid, kNoGroup);
         EXPECT_EQ(after.mode, 0640u);
       }},
      {"setuid and setgid are not kept on new content",
       [&](const std::string& d) {
         spit(d + "/f", "old");
         own(d + "/f", kNoGroup, 06755);
       },
       "",
       [](const std::string&, const fileFacts&, const fileFacts& after) {
         EXPECT_EQ(after.mode, 0755u);
       }},
      {"hard-linked setuid file loses the bits in place too",
       [&](const std::string& d) {
         spit(d + "/f", "old");
         own(d + "/f", kNoGroup, 04755);
         ASSERT_EQ(::link((d + "/f").c_str(), (d + "/g").c_str()), 0);
       },
       "",
       [](const std::string&, const fileFacts& before, const fileFacts& after) {
         EXPECT_EQ(after.ino, before.ino);
         EXPECT_EQ(after.mode, 0755u);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root + "/" + std::to_string(n++);
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    own(dir, kNoGroup, 0755);
    c.setUp(dir);
    const std::string path = dir + "/f";
    const fileFacts before = factsOf(path);
    const std::string error = asUnprivileged([&] {
      auto wrote = writeRegularFile(*base::background(), path, "new");
      return wrote ? std::string("ok") : wrote.error().message();
    });
    if (c.error.empty()) {
      EXPECT_EQ(error, "ok");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    const fileFacts after = factsOf(path);
    if (c.error.empty()) {
      EXPECT_EQ(after.content, "new");
    }
    c.check(dir, before, after);
    for (const std::string& name : entries(dir)) {
      EXPECT_FALSE(writeTempName(name)) << name;
    }
  }

  // A new file follows the umask of the program.
  const std::string fresh = root + "/fresh.txt";
  EXPECT_EQ(asUnprivileged([&] {
              ::umask(027);
              auto wrote = writeRegularFile(*base::background(), fresh, "x");
              return wrote ? std::string("ok") : wrote.error().message();
            }),
            "ok");
  EXPECT_EQ(factsOf(fresh).mode, 0640u);
  EXPECT_EQ(factsOf(fresh).uid, kNobody);
}

// What a crash between the note and the rename leaves is removed at the next
// start; the note's own folder and names of other shapes are left alone.
TEST(CarefulWriteTest, SweepRemovesTheTemporariesThatNotesName) {
  base::TempDir tmp;
  const std::string notes = tmp.join("notes"), share = tmp.join("share");
  ASSERT_EQ(::mkdir(notes.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(share.c_str(), 0755), 0);
  const std::string id(kWriteTempHexDigits, 'c');
  const std::string temp = share + "/" + std::string(kWriteTempPrefix) + id;
  spit(temp, "half");
  spit(notes + "/" + id, share);
  spit(share + "/kept.txt", "mine");
  // A note whose temporary is already gone.
  spit(notes + "/" + std::string(kWriteTempHexDigits, 'd'), share);
  // A write still running (here: in another process) holds its note locked.
  const std::string running(kWriteTempHexDigits, 'e');
  spit(share + "/" + std::string(kWriteTempPrefix) + running, "busy");
  spit(notes + "/" + running, share);
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t writer = ::fork();
  if (writer == 0) {
    int fd = ::open((notes + "/" + running).c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    char c = ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = ::write(held[1], &c, 1);
    n = ::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  sweepWriteTemps(notes);
  [[maybe_unused]] ssize_t n = ::write(release[1], &c, 1);
  ::waitpid(writer, nullptr, 0);
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
  EXPECT_EQ(entries(share),
            (std::vector<std::string>{std::string(kWriteTempPrefix) + running, "kept.txt"}));
  EXPECT_EQ(entries(notes), (std::vector<std::string>{running}));
}

}  // namespace
}  // namespace rizodiv::files
