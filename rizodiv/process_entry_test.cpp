// The process entry run for real: the built executable in each of its modes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> envWithHome(const std::string& home) {
  return {"HOME=" + home, "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + home + "/.config"};
}

base::CaptureResult runProgram(std::vector<std::string> args, const std::string& home) {
  base::SpawnOptions opts;
  opts.argv = {RIZODIV_BINARY};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = envWithHome(home);
  opts.stdoutMode = base::StdioMode::kPipe;
  opts.stderrMode = base::StdioMode::kPipe;
  auto r = base::runCapture(opts, "", 1 << 20, 1 << 20, 20s);
  EXPECT_TRUE(r.has_value());
  return r.value_or(base::CaptureResult{});
}

TEST(ProcessEntryTest, ChildAndHelperModesExitWithTheirCodes) {
  base::TempDir home;
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--doc-extract-pdf-child"}, 2},
      {{"--doc-extract-pdf-child", "a"}, 2},
      {{"--doc-extract-pdf-child", "a", "b", "c"}, 2},
      {{"--doc-extract-pdf-child", "a", "b"}, 2},
      {{"--nimbrook-shell-supervisor", "a", "b"}, 2},
      {{"--nimbrook-shell-supervisor", "a", "b", "c"}, 2},
      {{"--cli-agent-mcp"}, 2},
      {{"--cli-agent-hook", "fd"}, 1},
      {{"--cli-agent-peers"}, 1},
      {{"--vault-selftest"}, 1},
      {{"--apply-update", "/nonexistent/plan.json"}, 1},
  };
  for (const auto& c : cases) {
    auto r = runProgram(c.args, home.path());
    EXPECT_TRUE(r.status.exited) << c.args[0];
    EXPECT_EQ(r.status.code, c.code) << c.args[0] << " " << c.args.size() << "\n" << r.err;
  }
  // None of these reach the desktop start-up: no app log is written.
  EXPECT_FALSE(std::ifstream(home.path() + "/.nimbrook/app.log").good());
}

// Starts the desktop program headless and ends it with SIGTERM once start-up ran.
std::string runDesktopUntilStarted(std::vector<std::string> args, const std::string& home) {
  base::SpawnOptions opts;
  opts.argv = {RIZODIV_BINARY};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = envWithHome(home);
  opts.stderrMode = base::StdioMode::kNull;
  auto p = base::Process::spawn(opts);
  EXPECT_TRUE(p.has_value());
  if (!p) return {};
  const std::string log = home + "/.nimbrook/app.log";
  for (int i = 0;
       i < 1000 && base::fileContents(log).find("startup: not auto-starting") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(p->kill(SIGTERM).has_value());
  auto status = p->waitFor(10s);
  EXPECT_TRUE(status.has_value());
  if (status) {
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
  }
  return base::fileContents(log);
}

TEST(ProcessEntryTest, IncompleteModeArgumentsStartTheDesktopProgram) {
  const std::vector<std::string> cases[] = {
      {"--apply-update"},
      {"--vault-selftest", "extra"},
      {},
  };
  for (const auto& args : cases) {
    base::TempDir home;
    std::string log = runDesktopUntilStarted(args, home.path());
    EXPECT_NE(log.find("Nimbrook Rizodiv "), std::string::npos) << log;
    EXPECT_NE(log.find("startup: not auto-starting (tokenKind=invalid agent=false folders=0)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("signal 15 received, quitting"), std::string::npos) << log;
  }
}

TEST(ProcessEntryTest, MigrationMessagesReachTheAppLog) {
  base::TempDir home;
  // A legacy launch-at-login entry that cannot be replaced: a folder sits where the
  // new entry would be written.
  std::filesystem::create_directories(home.path() + "/.config/autostart/NimbrookRizodiv.desktop");
  std::ofstream(home.path() + "/.config/autostart/NimbrookLocal.desktop")
      << "[Desktop Entry]\nExec=\"/old/nimbrook-local\"\n";
  std::string log = runDesktopUntilStarted({}, home.path());
  EXPECT_NE(log.find("Windows migration: Run key: write new value: "), std::string::npos) << log;

  base::TempDir confirmHome;
  std::filesystem::create_directories(confirmHome.path() + "/.config/NimbrookLocal.exe");
  std::filesystem::create_directories(confirmHome.path() + "/.config/autostart");
  std::ofstream(confirmHome.path() + "/.config/autostart/NimbrookLocal.desktop")
      << "[Desktop Entry]\nExec=\"/old/nimbrook-local\"\n";
  log = runDesktopUntilStarted({"--update-confirm"}, confirmHome.path());
  EXPECT_NE(log.find("WebView2 profile migrated to " + confirmHome.path() +
                     "/.config/NimbrookRizodiv.exe"),
            std::string::npos)
      << log;
  EXPECT_TRUE(
      std::ifstream(confirmHome.path() + "/.config/autostart/NimbrookLocal.desktop").good());
}

TEST(ProcessEntryTest, UnwritableProgramFolderStillStartsAndQuits) {
  base::TempDir tmp;
  // HOME is a file: nothing can be created below it, so no log and no settings.
  const std::string home = tmp.join("not-a-folder");
  std::ofstream(home) << "x";
  base::SpawnOptions opts;
  opts.argv = {RIZODIV_BINARY};
  opts.env = envWithHome(home);
  opts.stderrMode = base::StdioMode::kPipe;
  auto p = base::Process::spawn(opts);
  ASSERT_TRUE(p.has_value());
  // Start-up has run once its last line reaches standard error.
  std::string err;
  for (int i = 0; i < 500 && err.find("startup: not auto-starting") == std::string::npos; ++i) {
    pollfd pfd{p->stderrFd().get(), POLLIN, 0};
    if (::poll(&pfd, 1, 10) > 0) {
      char buf[4096];
      ssize_t n = ::read(p->stderrFd().get(), buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_NE(err.find("startup: not auto-starting"), std::string::npos) << err;
  ASSERT_TRUE(p->kill(SIGTERM).has_value());
  auto status = p->waitFor(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

}  // namespace
