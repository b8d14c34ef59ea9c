#include "base/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

// The arenas the allocator has made so far, counted from its own report.
int arenaCount() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  fclose(out);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  free(text);
  return count;
}

// Eight threads allocate at the same time: each would get an arena of its own.
int arenasAfterABurstOfThreads() {
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      std::vector<std::string> held;
      for (int j = 0; j < 64; ++j) held.emplace_back(1000, 'x');
    });
  }
  for (auto& t : threads) t.join();
  return arenaCount();
}

TEST(TuneAllocatorTest, CapsTheArenasOfThreadsThatAllocateAtOnce) {
  // In a child of its own, so the setting leaves the other tests' process as it is.
  EXPECT_EXIT(
      {
        const int before = arenaCount();
        const AllocatorTuning done = tuneAllocator([](const char*) -> const char* { return nullptr; });
        const int after = arenasAfterABurstOfThreads();
        std::_Exit(done.arenas && before > 0 && after <= std::max(before, 2) ? 0 : 10 + after);
      },
      testing::ExitedWithCode(0), "");
}

TEST(TuneAllocatorTest, LeavesTheArenasToTheEnvironmentWhenThePersonSetThem) {
  const std::map<std::string, std::string> cases[] = {
      {{"MALLOC_ARENA_MAX", "8"}},
      {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=4"}},
  };
  for (const auto& env : cases) {
    EXPECT_EXIT(
        {
          const AllocatorTuning done = tuneAllocator([&](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
          });
          std::_Exit(done.arenas ? 1 : 0);
        },
        testing::ExitedWithCode(0), "")
        << env.begin()->first;
  }
}

}  // namespace
}  // namespace base
