// The host used where no window can be shown: no page, UI events go nowhere, and the program runs
// until it quits or receives SIGINT or SIGTERM, which end it through the same shutdown path as the
// Quit menu item.
#pragma once

#include <atomic>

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

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts).
void blockQuitSignals();
// A non-blocking, close-on-exec signalfd that reads SIGINT and SIGTERM once they
// are blocked.
base::Result<int> openQuitSignalFd();

}  // namespace rizodiv::webhost
