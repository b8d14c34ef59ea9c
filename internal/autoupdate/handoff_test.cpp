#include "internal/autoupdate/handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file_status.h"
#include "base/testing/temp_dir.h"

namespace autoupdate {
namespace {

// A stand-in helper: a script run as "<helper> --apply-update <plan>", so "$2" is
// the plan, and the attempt is in the plan's name.
const std::string kScriptHead =
    "#!/bin/sh\n"
    "plan=$2; a=${plan##*/plan-}; a=${a%.json}; dir=${plan%/*}\n";

// Everything in `dir` whose name begins with `prefix`.
std::vector<std::string> named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appDir = dir.join("app");
    workDir = dir.join("updates/release-1");
    std::filesystem::create_directories(appDir);
    std::filesystem::create_directories(workDir);
    exe = appDir + "/nimbrook-rizodiv";
    std::filesystem::copy_file(FAKE_APP, exe);
  }

  PrepareFn script(const std::string& body) {
    return [body](const base::ContextPtr&, const std::string&, const std::string&,
                  const std::string& helperDir) -> base::Result<std::string> {
      std::string path = helperDir + "/" + kHelperName;
      std::ofstream(path) << kScriptHead << body;
      ::chmod(path.c_str(), 0700);
      return path;
    };
  }

  base::Result<std::shared_ptr<HelperHandoff>> start(
      const PrepareFn& prepare, const base::ContextPtr& ctx = base::background()) {
    return startHelperContext(ctx, workDir, "1.0.0", exe, Target, prepare);
  }

  // Nothing of the attempt is left: no stage folder beside the program, no
  // helper folder in the work folder.
  void expectCleanedUp() {
    EXPECT_TRUE(named(appDir, kStagePrefix).empty());
    EXPECT_TRUE(named(workDir, "helper-").empty());
  }

  base::TempDir dir;
  std::string appDir, workDir, exe;
};

TEST_F(HandoffTest, AReadyHelperIsHandedTheUpdateOnCommit) {
  auto handoff = start(
      script("printf '{\"attempt\":\"%s\",\"version\":\"1.0.1\"}' \"$a\" > \"$dir/ready-$a.json\"\n"
             "echo helper ran\nsleep 2\n"));
  ASSERT_TRUE(handoff) << handoff.error().message();
  EXPECT_TRUE((*handoff)->Commit());
  EXPECT_TRUE((*handoff)->Commit());
  // The stage and helper folders now belong to the helper.
  EXPECT_EQ(named(appDir, kStagePrefix).size(), 1u);
  EXPECT_EQ(named(workDir, "helper-").size(), 1u);
  (*handoff)->Abort();
  EXPECT_EQ(named(appDir, kStagePrefix).size(), 1u);

  auto plans = named(workDir, "plan-");
  ASSERT_EQ(plans.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((workDir + "/" + plans[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((workDir + "/" + kHelperLog).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HandoffTest, AnAbortedHandoffStopsTheHelperAndNeverCommits) {
  auto handoff = start(
      script("printf '{\"attempt\":\"%s\",\"version\":\"1.0.1\"}' \"$a\" > \"$dir/ready-$a.json\"\n"
             "sleep 600\n"));
  ASSERT_TRUE(handoff) << handoff.error().message();
  (*handoff)->Abort();
  EXPECT_FALSE((*handoff)->Commit());
  expectCleanedUp();
}

TEST_F(HandoffTest, AHelperThatFailsGivesItsReason) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"its own message",
       "printf 'refusing an update downgrade' > \"$dir/error-$a.json\"\nexit 1\n",
       "refusing an update downgrade"},
      {"no message", "exit 4\n", "update helper exited before it was ready: exit status 4"},
      {"ready for another attempt",
       "printf '{\"attempt\":\"%s\",\"version\":\"1.0.1\"}' 00 > \"$dir/ready-$a.json\"\nexit 0\n",
       "update helper exited before it was ready: exit status 0"},
      {"ready with a version that is not newer",
       "printf '{\"attempt\":\"%s\",\"version\":\"1.0.0\"}' \"$a\" > \"$dir/ready-$a.json\"\n"
       "exit 0\n",
       "update helper exited before it was ready: exit status 0"},
      {"a ready message that is a folder", "mkdir \"$dir/ready-$a.json\"\nexit 0\n",
       "update helper exited before it was ready: exit status 0"},
  };
  for (const auto& c : cases) {
    auto handoff = start(script(c.body));
    ASSERT_FALSE(handoff) << c.name;
    EXPECT_EQ(handoff.error().message(), c.want) << c.name;
    expectCleanedUp();
  }
}

TEST_F(HandoffTest, AnEndedContextAbortsTheStart) {
  auto [ctx, cancel] = base::withCancel(base::background());
  std::thread canceller([&] {
    while (named(workDir, "helper-").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto handoff = start(script("sleep 600\n"), ctx);
  canceller.join();
  ASSERT_FALSE(handoff);
  expectCleanedUp();
}

TEST_F(HandoffTest, TargetIsAnExecutableThisUserCanReplace) {
  EXPECT_TRUE(Target(exe));
  std::string scriptPath = appDir + "/script";
  std::ofstream(scriptPath) << "#!/bin/sh\n";
  auto refused = Target(scriptPath);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kNotReplaceable);
  EXPECT_FALSE(Target(appDir + "/missing"));
}

TEST_F(HandoffTest, ReadHelperMessageTakesOnlyARegularFile) {
  std::ofstream(workDir + "/msg") << std::string(5000, 'x');
  auto text = readHelperMessage(workDir + "/msg");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 4097u);
  ::symlink((workDir + "/msg").c_str(), (workDir + "/link").c_str());
  ::mkfifo((workDir + "/pipe").c_str(), 0600);
  for (const char* name : {"link", "pipe"}) {
    auto r = readHelperMessage(workDir + "/" + name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), kNotRegularMessage) << name;
  }
}

}  // namespace
}  // namespace autoupdate
