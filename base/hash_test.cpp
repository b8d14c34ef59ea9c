#include "base/hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace base {
namespace {

TEST(HashTest, Sha256KnownVectors) {
  EXPECT_EQ(hexLower(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexLower(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexLower(std::string_view("\x00\xff\x10", 3)), "00ff10");
}

TEST(HashTest, HexDecodeTakesEitherCaseAndRefusesTheRest) {
  EXPECT_EQ(hexDecode(""), std::string());
  EXPECT_EQ(hexDecode("00fF10"), std::string("\x00\xff\x10", 3));
  for (const char* bad : {"0", "0g", "zz", "0 1", "abc"})
    EXPECT_EQ(hexDecode(bad), std::nullopt) << bad;
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The second test vector of the Ed25519 definition (a one-byte message).
TEST(HashTest, Ed25519KnownVectorAndTampering) {
  const std::string seed =
      unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const std::string pub = ed25519PublicKey(seed);
  EXPECT_EQ(hexLower(pub), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig = ed25519Sign(seed, "\x72");
  EXPECT_EQ(hexLower(sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519Verify(pub, "\x72", sig));
  EXPECT_FALSE(ed25519Verify(pub, "\x73", sig));
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519Verify(pub, "\x72", flipped));
  EXPECT_FALSE(ed25519Verify(pub, "\x72", sig.substr(0, 63)));
  EXPECT_FALSE(ed25519Verify(pub.substr(1), "\x72", sig));
  EXPECT_TRUE(ed25519Sign("short", "x").empty());
}

TEST(FnvTest, MatchesThePublishedVectors) {
  const struct {
    std::string_view in;
    uint32_t h32;
    uint64_t h64;
  } cases[] = {
      {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
      {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
      {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fnv1a32(c.in), c.h32) << c.in;
    EXPECT_EQ(fnv1a64(c.in), c.h64) << c.in;
  }
}

// A frame whose pixels changed anywhere, even by one bit, must not pass for the
// previous one: every single flip, and pairs of flips a lane's step apart (the
// case where a weak mix cancels them), over every length up to a few blocks.
TEST(QuickHashTest, TellsApartEveryFlipAndEveryLength) {
  std::set<uint64_t> ofZeros;
  for (size_t len = 0; len <= 100; ++len) {
    std::string data(len, '\0');
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<char>(i * 37 + len);
    const uint64_t base = quickHash64(data);
    EXPECT_EQ(quickHash64(data), base);
    ofZeros.insert(quickHash64(std::string(len, '\0')));
    for (size_t bit = 0; bit < len * 8; ++bit) {
      std::string one = data;
      one[bit / 8] ^= static_cast<char>(1 << (bit % 8));
      EXPECT_NE(quickHash64(one), base) << len << " bit " << bit;
      if (bit / 8 + 32 < len) {
        one[bit / 8 + 32] ^= static_cast<char>(1 << (bit % 8));
        EXPECT_NE(quickHash64(one), base) << len << " bits " << bit << " and " << bit + 256;
      }
    }
  }
  EXPECT_EQ(ofZeros.size(), 101u);  // runs of zeros differ by their length alone
}

TEST(Sha256Test, PiecesDigestAsTheWholeAndRestartBeginsAgain) {
  const std::string text(200000, 'q');
  Sha256 digest;
  for (size_t at = 0; at < text.size(); at += 65536)
    digest.add(std::string_view(text).substr(at, 65536));
  EXPECT_EQ(digest.finish(), sha256(text));
  digest.restart();
  digest.add("abc");
  EXPECT_EQ(hexLower(digest.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace base
