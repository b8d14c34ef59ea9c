#include "rizodiv/cloud_lane.h"

#include <functional>

#include "base/log.h"
#include "rizodiv/app.h"

namespace rizodiv {

bool fromLocalLane(const nlohmann::json& cmd) {
  if (!cmd.is_object()) return false;
  auto it = cmd.find(std::string(kLaneKey));
  return it != cmd.end() && !it->is_null();
}

void startTunnel(App& app) {
  // No lane client is built in yet: the connection stays "disconnected".
  (void)app;
  base::logf("tunnel: the cloud lane is not available in this build");
}

void Disconnect(App& app) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(app.mu);
    cancel = std::exchange(app.cancel, nullptr);
  }
  if (cancel) cancel();
}

void closeLocalLane(App& app) {
  std::lock_guard lock(app.mu);
  app.localLane.reset();
}

}  // namespace rizodiv
