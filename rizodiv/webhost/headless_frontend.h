// The host used where no window can be shown: no page, UI events go nowhere, and the program runs
// until it quits or receives SIGINT or SIGTERM, which end it through the same shutdown path as the
// Quit menu item.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "rizodiv/webhost/frontend.h"

namespace rizodiv::webhost {

class HeadlessFrontend : public Frontend {
 public:
  // `handleSignals`: take SIGINT and SIGTERM as quit. They must be blocked in every
  // thread (blockQuitSignals before any thread starts) so that only this host sees them.
  explicit HeadlessFrontend(bool handleSignals);
  ~HeadlessFrontend() override;

  base::Status run(const Options& options);

  // There is no page to receive events.
  void emitEvent(const std::string&, const nlohmann::ordered_json&) override {}
  void show() override {}
  void hide() override {}
  void unminimise() override {}
  void quit() override;
  base::Status openURL(const std::string& url) override;

 private:
  bool handleSignals_;
  int wakeFd_ = -1;
  std::atomic<bool> quitRequested_{false};
};

// The start-up callback of a host's run, on a task of its own as it would run
// beside a window's message loop: quitting does not wait for it, but shutdown must
// not race a start-up still in progress (both touch the same objects), so a host
// calls wait() before its shutdown callback.
class StartupTask {
 public:
  // Starts `onStartup` (nothing when it is empty), which must outlive this.
  StartupTask(const std::function<void(RuntimeContextPtr)>& onStartup, RuntimeContextPtr runtime);
  // Waits for start-up too: the task refers to this object.
  ~StartupTask();
  StartupTask(const StartupTask&) = delete;
  StartupTask& operator=(const StartupTask&) = delete;

  // Returns once the start-up callback has returned.
  void wait();
  // For a quit: waits as wait() does, but a start-up still blocked after a few
  // seconds (on a key store or a browser that never answers) must not keep the
  // program alive: the process then logs one line under `logPrefix` and ends.
  void waitOrEnd(std::string_view logPrefix);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts).
void blockQuitSignals();
// A non-blocking, close-on-exec signalfd that reads SIGINT and SIGTERM once they
// are blocked.
base::Result<int> openQuitSignalFd();
// Takes the signal waiting on such a descriptor and logs
// "<logPrefix>: signal N received, quitting".
void readQuitSignal(int sigFd, std::string_view logPrefix);

}  // namespace rizodiv::webhost
