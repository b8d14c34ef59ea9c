// Desktop control as the shell sees it: whether it works here, what the device
// hello says about it, how commands are answered and how a running session ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "rizodiv/screen/screen_services.h"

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
  // Why desktop control does not work here; empty when it does.
  std::string UnsupportedReason() const;
  // The "rizodiv_unsupported" refusal worded for UnsupportedReason().
  rizodivError unsupportedError() const;
  // Ends a running desktop session for `reason`; answers whether one was ended.
  bool teardown(const std::string& reason, bool byPerson);
  std::string state() const;
  // The agent slug that owns the session; empty when none does.
  std::string owner() const;
  // The App's UI language; "en" when it is empty or there is no App.
  std::string lang() const;

  // The "rizodiv" block of the device hello.
  nlohmann::json helloBlock() const;
  // The reply of "rizodiv_status".
  nlohmann::json status() const;
  // Answers one "rizodiv_" command; every outcome is a reply map.
  nlohmann::json handle(const nlohmann::json& cmd);
  // The service acknowledged the screen stream up to `seq`.
  void onAck(uint64_t seq);
  // The highest screen-stream sequence acknowledged so far.
  uint64_t ackedSequence() const;
  // Stops a running screen stream for `reason` ("server" when the service asks).
  void streamStop(const std::string& reason);

 private:
  nlohmann::json sessionBlockLocked() const;

  App* const app_;
  std::shared_ptr<windowsOperator> op_;
  // Guards state_, owner_, revision_ and acked_.
  mutable std::mutex mu_;
  std::string state_ = "none";
  std::string owner_;
  uint64_t revision_ = 0;
  uint64_t acked_ = 0;
};

std::shared_ptr<rizodivController> newRizodivController(App* app,
                                                        std::shared_ptr<windowsOperator> op);

}  // namespace rizodiv::screen
