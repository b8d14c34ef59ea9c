// The optional local runtime of the service, its sync with the cloud and local
// models, as the shell sees them: built with the program, released at shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wake_signal.h"

namespace rizodiv {
class App;
}

namespace rizodiv::localrt {

// The local runtime bundle's verification key (Ed25519, 64 hexadecimal characters).
inline constexpr char kBundlePublicKeyHex[] =
    "2dc1fec152110d619bde70e7bda7f19bba6c7007780b41027605843996ec438d";

// The local runtime as the page, the lanes and the portal decision see it.
struct LocalNimbrookView {
  bool installed = false;
  // "absent", "starting", "running", "stopping", "stopped" or "failed".
  std::string state = "absent";
  std::string error;
  std::string version;
  std::string portal;
  std::string model;
  int64_t localModels = 0;
  int64_t engines = 0;
  std::string powerMode;
  bool powerActive = false;
  bool onBattery = false;
};
nlohmann::json toJson(const LocalNimbrookView& view);

// Where and with what the local lane signs in to the local runtime.
struct localTunnelSignIn {
  std::string server;
  std::string token;
};

std::string nimbrookSupportDir();
std::string defaultLocalRuntimeDir();
std::string defaultLocalHome();

class localNimbrook {
 public:
  localNimbrook(std::string runtimeDir, std::string home, std::string bundleKeyHex);

  // At shutdown: stops a runtime this program started, or asks an adopted one to
  // shut down; marks the supervisor released.
  void Release();
  // The runtime's view; its "state" says whether the local lane may use it.
  LocalNimbrookView View() const;
  // One call of the runtime's control API on 127.0.0.1 (port from the data
  // home's ports.json, bearer token from its secrets.json); `answer`, when
  // given, receives the decoded answer of a success.
  base::Status control(const std::string& method, const std::string& path,
                       const nlohmann::json* body, nlohmann::json* answer) const;
  // Trades the cloud sign-in for the local lane's sign-in.
  base::Result<localTunnelSignIn> deviceToken(const std::string& server, const std::string& token,
                                              const std::string& fingerprint) const;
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
  bool operator==(const localServiceDecl&) const = default;
};

// Starts the local runtime's background tasks and, when a local runtime is
// installed, the local lane.
void startLocalPlatform(App& app, const base::ContextPtr& ctx);

}  // namespace rizodiv::localrt
