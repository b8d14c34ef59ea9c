#include "rizodiv/screen/image_codec.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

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
  return encodeJPEGPixels(img.pix.data(), img.w, img.h, false, quality);
}

base::Result<std::string> encodeJPEGPixels(const uint8_t* pix, int w, int h, bool bgrx,
                                           int quality) {
  // One compressor a thread, kept: a stream encodes several pictures a second.
  thread_local tjHandle tj(tjInitCompress());
  if (tj.p == nullptr) tj.p = tjInitCompress();
  if (tj.p == nullptr) return base::fail("jpeg: no encoder");
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  if (tjCompress2(tj.p, pix, w, 0, h, bgrx ? TJPF_BGRX : TJPF_RGBA, &buf, &len, TJSAMP_420, quality,
                  TJFLAG_FASTDCT) != 0) {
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

namespace {

// The source run that one target column or row covers.
struct span {
  int from = 0, count = 1;
};

std::vector<span> spansOf(int from, int to) {
  std::vector<span> out(static_cast<size_t>(to));
  for (int t = 0; t < to; ++t) {
    const int a = static_cast<int>(static_cast<int64_t>(t) * from / to);
    const int b = std::max(a + 1, static_cast<int>(static_cast<int64_t>(t + 1) * from / to));
    out[static_cast<size_t>(t)] = {a, b - a};
  }
  return out;
}

// (sum + n/2) / n for every n of one row, as a multiplication: a division per
// channel and pixel would cost more than the rest of the resize. Exact while
// n < 2^16 and the sum < 2^24, which the callers check.
struct rounder {
  uint64_t mul = 1;
  uint32_t half = 0;
  uint8_t operator()(uint32_t sum) const {
    return static_cast<uint8_t>((static_cast<uint64_t>(sum + half) * mul) >> 40);
  }
};

// Target columns grouped for speed: a run of columns that each take one
// source column, the next one each time, is a plain copy in rows that take
// one source row; a slight shrink (a 1920 wide screen to 1884) is mostly that.
struct piece {
  int from = 0;   // first source column
  int count = 1;  // source columns of one target column
  int run = 0;    // when above 0: that many target columns, one source column each
};

std::vector<piece> piecesOf(const std::vector<span>& xs) {
  std::vector<piece> out;
  for (size_t i = 0; i < xs.size();) {
    size_t j = i;
    while (j < xs.size() && xs[j].count == 1 &&
           xs[j].from == xs[i].from + static_cast<int>(j - i)) {
      ++j;
    }
    if (j - i >= 2) {
      out.push_back({xs[i].from, 1, static_cast<int>(j - i)});
      i = j;
    } else {
      out.push_back({xs[i].from, xs[i].count, 0});
      ++i;
    }
  }
  return out;
}

// One target row from one source row of per-channel values: bytes (a single
// source row), or sums of several rows. `round[k]` divides the sum of k columns
// of those rows.
template <typename T>
void shrinkRow(const T* row, const std::vector<piece>& pieces, const std::vector<rounder>& round,
               uint8_t* out) {
  constexpr bool bytes = std::is_same_v<T, uint8_t>;
  for (const piece& s : pieces) {
    const T* p = row + static_cast<size_t>(s.from) * 4;
    if (s.run > 0) {
      if constexpr (bytes) {
        std::memcpy(out, p, static_cast<size_t>(s.run) * 4);
      } else {
        const rounder& r = round[1];
        for (int i = 0; i < s.run * 4; ++i) out[i] = r(p[i]);
      }
      out += static_cast<size_t>(s.run) * 4;
      continue;
    }
    if (bytes && s.count == 1) {
      for (int c = 0; c < 4; ++c) out[c] = static_cast<uint8_t>(p[c]);
      out += 4;
      continue;
    }
    uint32_t sum[4] = {p[0], p[1], p[2], p[3]};
    for (int k = 1; k < s.count; ++k) {
      p += 4;
      for (int c = 0; c < 4; ++c) sum[c] += p[c];
    }
    const rounder& r = round[static_cast<size_t>(s.count)];
    for (int c = 0; c < 4; ++c) out[c] = r(sum[c]);
    out += 4;
  }
}

}  // namespace

void scalePixels(const uint8_t* src, int sw, int sh, uint8_t* dst, int w, int h) {
  const std::vector<span> xs = spansOf(sw, w), ys = spansOf(sh, h);
  int widest = 1, tallest = 1;
  for (const span& s : xs) widest = std::max(widest, s.count);
  for (const span& s : ys) tallest = std::max(tallest, s.count);
  const size_t rowBytes = static_cast<size_t>(sw) * 4;
  if (static_cast<int64_t>(widest) * tallest >= 65536) {
    // A huge shrink: plain division, the sums stay within 32 bits up to 2^24
    // source pixels a target pixel.
    for (int ty = 0; ty < h; ++ty) {
      const span& sy = ys[static_cast<size_t>(ty)];
      for (int tx = 0; tx < w; ++tx) {
        const span& sx = xs[static_cast<size_t>(tx)];
        uint32_t sum[4] = {0, 0, 0, 0};
        for (int y = sy.from; y < sy.from + sy.count; ++y) {
          const uint8_t* p =
              src + static_cast<size_t>(y) * rowBytes + static_cast<size_t>(sx.from) * 4;
          for (int x = 0; x < sx.count; ++x, p += 4) {
            for (int c = 0; c < 4; ++c) sum[c] += p[c];
          }
        }
        const uint32_t n = static_cast<uint32_t>(sx.count * sy.count);
        uint8_t* d = dst + (static_cast<size_t>(ty) * w + tx) * 4;
        for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
      }
    }
    return;
  }
  const std::vector<piece> pieces = piecesOf(xs);
  std::vector<rounder> round(static_cast<size_t>(widest) + 1);
  std::vector<uint32_t> acc;
  int roundFor = 0;
  for (int ty = 0; ty < h; ++ty) {
    const span& sy = ys[static_cast<size_t>(ty)];
    if (sy.count != roundFor) {
      roundFor = sy.count;
      for (int k = 1; k <= widest; ++k) {
        const uint64_t n = static_cast<uint64_t>(k) * static_cast<uint64_t>(sy.count);
        round[static_cast<size_t>(k)] = {((uint64_t{1} << 40) + n - 1) / n,
                                         static_cast<uint32_t>(n / 2)};
      }
    }
    const uint8_t* first = src + static_cast<size_t>(sy.from) * rowBytes;
    uint8_t* out = dst + static_cast<size_t>(ty) * w * 4;
    if (sy.count == 1) {
      shrinkRow(first, pieces, round, out);
      continue;
    }
    // Several source rows: their sum first, which the compiler vectorises.
    acc.assign(first, first + rowBytes);
    for (int y = 1; y < sy.count; ++y) {
      const uint8_t* row = first + static_cast<size_t>(y) * rowBytes;
      for (size_t i = 0; i < rowBytes; ++i) acc[i] += row[i];
    }
    shrinkRow(acc.data(), pieces, round, out);
  }
}

rgbaImage scaleImage(const rgbaImage& src, int w, int h) {
  if (src.w == w && src.h == h) return src;
  rgbaImage out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  scalePixels(src.pix.data(), src.w, src.h, out.pix.data(), w, h);
  return out;
}

}  // namespace rizodiv::screen
