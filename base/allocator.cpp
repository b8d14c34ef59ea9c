#include "base/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace base {
namespace {

constexpr int kArenaMax = 2;

bool tunableGiven(const char* tunables, const char* name) {
  return tunables != nullptr && std::strstr(tunables, name) != nullptr;
}

}  // namespace

AllocatorTuning tuneAllocator(const EnvironmentLookup& env) {
  auto get = [&](const char* name) -> const char* { return env ? env(name) : std::getenv(name); };
  const char* tunables = get("GLIBC_TUNABLES");
  AllocatorTuning done;
  // Every thread that allocates at once gets its own arena (up to eight per
  // core), and an arena other than the main one gives freed pages back only when
  // its top is free: after a burst of commands the pool threads' arenas stay
  // large and fragmented for good. Two arenas keep the threads from queueing on
  // one lock while the memory they free is reused by the next burst.
  if (get("MALLOC_ARENA_MAX") == nullptr && !tunableGiven(tunables, "glibc.malloc.arena_max")) {
    done.arenas = mallopt(M_ARENA_MAX, kArenaMax) == 1;
  }
  return done;
}

void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace base
