// Desktop control as the shell sees it: whether it works here and how a running
// session ends.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace rizodiv {
class App;
}

namespace rizodiv::screen {

// The desktop back-end: held keys and buttons, and the queue of requests to its
// UI thread (at most kUIRequestCapacity).
class windowsOperator {
 public:
  static constexpr size_t kUIRequestCapacity = 32;
  std::map<int, bool> keys;
  std::map<int, bool> buttons;
};

class rizodivController {
 public:
  rizodivController(App* app, std::shared_ptr<windowsOperator> op);

  // Whether desktop control works on this computer.
  bool supported() const;
  // Ends a running desktop session for `reason`; answers whether one was ended.
  bool teardown(const std::string& reason, bool byPerson);
  std::string state() const;

 private:
  [[maybe_unused]] App* app_;
  std::shared_ptr<windowsOperator> op_;
  // Guards state_ and owner_.
  mutable std::mutex mu_;
  std::string state_ = "none";
  std::string owner_;
};

std::shared_ptr<rizodivController> newRizodivController(App* app,
                                                        std::shared_ptr<windowsOperator> op);

// A live view of this computer inside the window.
class localScreencast;

}  // namespace rizodiv::screen
