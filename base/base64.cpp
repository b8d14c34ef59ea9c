#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kNotInAlphabet = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap makeDecodeMap(std::string_view alphabet) {
  DecodeMap map{};
  map.fill(kNotInAlphabet);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}

constexpr DecodeMap kStdMap = makeDecodeMap(kStdAlphabet);
constexpr DecodeMap kUrlMap = makeDecodeMap(kUrlAlphabet);

// The two characters of every 12-bit value, so a group of three bytes is
// written with two look-ups.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable makePairTable(std::string_view alphabet) {
  PairTable table{};
  for (size_t v = 0; v < table.size(); ++v) table[v] = {alphabet[v >> 6], alphabet[v & 0x3F]};
  return table;
}

constexpr PairTable kStdPairs = makePairTable(kStdAlphabet);
constexpr PairTable kUrlPairs = makePairTable(kUrlAlphabet);

struct Encoding {
  std::string_view alphabet;
  const DecodeMap& map;
  const PairTable& pairs;
  bool padded;
};

constexpr Encoding kStd{kStdAlphabet, kStdMap, kStdPairs, true};
constexpr Encoding kUrl{kUrlAlphabet, kUrlMap, kUrlPairs, true};
constexpr Encoding kRawUrl{kUrlAlphabet, kUrlMap, kUrlPairs, false};
constexpr Encoding kRawStd{kStdAlphabet, kStdMap, kStdPairs, false};

#if defined(__x86_64__)
// Twenty-four bytes to thirty-two symbols a step with AVX2, while 28 bytes are
// left to read (each step reads four past its own). Every four output bytes
// come from three input bytes as the scalar code makes them: the bytes are
// spread (b a c b) over a 32-bit lane, the four 6-bit values moved into the
// lane's bytes by two multiplies, and each value offset into the alphabet by
// its range (A-Z, a-z, 0-9 and the two last symbols). Returns the groups of
// three bytes done.
__attribute__((target("avx2"))) size_t encodeWide(const uint8_t* in, size_t n, char* w,
                                                  bool urlAlphabet) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from a value to its symbol, picked by the value's range: 0 for
  // 0-25 ('A'), 1 for 26-51 ('a'), 2-11 for 52-61 (digits), 12 for 62, 13 for 63.
  const int8_t plus = urlAlphabet ? '-' - 62 : '+' - 62;
  const int8_t slash = urlAlphabet ? '_' - 63 : '/' - 63;
  const __m256i offsets = _mm256_setr_epi8(
      65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, plus, slash, 0, 0,  //
      65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, plus, slash, 0, 0);
  size_t done = 0;
  for (; done + 28 <= n; done += 24, w += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(high, low), spread);
    const __m256i t0 = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i t1 = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(t0, t1);
    __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
  }
  return done / 3;
}

const bool kHasAVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

size_t encodedSize(size_t n, const Encoding& enc) {
  const size_t rest = n % 3;
  return n / 3 * 4 + (rest == 0 ? 0 : enc.padded ? 4 : rest + 1);
}

// Appends the encoding of `data` to `out`, written in place with no fill
// first, which keeps large payloads cheap.
void encodeOnto(std::string& out, std::string_view data, const Encoding& enc) {
  const size_t whole = data.size() / 3;
  const size_t rest = data.size() - whole * 3;
  const size_t before = out.size();
  const size_t size = before + encodedSize(data.size(), enc);
  out.resize_and_overwrite(size, [&](char* w, size_t) {
    w += before;
    // Local pointers: the compiler cannot tell the output from the table otherwise.
    const auto* in = reinterpret_cast<const uint8_t*>(data.data());
    const std::array<char, 2>* pairs = enc.pairs.data();
    size_t g = 0;
#if defined(__x86_64__)
    if (kHasAVX2 && data.size() >= 28) {
      g = encodeWide(in, data.size(), w, enc.alphabet == kUrlAlphabet);
      in += 3 * g;
      w += 4 * g;
    }
#endif
    // Two groups from one eight-byte read while eight bytes are left, read
    // with the first byte on top.
    for (; 3 * g + 8 <= data.size(); g += 2, in += 6, w += 8) {
      uint64_t v;
      std::memcpy(&v, in, 8);
      if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
      std::memcpy(w, pairs[v >> 52].data(), 2);
      std::memcpy(w + 2, pairs[v >> 40 & 0xFFF].data(), 2);
      std::memcpy(w + 4, pairs[v >> 28 & 0xFFF].data(), 2);
      std::memcpy(w + 6, pairs[v >> 16 & 0xFFF].data(), 2);
    }
    for (; g < whole; ++g, in += 3, w += 4) {
      const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
      std::memcpy(w, pairs[v >> 12].data(), 2);
      std::memcpy(w + 2, pairs[v & 0xFFF].data(), 2);
    }
    if (rest == 0) return size;
    uint32_t v = uint32_t{in[0]} << 16;
    if (rest == 2) v |= uint32_t{in[1]} << 8;
    *w++ = enc.alphabet[v >> 18 & 0x3F];
    *w++ = enc.alphabet[v >> 12 & 0x3F];
    if (rest == 2) *w++ = enc.alphabet[v >> 6 & 0x3F];
    if (enc.padded) {
      *w++ = '=';
      if (rest == 1) *w++ = '=';
    }
    return size;
  });
}

std::string encode(std::string_view data, const Encoding& enc) {
  std::string out;
  encodeOnto(out, data, enc);
  return out;
}

Error corruptAt(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// Line breaks are skipped wherever they appear, also inside the padding,
// because wrapped base64 (PEM, mail) is common and the peers we talk to accept
// it; everything else is taken literally. Error offsets follow the same
// counting as the peers' decoders, so messages match theirs.
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes one group of up to four symbols starting at `si`, appending the bytes
// to `out`. Returns the position after the group.
Result<size_t> decodeQuantum(std::string_view src, size_t si, const Encoding& enc,
                             std::string& out) {
  uint8_t symbols[4] = {0, 0, 0, 0};
  size_t count = 4;
  for (size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return si;
      if (j == 1 || enc.padded) return std::unexpected(corruptAt(si - j));
      count = j;
      break;
    }
    const char in = src[si++];
    const uint8_t value = enc.map[static_cast<uint8_t>(in)];
    if (value != kNotInAlphabet) {
      symbols[j] = value;
      continue;
    }
    if (isLineBreak(in)) {
      --j;
      continue;
    }
    if (!enc.padded || in != '=') return std::unexpected(corruptAt(si - 1));

    // Padding: only after two or three symbols, and it must finish the input.
    if (j < 2) return std::unexpected(corruptAt(si - 1));
    if (j == 2) {
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si == src.size()) return std::unexpected(corruptAt(src.size()));
      if (src[si] != '=') return std::unexpected(corruptAt(si - 1));
      ++si;
    }
    while (si < src.size() && isLineBreak(src[si])) ++si;
    if (si < src.size()) return std::unexpected(corruptAt(si));
    count = j;
    break;
  }

  const uint32_t v = uint32_t{symbols[0]} << 18 | uint32_t{symbols[1]} << 12 |
                     uint32_t{symbols[2]} << 6 | symbols[3];
  const char b0 = static_cast<char>(v >> 16), b1 = static_cast<char>(v >> 8),
             b2 = static_cast<char>(v);
  // A short group leaves spare bits in its last symbol; they must be zero so
  // that no two texts decode to the same bytes.
  switch (count) {
    case 4:
      out += b0;
      out += b1;
      out += b2;
      break;
    case 3:
      if (b2 != 0) return std::unexpected(corruptAt(si - 1));
      out += b0;
      out += b1;
      break;
    case 2:
      if (b1 != 0 || b2 != 0) return std::unexpected(corruptAt(si - 2));
      out += b0;
      break;
  }
  return si;
}

Result<std::string> decode(std::string_view text, const Encoding& enc) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < text.size()) {
    Result<size_t> next = decodeQuantum(text, si, enc, out);
    if (!next) return std::unexpected(std::move(next.error()));
    si = *next;
  }
  return out;
}

}  // namespace

void appendBase64(std::string& out, std::string_view data) { encodeOnto(out, data, kStd); }

size_t base64EncodedSize(size_t n) { return encodedSize(n, kStd); }

std::string base64Encode(std::string_view data) { return encode(data, kStd); }
std::string base64UrlEncode(std::string_view data) { return encode(data, kUrl); }
std::string base64RawUrlEncode(std::string_view data) { return encode(data, kRawUrl); }

Result<std::string> base64Decode(std::string_view text) { return decode(text, kStd); }
Result<std::string> base64UrlDecode(std::string_view text) { return decode(text, kUrl); }
Result<std::string> base64RawUrlDecode(std::string_view text) { return decode(text, kRawUrl); }
Result<std::string> base64RawStdDecode(std::string_view text) { return decode(text, kRawStd); }

}  // namespace base
