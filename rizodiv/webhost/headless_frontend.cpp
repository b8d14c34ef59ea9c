#include "rizodiv/webhost/headless_frontend.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/log.h"
#include "base/task_runner.h"

namespace rizodiv::webhost {

namespace {

// How long a quit waits for a start-up that has not returned yet.
constexpr std::chrono::seconds kStartupQuitWait{5};

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockQuitSignals() {
  sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Result<int> openQuitSignalFd() {
  sigset_t set = quitSignals();
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return base::fail(base::Error::fromErrno("signalfd", errno));
  return fd;
}

void readQuitSignal(int sigFd, std::string_view logPrefix) {
  signalfd_siginfo info{};
  if (::read(sigFd, &info, sizeof info) == sizeof info) {
    base::logf("%s: signal %d received, quitting", logPrefix, static_cast<int>(info.ssi_signo));
  }
}

StartupTask::StartupTask(const std::function<void(RuntimeContextPtr)>& onStartup,
                         RuntimeContextPtr runtime) {
  if (!onStartup) {
    done_ = true;
    return;
  }
  base::spawnTask("startup", [this, &onStartup, runtime = std::move(runtime)] {
    onStartup(runtime);
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  });
}

StartupTask::~StartupTask() { wait(); }

void StartupTask::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

void StartupTask::waitOrEnd(std::string_view logPrefix) {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, kStartupQuitWait, [&] { return done_; })) return;
  base::logf("%s: start-up still running %ds after the quit; ending without it", logPrefix,
             static_cast<int>(kStartupQuitWait.count()));
  std::_Exit(0);
}

HeadlessFrontend::HeadlessFrontend(bool handleSignals)
    : handleSignals_(handleSignals), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HeadlessFrontend::~HeadlessFrontend() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void HeadlessFrontend::quit() {
  quitRequested_ = true;
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

base::Status HeadlessFrontend::openURL(const std::string& url) {
  return base::fail("cannot open " + url + ": no window on this computer");
}

base::Status HeadlessFrontend::run(const Options& options) {
  if (wakeFd_ < 0) return base::fail(base::Error::fromErrno("eventfd", errno));
  int sigFd = -1;
  if (handleSignals_) {
    auto fd = openQuitSignalFd();
    if (!fd) return base::fail(fd.error());
    sigFd = *fd;
  }

  auto [ctx, cancel] = base::withCancel(base::background());
  auto runtime = std::make_shared<RuntimeContext>(RuntimeContext{ctx, this});
  StartupTask startup(options.onStartup, runtime);

  while (!quitRequested_) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {sigFd, POLLIN, 0}};
    int n = ::poll(fds, sigFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) break;
    if (sigFd >= 0 && (fds[1].revents & POLLIN)) {
      readQuitSignal(sigFd, "headless");
      quitRequested_ = true;
    }
  }
  if (sigFd >= 0) ::close(sigFd);

  cancel();
  startup.waitOrEnd("headless");
  if (options.onShutdown) options.onShutdown(runtime);
  runtime->frontend.detach();
  return {};
}

}  // namespace rizodiv::webhost
