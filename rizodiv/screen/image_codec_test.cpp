#include "rizodiv/screen/image_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace rizodiv::screen {
namespace {

// The resize as its header states it, one division per channel and pixel.
rgbaImage plainBoxScale(const rgbaImage& src, int w, int h) {
  rgbaImage out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int ty = 0; ty < h; ++ty) {
    const int y0 = static_cast<int>(static_cast<int64_t>(ty) * src.h / h);
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(ty + 1) * src.h / h));
    for (int tx = 0; tx < w; ++tx) {
      const int x0 = static_cast<int>(static_cast<int64_t>(tx) * src.w / w);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(tx + 1) * src.w / w));
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          for (int c = 0; c < 4; ++c)
            sum[c] += src.pix[(static_cast<size_t>(y) * src.w + x) * 4 + c];
        }
      }
      const uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
      for (int c = 0; c < 4; ++c) {
        out.pix[(static_cast<size_t>(ty) * w + tx) * 4 + c] =
            static_cast<uint8_t>((sum[c] + n / 2) / n);
      }
    }
  }
  return out;
}

// Every shape of resize gives, byte for byte, the plain average: the slight
// shrink of a stream (mostly copied columns and rows), whole-number and uneven
// shrinks, enlarging, one dimension only, and a shrink so deep that the sums
// take the slow path. Noise plus extremes (0 and 255 runs) catch rounding off
// by one and sums that spill between channels.
TEST(ScaleImageTest, MatchesThePlainAverageForEveryShape) {
  const struct {
    int sw, sh, w, h;
  } cases[] = {
      {192, 108, 188, 106}, {200, 100, 100, 50}, {301, 77, 64, 19}, {40, 30, 97, 71},
      {50, 40, 50, 13},     {97, 5, 3, 5},       {1024, 80, 1, 1},  {600, 600, 2, 2},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    rgbaImage src{c.sw, c.sh, std::vector<uint8_t>(static_cast<size_t>(c.sw) * c.sh * 4)};
    for (size_t i = 0; i < src.pix.size(); ++i) {
      const int band = static_cast<int>((i / 4) % static_cast<size_t>(c.sw)) * 5 / c.sw;
      src.pix[i] = band == 0 ? 255 : band == 1 ? 0 : static_cast<uint8_t>(rng());
    }
    const rgbaImage want = plainBoxScale(src, c.w, c.h);
    const rgbaImage got = scaleImage(src, c.w, c.h);
    ASSERT_EQ(got.w, c.w);
    ASSERT_EQ(got.h, c.h);
    size_t differ = 0;
    for (size_t i = 0; i < want.pix.size(); ++i) differ += got.pix[i] != want.pix[i];
    EXPECT_EQ(differ, 0u) << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h;
  }
}

// The screen's own byte order goes to the encoder as it is: the same colours
// come back as from the same picture in red-green-blue order.
TEST(EncodeJpegTest, BlueFirstPixelsKeepTheirColours) {
  const int w = 32, h = 16;
  rgbaImage rgba{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  std::vector<uint8_t> bgrx(rgba.pix.size());
  for (int i = 0; i < w * h; ++i) {
    const uint8_t r = i % w < 16 ? 220 : 10, g = 40, b = i % w < 16 ? 20 : 230;
    const uint8_t px[4] = {r, g, b, 255}, sx[4] = {b, g, r, 0};
    std::copy(px, px + 4, &rgba.pix[static_cast<size_t>(i) * 4]);
    std::copy(sx, sx + 4, &bgrx[static_cast<size_t>(i) * 4]);
  }
  auto a = encodeJPEG(rgba, 90);
  auto b = encodeJPEGPixels(bgrx.data(), w, h, true, 90);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto back = decodeImage(*b);
  ASSERT_TRUE(back);
  const uint8_t* left = &back->pix[(8 * w + 4) * 4];
  EXPECT_GT(left[0], 180);
  EXPECT_LT(left[2], 60);
}

}  // namespace
}  // namespace rizodiv::screen
