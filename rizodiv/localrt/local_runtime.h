// The optional local runtime of the service, its sync with the cloud and local
// models, as the shell sees them: built with the program, released at shutdown.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wake_signal.h"
#include "rizodiv/localrt/sync.h"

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

// A session of the local portal: its origin and the runtime's raw answer, whose
// "token" is the portal session token.
struct localPortalSession {
  std::string origin;
  nlohmann::json answer;
};

// Where a set-aside moved the local copy, and how it ended: a failed rename
// leaves the folder named with the error; a restart's error comes last.
struct localSetAside {
  std::string folder;
  base::Status status;
};

// The installation record runtime.json of the runtime folder.
struct localRuntime {
  int64_t format = 0;
  std::string version;
  std::string bundle;
  // The launcher program followed by its arguments.
  std::vector<std::string> cmd;
  std::map<std::string, std::string> env;
};

// The scheme, host and port of a portal address; empty when it names no host.
std::string portalOrigin(const std::string& portal);

std::string nimbrookSupportDir();
std::string defaultLocalRuntimeDir();
std::string defaultLocalHome();

// runtime.json of `runtimeDir`, read afresh; an error when it is missing or is
// not a format-1 record with a launcher and a bundle.
base::Result<localRuntime> readLocalRuntime(const std::string& runtimeDir);
// Nil when the bundle's manifest carries a good signature by `keyHex`, every
// listed file is inside the bundle with the listed digest, no symbolic link is
// anywhere and no unlisted code file is present.
base::Status verifyPluginBundle(const std::string& bundleDir, const std::string& keyHex);
// The last `n` lines of the file at `path` joined by one blank ("" when it
// cannot be read).
std::string lastLines(const std::string& path, size_t n);
// The launcher's whole environment: a fixed PATH, the data home, a few of ours
// (HOME, USER, LOGNAME, SHELL, LANG, LC_ALL, TMPDIR, TZ) and the record's own,
// a later entry replacing an earlier one of the same name.
std::vector<std::string> launcherEnv(const localRuntime& runtime, const std::string& home);

class localNimbrook {
 public:
  localNimbrook(std::string runtimeDir, std::string home, std::string bundleKeyHex);
  // Ends a launcher still running (with its process group) and waits for its watcher.
  ~localNimbrook();
  localNimbrook(const localNimbrook&) = delete;
  localNimbrook& operator=(const localNimbrook&) = delete;

  // Starts the runtime, or adopts one that already answers its control API;
  // nil also when there was nothing to do.
  base::Status Start();
  // Stops the runtime, whether this program launched or adopted it.
  base::Status Stop();
  // At shutdown: ends a runtime this program started, or asks an adopted one to
  // shut down; marks the supervisor released, so nothing starts again.
  void Release();
  // The runtime's view; its "state" says whether the local lane may use it.
  LocalNimbrookView View();
  // One call of the runtime's control API on 127.0.0.1 (port from the data
  // home's ports.json, bearer token from its secrets.json); `answer`, when
  // given, receives the decoded answer of a success.
  base::Status control(const std::string& method, const std::string& path,
                       const nlohmann::json* body, nlohmann::json* answer) const;
  // "on", "off" or "auto".
  base::Status SetPower(const std::string& mode);
  // Trades the cloud sign-in for the local lane's sign-in.
  base::Result<localTunnelSignIn> deviceToken(const std::string& server, const std::string& token,
                                              const std::string& fingerprint) const;
  // Opens a portal session on the runtime for the cloud sign-in.
  base::Result<localPortalSession> portalSession(const std::string& server,
                                                 const std::string& token,
                                                 const std::string& fingerprint) const;
  // Starts the agent `slug` through the local portal.
  base::Status startAgent(const std::string& server, const std::string& token,
                          const std::string& fingerprint, const std::string& slug) const;
  // Stops the runtime, moves its copy of the account into a folder beside the
  // data home and starts it again on an empty copy. Nothing is deleted.
  localSetAside SetAside();
  std::string state() const;
  bool released() const;

  const std::string runtimeDir;
  const std::string home;
  const std::string bundleKeyHex;
  const base::Duration httpTimeout = std::chrono::seconds(5);
  const base::Duration agentStartTimeout = std::chrono::seconds(60);
  // How long Stop lets a launched runtime end after its shutdown call, then
  // after SIGTERM to its process group, before SIGKILL; tests shorten them
  // before the first Start.
  base::Duration shutdownGrace = std::chrono::seconds(20);
  base::Duration termGrace = std::chrono::seconds(10);
  // How long Stop and an adopted stop wait for the end after the last step.
  base::Duration stopWait = std::chrono::seconds(90);
  base::Duration adoptedPoll = std::chrono::milliseconds(250);

 private:
  struct launched;

  base::Status fail(uint64_t epoch, const std::string& message);
  void watch(std::shared_ptr<launched> process, std::string logPath);
  base::Status stopAdopted();
  base::Status stopLaunched(const std::shared_ptr<launched>& process);

  // Held for the whole of one Stop, so stops never overlap.
  std::mutex stopMu_;
  // Guards every field below.
  mutable std::mutex mu_;
  std::shared_ptr<launched> cmd_;
  bool claimed_ = false;
  uint64_t epoch_ = 0;
  bool released_ = false;
  std::string state_ = "stopped";
  std::string lastErr_;
  std::vector<std::thread> watchers_;
};

// A local HTTP service the cloud declares.
struct localServiceDecl {
  int port = 0;
  std::string name, label, hint, connectorSlug, source, appID;
  bool operator==(const localServiceDecl&) const = default;
};

}  // namespace rizodiv::localrt
