#include "base/testing/stdio_on_pipes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/process.h"

namespace base {
namespace {

// Writes all of `text` to `fd`; false at the first failed write.
bool writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

TEST(StdioOnPipesTest, OutputAndErrorTakeWhateverIsWritten) {
  // Far more than a pipe holds: nothing reading it would block the writer.
  const std::string text(1 << 20, 'x');
  // A reader gone would raise SIGPIPE; blocked, the write fails with EPIPE instead.
  ScopedSigpipeBlock noSigpipe;
  bool out = false, err = false;
  ExitStatus child;
  {
    StdioOnPipes pipes;
    out = writeAll(STDOUT_FILENO, text);
    err = writeAll(STDERR_FILENO, text);
    // A child writing to the output it inherits, as a shell command does.
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"};
    options.stdoutMode = options.stderrMode = StdioMode::kInherit;
    auto spawned = Process::spawn(options);
    if (spawned) child = spawned->wait();
  }
  EXPECT_TRUE(out);
  EXPECT_TRUE(err);
  EXPECT_EQ(child.exitCodeLikeShell(), 0);
}

TEST(StdioOnPipesTest, InputEndsAtOnce) {
  char c;
  ssize_t n;
  {
    StdioOnPipes pipes;
    n = ::read(STDIN_FILENO, &c, 1);
  }
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace base
