#include "rizodiv/webhost/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/testing/no_free_descriptor.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/webhost/frontend.h"
#include "testing/log_capture.h"

namespace rizodiv::webhost {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstanceTest, ASecondLaunchWithTheSameIdentityIsHandedToTheFirst) {
  base::TempDir dir;
  std::promise<SecondInstanceData> told;
  auto first =
      SingleInstance::setup(dir.path(), "ai.nimbrook.rizodiv", SecondInstanceData{{"first"}, "/"},
                            [&](const SecondInstanceData& d) { told.set_value(d); });
  ASSERT_EQ(first->role(), SingleInstance::Role::kFirst);

  auto second = SingleInstance::setup(
      dir.path(), "ai.nimbrook.rizodiv",
      SecondInstanceData{{"--update-confirm", "x y"}, "/home/someone"}, nullptr);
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
  auto second =
      SingleInstance::setup(dir.path(), "ai.z", SecondInstanceData{{"again"}, "/"}, nullptr);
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

// A first launch whose mode runs on a thread of its own until `end`.
class FirstLaunch {
 public:
  FirstLaunch(const std::string& runtimeDir, const std::string& id) {
    options_.singleInstanceId = id;
    options_.onSecondInstanceLaunch = [this] { told++; };
    thread_ = std::thread([this, runtimeDir] {
      auto r = runAsOneInstance(options_, runtimeDir, [this](const Options& mode) {
        // The mode itself takes no lock of its own.
        EXPECT_TRUE(mode.singleInstanceId.empty());
        running_.set_value();
        quitNow_.wait();
        return base::Status{};
      });
      EXPECT_TRUE(r.has_value());
    });
    running_.get_future().wait();
  }
  ~FirstLaunch() { end(); }
  void end() {
    if (!thread_.joinable()) return;
    quit_.set_value();
    thread_.join();
  }
  // How often a later launch was handed to this one.
  std::atomic<int> told{0};

 private:
  Options options_;
  std::promise<void> running_;
  std::promise<void> quit_;
  std::shared_future<void> quitNow_ = quit_.get_future().share();
  std::thread thread_;
};

// Runs a later launch with `id`; whether its own mode ran.
bool laterLaunchRan(const std::string& runtimeDir, const std::string& id) {
  bool ran = false;
  Options later;
  later.singleInstanceId = id;
  EXPECT_TRUE(runAsOneInstance(later, runtimeDir, [&](const Options&) {
                ran = true;
                return base::Status{};
              }).has_value());
  return ran;
}

// The lock is the program's, not the window's: it is held while any mode runs (the
// windowless host too), and a second launch is handed to the first instead of running.
TEST(RunAsOneInstanceTest, TheLockHoldsInEveryModeAndASecondLaunchRunsNothing) {
  base::TempDir dir;
  const std::string id = "ai.nimbrook.rizodiv.test.modes";
  FirstLaunch first(dir.path(), id);
  EXPECT_FALSE(laterLaunchRan(dir.path(), id));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (first.told == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(first.told, 1);

  first.end();
  // Once the first has ended, the next launch runs.
  EXPECT_TRUE(laterLaunchRan(dir.path(), id));
}

// A later launch whose current folder is gone cannot say where it was started:
// it logs why and runs on instead of handing over an empty folder.
TEST(RunAsOneInstanceTest, ALaunchWhoseFolderCannotBeReadRunsOn) {
  base::TempDir dir;
  const std::string id = "ai.nimbrook.rizodiv.test.cwd";
  FirstLaunch first(dir.path(), id);

  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  base::TempDir gone;
  ASSERT_EQ(::chdir(gone.path().c_str()), 0);
  ASSERT_EQ(::rmdir(gone.path().c_str()), 0);
  testing_peers::LogCapture log;
  const bool ran = laterLaunchRan(dir.path(), id);
  ASSERT_EQ(::chdir(here), 0);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(log.contains("Failed to get working directory: ")) << log.text();
  first.end();
  EXPECT_EQ(first.told, 0);
}

TEST(SecondInstanceDataTest, UsesExactlyTheTwoKeys) {
  EXPECT_EQ(encodeSecondInstanceData({{"a"}, "/w"}), R"({"Args":["a"],"WorkingDirectory":"/w"})");
  EXPECT_FALSE(decodeSecondInstanceData(R"({"Args":[1],"WorkingDirectory":"/"})").has_value());
  EXPECT_FALSE(decodeSecondInstanceData(R"({"Args":[]})").has_value());
  EXPECT_FALSE(decodeSecondInstanceData("not json").has_value());
}

}  // namespace
}  // namespace rizodiv::webhost
