#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "testing/forwarding_page.h"
#include "testing/recorder_program.h"

namespace platform {
namespace {

using testing_peers::RecorderProgram;

TEST(OpenerTest, HandsTheTargetOverAsOneArgumentThatNeverReadsAsAnOption) {
  struct Case {
    std::string target;
    std::string passed;
  };
  const Case cases[] = {
      {"/home/u/My Files/report 1.pdf", "/home/u/My Files/report 1.pdf"},
      {"ftp://example.com/a?b=1&c=$(id);x", "ftp://example.com/a?b=1&c=$(id);x"},
      {"-notes.txt", "./-notes.txt"},
      {"--help", "./--help"},
  };
  for (const Case& c : cases) {
    base::TempDir tmp;
    RecorderProgram recorder(tmp.path(), "xdg-open");
    Opener opener(recorder.path());
    auto status = opener.open(c.target);
    ASSERT_TRUE(status.has_value()) << c.target << ": " << status.error().message();
    ASSERT_TRUE(status->has_value()) << c.target;
    EXPECT_EQ((*status)->code, 0);
    EXPECT_EQ(recorder.calls(), (std::vector<std::vector<std::string>>{{c.passed}})) << c.target;
  }
}

TEST(OpenerTest, ReportsTheExitStatusForTheCallerToJudge) {
  base::TempDir tmp;
  RecorderProgram recorder(tmp.path(), "xdg-open", "exit 4");
  auto status = Opener(recorder.path()).open("/tmp");
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->has_value());
  EXPECT_TRUE((*status)->exited);
  EXPECT_EQ((*status)->code, 4);
}

TEST(OpenerTest, FailsWhenTheProgramCannotStart) {
  base::TempDir tmp;
  auto status = Opener(tmp.join("no-such-opener")).open("/tmp");
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message().find("no-such-opener"), std::string::npos);
}

TEST(OpenerTest, RefusesAnEmptyTargetWithoutStartingAnything) {
  base::TempDir tmp;
  RecorderProgram recorder(tmp.path(), "xdg-open");
  EXPECT_FALSE(Opener(recorder.path()).open("").has_value());
  EXPECT_TRUE(recorder.calls().empty());
}

TEST(OpenerTest, LeavesAProgramStillRunningAtTheLimitAliveAndReturns) {
  base::TempDir tmp;
  const std::string marker = tmp.join("finished");
  // Like xdg-open without a desktop, running the viewer in the foreground.
  RecorderProgram recorder(tmp.path(), "xdg-open", "sleep 1; : > '" + marker + "'");
  Opener opener(recorder.path(), std::chrono::milliseconds(50));

  auto started = std::chrono::steady_clock::now();
  auto status = opener.open("/tmp/doc.txt");
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));

  // The program was not killed: it gets to finish its work.
  struct stat st {};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::stat(marker.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(::stat(marker.c_str(), &st), 0);
}

// What can be read of `path`; a process that ends while its command line is read
// answers an error, which only ends the text early.
std::string readAll(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Whether any process's command line holds `secret`, as any local user can read it.
bool anyCommandLineHolds(const std::string& secret) {
  DIR* proc = ::opendir("/proc");
  bool found = false;
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (readAll(std::string("/proc/") + e->d_name + "/cmdline").find(secret) != std::string::npos) {
      found = true;
    }
  }
  if (proc) ::closedir(proc);
  return found;
}

TEST(OpenerTest, AWebAddressReachesTheBrowserOnlyThroughAPagePrivateToThePerson) {
  base::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  base::ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path());
  // Like xdg-open handing the page to a browser that takes a moment to read it.
  RecorderProgram recorder(tmp.path(), "xdg-open", "sleep 1");
  const std::string secret = "tok3nOfTheStaticServer";
  const std::string address = "http://127.0.0.1:4711/" + secret + "/a.html?x=1&y=\"<b>\"";

  std::atomic<bool> opening{true}, seen{false};
  std::thread watcher([&] {
    while (opening) {
      if (anyCommandLineHolds(secret)) seen = true;
    }
  });
  auto status = Opener(recorder.path()).open(address);
  opening = false;
  watcher.join();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_FALSE(seen) << "the address was on a command line";

  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  const std::string page = calls[0][0];
  const std::string dir = Opener::forwardingPageDir();
  EXPECT_EQ(dir, tmp.path() + "/nimbrook-rizodiv-open");
  EXPECT_EQ(page.substr(0, dir.size() + 1), dir + "/");
  EXPECT_TRUE(page.ends_with(".html")) << page;
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string escaped =
      "http://127.0.0.1:4711/" + secret + "/a.html?x=1&amp;y=&quot;&lt;b&gt;&quot;";
  EXPECT_NE(readAll(page).find("<meta http-equiv=\"refresh\" content=\"0; url=" + escaped + "\">"),
            std::string::npos)
      << readAll(page);
  EXPECT_EQ(testing_peers::forwardedAddress(page), address);
}

TEST(OpenerTest, RefusesAForwardingFolderOtherUsersCouldChange) {
  base::TempDir tmp;
  const std::string shared = tmp.join("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);  // writable by all, not sticky
  base::ScopedEnv runtime("XDG_RUNTIME_DIR", shared);
  RecorderProgram recorder(tmp.path(), "xdg-open");
  EXPECT_FALSE(Opener(recorder.path()).open("https://example.com/?state=s").has_value());
  EXPECT_TRUE(recorder.calls().empty());
}

}  // namespace
}  // namespace platform
