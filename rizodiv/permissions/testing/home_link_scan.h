// What tests may do to the write shield's scan of the home's links, which the
// program keeps once for the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace rizodiv::permissions {

// Runs `hook` where each scan of the whole home begins, with "scan", and where
// each refresh has resolved the links again and not yet put them in place, with
// "refresh"; an empty hook runs nothing.
void holdHomeLinkScansForTest(std::function<void(const char*)> hook);

// How long a scan's links are used before they are resolved again.
void keepHomeLinkScanForTest(std::chrono::steady_clock::duration kept);

// The scans of the whole home made so far.
size_t homeLinkScansForTest();

// A refresh has been posted and has not put its links in place yet.
bool homeLinkRefreshRunningForTest();

}  // namespace rizodiv::permissions
