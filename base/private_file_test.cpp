#include "base/private_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "base/testing/as_nobody.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace base {
namespace {

using testing::inChild;
using testing::kNobody;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void putFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST(PrivateFileTest, EnsurePrivateDirMakesEveryNewFolder0700WhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0277}) {
    TempDir tmp;
    ScopedUmask umask(mask);
    ASSERT_TRUE(ensurePrivateDir(tmp.join("a/b/c"))) << std::oct << mask;
    for (const char* dir : {"a", "a/b", "a/b/c"}) {
      EXPECT_EQ(modeOf(tmp.join(dir)), 0700u) << dir << " umask " << std::oct << mask;
    }
  }
}

TEST(PrivateFileTest, EnsurePrivateDirLeavesExistingFoldersAsTheyAre) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.join("shared").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.join("shared").c_str(), 0755), 0);

  ASSERT_TRUE(ensurePrivateDir(tmp.join("shared/own/")));
  EXPECT_EQ(modeOf(tmp.join("shared")), 0755u);
  EXPECT_EQ(modeOf(tmp.join("shared/own")), 0700u);

  ASSERT_TRUE(ensurePrivateDir(tmp.join("shared")));
  EXPECT_EQ(modeOf(tmp.join("shared")), 0755u);
}

TEST(PrivateFileTest, EnsurePrivateDirRefusesAFileInTheWay) {
  TempDir tmp;
  putFile(tmp.join("f"), "x");
  for (const std::string& path : {tmp.join("f"), tmp.join("f/sub/deeper")}) {
    auto s = ensurePrivateDir(path);
    ASSERT_FALSE(s) << path;
    EXPECT_TRUE(s.error().hasErrno(ENOTDIR)) << s.error().message();
    EXPECT_EQ(s.error().message(), "mkdir " + tmp.join("f") + ": Not a directory");
  }
  EXPECT_EQ(contentOf(tmp.join("f")), "x");
}

TEST(PrivateFileTest, WritePrivateFileMakesA0600FileInPrivateFolders) {
  TempDir tmp;
  ScopedUmask umask(0);
  const std::string path = tmp.join("state/nested/settings.json");
  ASSERT_TRUE(writePrivateFile(path, "{\"a\":1}"));
  EXPECT_EQ(contentOf(path), "{\"a\":1}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp.join("state")), 0700u);
  EXPECT_EQ(modeOf(tmp.join("state/nested")), 0700u);
}

TEST(PrivateFileTest, WritePrivateFileReplacesOldContentAndLeavesNoTemporary) {
  TempDir tmp;
  const std::string path = tmp.join("data.bin");
  putFile(path, "old content that is longer", 0644);
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);

  ASSERT_TRUE(writePrivateFile(path, big));
  EXPECT_EQ(contentOf(path), big);
  EXPECT_EQ(modeOf(path), 0600u);  // an older, wider mode is not kept
  ASSERT_TRUE(writePrivateFile(path, ""));
  EXPECT_EQ(contentOf(path), "");
  EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"data.bin"});
}

TEST(PrivateFileTest, FailedWriteKeepsOldContentAndRemovesTemporary) {
  TempDir tmp;
  const std::string path = tmp.join("state.json");
  putFile(path, "old", 0600);
  // A file-size limit makes the write fail half way, as a full disk would.
  std::string text = inChild(
      [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto s = writePrivateFile(path, std::string(5000, 'n'));
        return s ? std::string("written") : s.error().message();
      },
      /*asNobody=*/false);
  EXPECT_NE(text.find("File too large"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("write " + tmp.join(".state.json.tmp-"), 0), 0u) << text;
  EXPECT_EQ(contentOf(path), "old");
  EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"state.json"});
}

TEST(PrivateFileTest, FailedRenameOntoAFolderLeavesNoTemporary) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.join("target").c_str(), 0700), 0);
  auto s = writePrivateFile(tmp.join("target"), "data");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("rename ", 0), 0u) << s.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(tmp.join("target")));
  EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"target"});
}

TEST(PrivateFileTest, ReplacesASymlinkInsteadOfWritingThroughIt) {
  TempDir tmp;
  putFile(tmp.join("elsewhere.txt"), "keep");
  ASSERT_EQ(::symlink(tmp.join("elsewhere.txt").c_str(), tmp.join("link").c_str()), 0);
  ASSERT_TRUE(writePrivateFile(tmp.join("link"), "new"));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(tmp.join("link"))));
  EXPECT_EQ(contentOf(tmp.join("link")), "new");
  EXPECT_EQ(contentOf(tmp.join("elsewhere.txt")), "keep");
}

TEST(PrivateFileTest, RefusalsNameTheOperationAndThePath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the subject as nobody";
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  putFile(tmp.join("secret"), "s", 0600);

  std::string text = inChild(
      [&] {
        std::string out;
        auto w = writePrivateFile(tmp.join("state.json"), "x");
        out += (w ? "written" : w.error().message()) + "\n";
        auto r = readFileCapped(tmp.join("secret"), 100);
        out += (r ? "read" : r.error().message()) + "\n";
        auto d = ensurePrivateDir(tmp.join("sub"));
        out += (d ? "made" : d.error().message()) + "\n";
        return out;
      },
      /*asNobody=*/true);

  std::istringstream lines(text);
  std::string write, read, mkdir;
  std::getline(lines, write);
  std::getline(lines, read);
  std::getline(lines, mkdir);
  EXPECT_EQ(write.rfind("open " + tmp.join(".state.json.tmp-"), 0), 0u) << write;
  EXPECT_NE(write.find(": Permission denied"), std::string::npos) << write;
  EXPECT_EQ(read, "open " + tmp.join("secret") + ": Permission denied");
  EXPECT_EQ(mkdir, "mkdir " + tmp.join("sub") + ": Permission denied");
  EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"secret"});
}

TEST(PrivateFileTest, WriteFileAtomicSetsExactlyTheGivenMode) {
  TempDir tmp;
  ScopedUmask umask(0077);
  for (mode_t mode : {0600, 0640, 0755}) {
    const std::string path = tmp.join("f" + std::to_string(mode));
    ASSERT_TRUE(writeFileAtomic(path, "x", mode));
    EXPECT_EQ(modeOf(path), mode) << std::oct << mode;
  }
}

TEST(PrivateFileTest, WriteFileAtomicNeedsAnExistingFolder) {
  TempDir tmp;
  auto s = writeFileAtomic(tmp.join("missing/f"), "x", 0644);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().isNotExist()) << s.error().message();
  EXPECT_FALSE(std::filesystem::exists(tmp.join("missing")));
}

TEST(PrivateFileTest, ReadFileCappedReadsUpToTheCapAndRefusesTheRest) {
  TempDir tmp;
  putFile(tmp.join("ten"), "0123456789");
  putFile(tmp.join("empty"), "");
  ASSERT_EQ(::mkdir(tmp.join("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(tmp.join("fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    size_t cap;
    std::optional<std::string> want;  // nullopt: an error
    std::string error;
  } cases[] = {
      {"ten", 10, "0123456789", ""},
      {"ten", 9, std::nullopt, "read " + tmp.join("ten") + ": file is larger than 9 bytes"},
      {"empty", 0, "", ""},
      {"missing", 10, std::nullopt, "open " + tmp.join("missing") + ": No such file or directory"},
      {"dir", 10, std::nullopt, "read " + tmp.join("dir") + ": Is a directory"},
      {"fifo", 10, std::nullopt, "read " + tmp.join("fifo") + ": not a regular file"},
  };
  for (const Case& c : cases) {
    auto got = readFileCapped(tmp.join(c.name), c.cap);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_TRUE(readFileCapped(tmp.join("missing"), 1).error().isNotExist());
}

TEST(TempDirTest, EachIsNewAndRemovedWithLockedDownContents) {
  std::string first;
  {
    TempDir a;
    TempDir b;
    first = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    ASSERT_EQ(::mkdir(a.join("locked").c_str(), 0700), 0);
    putFile(a.join("locked/file"), "x", 0000);
    ASSERT_EQ(::chmod(a.join("locked").c_str(), 0000), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(first));
}

TEST(TempDirTest, LivesUnderTmpdir) {
  TempDir root;
  const char* old = ::getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  base::setEnvForTest("TMPDIR", root.path().c_str());
  {
    TempDir inner;
    EXPECT_EQ(inner.path().rfind(root.path() + "/", 0), 0u) << inner.path();
  }
  if (old != nullptr) {
    base::setEnvForTest("TMPDIR", saved.c_str());
  } else {
    base::setEnvForTest("TMPDIR", nullptr);
  }
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

}  // namespace
}  // namespace base
