#include "base/file_status.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FileStatusTest, PathTextHelpers) {
  struct Case {
    std::string path, base, dir;
  } cases[] = {
      {"/a/b/c.txt", "c.txt", "/a/b"}, {"c.txt", "c.txt", "."}, {"/c", "c", "/"},
      {"/a/b/", "b", "/a/b"},          {"/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
  }
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
}

TEST(FileStatusTest, MissingPathIsNotExistAndNamesThePath) {
  auto st = statPath("/nonexistent-dir-xyz/file");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().isNotExist());
  EXPECT_EQ(st.error().message(), "stat /nonexistent-dir-xyz/file: No such file or directory");
  auto ls = lstatPath("/proc/self/exe");
  ASSERT_TRUE(ls.has_value());
  EXPECT_TRUE(ls->isSymlink);
  EXPECT_TRUE(statPath("/proc/self/exe")->isRegular);
  EXPECT_TRUE(statPath("/")->isDir);
}

}  // namespace
}  // namespace base
