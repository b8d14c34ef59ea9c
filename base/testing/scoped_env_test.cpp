#include "base/testing/scoped_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

namespace base {
namespace {

// A test adds and removes variables while another thread of the program keeps
// looking one up, as an App's start-up tasks do; libc's setenv frees the list
// that thread is reading.
TEST(ScopedEnvTest, ChangesAreSafeWhileAnotherThreadReads) {
  setEnvForTest("SCOPED_ENV_TEST_KEPT", "kept");
  std::atomic<bool> done{false};
  std::atomic<long> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      const char* v = ::getenv("SCOPED_ENV_TEST_KEPT");
      if (v == nullptr || std::string(v) != "kept") ++wrong;
    }
  });
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 200; ++i) {
      setEnvForTest(("SCOPED_ENV_TEST_" + std::to_string(i)).c_str(), std::to_string(i));
    }
    for (int i = 0; i < 200; ++i) {
      setEnvForTest(("SCOPED_ENV_TEST_" + std::to_string(i)).c_str(), nullptr);
    }
  }
  done = true;
  reader.join();
  // The name looked up lies before those that come and go: no removal moves it.
  EXPECT_EQ(wrong.load(), 0);
  setEnvForTest("SCOPED_ENV_TEST_KEPT", nullptr);
  EXPECT_EQ(::getenv("SCOPED_ENV_TEST_KEPT"), nullptr);
}

TEST(ScopedEnvTest, PutsBackWhatWasThere) {
  setEnvForTest("SCOPED_ENV_TEST_OLD", "old");
  {
    ScopedEnv changed("SCOPED_ENV_TEST_OLD", "new");
    ScopedEnv removed("SCOPED_ENV_TEST_NONE", std::nullopt);
    ScopedEnv added("SCOPED_ENV_TEST_NEW", "x=y");
    EXPECT_STREQ(::getenv("SCOPED_ENV_TEST_OLD"), "new");
    EXPECT_STREQ(::getenv("SCOPED_ENV_TEST_NEW"), "x=y");
    EXPECT_EQ(::getenv("SCOPED_ENV_TEST_NONE"), nullptr);
  }
  EXPECT_STREQ(::getenv("SCOPED_ENV_TEST_OLD"), "old");
  EXPECT_EQ(::getenv("SCOPED_ENV_TEST_NEW"), nullptr);
  setEnvForTest("SCOPED_ENV_TEST_OLD", nullptr);
}

}  // namespace
}  // namespace base
