#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base {
namespace {

struct EncodeCase {
  std::string_view data;
  std::string_view std;
  std::string_view url;
  std::string_view rawUrl;
};

const EncodeCase kEncodeCases[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xFB\xFF", "+/8=", "-_8=", "-_8"},
    {"\xFB\xFF\xBF", "+/+/", "-_-_", "-_-_"},
    {std::string_view("\0\0", 2), "AAA=", "AAA=", "AAA"},
    // Long enough for the two-groups-at-a-time path, and its tail after it.
    {"light work", "bGlnaHQgd29yaw==", "bGlnaHQgd29yaw==", "bGlnaHQgd29yaw"},
    {"Many hands make light work.", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu",
     "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"},
    {"\xFB\xFF\xBF\xFB\xFF\xBF\xFB\xFF\xBF\xFB",
     "+/+/+/+/+/+/+w==", "-_-_-_-_-_-_-w==", "-_-_-_-_-_-_-w"},
};

TEST(Base64Test, EncodesEachForm) {
  for (const auto& c : kEncodeCases) {
    EXPECT_EQ(base64Encode(c.data), c.std);
    EXPECT_EQ(base64UrlEncode(c.data), c.url);
    EXPECT_EQ(base64RawUrlEncode(c.data), c.rawUrl);
  }
}

// Appended after text already there, in room already made or not, the
// standard form is the same text.
TEST(Base64Test, AppendsTheStandardFormAfterWhatIsThere) {
  for (const auto& c : kEncodeCases) {
    for (size_t room : {0, 64}) {
      std::string out = "{\"data\":\"";
      out.reserve(out.size() + room);
      appendBase64(out, c.data);
      EXPECT_EQ(out, "{\"data\":\"" + std::string(c.std)) << c.std;
      EXPECT_EQ(base64EncodedSize(c.data.size()), c.std.size()) << c.std;
    }
  }
}

// Six bits at a time, the way the format is defined: the reference for the
// encoder's faster paths, which take over from 28 bytes on.
std::string plainEncoding(std::string_view data, std::string_view alphabet, bool padded) {
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : data) {
    bits = bits << 8 | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += alphabet[bits >> held & 0x3F];
    }
  }
  if (held > 0) out += alphabet[bits << (6 - held) & 0x3F];
  while (padded && out.size() % 4 != 0) out += '=';
  return out;
}

TEST(Base64Test, MatchesAPlainEncoderAtEveryLength) {
  std::string data;
  for (int i = 0; i < 600; ++i) data += static_cast<char>((i * 167 + i / 256) & 0xFF);
  const std::string_view std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string_view url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t n = 0; n <= data.size(); n += n < 100 ? 1 : 37) {
    const std::string_view d = std::string_view(data).substr(data.size() - n);
    EXPECT_EQ(base64Encode(d), plainEncoding(d, std, true)) << n;
    EXPECT_EQ(base64UrlEncode(d), plainEncoding(d, url, true)) << n;
    EXPECT_EQ(base64RawUrlEncode(d), plainEncoding(d, url, false)) << n;
  }
}

TEST(Base64Test, DecodesEachFormBack) {
  for (const auto& c : kEncodeCases) {
    EXPECT_EQ(base64Decode(c.std).value(), c.data) << c.std;
    EXPECT_EQ(base64UrlDecode(c.url).value(), c.data) << c.url;
    EXPECT_EQ(base64RawUrlDecode(c.rawUrl).value(), c.data) << c.rawUrl;
  }
  EXPECT_EQ(base64RawStdDecode("+/8").value(), "\xFB\xFF");
  EXPECT_EQ(base64RawStdDecode("Zm9vYmE").value(), "fooba");
}

TEST(Base64Test, RoundTripsEveryByteValueAtEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t extra = 0; extra < 3; ++extra) {
    std::string data = all + all.substr(0, extra);
    EXPECT_EQ(base64Decode(base64Encode(data)).value(), data);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(data)).value(), data);
    EXPECT_EQ(base64RawUrlDecode(base64RawUrlEncode(data)).value(), data);
  }
}

TEST(Base64Test, SkipsLineBreaksAnywhere) {
  EXPECT_EQ(base64Decode("Zm\r\n9v\nYmFy\r\n").value(), "foobar");
  EXPECT_EQ(base64Decode("Zg=\n=").value(), "f");
  EXPECT_EQ(base64Decode("Zm8=\n\n").value(), "fo");
  EXPECT_EQ(base64RawUrlDecode("-_\n8").value(), "\xFB\xFF");
  EXPECT_EQ(base64Decode("\n").value(), "");
}

struct BadCase {
  Result<std::string> (*decode)(std::string_view);
  std::string_view text;
  size_t offset;
};

TEST(Base64Test, RejectsMalformedInputNamingTheByte) {
  const BadCase cases[] = {
      {base64Decode, "Zm9v!", 4},
      {base64Decode, "Zm9v Zg==", 4},  // spaces are not skipped
      {base64Decode, "Zm9v\tZg==", 4},
      {base64Decode, "Zg", 0},  // padding missing
      {base64Decode, "Z", 0},
      {base64Decode, "Zm9vZ", 4},
      {base64Decode, "Zg=", 3},  // second '=' missing
      {base64Decode, "Zg=x", 2},
      {base64Decode, "=Zg=", 0},
      {base64Decode, "Z===", 1},
      {base64Decode, "Zm9v=", 4},
      {base64Decode, "Zg==Zg==", 4},  // data after the padding
      {base64Decode, "Zh==", 2},      // spare bits not zero
      {base64Decode, "Zm9=", 3},
      {base64Decode, "-_8=", 0},  // URL symbols in the standard alphabet
      {base64UrlDecode, "+/8=", 0},
      {base64UrlDecode, "Zg", 0},
      {base64RawUrlDecode, "-_8=", 3},  // no padding in the raw forms
      {base64RawUrlDecode, "Z", 0},
      {base64RawUrlDecode, "Zh", 0},
      {base64RawUrlDecode, "Zm9", 2},
      {base64RawUrlDecode, "+/8", 0},
      {base64RawStdDecode, "Zg==", 2},
      {base64RawStdDecode, "-_8", 0},
  };
  for (const auto& c : cases) {
    Result<std::string> got = c.decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(),
              "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.text;
  }
}

}  // namespace
}  // namespace base
