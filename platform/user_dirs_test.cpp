#include "platform/user_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace platform {
namespace {

TEST(UserDirsTest, ReadsTheSettingsLinesAsTheDesktopDoes) {
  const std::string content =
      "# written by xdg-user-dirs-update\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/Old\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
      "XDG_DOWNLOAD_DIR=\"/data/dl\"\n"
      "# XDG_PICTURES_DIR=\"$HOME/commented\"\n"
      "XDG_DESKTOP_DIR=\"$HOME/\"\n"
      "XDG_PUBLICSHARE_DIR=\"$HOME\"\n"
      "XDG_MUSIC_DIR=\"Music\"\n"
      "XDG_VIDEOS_DIR=\"$HOMEWORK/Videos\"\n"
      "XDG_TEMPLATES_DIR=\"$HOME/a \\\"b\\\"\"\n"
      "  XDG_PROJECTS_DIR = \"$HOME/Proj\"\n"
      "XDG_ARCHIVE_DIR=\"/data/archive//\"\n"
      "XDG_BROKEN_DIR=\"/data/unterminated\n"
      "XDG_DIR=\"/data/nameless\"\n"
      "XDG_SCANS=\"/data/no-suffix\"\n";
  UserDirs dirs = UserDirs::parse(content, "/home/u");

  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"DOCUMENTS", "/home/u/Dokumente"},  // the later line wins
      {"DOWNLOAD", "/data/dl"},
      {"PICTURES", "fallback"},     // commented out
      {"DESKTOP", "fallback"},      // the home folder itself: switched off
      {"PUBLICSHARE", "fallback"},  // likewise
      {"MUSIC", "fallback"},        // neither under $HOME nor absolute
      {"VIDEOS", "fallback"},       // some other variable
      {"TEMPLATES", "/home/u/a \"b\""},
      {"PROJECTS", "/home/u/Proj"},
      {"ARCHIVE", "/data/archive"},
      {"BROKEN", "fallback"},
      {"", "fallback"},
      {"SCANS", "fallback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirs.get(c.name, "fallback"), c.want) << c.name;
  }
}

TEST(UserDirsTest, HomeBasedEntriesNeedAHome) {
  UserDirs dirs = UserDirs::parse(
      "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
      "XDG_DOWNLOAD_DIR=\"/data/dl\"\n",
      "");
  EXPECT_EQ(dirs.get("DOCUMENTS", "none"), "none");
  EXPECT_EQ(dirs.get("DOWNLOAD", "none"), "/data/dl");
  EXPECT_EQ(
      UserDirs::parse("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "/").get("DOCUMENTS", "none"),
      "/Documents");
}

TEST(UserDirsTest, LoadsTheFileAndTreatsAMissingOneAsEmpty) {
  base::TempDir tmp;
  std::ofstream(tmp.join("user-dirs.dirs")) << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  EXPECT_EQ(UserDirs::load(tmp.join("user-dirs.dirs"), "/home/u").get("PICTURES", "x"),
            "/home/u/Bilder");
  EXPECT_EQ(UserDirs::load(tmp.join("missing"), "/home/u").get("PICTURES", "x"), "x");
}

TEST(UserDirsTest, SettingsFileFollowsAnAbsoluteConfigHomeOnly) {
  const char* saved = ::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;

  base::setEnvForTest("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(userDirsFile("/home/u"), "/cfg/user-dirs.dirs");
  base::setEnvForTest("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(userDirsFile("/home/u"), "/home/u/.config/user-dirs.dirs");
  base::setEnvForTest("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(userDirsFile("/home/u"), "/home/u/.config/user-dirs.dirs");

  if (old) base::setEnvForTest("XDG_CONFIG_HOME", old->c_str());
}

TEST(UserDirsTest, DownloadFolderIsTheOneTheSettingsNameElseDownloads) {
  base::TempDir home;
  base::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(downloadDir(home.path()), home.path() + "/Downloads");
  std::filesystem::create_directories(home.join(".config"));
  std::ofstream(home.join(".config/user-dirs.dirs"))
      << "XDG_DOWNLOAD_DIR=\"$HOME/Descărcări\"\n";
  EXPECT_EQ(downloadDir(home.path()), home.path() + "/Descărcări");
  EXPECT_EQ(downloadDir(""), "");
}

}  // namespace
}  // namespace platform
