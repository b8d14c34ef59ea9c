#include "base/secret_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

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

// The VmFlags of the mapping that starts at `start`, from /proc/self/smaps.
std::string vmFlags(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  const auto want = reinterpret_cast<uintptr_t>(start);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const size_t dash = line.find('-');
    if (dash != std::string::npos && dash > 0 && line.find(' ') > dash &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      inside = std::stoull(line.substr(0, dash), nullptr, 16) == want;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line.substr(8) + " ";
  }
  return {};
}

TEST(SecretBufferTest, KeyBytesSitOnPagesLeftOutOfCoreDumps) {
  const std::string key(5000, 'k');
  SecretBuffer buffer(key);
  EXPECT_EQ(buffer.view(), key);
  ASSERT_NE(buffer.pages(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.pages()) % ::sysconf(_SC_PAGESIZE), 0u);
  EXPECT_EQ(buffer.pageBytes(), 2u * ::sysconf(_SC_PAGESIZE));
  const std::string flags = vmFlags(buffer.pages());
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

}  // namespace
}  // namespace base
