#include "rizodiv/apps/apps_runtime.h"

#include "base/json.h"
#include "base/log.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/account/account.h"
#include "rizodiv/token_claims.h"

namespace rizodiv::apps {
namespace {

constexpr size_t kMaxInstallEntries = 64;

}  // namespace

// No local app can be installed yet, so there is nothing to launch, stop or own.
void appsRuntime::start(const base::ContextPtr& ctx) {
  (void)ctx;
  publishCurrent();
}
void appsRuntime::stopAll(base::Duration grace) { (void)grace; }
bool appsRuntime::ownsPort(int port) const {
  (void)port;
  return false;
}

uint64_t appsRuntime::scopeGeneration() const {
  std::lock_guard lock(mu_);
  return scopeGen_;
}

appsRuntime::publication appsRuntime::publishGen(uint64_t gen) {
  std::string server, company, account;
  if (app_ != nullptr) {
    auto [storedServer, token] = account::serverAndToken(*app_);
    if (!token.empty()) {
      // A token that names neither subject nor company still binds the server;
      // with no company, no app is in scope.
      auto claims = decodeTokenClaims(token);
      server = deployment::Current().NormalizeServer(storedServer);
      company = claims.CompanyID;
      account = claims.Sub;
    }
  }
  std::lock_guard lock(mu_);
  if (scopeGen_ != gen) return {false, false};
  const bool changed = server != scopeServer_ || company != scopeCompany_;
  if (changed || account != scopeAccount_) ++scopeGen_;
  scopeServer_ = std::move(server);
  scopeCompany_ = std::move(company);
  scopeAccount_ = std::move(account);
  return {changed, true};
}

appsRuntime::publication appsRuntime::publishCurrent() { return publishGen(scopeGeneration()); }

bool appsRuntime::publishView(uint64_t gen, const std::string& label,
                              const std::function<void()>& publish) {
  (void)label;
  std::lock_guard lock(mu_);
  if (scopeGen_ != gen) return false;
  if (publish) publish();
  return true;
}

void appsRuntime::accountChanged() {
  // Moving the generation is what drops the views built for the old account.
  // Stopping and starting apps follows only when there are app records, and no
  // app can be installed yet.
  publishCurrent();
}

void appsRuntime::cloudReady() {
  // No app can wait for the cloud, and the status report needs the cloud lane's
  // writer, which is not built yet; only the scope is brought up to date.
  publishCurrent();
}

void appsRuntime::onAppInstalls(const nlohmann::json& msg) {
  if (!publishCurrent().current) return;
  const auto* installs = msg.is_object() && msg.contains("installs") ? &msg["installs"] : nullptr;
  if (installs == nullptr || !installs->is_array()) return;
  // "removed" and "disabled" entries concern records, and there are none; the
  // entries that ask for an install cannot be acted on yet.
  size_t offers = 0;
  for (size_t i = 0; i < installs->size() && i < kMaxInstallEntries; ++i) {
    const std::string state = base::jsonString((*installs)[i], "state");
    if (state == "offered" || state == "installed") ++offers;
  }
  if (offers > 0) {
    base::logf(
        "apps: the cloud asked for %d app(s); installing apps is not available in this build",
        offers);
  }
}

void appsRuntime::onRunToken(const nlohmann::json& msg) {
  // A reply for a run id nobody waits for is dropped without a word, and no
  // start asks for a run token in this build.
  (void)msg;
}

std::shared_ptr<appsRuntime> newAppsRuntime(App* app) { return std::make_shared<appsRuntime>(app); }

}  // namespace rizodiv::apps
