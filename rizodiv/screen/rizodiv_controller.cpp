#include "rizodiv/screen/rizodiv_controller.h"

namespace rizodiv::screen {

rizodivController::rizodivController(App* app, std::shared_ptr<windowsOperator> op)
    : app_(app), op_(std::move(op)) {}

bool rizodivController::supported() const {
  // No desktop back-end is attached yet, so desktop control is unavailable.
  return false;
}

bool rizodivController::teardown(const std::string& reason, bool byPerson) {
  (void)reason;
  (void)byPerson;
  std::lock_guard lock(mu_);
  if (state_ != "active" && state_ != "paused") return false;
  state_ = "stopped";
  owner_.clear();
  return true;
}

std::string rizodivController::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::shared_ptr<rizodivController> newRizodivController(App* app,
                                                        std::shared_ptr<windowsOperator> op) {
  return std::make_shared<rizodivController>(app, std::move(op));
}

}  // namespace rizodiv::screen
