#include "platform/memory.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(MemoryTest, TotalIsRoundedUpToWholeGiB) {
  struct Case {
    const char* meminfo;
    int gb;
  } cases[] = {
      // 16 GiB fitted, less what the kernel keeps.
      {"MemTotal:       16106127 kB\nMemFree:         1000 kB\n", 16},
      {"MemFree: 1 kB\nMemTotal: 8388608 kB\n", 8},
      {"MemTotal: 8388609 kB\n", 9},
      {"MemTotal:\t512000 kB", 1},
      {"MemTotal: 16 MB\n", 0},
      {"MemTotal: lots kB\n", 0},
      {"MemTotal: 99999999999999999999999 kB\n", 0},
      {"MemFree: 1 kB\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(memoryGBFromMeminfo(c.meminfo), c.gb) << c.meminfo;
}

TEST(MemoryTest, ReadsThisComputersMeminfo) {
  EXPECT_GT(installedMemoryGB(), 0);
  EXPECT_EQ(installedMemoryGB("/nonexistent/meminfo"), 0);
}

}  // namespace
}  // namespace platform
