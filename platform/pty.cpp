#include "platform/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

winsize sizeOf(int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  return ws;
}

}  // namespace

base::Result<PtyProcess> startOnPty(base::SpawnOptions options, int cols, int rows) {
  if (cols <= 0 || rows <= 0 || cols > 0xffff || rows > 0xffff) {
    return base::fail("invalid terminal dimensions");
  }
  base::UniqueFd ours(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!ours.valid()) return base::fail(base::Error::fromErrno("posix_openpt", errno));
  if (::grantpt(ours.get()) != 0) return base::fail(base::Error::fromErrno("grantpt", errno));
  if (::unlockpt(ours.get()) != 0) return base::fail(base::Error::fromErrno("unlockpt", errno));
  char name[128];
  if (int err = ::ptsname_r(ours.get(), name, sizeof name); err != 0) {
    return base::fail(base::Error::fromErrno("ptsname", err));
  }
  base::UniqueFd theirs(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!theirs.valid()) return base::fail(base::Error::fromErrno("open " + std::string(name), errno));
  winsize ws = sizeOf(cols, rows);
  if (::ioctl(theirs.get(), TIOCSWINSZ, &ws) != 0) {
    return base::fail(base::Error::fromErrno("set terminal size", errno));
  }

  options.stdinMode = options.stdoutMode = options.stderrMode = base::StdioMode::kFd;
  options.stdioFds[0] = options.stdioFds[1] = options.stdioFds[2] = theirs.get();
  options.newSession = true;
  options.controllingTerminal = true;
  auto process = base::Process::spawn(options);
  if (!process) return base::fail(process.error());
  // Only the program holds its side now, so our reads end when it does.
  theirs.reset();
  return PtyProcess{std::move(*process), std::move(ours)};
}

base::Status resizePty(int terminal, int cols, int rows) {
  if (cols <= 0 || rows <= 0 || cols > 0xffff || rows > 0xffff) {
    return base::fail("invalid terminal dimensions");
  }
  winsize ws = sizeOf(cols, rows);
  if (::ioctl(terminal, TIOCSWINSZ, &ws) != 0) {
    return base::fail(base::Error::fromErrno("resize terminal", errno));
  }
  return {};
}

}  // namespace platform
