#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

bool has(const FolderWatch::Changes& got, const std::string& path, bool folder, bool gone) {
  return std::any_of(got.changes.begin(), got.changes.end(), [&](const FolderWatch::Change& c) {
    return c.path == path && c.folder == folder && c.gone == gone;
  });
}

TEST(FolderWatchTest, TellsWhatWasMadeRemovedAndMovedInEachFolder) {
  base::TempDir tmp;
  const std::string dir = tmp.join("dir");
  fs::create_directories(dir + "/sub");
  fs::create_directory_symlink(dir, tmp.join("link"));
  auto watch = FolderWatch::create();
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(watch->add(tmp.path()));
  ASSERT_TRUE(watch->add(dir));
  // A folder reached through a link is the same watch, told under both paths.
  ASSERT_TRUE(watch->add(tmp.join("link")));
  ASSERT_TRUE(watch->add(dir + "/sub"));
  EXPECT_FALSE(watch->add(tmp.join("missing")));
  std::ofstream(dir + "/file") << "x";
  EXPECT_FALSE(watch->add(dir + "/file"));
  EXPECT_TRUE(watch->take().changes.size() >= 2);
  EXPECT_TRUE(watch->take().changes.empty());

  fs::create_symlink("/etc", dir + "/made");
  fs::rename(dir + "/file", dir + "/moved");
  fs::create_directory(dir + "/newdir");
  fs::remove(dir + "/sub");
  auto got = watch->take();
  EXPECT_FALSE(got.lost);
  EXPECT_TRUE(has(got, dir + "/made", false, false));
  EXPECT_TRUE(has(got, tmp.join("link") + "/made", false, false));
  EXPECT_TRUE(has(got, dir + "/file", false, true));
  EXPECT_TRUE(has(got, dir + "/moved", false, false));
  EXPECT_TRUE(has(got, dir + "/newdir", true, false));
  EXPECT_TRUE(has(got, dir + "/sub", true, true));

  // A folder moved away is told as itself gone.
  fs::rename(dir, tmp.join("elsewhere"));
  got = watch->take();
  EXPECT_TRUE(has(got, dir, true, true));
}

TEST(FolderWatchTest, AnOverflowedQueueSaysSomethingWasLost) {
  base::TempDir tmp;
  auto watch = FolderWatch::create();
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(watch->add(tmp.path()));
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // Each file made and removed is two changes.
  for (int i = 0; i <= limit / 2 + 16; ++i) {
    const std::string file = tmp.join("f" + std::to_string(i));
    std::ofstream(file) << "x";
    fs::remove(file);
  }
  EXPECT_TRUE(watch->take().lost);
  std::ofstream(tmp.join("after")) << "x";
  auto got = watch->take();
  EXPECT_FALSE(got.lost);
  EXPECT_TRUE(has(got, tmp.join("after"), false, false));
}

}  // namespace
}  // namespace platform
