// Puts pipes in place of this process's standard input, output and error for the
// life of the object, as when the program runs under a service manager, then puts
// back what was there. Nothing reads the output pipes: keep what is written while
// it lives small (a pipe holds 64 KiB).
#pragma once

#include <unistd.h>

#include <cstdlib>

namespace base {

class StdioOnPipes {
 public:
  StdioOnPipes() {
    for (int fd = 0; fd < 3; ++fd) {
      int p[2];
      if (::pipe(p) != 0) std::abort();
      saved_[fd] = ::dup(fd);
      ::dup2(fd == 0 ? p[0] : p[1], fd);
      ::close(p[0]);
      ::close(p[1]);
    }
  }
  ~StdioOnPipes() {
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
  }
  StdioOnPipes(const StdioOnPipes&) = delete;
  StdioOnPipes& operator=(const StdioOnPipes&) = delete;

 private:
  int saved_[3];
};

}  // namespace base
