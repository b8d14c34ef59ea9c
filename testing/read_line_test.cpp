#include "base/testing/read_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace {

using std::chrono::milliseconds;

// A pipe whose read end the helper reads; the write end closes when asked.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    closeWriter();
  }
  void write(std::string_view data) {
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void closeWriter() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(ReadLineBefore, AnswersEachLineAndLeavesTheRestInThePipe) {
  Pipe pipe;
  pipe.write("port 4242\n\nrest");
  auto first = base::readLineBefore(pipe.fds[0], milliseconds(2000), "late", "ended");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "port 4242");
  auto empty = base::readLineBefore(pipe.fds[0], milliseconds(2000), "late", "ended");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");
  char rest[8] = {};
  ASSERT_EQ(::read(pipe.fds[0], rest, sizeof rest), 4);
  EXPECT_EQ(std::string(rest), "rest");
}

TEST(ReadLineBefore, FailsWithTheCallersTextWhenNoWholeLineComes) {
  struct Case {
    const char* name;
    const char* written;
    bool closed;
    const char* error;
  };
  const Case cases[] = {
      {"nothing, pipe open", "", false, "did not print in time"},
      {"half a line, pipe open", "42", false, "did not print in time"},
      {"nothing, pipe closed", "", true, "ended before printing"},
      {"half a line, pipe closed", "42", true, "ended before printing"},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    pipe.write(c.written);
    if (c.closed) pipe.closeWriter();
    const auto start = std::chrono::steady_clock::now();
    auto line = base::readLineBefore(pipe.fds[0], milliseconds(200), "did not print in time",
                                     "ended before printing");
    ASSERT_FALSE(line) << c.name;
    EXPECT_EQ(line.error().message(), c.error) << c.name;
    if (!c.closed) {
      // It waited for the line rather than giving up at once.
      EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150)) << c.name;
    }
  }
}

}  // namespace
