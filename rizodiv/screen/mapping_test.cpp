#include "rizodiv/screen/mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rizodiv::screen {
namespace {

TEST(TargetSizeTest, KeepsImagesWithinTheBudget) {
  const struct {
    int64_t budget;
    double w, h, scale;
    int pw, ph;
  } cases[] = {
      {1150000, 1920, 1080, 1, 1428, 803},   {1150000, 2560, 1440, 1, 1428, 803},
      {1150000, 3840, 2160, 1, 1428, 803},   {1150000, 1280, 720, 1, 1280, 720},
      {1150000, 1000.5, 700.5, 1, 1001, 701}, {2000000, 1920, 1080, 1, 1884, 1060},
      {1, 1920, 1080, 1, 2, 1},              {1150000, 0.9, 100, 1, 0, 0},
      {0, 1920, 1080, 1, 1920, 1080},        {1150000, 960, 540, 2, 1428, 803},
      {1150000, std::nan(""), 100, 1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(targetSize(c.budget, c.w, c.h, c.scale), std::make_pair(c.pw, c.ph))
        << c.budget << " " << c.w << "x" << c.h << "@" << c.scale;
  }
}

TEST(MappingTest, ImagePixelsToDesktopPointsAndRectangles) {
  const captureMapping m = newMapping(5, 0, {100, 50, 1600, 1200}, 800, 600, 1);
  EXPECT_EQ(m.PointsPerPx, 2);
  const struct {
    double px, py;
    Point want;
  } points[] = {
      {0, 0, {101, 51}},
      {-5, 900, {101, 1249}},
      {799.5, 0, {1699, 51}},
      {std::nan(""), 10, {101, 71}},
  };
  for (const auto& c : points) EXPECT_EQ(toLogical(m, c.px, c.py), c.want) << c.px << "," << c.py;

  auto clipped = regionToRect(m, 700, 500, 200, 200);
  ASSERT_TRUE(clipped.value);
  EXPECT_EQ(*clipped.value, (Rect{1500, 1050, 200, 200}));
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x, y, w, h;
  } refused[] = {{900, 0, 10, 10}, {0, 0, 0, 10}, {0, 0, 10, -1}, {inf, 0, 10, 10}};
  for (const auto& r : refused) {
    auto got = regionToRect(m, r.x, r.y, r.w, r.h);
    ASSERT_TRUE(got.err) << r.x;
    EXPECT_EQ(got.err->Code, "invalid_args");
  }
  EXPECT_TRUE(regionToRect(captureMapping{}, 0, 0, 10, 10).err);
  EXPECT_TRUE(m.valid(1));
  EXPECT_FALSE(m.valid(2));
}

TEST(FocusRectTest, ChoosesTheFrontWindowsArea) {
  const Display d{1, 0, 0, 1920, 1080, 1, true, "a"};
  const WindowInfo small{{}, "", {100, 100, 400, 300}, 1};
  const WindowInfo large{{}, "", {0, 0, 1900, 1060}, 1};
  const WindowInfo tiny{{}, "", {10, 10, 100, 100}, 1};
  const struct {
    std::optional<WindowInfo> front;
    std::string target;
    std::optional<Rect> rect;
    std::string label;
  } cases[] = {
      {small, "auto", Rect{92, 92, 416, 316}, "app"},
      {small, "screen", std::nullopt, "screen"},
      {std::nullopt, "app", std::nullopt, "screen"},
      {large, "auto", std::nullopt, "screen"},
      {large, "app", Rect{0, 0, 1908, 1068}, "app"},
      {tiny, "auto", std::nullopt, "screen"},
      {tiny, "app", Rect{2, 2, 116, 116}, "app"},
  };
  for (const auto& c : cases) {
    auto [rect, label] = focusRect(c.front, d, c.target);
    EXPECT_EQ(rect, c.rect) << c.target;
    EXPECT_EQ(label, c.label) << c.target;
  }
}

TEST(RegionTest, PicksTheDisplayUnderTheCentre) {
  const std::vector<Display> displays = {{1, 0, 0, 2560, 1440, 1, true, "big"},
                                         {2, -1920, 200, 1920, 1080, 1, false, "side"}};
  EXPECT_EQ(unionRect(displays), (Rect{-1920, 0, 4480, 1440}));
  auto side = compositeRegion(displays, {-1000, 300, 100, 100});
  ASSERT_TRUE(side.value);
  EXPECT_EQ(side.value->display.ID, 2u);
  EXPECT_EQ(side.value->rect, (Rect{920, 100, 100, 100}));
  // Centred in the black gap above the side display: the primary, clipped to it.
  auto gap = compositeRegion(displays, {-100, 0, 150, 100});
  ASSERT_TRUE(gap.value);
  EXPECT_EQ(gap.value->display.ID, 1u);
  EXPECT_EQ(gap.value->rect, (Rect{0, 0, 50, 100}));
  EXPECT_EQ(compositeRegion(displays, {-1900, 0, 100, 100}).err->Code, "invalid_args");
  EXPECT_EQ(compositeRegion({}, {0, 0, 1, 1}).err->Code, "display_not_found");
  EXPECT_EQ(unionRect({}), (Rect{}));
  EXPECT_FALSE(intersectRect({0, 0, 10, 10}, {10, 0, 5, 5}));
}

}  // namespace
}  // namespace rizodiv::screen
