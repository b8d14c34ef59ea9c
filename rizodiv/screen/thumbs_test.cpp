#include "rizodiv/screen/thumbs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace rizodiv::screen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDay = 24h;
const base::TimePoint kNow = base::TimePoint{} + 20000 * kDay;

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Sets the file's modification time without following a final link.
void setModTime(const std::string& path, base::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void writeThumb(const std::string& path, size_t size, base::TimePoint mod) {
  writeFile(path, std::string(size, 'x'));
  setModTime(path, mod);
}

TEST(ThumbDirTest, LiesInTheProgramFolderOfAnAbsoluteHome) {
  base::TempDir home;
  base::ScopedEnv scoped("HOME", home.path());
  EXPECT_EQ(thumbDir(), home.path() + "/.nimbrook/rizodiv-shots");
}

TEST(ThumbDirTest, IsEmptyWhenHomeIsNotAbsolute) {
  base::ScopedEnv scoped("HOME", "relative/home");
  EXPECT_EQ(thumbDir(), "");
}

TEST(PruneThumbsTest, DeletesOnlyFilesOlderThanTheAgeLimit) {
  base::TempDir root;
  const std::string session = root.join("a1b2c3d4e5f6");
  writeThumb(session + "/1-rizodiv_click.jpg", 10, kNow - 7 * kDay - 1s);
  writeThumb(session + "/2-rizodiv_click.jpg", 10, kNow - 7 * kDay);
  writeThumb(session + "/3-rizodiv_key.jpg", 10, kNow - 1h);

  EXPECT_EQ(pruneThumbs(root.path(), kNow, 7 * kDay, 200 * 1024 * 1024), 1);
  EXPECT_FALSE(fs::exists(session + "/1-rizodiv_click.jpg"));
  EXPECT_TRUE(fs::exists(session + "/2-rizodiv_click.jpg"));
  EXPECT_TRUE(fs::exists(session + "/3-rizodiv_key.jpg"));
}

TEST(PruneThumbsTest, DeletesOldestFirstUntilTheTotalFitsAcrossSessions) {
  base::TempDir root;
  writeThumb(root.join("s1/1-a.jpg"), 100, kNow - 5h);  // oldest
  writeThumb(root.join("s2/1-b.jpg"), 100, kNow - 4h);
  writeThumb(root.join("s1/2-c.jpg"), 100, kNow - 3h);
  writeThumb(root.join("s2/2-d.jpg"), 100, kNow - 2h);

  // 400 bytes against a limit of 250: the two oldest go, 200 remain.
  EXPECT_EQ(pruneThumbs(root.path(), kNow, 7 * kDay, 250), 2);
  EXPECT_FALSE(fs::exists(root.join("s1/1-a.jpg")));
  EXPECT_FALSE(fs::exists(root.join("s2/1-b.jpg")));
  EXPECT_TRUE(fs::exists(root.join("s1/2-c.jpg")));
  EXPECT_TRUE(fs::exists(root.join("s2/2-d.jpg")));
}

TEST(PruneThumbsTest, TotalExactlyAtTheLimitIsKept) {
  base::TempDir root;
  writeThumb(root.join("s/1-a.jpg"), 100, kNow - 2h);
  writeThumb(root.join("s/2-b.jpg"), 100, kNow - 1h);
  EXPECT_EQ(pruneThumbs(root.path(), kNow, 7 * kDay, 200), 0);
}

TEST(PruneThumbsTest, ZeroLimitsDeleteNothing) {
  base::TempDir root;
  writeThumb(root.join("s/1-a.jpg"), 100, kNow - 365 * kDay);
  EXPECT_EQ(pruneThumbs(root.path(), kNow, base::Duration::zero(), 0), 0);
  EXPECT_TRUE(fs::exists(root.join("s/1-a.jpg")));
}

TEST(PruneThumbsTest, LeavesOtherNamesLooseFilesAndLinksAlone) {
  base::TempDir root;
  base::TempDir outside;
  const auto ancient = kNow - 365 * kDay;
  writeThumb(root.join("loose.jpg"), 10, ancient);
  writeThumb(root.join("s/1-a.JPG"), 10, ancient);
  writeThumb(root.join("s/2-a.jpeg"), 10, ancient);
  writeThumb(outside.join("target.jpg"), 10, ancient);
  fs::create_symlink(outside.join("target.jpg"), root.join("s/3-link.jpg"));
  // A "session folder" that is a link to a folder elsewhere is not entered.
  writeThumb(outside.join("dir/1-x.jpg"), 10, ancient);
  fs::create_directory_symlink(outside.join("dir"), root.join("linked-session"));

  EXPECT_EQ(pruneThumbs(root.path(), kNow, 7 * kDay, 1), 0);
  EXPECT_TRUE(fs::exists(root.join("loose.jpg")));
  EXPECT_TRUE(fs::exists(root.join("s/1-a.JPG")));
  EXPECT_TRUE(fs::exists(root.join("s/2-a.jpeg")));
  EXPECT_TRUE(fs::is_symlink(root.join("s/3-link.jpg")));
  EXPECT_TRUE(fs::exists(outside.join("target.jpg")));
  EXPECT_TRUE(fs::exists(outside.join("dir/1-x.jpg")));
  // The session folder still holds files, so it stays.
  EXPECT_TRUE(fs::is_directory(root.join("s")));
}

TEST(PruneThumbsTest, RemovesSessionFoldersLeftEmpty) {
  base::TempDir root;
  writeThumb(root.join("old/1-a.jpg"), 10, kNow - 30 * kDay);
  fs::create_directories(root.join("empty"));
  writeThumb(root.join("live/1-a.jpg"), 10, kNow - 1h);

  EXPECT_EQ(pruneThumbs(root.path(), kNow, 7 * kDay, 0), 1);
  EXPECT_FALSE(fs::exists(root.join("old")));
  EXPECT_FALSE(fs::exists(root.join("empty")));
  EXPECT_TRUE(fs::exists(root.join("live/1-a.jpg")));
}

TEST(PruneThumbsTest, MissingRootCountsNothing) {
  base::TempDir root;
  EXPECT_EQ(pruneThumbs(root.join("absent"), kNow, 7 * kDay, 1), 0);
}

class ThumbDataURLTest : public ::testing::Test {
 protected:
  std::string folder() const { return dir_.join("rizodiv-shots"); }
  std::string thumb(const std::string& name) const { return folder() + "/session/" + name; }

  base::TempDir dir_;
};

TEST_F(ThumbDataURLTest, ServesAPictureInsideTheFolder) {
  writeFile(thumb("1-rizodiv_click.jpg"), "\xff\xd8jpeg");
  EXPECT_EQ(thumbDataURLIn(folder(), thumb("1-rizodiv_click.jpg")),
            "data:image/jpeg;base64," + base::base64Encode("\xff\xd8jpeg"));
}

TEST_F(ThumbDataURLTest, ServesAFileOfExactlyTheSizeLimit) {
  writeFile(thumb("big.jpg"), std::string(kThumbMaxServedBytes, 'j'));
  EXPECT_FALSE(thumbDataURLIn(folder(), thumb("big.jpg")).empty());
}

TEST_F(ThumbDataURLTest, ServesThroughALinkThatStaysInside) {
  writeFile(thumb("1-a.jpg"), "pic");
  fs::create_symlink(thumb("1-a.jpg"), thumb("alias.jpg"));
  EXPECT_EQ(thumbDataURLIn(folder(), thumb("alias.jpg")),
            "data:image/jpeg;base64," + base::base64Encode("pic"));
}

TEST_F(ThumbDataURLTest, RefusesWhatIsNotAThumbnail) {
  writeFile(thumb("too-big.jpg"), std::string(kThumbMaxServedBytes + 1, 'j'));
  writeFile(thumb("empty.jpg"), "");
  writeFile(thumb("upper.JPG"), "pic");
  writeFile(thumb("other.png"), "pic");
  writeFile(dir_.join("shared/outside.jpg"), "pic");
  writeFile(dir_.join("rizodiv-shots-sibling/x.jpg"), "pic");
  fs::create_symlink(dir_.join("shared/outside.jpg"), thumb("escape.jpg"));
  fs::create_directories(thumb("folder.jpg"));
  ASSERT_EQ(::mkfifo(thumb("fifo.jpg").c_str(), 0600), 0);

  const struct {
    std::string name;
    std::string path;
  } cases[] = {
      {"over 4 MiB", thumb("too-big.jpg")},
      {"empty file", thumb("empty.jpg")},
      {"upper-case extension", thumb("upper.JPG")},
      {"other extension", thumb("other.png")},
      {"outside the folder", dir_.join("shared/outside.jpg")},
      {"sibling with the folder's name as prefix", dir_.join("rizodiv-shots-sibling/x.jpg")},
      {"link escaping the folder", thumb("escape.jpg")},
      {"dot-dot escaping the folder", folder() + "/session/../../shared/outside.jpg"},
      {"a folder", thumb("folder.jpg")},
      {"a fifo", thumb("fifo.jpg")},
      {"missing file", thumb("gone.jpg")},
      {"the folder itself", folder()},
      {"empty path", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thumbDataURLIn(folder(), c.path), "") << c.name;
  }
}

TEST_F(ThumbDataURLTest, RefusesEverythingWithoutAFolder) {
  writeFile(thumb("1-a.jpg"), "pic");
  EXPECT_EQ(thumbDataURLIn("", thumb("1-a.jpg")), "");
  EXPECT_EQ(thumbDataURLIn(dir_.join("no-such-folder"), thumb("1-a.jpg")), "");
}

}  // namespace
}  // namespace rizodiv::screen
