#include "base/hash.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HashTest, Sha256KnownVectors) {
  EXPECT_EQ(hexLower(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexLower(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexLower(std::string_view("\x00\xff\x10", 3)), "00ff10");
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

}  // namespace
}  // namespace base
