#include "rizodiv/webhost/headless_frontend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/testing/temp_dir.h"

namespace rizodiv::webhost {
namespace {

using namespace std::chrono_literals;

TEST(StartupTaskTest, WaitReturnsOnlyOnceStartUpHasReturned) {
  auto runtime = std::make_shared<RuntimeContext>();
  std::atomic<bool> finished{false};
  RuntimeContextPtr seen;
  std::function<void(RuntimeContextPtr)> onStartup = [&](RuntimeContextPtr r) {
    seen = r;
    std::this_thread::sleep_for(100ms);
    finished = true;
  };
  StartupTask startup(onStartup, runtime);
  startup.wait();
  EXPECT_TRUE(finished);
  EXPECT_EQ(seen, runtime);

  // Without a start-up callback there is nothing to wait for.
  StartupTask none({}, runtime);
  none.wait();
}

TEST(HeadlessFrontendTest, ShutdownWaitsForAStartUpThatQuitItself) {
  HeadlessFrontend host(/*handleSignals=*/false);
  std::atomic<bool> startupDone{false};
  std::atomic<bool> shutdownAfterStartup{false};
  Options options;
  options.onStartup = [&](RuntimeContextPtr r) {
    r->frontend->quit();
    std::this_thread::sleep_for(100ms);
    startupDone = true;
  };
  options.onShutdown = [&](RuntimeContextPtr) { shutdownAfterStartup = startupDone.load(); };
  ASSERT_TRUE(host.run(options).has_value());
  EXPECT_TRUE(shutdownAfterStartup);
}

// Background work keeps the runtime it was started with (a portal check answering
// after the quit); once the host's run has ended, the runtime no longer reaches it.
TEST(HeadlessFrontendTest, ARuntimeOutlivingTheRunNoLongerReachesTheHost) {
  RuntimeContextPtr kept;
  {
    HeadlessFrontend host(/*handleSignals=*/false);
    Options options;
    options.onStartup = [&](RuntimeContextPtr r) {
      kept = r;
      r->frontend->quit();
    };
    ASSERT_TRUE(host.run(options).has_value());
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->frontend);
  }
  // The host is destroyed: calls answer as a host without a window.
  kept->frontend->installPortalSessionScript("x");
  kept->frontend->emitEvent("status", nlohmann::ordered_json::object());
  EXPECT_FALSE(kept->frontend->openURL("https://example.org/").has_value());
}

// A host that counts what reaches it and can hold one call inside.
class HoldingHost final : public Frontend {
 public:
  void emitEvent(const std::string& name, const nlohmann::ordered_json&) override {
    ++events;
    if (name != "hold") return;
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  void show() override {}
  void hide() override {}
  void unminimise() override {}
  void quit() override {}
  base::Status openURL(const std::string&) override { return {}; }

  std::atomic<int> events{0};
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, released = false;
};

TEST(FrontendRefTest, DetachWaitsForACallInsideAndLaterCallsFindNoWindow) {
  HoldingHost host;
  FrontendRef ref(&host);
  FrontendRef copy = ref;
  std::thread caller([&] { copy->emitEvent("hold", nlohmann::ordered_json::object()); });
  {
    std::unique_lock lock(host.mu);
    ASSERT_TRUE(host.cv.wait_for(lock, 30s, [&] { return host.inside; }));
  }
  std::atomic<bool> detached{false};
  std::thread detacher([&] {
    ref.detach();
    detached = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(detached);
  {
    std::lock_guard lock(host.mu);
    host.released = true;
  }
  host.cv.notify_all();
  caller.join();
  detacher.join();
  EXPECT_TRUE(detached);
  EXPECT_FALSE(copy);
  copy->emitEvent("status", nlohmann::ordered_json::object());
  EXPECT_EQ(host.events, 1);
}

TEST(HeadlessFrontendDeathTest, SigtermEndsTheProgramWhileStartUpHangs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The start-up never returns (a key store that never answers); the program
  // still ends within seconds of SIGTERM. The alarm ends a program that hangs.
  EXPECT_EXIT(
      {
        ::alarm(60);
        blockQuitSignals();
        HeadlessFrontend host(/*handleSignals=*/true);
        Options options;
        options.onStartup = [](RuntimeContextPtr) {
          ::kill(::getpid(), SIGTERM);
          for (;;) std::this_thread::sleep_for(1s);
        };
        options.onShutdown = [](RuntimeContextPtr) { std::_Exit(3); };
        (void)host.run(options);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ReadQuitSignalTest, TakesThePendingSignalAndLogsItUnderThePrefix) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto fd = openQuitSignalFd();
  ASSERT_TRUE(fd.has_value()) << fd.error().message();

  base::TempDir dir;
  const std::string log = dir.join("app.log");
  base::setLogFile(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_EQ(::raise(SIGTERM), 0);
  readQuitSignal(*fd, "headless");
  base::setLogFile(-1);

  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGTERM)) << "the signal was taken";
  ::close(*fd);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("headless: signal 15 received, quitting"), std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace rizodiv::webhost
