#include "platform/screens.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "testing/recorder_program.h"
#include "testing/webhost/xvfb_display.h"

namespace platform {
namespace {

using base::ScopedEnv;
using testing_peers::RecorderProgram;

TEST(ParseMonitorListTest, ReadsEveryMonitorLine) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::vector<Monitor>> want;  // nullopt: an error
  } cases[] = {
      {"two monitors, the second left of the first",
       "Monitors: 2\n"
       " 0: +*DP-1 1920/527x1080/296+0+0  DP-1\n"
       " 1: +HDMI-1 1280/340x1024/270-1280+56  HDMI-1\n",
       std::vector<Monitor>{{"DP-1", {0, 0, 1920, 1080}, 527, 296, true},
                            {"HDMI-1", {-1280, 56, 1280, 1024}, 340, 270, false}}},
      {"a monitor set up by hand spans two outputs",
       "Monitors: 1\n 0: *wide 3840/1054x1080/296+0+0  DP-1 DP-2\n",
       std::vector<Monitor>{{"wide", {0, 0, 3840, 1080}, 1054, 296, true}}},
      {"none", "Monitors: 0\n", std::vector<Monitor>{}},
      {"no header", " 0: +*DP-1 1920/527x1080/296+0+0  DP-1\n", std::nullopt},
      {"nothing at all", "", std::nullopt},
      {"a broken geometry", "Monitors: 1\n 0: +*DP-1 1920x1080+0+0  DP-1\n", std::nullopt},
      {"a negative width", "Monitors: 1\n 0: +*DP-1 -1920/527x1080/296+0+0  DP-1\n", std::nullopt},
      {"trailing text in the geometry", "Monitors: 1\n 0: +DP-1 1920/527x1080/296+0+0x  DP-1\n",
       std::nullopt},
      {"a line that is no monitor", "Monitors: 1\nCan't open display\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseMonitorList(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, *c.want) << c.name;
  }
}

TEST(ParseXftDpiTest, TheDesktopScaleOrTheBaseWhenUnset) {
  struct Case {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"", 96},
      {"Xft.antialias:\t1\nXft.hinting:\t1\n", 96},
      {"Xft.antialias:\t1\nXft.dpi:\t144\n", 144},
      {"Xft.dpi: 192", 192},
      {"Xft.dpi:\t96.6\n", 97},
      {"Xft.dpi:\tlarge\n", std::nullopt},
      {"Xft.dpi:\t0\n", std::nullopt},
      {"Xft.dpi:\t\n", std::nullopt},
      {"Xft.dpi:\t1e9\n", std::nullopt},
      {"Xft.dpiX:\t144\n", 96},
  };
  for (const auto& c : cases) EXPECT_EQ(parseXftDpi(c.text), c.want) << c.text;
}

const std::vector<Monitor> kTwo = {{"DP-1", {0, 0, 1920, 1080}, 527, 296, true},
                                   {"HDMI-1", {1920, 0, 1280, 1024}, 340, 270, false}};

TEST(ScreensFromTest, TheCurrentScreenIsTheOneTheWindowIsOn) {
  struct Case {
    const char* name;
    std::optional<Rect> window;
    int dpi;
    std::vector<bool> current;
  } cases[] = {
      {"inside the first", Rect{100, 100, 800, 600}, 96, {true, false}},
      {"mostly on the second", Rect{1800, 100, 800, 600}, 96, {false, true}},
      {"off every screen, nearest the second", Rect{4000, 2000, 100, 100}, 96, {false, true}},
      {"no window: the primary", std::nullopt, 96, {true, false}},
      // At twice the scale the browser's 1000 is 2000 physical pixels: the second.
      {"the window counts in scaled pixels", Rect{1000, 0, 300, 300}, 192, {false, true}},
  };
  for (const auto& c : cases) {
    ScreenList list = screensFrom(kTwo, c.dpi, c.window);
    ASSERT_TRUE(list.status.has_value()) << c.name;
    ASSERT_EQ(list.screens.size(), 2u) << c.name;
    EXPECT_EQ((std::vector<bool>{list.screens[0].isCurrent, list.screens[1].isCurrent}), c.current)
        << c.name;
  }
}

TEST(ScreensFromTest, SizesArePhysicalAndAtTheBaseScale) {
  ScreenList list = screensFrom(kTwo, 144, std::nullopt);
  ASSERT_TRUE(list.status.has_value());
  EXPECT_EQ(list.screens[0], (Screen{.isCurrent = true,
                                     .isPrimary = true,
                                     .width = 1920,
                                     .height = 1080,
                                     .size = {1280, 720},
                                     .physicalSize = {1920, 1080}}));
  // Integer division, as the page has always been told.
  EXPECT_EQ(list.screens[1].size, (Size{853, 682}));
  EXPECT_EQ(list.screens[1].physicalSize, (Size{1280, 1024}));
}

TEST(ScreensFromTest, AnUnreadableScaleListsEmptyScreensAndNamesEachMonitor) {
  ScreenList list = screensFrom(kTwo, base::fail("unable to get DPI for screen"), std::nullopt);
  EXPECT_EQ(list.screens, (std::vector<Screen>{Screen{}, Screen{}}));
  ASSERT_FALSE(list.status.has_value());
  EXPECT_EQ(list.status.error().message(),
            "2 errors encountered: [Error from monitor #1, unable to get DPI for screen "
            "Error from monitor #2, unable to get DPI for screen]");
}

TEST(ScreenJsonTest, CarriesTheKeysThePageRuntimeReads) {
  Screen s{.isCurrent = true,
           .isPrimary = false,
           .width = 1920,
           .height = 1080,
           .size = {1280, 720},
           .physicalSize = {1920, 1080}};
  EXPECT_EQ(screenJson(s).dump(),
            R"({"isCurrent":true,"isPrimary":false,"width":1920,"height":1080,)"
            R"("size":{"width":1280,"height":720},"physicalSize":{"width":1920,"height":1080}})");
}

TEST(XrandrScreensTest, WithoutAnXDisplayThereIsNothingToList) {
  base::TempDir dir;
  RecorderProgram xrandr(dir.path(), "xrandr", "exit 0");
  ScopedEnv display("DISPLAY", std::nullopt);
  ScreenList list = XrandrScreens(xrandr.path(), "xrdb").getAll(std::nullopt);
  EXPECT_TRUE(list.screens.empty());
  ASSERT_FALSE(list.status.has_value());
  EXPECT_NE(list.status.error().message().find("no X display"), std::string::npos);
  EXPECT_TRUE(xrandr.calls().empty());
}

TEST(XrandrScreensTest, FailuresOfTheProgramsAreReported) {
  base::TempDir dir;
  ScopedEnv display("DISPLAY", ":99");
  RecorderProgram broken(dir.path(), "xrandr-broken",
                         "echo \"Can't open display :99\" >&2; exit 1");
  RecorderProgram one(dir.path(), "xrandr-one",
                      "printf 'Monitors: 1\\n 0: +*DP-1 1920/527x1080/296+0+0  DP-1\\n'");
  RecorderProgram noXrdb(dir.path(), "xrdb-broken", "exit 1");

  ScreenList failed = XrandrScreens(broken.path(), noXrdb.path()).getAll(std::nullopt);
  ASSERT_FALSE(failed.status.has_value());
  EXPECT_NE(failed.status.error().message().find("Can't open display :99"), std::string::npos)
      << failed.status.error().message();
  EXPECT_TRUE(failed.screens.empty());

  ScreenList noScale = XrandrScreens(one.path(), noXrdb.path()).getAll(std::nullopt);
  ASSERT_FALSE(noScale.status.has_value());
  EXPECT_EQ(noScale.status.error().message(),
            "1 errors encountered: [Error from monitor #1, unable to get DPI for screen]");
  EXPECT_EQ(noScale.screens, std::vector<Screen>{Screen{}});
  EXPECT_EQ(one.calls(), (std::vector<std::vector<std::string>>{{"--listmonitors"}}));
  EXPECT_EQ(noXrdb.calls(), (std::vector<std::vector<std::string>>{{"-nocpp", "-query"}}));
}

TEST(XrandrScreensTest, ListsTheScreensOfARealDisplay) {
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  if (::access("/usr/bin/xrandr", X_OK) != 0) GTEST_SKIP() << "xrandr is not installed";
  auto x = testing_peers::XvfbDisplay::start(1600, 900);
  ASSERT_TRUE(x.has_value()) << x.error().message();
  ScopedEnv display("DISPLAY", x->name());

  ScreenList list = XrandrScreens().getAll(Rect{10, 10, 400, 300});
  ASSERT_TRUE(list.status.has_value()) << list.status.error().message();
  ASSERT_EQ(list.screens.size(), 1u);
  EXPECT_EQ(list.screens[0].physicalSize, (Size{1600, 900}));
  EXPECT_EQ(list.screens[0].size, (Size{1600, 900}));
  EXPECT_TRUE(list.screens[0].isCurrent);

  // A desktop at twice the scale: the same screen is half as large in logical pixels.
  base::SpawnOptions merge;
  merge.argv = {"xrdb", "-nocpp", "-merge"};
  auto merged = base::runCapture(merge, "Xft.dpi: 192\n", 4096, 4096, std::chrono::seconds(10));
  ASSERT_TRUE(merged.has_value() && merged->status.code == 0)
      << (merged ? merged->err : merged.error().message());
  list = XrandrScreens().getAll(std::nullopt);
  ASSERT_TRUE(list.status.has_value()) << list.status.error().message();
  EXPECT_EQ(list.screens[0].size, (Size{800, 450}));
  EXPECT_EQ(list.screens[0].physicalSize, (Size{1600, 900}));
}

}  // namespace
}  // namespace platform
