#include "platform/pty.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace platform {
namespace {

// Reads the terminal until `text` appears, the program's side closes, or 20 s pass.
std::string readUntil(int fd, const std::string& text) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (all.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

TEST(PtyTest, TheProgramGetsATerminalOfTheSizeAsItsControllingTerminal) {
  base::SpawnOptions o;
  o.argv = {"/bin/sh", "-c",
            "stty size; (exec 3</dev/tty) && echo own-tty; read x; stty size; echo got-$x"};
  auto p = startOnPty(o, 97, 31);
  ASSERT_TRUE(p) << p.error().message();
  std::string out = readUntil(p->terminal.get(), "own-tty");
  EXPECT_NE(out.find("31 97"), std::string::npos) << out;
  EXPECT_NE(out.find("own-tty"), std::string::npos) << out;

  ASSERT_TRUE(resizePty(p->terminal.get(), 120, 40));
  ASSERT_EQ(::write(p->terminal.get(), "yes\n", 4), 4);
  out = readUntil(p->terminal.get(), "got-yes");
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_NE(out.find("got-yes"), std::string::npos) << out;
  EXPECT_EQ(p->process.wait().code, 0);
  // Once the program has ended, our side reads its end.
  readUntil(p->terminal.get(), "\x01never");
  char c;
  EXPECT_LE(::read(p->terminal.get(), &c, 1), 0);
}

TEST(PtyTest, StartFailuresAreErrors) {
  base::SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  EXPECT_FALSE(startOnPty(o, 80, 24));
  o.argv = {"/bin/true"};
  EXPECT_FALSE(startOnPty(o, 0, 24));
}

}  // namespace
}  // namespace platform
