#include "base/accept_pause.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

using std::chrono::milliseconds;

TEST(AcceptPauseTest, AShortageWaitsLongerEachTimeInARowUntilAnAcceptWorks) {
  AcceptPause pause;
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    pause.accepted();
    EXPECT_EQ(pause.failed(err), milliseconds(5)) << err;
    EXPECT_EQ(pause.failed(err), milliseconds(10)) << err;
  }
  for (int i = 0; i < 20; ++i) pause.failed(EMFILE);
  EXPECT_EQ(pause.failed(EMFILE), milliseconds(500));
  // A failure of one incoming connection neither waits nor resets the shortage.
  EXPECT_EQ(pause.failed(ECONNABORTED), milliseconds(0));
  EXPECT_EQ(pause.failed(EMFILE), milliseconds(500));
  pause.accepted();
  EXPECT_EQ(pause.failed(EMFILE), milliseconds(5));
}

TEST(AcceptPauseTest, ErrorsOfTheIncomingConnectionRetryAtOnceAndABrokenListenerEnds) {
  AcceptPause pause;
  for (int err : {EINTR, EAGAIN, ECONNABORTED, EPROTO, EPERM, ENETUNREACH, EHOSTUNREACH}) {
    EXPECT_EQ(pause.failed(err), milliseconds(0)) << err;
  }
  for (int err : {EBADF, EINVAL, ENOTSOCK, EFAULT}) EXPECT_EQ(pause.failed(err), std::nullopt) << err;
}

}  // namespace
}  // namespace base
