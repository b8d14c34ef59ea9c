#include "base/secret_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/testing/vm_flags.h"

namespace {

// The pages given back last, and whether they held only zeros at that moment:
// this program's munmap looks at them before the kernel takes them.
const void* gWatched = nullptr;
bool gWatchedWasWiped = false;

}  // namespace

extern "C" int munmap(void* addr, size_t length) noexcept {
  if (addr != nullptr && addr == gWatched) {
    const auto* bytes = static_cast<const unsigned char*>(addr);
    gWatchedWasWiped = std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; });
  }
  return static_cast<int>(::syscall(SYS_munmap, addr, length));
}

namespace base {
namespace {

TEST(SecretBufferTest, KeyBytesSitOnPagesLeftOutOfCoreDumps) {
  const std::string key(5000, 'k');
  SecretBuffer buffer(key);
  EXPECT_EQ(buffer.view(), key);
  ASSERT_NE(buffer.pages(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.pages()) % ::sysconf(_SC_PAGESIZE), 0u);
  EXPECT_EQ(buffer.pageBytes(), 2u * ::sysconf(_SC_PAGESIZE));
  const std::string flags = vmFlagsAt(buffer.pages());
  EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
  // Locked where the lock limit allowed it, and then said so.
  EXPECT_EQ(flags.find(" lo ") != std::string::npos, buffer.locked()) << flags;
}

TEST(SecretBufferTest, BytesAreWipedWhenReplacedAndWhenGivenBack) {
  SecretBuffer buffer(std::string(100, 's'));
  const char* at = static_cast<const char*>(buffer.pages());
  // Shorter bytes reuse the pages; what the old ones left beyond them is wiped.
  buffer.assign("new");
  EXPECT_EQ(buffer.view(), "new");
  ASSERT_EQ(buffer.pages(), at);
  EXPECT_TRUE(std::all_of(at + 3, at + 100, [](char c) { return c == 0; }));

  struct Case {
    const char* name;
    void (*giveBack)(SecretBuffer&);
  };
  const Case cases[] = {
      {"release", [](SecretBuffer& b) { b.release(); }},
      {"destroyed", [](SecretBuffer& b) { SecretBuffer gone(std::move(b)); }},
      {"emptied", [](SecretBuffer& b) { b.assign(""); }},
      {"outgrown", [](SecretBuffer& b) { b.assign(std::string(3 * ::sysconf(_SC_PAGESIZE), 'x')); }},
      {"moved over", [](SecretBuffer& b) { b = SecretBuffer("other"); }},
  };
  for (const Case& c : cases) {
    SecretBuffer b(std::string(64, 'p'));
    gWatched = b.pages();
    gWatchedWasWiped = false;
    c.giveBack(b);
    EXPECT_TRUE(gWatchedWasWiped) << c.name;
    gWatched = nullptr;
  }
}

TEST(SecretBufferTest, EmptyHoldsNoPagesAndMovesLeaveNothingBehind) {
  SecretBuffer empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.pages(), nullptr);
  SecretBuffer a("token");
  SecretBuffer b(std::move(a));
  EXPECT_EQ(b.view(), "token");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(a.pages(), nullptr);
  // Assigning a view of its own bytes keeps them.
  b.assign(b.view().substr(1));
  EXPECT_EQ(b.view(), "oken");
}


TEST(SecretStringTest, CopiesLandOnPagesOfTheirOwnAndAStringMovedInIsWiped) {
  std::string given = "a-sign-in-token-too-long-for-the-short-string-buffer";
  const std::string expected = given;
  const char* heap = given.data();
  SecretString held(std::move(given));
  EXPECT_EQ(held, expected);
  // The moved-in string's heap bytes are wiped, not left for the allocator.
  EXPECT_TRUE(std::all_of(heap, heap + expected.size(), [](char c) { return c == 0; }));

  SecretString copy = held;
  EXPECT_EQ(copy, held);
  EXPECT_NE(copy.buffer().pages(), held.buffer().pages());
  EXPECT_NE(vmFlagsAt(copy.buffer().pages()).find(" dd "), std::string::npos);

  // Equality and emptiness read as a string's would.
  EXPECT_TRUE(held == expected && expected == held && held == std::string_view(expected));
  EXPECT_TRUE(held != "other" && !held.empty());
  copy = "other";
  EXPECT_NE(copy, held);
  EXPECT_EQ(copy.str(), "other");
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy, "");
  EXPECT_EQ(copy.buffer().pages(), nullptr);
}

}  // namespace
}  // namespace base
