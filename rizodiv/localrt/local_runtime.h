// The optional local runtime of the service, its sync with the cloud and local
// models, as the shell sees them: built with the program, released at shutdown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/wake_signal.h"

namespace rizodiv {
class App;
}

namespace rizodiv::localrt {

// The local runtime bundle's verification key (Ed25519, 64 hexadecimal characters).
inline constexpr char kBundlePublicKeyHex[] =
    "2dc1fec152110d619bde70e7bda7f19bba6c7007780b41027605843996ec438d";

std::string nimbrookSupportDir();
std::string defaultLocalRuntimeDir();
std::string defaultLocalHome();

class localNimbrook {
 public:
  localNimbrook(std::string runtimeDir, std::string home, std::string bundleKeyHex);

  // At shutdown: stops a runtime this program started, or asks an adopted one to
  // shut down; marks the supervisor released.
  void Release();
  std::string state() const;
  bool released() const;

  const std::string runtimeDir;
  const std::string home;
  const std::string bundleKeyHex;
  const base::Duration httpTimeout = std::chrono::seconds(5);

 private:
  // Guards state_ and released_.
  mutable std::mutex mu_;
  std::string state_ = "stopped";
  bool released_ = false;
};

class localSyncer {
 public:
  // Wakes the syncer; at most one wake is pending.
  base::WakeSignal wake;
  const base::Duration httpTimeout = std::chrono::seconds(60);

  // Pauses the sync for an account change; the returned function ends the pause
  // once (later calls do nothing).
  std::function<void()> beginAccountChange(bool reset);
  std::string state() const;

 private:
  // Guards state_ and pauses_.
  mutable std::mutex mu_;
  std::string state_ = "off";
  int pauses_ = 0;
};

class modelPuller {
 public:
  const std::string baseURL = "http://127.0.0.1:11434";
};

// A local HTTP service the cloud declares.
struct localServiceDecl {
  int port = 0;
  std::string name, label, hint, connectorSlug, source, appID;
};

struct localHTTPState {};

// Starts the local runtime's background tasks and, when a local runtime is
// installed, the local lane.
void startLocalPlatform(App& app, const base::ContextPtr& ctx);

}  // namespace rizodiv::localrt
