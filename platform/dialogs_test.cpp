#include "platform/dialogs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "testing/recorder_program.h"

namespace platform {
namespace {

using testing_peers::RecorderProgram;

using base::ScopedEnv;

TEST(DialogsTest, ZenityAsksForOneFolderUnderTheGivenTitle) {
  base::TempDir tmp;
  RecorderProgram zenity(tmp.path(), "zenity", "printf '/home/u/My Folder\\n'");
  auto chosen = ZenityDialogs(zenity.path()).chooseFolder("Alege un folder");
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
  EXPECT_EQ(*chosen, "/home/u/My Folder");
  EXPECT_EQ(zenity.calls(), (std::vector<std::vector<std::string>>{
                                {"--file-selection", "--directory", "--title=Alege un folder"}}));
}

TEST(DialogsTest, ZenityOutcomes) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"cancel", "exit 1", ""},
      {"only the final line feed is dropped", "printf '/data/trailing \\n'", "/data/trailing "},
      {"dialog failure", "echo 'cannot open display' >&2; exit 255", std::nullopt},
      {"timeout status", "exit 5", std::nullopt},
      {"killed", "kill -9 $$", std::nullopt},
  };
  for (const Case& c : cases) {
    base::TempDir tmp;
    RecorderProgram zenity(tmp.path(), "zenity", c.script);
    auto chosen = ZenityDialogs(zenity.path()).chooseFolder("t");
    if (c.want) {
      ASSERT_TRUE(chosen.has_value()) << c.name << ": " << chosen.error().message();
      EXPECT_EQ(*chosen, *c.want) << c.name;
    } else {
      EXPECT_FALSE(chosen.has_value()) << c.name << ": chose " << *chosen;
    }
  }
}

TEST(DialogsTest, MissingZenityIsAnErrorNotAChoice) {
  base::TempDir tmp;
  EXPECT_FALSE(ZenityDialogs(tmp.join("zenity")).chooseFolder("t").has_value());
}

TEST(DialogsTest, WithoutADisplayEveryQuestionIsAnError) {
  EXPECT_FALSE(NoDialogs().chooseFolder("t").has_value());

  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", "");
  EXPECT_FALSE(hasDisplay());
  EXPECT_FALSE(desktopDialogs()->chooseFolder("t").has_value());
}

TEST(DialogsTest, EitherDisplayVariableCountsAsADisplay) {
  {
    ScopedEnv display("DISPLAY", ":0");
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_TRUE(hasDisplay());
  }
  {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_TRUE(hasDisplay());
  }
}

}  // namespace
}  // namespace platform
