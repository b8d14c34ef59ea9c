// The host used where no window can be shown: no page, UI events go nowhere (or to
// an observer in tests), and the program runs until it quits or receives SIGINT or
// SIGTERM, which end it through the same shutdown path as the Quit menu item.
#pragma once

#include <atomic>
#include <mutex>

#include "rizodiv/webhost/frontend.h"

namespace rizodiv::webhost {

class HeadlessFrontend : public Frontend {
 public:
  // `handleSignals`: take SIGINT and SIGTERM as quit. They must be blocked in every
  // thread (blockQuitSignals before any thread starts) so that only this host sees them.
  explicit HeadlessFrontend(bool handleSignals);
  ~HeadlessFrontend() override;

  base::Status run(const Options& options);

  void emitEvent(const std::string& name, const nlohmann::ordered_json& payload) override;
  void show() override {}
  void hide() override {}
  void unminimise() override {}
  void quit() override;
  base::Status openURL(const std::string& url) override;

  // Tests watch the events a headless run emits.
  void setEventObserver(std::function<void(const std::string&, const nlohmann::ordered_json&)> observer);

 private:
  bool handleSignals_;
  int wakeFd_ = -1;
  std::atomic<bool> quitRequested_{false};
  // Guards observer_.
  std::mutex mu_;
  std::function<void(const std::string&, const nlohmann::ordered_json&)> observer_;
};

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts).
void blockQuitSignals();

}  // namespace rizodiv::webhost
