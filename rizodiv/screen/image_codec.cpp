#include "rizodiv/screen/image_codec.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

namespace rizodiv::screen {
namespace {

struct spngCtx {
  spng_ctx* p;
  explicit spngCtx(int flags) : p(spng_ctx_new(flags)) {}
  ~spngCtx() { spng_ctx_free(p); }
};

struct tjHandle {
  tjhandle p;
  explicit tjHandle(tjhandle h) : p(h) {}
  ~tjHandle() {
    if (p != nullptr) tjDestroy(p);
  }
};

}  // namespace

base::Result<std::string> encodePNG(const rgbaImage& img) {
  spngCtx ctx(SPNG_CTX_ENCODER);
  if (ctx.p == nullptr) return base::fail("png: no encoder");
  spng_set_option(ctx.p, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(img.w);
  ihdr.height = static_cast<uint32_t>(img.h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.p, &ihdr);
  int err = spng_encode_image(ctx.p, img.pix.data(), img.pix.size(), SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE);
  if (err != 0) return base::fail(std::string("png: ") + spng_strerror(err));
  size_t len = 0;
  void* buf = spng_get_png_buffer(ctx.p, &len, &err);
  if (buf == nullptr) return base::fail(std::string("png: ") + spng_strerror(err));
  std::string out(static_cast<const char*>(buf), len);
  std::free(buf);
  return out;
}

base::Result<std::string> encodeJPEG(const rgbaImage& img, int quality) {
  tjHandle tj(tjInitCompress());
  if (tj.p == nullptr) return base::fail("jpeg: no encoder");
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  if (tjCompress2(tj.p, img.pix.data(), img.w, 0, img.h, TJPF_RGBA, &buf, &len, TJSAMP_420,
                  quality, TJFLAG_FASTDCT) != 0) {
    if (buf != nullptr) tjFree(buf);
    return base::fail(std::string("jpeg: ") + tjGetErrorStr2(tj.p));
  }
  std::string out(reinterpret_cast<const char*>(buf), len);
  tjFree(buf);
  return out;
}

base::Result<rgbaImage> decodeImage(const std::string& data) {
  rgbaImage img;
  if (data.size() >= 8 && data.compare(0, 4, "\x89PNG") == 0) {
    spngCtx ctx(0);
    spng_set_png_buffer(ctx.p, data.data(), data.size());
    spng_ihdr ihdr{};
    if (int err = spng_get_ihdr(ctx.p, &ihdr); err != 0) {
      return base::fail(std::string("png: ") + spng_strerror(err));
    }
    size_t size = 0;
    spng_decoded_image_size(ctx.p, SPNG_FMT_RGBA8, &size);
    img.w = static_cast<int>(ihdr.width);
    img.h = static_cast<int>(ihdr.height);
    img.pix.resize(size);
    if (int err = spng_decode_image(ctx.p, img.pix.data(), size, SPNG_FMT_RGBA8, 0); err != 0) {
      return base::fail(std::string("png: ") + spng_strerror(err));
    }
    return img;
  }
  if (data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0xff &&
      static_cast<uint8_t>(data[1]) == 0xd8) {
    tjHandle tj(tjInitDecompress());
    int w = 0, h = 0, sub = 0, space = 0;
    auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (tjDecompressHeader3(tj.p, bytes, data.size(), &w, &h, &sub, &space) != 0) {
      return base::fail(std::string("jpeg: ") + tjGetErrorStr2(tj.p));
    }
    img.w = w;
    img.h = h;
    img.pix.resize(static_cast<size_t>(w) * h * 4);
    if (tjDecompress2(tj.p, bytes, data.size(), img.pix.data(), w, 0, h, TJPF_RGBA, 0) != 0) {
      return base::fail(std::string("jpeg: ") + tjGetErrorStr2(tj.p));
    }
    return img;
  }
  return base::fail("unknown picture format");
}

rgbaImage scaleImage(const rgbaImage& src, int w, int h) {
  if (src.w == w && src.h == h) return src;
  rgbaImage out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int ty = 0; ty < h; ++ty) {
    int y0 = static_cast<int>(static_cast<int64_t>(ty) * src.h / h);
    int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(ty + 1) * src.h / h));
    for (int tx = 0; tx < w; ++tx) {
      int x0 = static_cast<int>(static_cast<int64_t>(tx) * src.w / w);
      int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(tx + 1) * src.w / w));
      uint32_t sum[4] = {0, 0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        const uint8_t* row = &src.pix[(static_cast<size_t>(y) * src.w + x0) * 4];
        for (int x = x0; x < x1; ++x, row += 4) {
          for (int c = 0; c < 4; ++c) sum[c] += row[c];
        }
      }
      const uint32_t n = static_cast<uint32_t>((y1 - y0) * (x1 - x0));
      uint8_t* dst = &out.pix[(static_cast<size_t>(ty) * w + tx) * 4];
      for (int c = 0; c < 4; ++c) dst[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

}  // namespace rizodiv::screen
