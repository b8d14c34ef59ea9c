#include "rizodiv/localrt/local_runtime.h"

#include <atomic>
#include <cstdlib>

#include "platform/paths.h"

namespace rizodiv::localrt {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

}  // namespace

std::string nimbrookSupportDir() {
  auto home = platform::homeDir();
  if (!home) return {};
  return *home + "/Library/Application Support/Nimbrook";
}

std::string defaultLocalRuntimeDir() {
  return envOr("NIMBROOK_LOCAL_RUNTIME", nimbrookSupportDir() + "/Runtime");
}

std::string defaultLocalHome() {
  return envOr("NIMBROOK_LOCAL_HOME", nimbrookSupportDir() + "/Local");
}

localNimbrook::localNimbrook(std::string runtimeDir, std::string home, std::string bundleKeyHex)
    : runtimeDir(std::move(runtimeDir)),
      home(std::move(home)),
      bundleKeyHex(std::move(bundleKeyHex)) {}

void localNimbrook::Release() {
  // This build never starts or adopts a local runtime, so there is nothing to stop.
  std::lock_guard lock(mu_);
  released_ = true;
}

std::string localNimbrook::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool localNimbrook::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

std::function<void()> localSyncer::beginAccountChange(bool reset) {
  {
    std::lock_guard lock(mu_);
    ++pauses_;
    if (reset) state_ = "off";
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  return [this, ended] {
    if (ended->exchange(true)) return;
    {
      std::lock_guard lock(mu_);
      --pauses_;
    }
    wake.post();
  };
}

std::string localSyncer::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void startLocalPlatform(App& app, const base::ContextPtr& ctx) {
  // The local runtime is looked for but never found in this build: no background
  // task and no local lane start.
  (void)app;
  (void)ctx;
}

}  // namespace rizodiv::localrt
