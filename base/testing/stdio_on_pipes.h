// Puts pipes in place of this process's standard input, output and error for the
// life of the object, as when the program runs under a service manager, then puts
// back what was there. Standard input reads its end at once; what is written to
// standard output and error (by this process or a child it starts) is read and
// dropped by a thread of the object, so no write fails or blocks, however much.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace base {

class StdioOnPipes {
 public:
  StdioOnPipes() {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) std::abort();
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    for (int fd = 0; fd < 3; ++fd) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
      saved_[fd] = ::dup(fd);
      // dup2 leaves the copy at 0, 1 or 2 inheritable, as a service manager's are.
      ::dup2(fd == 0 ? p[0] : p[1], fd);
      ::close(fd == 0 ? p[0] : p[1]);
      if (fd == 0) {
        ::close(p[1]);
      } else {
        readEnds_[fd - 1] = p[0];
      }
    }
    drainer_ = std::thread([this] { drain(); });
  }
  ~StdioOnPipes() {
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
    // A child may still hold the output pipes; the drain ends here all the same.
    ::close(wakeWrite_);
    drainer_.join();
    for (int fd : readEnds_) ::close(fd);
    ::close(wakeRead_);
  }
  StdioOnPipes(const StdioOnPipes&) = delete;
  StdioOnPipes& operator=(const StdioOnPipes&) = delete;

 private:
  void drain() {
    pollfd fds[3] = {{readEnds_[0], POLLIN, 0}, {readEnds_[1], POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        // At the end of a stream (every writer gone) poll skips it from then on.
        if (::read(fds[i].fd, buf, sizeof buf) <= 0) fds[i].fd = -1;
      }
    }
  }

  int saved_[3];
  int readEnds_[2] = {-1, -1};
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::thread drainer_;
};

}  // namespace base
