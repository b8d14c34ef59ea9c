#include "rizodiv/webhost/chromium_launch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/dialogs.h"

extern char** environ;

namespace rizodiv::webhost {

LaunchSettings launchSettingsForThisComputer() {
  LaunchSettings settings;
  settings.headless = !platform::hasDisplay();
  settings.noSandbox = ::geteuid() == 0;
  return settings;
}

std::vector<std::string> chromiumArguments(const LaunchSettings& s) {
  std::vector<std::string> args = {
      s.binary,
      "--remote-debugging-pipe",
      "--user-data-dir=" + s.userDataDir,
      // A profile of its own that no person set up: no welcome pages, no questions.
      "--no-first-run",
      "--no-default-browser-check",
      fmt::format("--window-size={},{}", s.width, s.height),
  };
  if (s.noSandbox) args.push_back("--no-sandbox");
  if (s.headless) args.push_back("--headless");
  if (s.maximised && !s.headless) args.push_back("--start-maximized");
  if (s.darkTheme) args.push_back("--force-dark-mode");
  if (s.debuggingPort >= 0) {
    args.push_back("--remote-debugging-address=127.0.0.1");
    args.push_back(fmt::format("--remote-debugging-port={}", s.debuggingPort));
  }
  // With a display the window is an app window (no tabs, no address bar). It starts
  // blank: the host navigates it once it is listening for the page's requests.
  if (!s.headless)
    args.push_back("--app=about:blank");
  else
    args.push_back("about:blank");
  return args;
}

namespace {

struct Pipe {
  base::UniqueFd read, write;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Error::fromErrno("pipe", errno));
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// A copy above the descriptors the child gets, so that the dup2 to 3 and 4 never
// lands on a source that is still needed.
base::Result<base::UniqueFd> highCopy(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (copy < 0) return base::fail(base::Error::fromErrno("fcntl", errno));
  return base::UniqueFd(copy);
}

}  // namespace

base::Result<BrowserProcess> BrowserProcess::launch(const LaunchSettings& settings) {
  auto toBrowser = makePipe();
  if (!toBrowser) return std::unexpected(toBrowser.error());
  auto fromBrowser = makePipe();
  if (!fromBrowser) return std::unexpected(fromBrowser.error());
  auto childIn = highCopy(toBrowser->read.get());
  auto childOut = highCopy(fromBrowser->write.get());
  if (!childIn) return std::unexpected(childIn.error());
  if (!childOut) return std::unexpected(childOut.error());

  std::vector<std::string> args = chromiumArguments(settings);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The browser talks a lot on its standard streams; nothing there is for us.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, childIn->get(), 3);
  posix_spawn_file_actions_adddup2(&actions, childOut->get(), 4);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, settings.binary.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return base::fail(fmt::format("start the browser {}: {}", settings.binary, std::strerror(rc)));
  }
  BrowserProcess browser;
  browser.pid_ = pid;
  browser.transport_ = std::make_unique<base::PipeTransport>(std::move(toBrowser->write),
                                                             std::move(fromBrowser->read));
  return browser;
}

BrowserProcess::BrowserProcess(BrowserProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      transport_(std::move(other.transport_)) {}

BrowserProcess& BrowserProcess::operator=(BrowserProcess&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    transport_ = std::move(other.transport_);
  }
  return *this;
}

BrowserProcess::~BrowserProcess() { kill(); }

bool BrowserProcess::waitFor(std::chrono::milliseconds timeout) {
  if (pid_ < 0 || reaped_) return true;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void BrowserProcess::kill() {
  if (pid_ < 0) return;
  // The group outlives the browser's own process when a helper lingers.
  ::killpg(pid_, SIGKILL);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  pid_ = -1;
}

base::Result<int> readDevToolsPort(const std::string& userDataDir,
                                   std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream in(userDataDir + "/DevToolsActivePort");
    int port = 0;
    if (in >> port && port > 0) return port;
    if (std::chrono::steady_clock::now() >= until) {
      return base::fail("the browser opened no DevTools port in " + userDataDir);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace rizodiv::webhost
