// Process-wide settings of the C library's allocator, made once at start.
#pragma once

#include <functional>

namespace base {

// What tuneAllocator set; a setting the person gave in the environment is left
// to the environment and reads false here.
struct AllocatorTuning {
  bool arenas = false;
};

// Reads a variable of the environment; nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The program runs for days with bursts of work on a pool of threads; see the
// .cpp for why each setting is what it is. Call it first thing in main, before
// any thread starts.
AllocatorTuning tuneAllocator(const EnvironmentLookup& env = {});

// Hands the pages the allocator holds free, in every arena, back to the system
// (malloc_trim): what a burst of work left behind once it is over.
void returnFreedMemory();

}  // namespace base
