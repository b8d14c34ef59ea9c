// One line from a helper process's pipe, for tests that wait for a peer to print
// its port or address before they go on.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/error.h"

namespace base {

// The next line from `fd`, without its "\n", read a byte at a time so that nothing
// after it is taken from the pipe. Fails with `timedOut` when no whole line came
// within `timeout`, and with `ended` when the pipe closed (or failed) first.
inline Result<std::string> readLineBefore(int fd, std::chrono::milliseconds timeout,
                                          const std::string& timedOut, const std::string& ended) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(timedOut);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) <= 0) return fail(ended);
    if (c == '\n') return line;
    line += c;
  }
}

// The first line from `fd` that starts with `prefix`, the lines before it
// skipped; empty when none came within `timeout` or the pipe closed first.
inline std::string readLineStartingWith(int fd, const std::string& prefix,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = readLineBefore(fd, left, "timed out", "ended");
    if (!line) return {};
    if (line->starts_with(prefix)) return *line;
  }
}

}  // namespace base
