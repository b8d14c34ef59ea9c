// The process log: plain lines "2006/01/02 15:04:05 message" in local time, to
// standard error (which may hold them back a moment at start) and, once a file is
// attached, to that file as well.
#pragma once

#include <string>
#include <string_view>

#include "base/go_format.h"

namespace base {

// Writes one line; a line feed is added when the message lacks one.
void logLine(std::string_view message);

template <class... Args>
void logf(std::string_view format, const Args&... args) {
  logLine(sprintf(format, args...));
}

// Every later line also goes to `fd` (taken over; -1 detaches and closes).
void setLogFile(int fd);
// True while a file is attached.
bool logFileAttached();

// Standard error keeps the lines logged from now on (the file gets them at once)
// until releaseStderr, for at most a few seconds: a program's first words on its
// terminal can then be plain sentences that start-up decides.
void holdStderr();
// Writes `first` to standard error when lines were being held, then the lines
// held; later lines go through at once. Does nothing more once released.
void releaseStderr(std::string_view first = {});

}  // namespace base
