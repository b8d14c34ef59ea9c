#include "base/embedded.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/file_contents.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kRoot = "base/testdata/embed/";

std::string readSourceFile(const std::filesystem::path& path) {
  return base::fileContents(path.string());
}

std::vector<std::string> paths(const std::vector<EmbeddedFile>& files) {
  std::vector<std::string> out;
  for (const EmbeddedFile& file : files) out.emplace_back(file.path);
  return out;
}

TEST(EmbeddedTest, EveryFixtureFileComesBackByteExact) {
  const std::filesystem::path source = std::filesystem::path(RIZODIV_SOURCE_DIR) / kRoot;
  std::vector<std::string> onDisk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    const std::string path =
        std::string(kRoot) + entry.path().lexically_relative(source).generic_string();
    onDisk.push_back(path);
    SCOPED_TRACE(path);
    const auto data = embeddedFile(path);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, readSourceFile(entry.path()));
  }
  std::sort(onDisk.begin(), onDisk.end());
  EXPECT_EQ(paths(embeddedFiles(kRoot)), onDisk);
}

TEST(EmbeddedTest, KeepsBinaryContentAndEmptyFiles) {
  const auto binary = embeddedFile("base/testdata/embed/nested/data.bin");
  ASSERT_TRUE(binary.has_value());
  ASSERT_EQ(binary->size(), 263u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>((*binary)[i]), i);
  EXPECT_EQ(binary->substr(256), std::string_view("\0\0tail\0", 7));

  const auto empty = embeddedFile("base/testdata/embed/empty.txt");
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
}

TEST(EmbeddedTest, ListsFilesUnderAPrefixInPathOrder) {
  EXPECT_THAT(paths(embeddedFiles("base/testdata/embed/nested/")),
              ElementsAre("base/testdata/embed/nested/data.bin",
                          "base/testdata/embed/nested/deeper/note.md"));
  EXPECT_THAT(paths(embeddedFiles("base/testdata/embed/h")),
              ElementsAre("base/testdata/embed/hello.txt"));
  EXPECT_THAT(embeddedFiles("base/testdata/embed/missing/"), IsEmpty());

  const std::vector<EmbeddedFile> all = embeddedFiles();
  EXPECT_GE(all.size(), embeddedFiles(kRoot).size());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
}

TEST(EmbeddedTest, FindsOnlyExactStoredPaths) {
  EXPECT_TRUE(embeddedFile("base/testdata/embed/with space.txt").has_value());
  const std::string notFound[] = {
      "",
      "base/testdata/embed/missing.txt",
      "base/testdata/embed",
      "base/testdata/embed/",
      "base/testdata/embed/nested",
      "/base/testdata/embed/hello.txt",
      "./base/testdata/embed/hello.txt",
      "base/testdata/embed/./hello.txt",
      "base/testdata/embed/nested/../hello.txt",
      "base/testdata/embed//hello.txt",
      "base/testdata/embed/HELLO.txt",
      "base/testdata/embed/hello.txt/",
  };
  for (const std::string& path : notFound) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(embeddedFile(path).has_value());
  }
}

}  // namespace
}  // namespace base
