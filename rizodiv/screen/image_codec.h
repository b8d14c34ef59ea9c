// RGBA pictures and their PNG and JPEG encodings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace rizodiv::screen {

// 8-bit RGBA, row after row, 4 bytes a pixel.
struct rgbaImage {
  int w = 0, h = 0;
  std::vector<uint8_t> pix;
};

// PNG at the default compression.
base::Result<std::string> encodePNG(const rgbaImage& img);
// JPEG at `quality` (1..100).
base::Result<std::string> encodeJPEG(const rgbaImage& img, int quality);
// JPEG of `w` x `h` pixels of 4 bytes, red-green-blue-unused, or blue-green-red-
// unused when `bgrx`.
base::Result<std::string> encodeJPEGPixels(const uint8_t* pix, int w, int h, bool bgrx,
                                           int quality);
// A PNG or JPEG picture, told apart by its header.
base::Result<rgbaImage> decodeImage(const std::string& data);

// `src` resized to `w` x `h`: each target pixel the average of the source pixels
// it covers (the nearest one when enlarging).
rgbaImage scaleImage(const rgbaImage& src, int w, int h);
// The same over bare pixels of 4 bytes (any channel order): `src` is `sw` x `sh`,
// rows without padding, and `dst` has room for `w` x `h`.
void scalePixels(const uint8_t* src, int sw, int sh, uint8_t* dst, int w, int h);

}  // namespace rizodiv::screen
