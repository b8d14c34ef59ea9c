// Local apps as the shell sees them: started with the program, stopped at
// shutdown, and bound to the account signed in now (the account scope).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "base/context.h"

namespace rizodiv {
class App;
}

namespace rizodiv::apps {

class appsRuntime {
 public:
  explicit appsRuntime(App* app) : app_(app) {}

  // Loads the registry and launches the enabled apps of the signed-in account.
  void start(const base::ContextPtr& ctx);
  // Stops every app, waiting up to `grace`, then kills the survivors.
  void stopAll(base::Duration grace);
  // True when an in-scope app holds `port`.
  bool ownsPort(int port) const;

  // The scope generation: raised whenever the signed-in server, company or
  // account changes, never lowered.
  uint64_t scopeGeneration() const;
  // Publishes the scope of the current token unless another publication since
  // `gen` came first. `current` is false when overtaken; `changed` is true when
  // the server or the company moved.
  struct publication {
    bool changed = false;
    bool current = false;
  };
  publication publishGen(uint64_t gen);
  publication publishCurrent();
  // Runs `publish` (when given) under the apps mutex only while the scope
  // generation still equals `gen`; answers whether the generation was current.
  // `label` names the view being published. `publish` must not call back into
  // the runtime.
  bool publishView(uint64_t gen, const std::string& label, const std::function<void()>& publish);
  // The token or server changed: re-reads the scope and, when it moved, brings
  // the apps in line with it in the background.
  void accountChanged();
  // The service accepted this computer's device bindings: starts the apps that
  // waited for the cloud and reports the apps' status.
  void cloudReady();
  // The cloud's list of apps it wants on this computer ("app.installs").
  void onAppInstalls(const nlohmann::json& msg);
  // The answer to a run-token request ("app.run.token"); never blocks.
  void onRunToken(const nlohmann::json& msg);

 private:
  App* const app_;
  // The apps mutex: guards the scope and its generation.
  mutable std::mutex mu_;
  std::string scopeServer_;
  std::string scopeCompany_;
  std::string scopeAccount_;
  uint64_t scopeGen_ = 0;
};

std::shared_ptr<appsRuntime> newAppsRuntime(App* app);

}  // namespace rizodiv::apps
