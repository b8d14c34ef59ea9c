#include "base/log.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/private_file.h"
#include "base/time_format.h"

namespace base {
namespace {

// Guards the attached file descriptor and keeps whole lines together.
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
int gLogFd = -1;

// The lines standard error holds back, and since when; held only while `gHolding`.
bool gHolding = false;
std::chrono::steady_clock::time_point gHeldSince;
std::string gHeld;
// A start-up that never decides its first words does not keep the log from the
// terminal for long, nor in memory without bound.
constexpr auto kHoldAtMost = std::chrono::seconds(10);
constexpr size_t kHoldBytesAtMost = 256 * 1024;

// Caller holds logMutex().
void flushHeldLocked(std::string_view first) {
  if (!gHolding) return;
  gHolding = false;
  std::string out(first);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += gHeld;
  gHeld.clear();
  gHeld.shrink_to_fit();
  if (!out.empty()) writeAll(STDERR_FILENO, out);
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = formatLogStamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex());
  if (gLogFd >= 0) writeAll(gLogFd, line);
  if (gHolding) {
    gHeld += line;
    if (gHeld.size() <= kHoldBytesAtMost &&
        std::chrono::steady_clock::now() - gHeldSince < kHoldAtMost) {
      return;
    }
    flushHeldLocked({});
    return;
  }
  writeAll(STDERR_FILENO, line);
}

void holdStderr() {
  std::lock_guard lock(logMutex());
  gHolding = true;
  gHeldSince = std::chrono::steady_clock::now();
}

void releaseStderr(std::string_view first) {
  std::lock_guard lock(logMutex());
  flushHeldLocked(first);
}

void setLogFile(int fd) {
  std::lock_guard lock(logMutex());
  if (gLogFd >= 0) ::close(gLogFd);
  gLogFd = fd;
}

bool logFileAttached() {
  std::lock_guard lock(logMutex());
  return gLogFd >= 0;
}

}  // namespace base
