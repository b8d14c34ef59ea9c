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

}  // namespace

void logLine(std::string_view message) {
  std::string line = formatLogStamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex());
  if (gLogFd >= 0) writeAll(gLogFd, line);
  writeAll(STDERR_FILENO, line);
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
