#include "rizodiv/webhost/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/testing/temp_dir.h"
#include "base/testing/no_free_descriptor.h"
#include "rizodiv/webhost/frontend.h"

namespace rizodiv::webhost {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstanceTest, ASecondLaunchWithTheSameIdentityIsHandedToTheFirst) {
  base::TempDir dir;
  std::promise<SecondInstanceData> told;
  auto first = SingleInstance::setup(dir.path(), "ai.nimbrook.rizodiv", {{"first"}, "/"},
                                     [&](const SecondInstanceData& d) { told.set_value(d); });
  ASSERT_EQ(first->role(), SingleInstance::Role::kFirst);

  auto second = SingleInstance::setup(dir.path(), "ai.nimbrook.rizodiv",
                                      {{"--update-confirm", "x y"}, "/home/someone"}, nullptr);
  EXPECT_EQ(second->role(), SingleInstance::Role::kForwarded);
  auto f = told.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  SecondInstanceData d = f.get();
  EXPECT_EQ(d.Args, (std::vector<std::string>{"--update-confirm", "x y"}));
  EXPECT_EQ(d.WorkingDirectory, "/home/someone");
}

TEST(SingleInstanceTest, DifferentIdentitiesRunSideBySide) {
  base::TempDir dir;
  auto a = SingleInstance::setup(dir.path(), "ai.nimbrook.rizodiv.one", {}, nullptr);
  auto b = SingleInstance::setup(dir.path(), "ai.nimbrook.rizodiv.two", {}, nullptr);
  EXPECT_EQ(a->role(), SingleInstance::Role::kFirst);
  EXPECT_EQ(b->role(), SingleInstance::Role::kFirst);
}

TEST(SingleInstanceTest, ALockWithNoOneListeningRunsAsAFurtherInstance) {
  base::TempDir dir;
  // The first instance has taken its lock but is not listening yet.
  std::string lockPath = dir.path() + "/" + singleInstanceBase("ai.x") + "sim.lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto later = SingleInstance::setup(dir.path(), "ai.x", {}, nullptr);
  EXPECT_EQ(later->role(), SingleInstance::Role::kAlone);
  ::close(fd);
}

TEST(SingleInstanceTest, TheLockIsFreedWhenTheFirstEnds) {
  base::TempDir dir;
  auto first = SingleInstance::setup(dir.path(), "ai.y", {}, nullptr);
  ASSERT_EQ(first->role(), SingleInstance::Role::kFirst);
  first.reset();
  auto next = SingleInstance::setup(dir.path(), "ai.y", {}, nullptr);
  EXPECT_EQ(next->role(), SingleInstance::Role::kFirst);
}

// A launch that arrives while the first instance has no descriptor to spare waits
// for one: the first neither spins on its socket nor stops listening.
TEST(SingleInstanceTest, RunningOutOfDescriptorsNeitherSpinsNorEndsTheListener) {
  base::TempDir dir;
  std::promise<SecondInstanceData> told;
  auto first = SingleInstance::setup(dir.path(), "ai.z", {}, [&](const SecondInstanceData& d) {
    told.set_value(d);
  });
  ASSERT_EQ(first->role(), SingleInstance::Role::kFirst);
  const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::chrono::nanoseconds used;
  {
    base::testing::NoFreeDescriptor none;
    ASSERT_TRUE(base::testing::connectTo(waiting, dir.path() + "/" + singleInstanceBase("ai.z") + "-si.sock"));
    const auto before = base::testing::processCpuTime();
    std::this_thread::sleep_for(2s);
    used = base::testing::processCpuTime() - before;
  }
  // Trying again at once would take a core's share of those two seconds.
  EXPECT_LT(used, 150ms);
  ::close(waiting);
  auto second = SingleInstance::setup(dir.path(), "ai.z", {{"again"}, "/"}, nullptr);
  EXPECT_EQ(second->role(), SingleInstance::Role::kForwarded);
  auto f = told.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get().Args, std::vector<std::string>{"again"});
}

TEST(SingleInstanceTest, AnIdentityNeverLeavesTheRuntimeFolder) {
  struct Case {
    const char* identity;
    const char* base;
  } cases[] = {
      {"ai.nimbrook.rizodiv", "NimbrookRizodiv-ai.nimbrook.rizodiv"},
      {"ai.nimbrook.rizodiv.a/../../b", "NimbrookRizodiv-ai.nimbrook.rizodiv.a%2F..%2F..%2Fb"},
      {"x y", "NimbrookRizodiv-x%20y"}};
  for (const auto& c : cases) EXPECT_EQ(singleInstanceBase(c.identity), c.base);
  std::string longId(300, 'a');
  std::string base = singleInstanceBase(longId);
  EXPECT_LE(base.size(), 64u);
  EXPECT_NE(base, singleInstanceBase(longId + "b"));
}

// The lock is the program's, not the window's: it is held while any mode runs (the
// windowless host too), and a second launch is handed to the first instead of running.
TEST(RunAsOneInstanceTest, TheLockHoldsInEveryModeAndASecondLaunchRunsNothing) {
  base::TempDir dir;
  Options first;
  first.singleInstanceId = "ai.nimbrook.rizodiv.test.modes";
  std::atomic<int> broughtToFront{0};
  first.onSecondInstanceLaunch = [&] { broughtToFront++; };
  std::promise<void> running;
  std::promise<void> quit;
  std::shared_future<void> quitNow = quit.get_future().share();
  std::thread firstLaunch([&] {
    auto r = runAsOneInstance(first, dir.path(), [&](const Options& mode) {
      // The mode itself takes no lock of its own.
      EXPECT_TRUE(mode.singleInstanceId.empty());
      running.set_value();
      quitNow.wait();
      return base::Status{};
    });
    EXPECT_TRUE(r.has_value());
  });
  running.get_future().wait();

  bool secondRan = false;
  Options second;
  second.singleInstanceId = first.singleInstanceId;
  EXPECT_TRUE(runAsOneInstance(second, dir.path(), [&](const Options&) {
                secondRan = true;
                return base::Status{};
              }).has_value());
  EXPECT_FALSE(secondRan);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (broughtToFront == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(broughtToFront, 1);

  quit.set_value();
  firstLaunch.join();
  // Once the first has ended, the next launch runs.
  bool thirdRan = false;
  EXPECT_TRUE(runAsOneInstance(second, dir.path(), [&](const Options&) {
                thirdRan = true;
                return base::Status{};
              }).has_value());
  EXPECT_TRUE(thirdRan);
}

TEST(SecondInstanceDataTest, UsesExactlyTheTwoKeys) {
  EXPECT_EQ(encodeSecondInstanceData({{"a"}, "/w"}), R"({"Args":["a"],"WorkingDirectory":"/w"})");
  EXPECT_FALSE(decodeSecondInstanceData(R"({"Args":[1],"WorkingDirectory":"/"})").has_value());
  EXPECT_FALSE(decodeSecondInstanceData(R"({"Args":[]})").has_value());
  EXPECT_FALSE(decodeSecondInstanceData("not json").has_value());
}

}  // namespace
}  // namespace rizodiv::webhost
