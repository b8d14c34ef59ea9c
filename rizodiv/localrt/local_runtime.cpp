#include "rizodiv/localrt/local_runtime.h"

#include <atomic>
#include <cstdlib>

#include "base/json.h"
#include "base/private_file.h"
#include "platform/paths.h"
#include "rizodiv/localrt/runtime_contract.h"

namespace rizodiv::localrt {
namespace {

constexpr char kNoControlPort[] = "the Nimbrook Rizodiv local runtime has no control port yet";
constexpr char kNoControlToken[] = "the Nimbrook Rizodiv local runtime has no control token yet";
constexpr char kNoTunnelSignIn[] = "the Nimbrook Rizodiv local runtime gave no tunnel sign-in";
constexpr char kControlUnreachable[] =
    "the Nimbrook Rizodiv local runtime's control API cannot be called from this build";
// The runtime writes both files; anything larger is not one of them.
constexpr size_t kMaxControlFile = 1 << 20;

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

base::Result<nlohmann::json> readJsonObject(const std::string& path) {
  auto data = base::readFileCapped(path, kMaxControlFile);
  if (!data) return std::unexpected(std::move(data).error());
  return base::parseJsonObject(*data);
}

}  // namespace

nlohmann::json toJson(const LocalNimbrookView& view) {
  return {{"installed", view.installed},
          {"state", view.state},
          {"error", view.error},
          {"version", view.version},
          {"portal", view.portal},
          {"model", view.model},
          {"localModels", view.localModels},
          {"engines", view.engines},
          {"powerMode", view.powerMode},
          {"powerActive", view.powerActive},
          {"onBattery", view.onBattery}};
}

std::string nimbrookSupportDir() {
  auto home = platform::homeDir();
  if (!home) return {};
  return *home + "/Library/Application Support/Nimbrook";
}

std::string defaultLocalRuntimeDir() {
  return envOr(kRuntimeEnv, nimbrookSupportDir() + "/Runtime");
}

std::string defaultLocalHome() {
  return envOr(kHomeEnv, nimbrookSupportDir() + "/Local");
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

LocalNimbrookView localNimbrook::View() const {
  // The runtime's record is not read yet: the local runtime counts as absent,
  // so neither the local lane nor the local portal is used.
  return {};
}

base::Status localNimbrook::control(const std::string& method, const std::string& path,
                                    const nlohmann::json* body, nlohmann::json* answer) const {
  auto ports = readJsonObject(home + "/" + kPortsFile);
  // A port outside 1-65535 would not name a loopback address; it counts as none.
  auto port = ports ? base::jsonInt64(*ports, kPortsControl) : std::nullopt;
  if (!port || *port < 1 || *port > 65535) return base::fail(kNoControlPort);
  auto secrets = readJsonObject(home + "/" + kSecretsFile);
  if (!secrets || base::jsonString(*secrets, kControlTokenKey).empty()) {
    return base::fail(kNoControlToken);
  }
  (void)method;
  (void)path;
  (void)body;
  (void)answer;
  return base::fail(kControlUnreachable);
}

base::Result<localTunnelSignIn> localNimbrook::deviceToken(const std::string& server,
                                                           const std::string& token,
                                                           const std::string& fingerprint) const {
  const nlohmann::json body = {{"server", server}, {"token", token}, {"fingerprint", fingerprint}};
  nlohmann::json answer;
  if (auto called = control("POST", "/v1/device-token", &body, &answer); !called) {
    return std::unexpected(std::move(called).error());
  }
  localTunnelSignIn signIn{base::jsonString(answer, "server"), base::jsonString(answer, "token")};
  if (signIn.server.empty() || signIn.token.empty()) return base::fail(kNoTunnelSignIn);
  return signIn;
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
