#include "rizodiv/apps/apps_runtime.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>

#include "base/file_status.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/account/account.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/manifest.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/localrt/local_services.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/platform_services.h"
#include "rizodiv/token_claims.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::apps {
namespace {

constexpr size_t kMaxInstallEntries = 64;

bool oneOf(const std::string& state, std::initializer_list<const char*> states) {
  for (const char* s : states) {
    if (state == s) return true;
  }
  return false;
}

}  // namespace

bool busyState(const std::string& state) {
  return oneOf(state, {"removed", "running", "starting", "uninstalling", "consent_pending"});
}

nlohmann::ordered_json toJson(const AppsView& view) {
  auto apps = nlohmann::ordered_json::array();
  for (const auto& r : view.apps) {
    auto perms = nlohmann::ordered_json::array();
    for (const auto& p : r.Permissions) perms.push_back(toJson(p));
    nlohmann::ordered_json j{{"id", r.ID},
                             {"slug", r.Slug},
                             {"name", r.Name},
                             {"version", r.Version},
                             {"port", r.Port},
                             {"state", r.State},
                             {"enabled", r.Enabled},
                             {"sandboxed", r.Sandboxed},
                             {"lastError", r.LastError}};
    if (!r.RolledBackTo.empty()) j["rolledBackTo"] = r.RolledBackTo;
    j["consentAt"] = r.ConsentAt;
    j["permissions"] = std::move(perms);
    j["installing"] = r.Installing;
    j["consentNeeded"] = r.ConsentNeeded;
    j["phoneApprovalUnavailable"] = r.PhoneApprovalUnavailable;
    apps.push_back(std::move(j));
  }
  return {{"account", apps::toJson(view.account)},
          {"apps", std::move(apps)},
          {"sandboxAvailable", view.sandboxAvailable}};
}

nlohmann::ordered_json toJson(const appStatusRow& r) {
  nlohmann::ordered_json j{{"app_id", r.AppID},     {"slug", r.Slug},   {"version", r.Version},
                           {"version_id", r.VersionID}, {"state", r.State}, {"enabled", r.Enabled},
                           {"port", r.Port}};
  j["started_at"] = r.StartedAt ? nlohmann::ordered_json(*r.StartedAt) : nullptr;
  j["last_error"] = r.LastError;
  j["consent_at"] = r.ConsentAt;
  j["consent_by"] = r.ConsentBy;
  j["sandboxed"] = r.Sandboxed;
  return j;
}

void sortRows(std::vector<AppRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const AppRow& a, const AppRow& b) {
    const std::string x = base::asciiLower(a.Name), y = base::asciiLower(b.Name);
    if (x != y) return x < y;
    return a.ID < b.ID;
  });
}

appsRuntime::appsRuntime(App* app) : app_(app), ctx_(base::background()) {
  now = [app] { return app != nullptr ? app->clock->now() : base::Clock::real().now(); };
  statusSender = [app]() -> std::function<bool(const std::string&)> {
    std::shared_ptr<wsWriter> writer = app != nullptr ? currentWriter(*app) : nullptr;
    return [writer](const std::string& message) {
      if (!writer || writer->isClosed()) return false;
      writer->sendControl(message);
      return true;
    };
  };
  rootDir = appsRootDir;
  reveal = revealPath;
  launchFn = [this](const std::string& id) { launchRun(id, std::nullopt, 0, false); };
  stopFn = [this](const std::string& id) { stop(id); };
  trustedKeys = trustedAppKeys;
  signIn = [app]() -> std::pair<std::string, std::string> {
    if (app == nullptr) return {};
    return account::serverAndToken(*app);
  };
  notify = [](const std::string& title, const std::string& body) { notifyOS(title, body); };
  removeAll = [](const std::string& path) -> base::Status {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return base::fail(ec.message());
    return {};
  };
}

std::shared_ptr<appsRuntime> newAppsRuntime(App* app) { return std::make_shared<appsRuntime>(app); }

void appsRuntime::spawn(std::function<void()> task) {
  base::spawnTask("apps", std::move(task));
}

// --- start-up and scope -----------------------------------------------------

void appsRuntime::start(const base::ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (ctx) ctx_ = ctx;
    released_ = false;
  }
  if (std::string path = appsPath(); !path.empty()) loadRegistry(appStore{path});
  publishCurrent();
  reapAllOrphans();
  finishRemovals();
  applyScope();
}

void appsRuntime::loadRegistry(const appStore& store) {
  std::vector<appRecord> recs = load(store);
  for (auto& r : recs) {
    // No process of an earlier run is still ours: a fresh start is due.
    if (oneOf(r.State, {"running", "starting", "waiting_cloud"})) r.State = "installed";
    if (r.State == "installed" && !r.Enabled) r.State = "stopped";
  }
  std::lock_guard lock(mu_);
  store_ = store;
  recs_ = std::move(recs);
}

uint64_t appsRuntime::scopeGeneration() const {
  std::lock_guard lock(mu_);
  return scopeGen_;
}

appsRuntime::publication appsRuntime::publishGen(uint64_t gen) {
  std::string server, company, account;
  if (app_ != nullptr) {
    auto [storedServer, token] = signIn();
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
  const uint64_t gen = scopeGeneration();
  const publication pub = publishGen(gen);
  if (!pub.current || !pub.changed) return;
  {
    std::lock_guard lock(mu_);
    if (recs_.empty()) return;
  }
  // Moving the generation already dropped the old account's views; the apps
  // follow in the background.
  std::weak_ptr<appsRuntime> weak = weak_from_this();
  spawn([weak, gen] {
    if (auto self = weak.lock()) {
      self->applyScope();
      self->changedAt(gen + 1);
    }
  });
}

void appsRuntime::applyScope() {
  std::vector<std::string> stop, launch, cancel;
  bool released = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : recs_) {
      const bool scoped = inScopeLocked(r);
      if (!scoped && liveLocked(r.ID)) stop.push_back(r.ID);
      if (scoped && r.Enabled && !liveLocked(r.ID) && r.installed() && !busyState(r.State)) {
        launch.push_back(r.ID);
      }
      if (!scoped && flows_.contains(r.ID)) cancel.push_back(r.ID);
    }
    released = released_;
  }
  for (const auto& id : cancel) cancelFlow(id);
  for (const auto& id : stop) stopFn(id);
  if (released) return;
  std::weak_ptr<appsRuntime> weak = weak_from_this();
  for (const auto& id : launch) {
    spawn([weak, id] {
      if (auto self = weak.lock()) self->launchFn(id);
    });
  }
}

void appsRuntime::cloudReady() {
  if (!publishCurrent().current) return;
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(mu_);
    if (!released_) {
      for (const auto& r : recs_) {
        if (inScopeLocked(r) && r.State == "waiting_cloud" && r.Enabled) waiting.push_back(r.ID);
      }
    }
  }
  std::weak_ptr<appsRuntime> weak = weak_from_this();
  for (const auto& id : waiting) {
    spawn([weak, id] {
      if (auto self = weak.lock()) self->launchFn(id);
    });
  }
  report();
}

// --- records ------------------------------------------------------------------

appRecord* appsRuntime::findLocked(const std::string& id) {
  for (auto& r : recs_) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

const appRecord* appsRuntime::findLocked(const std::string& id) const {
  for (const auto& r : recs_) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

std::optional<appRecord> appsRuntime::snapshot(const std::string& id) const {
  std::lock_guard lock(mu_);
  const appRecord* r = findLocked(id);
  if (r == nullptr) return std::nullopt;
  return *r;
}

std::optional<appRecord> appsRuntime::update(const std::string& id,
                                             const std::function<void(appRecord&)>& change) {
  std::lock_guard lock(mu_);
  appRecord* r = findLocked(id);
  if (r == nullptr) return std::nullopt;
  change(*r);
  return *r;
}

void appsRuntime::put(const appRecord& rec) {
  std::lock_guard lock(mu_);
  if (appRecord* r = findLocked(rec.ID)) {
    *r = rec;
  } else {
    recs_.push_back(rec);
  }
}

void appsRuntime::dropRemoved(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  std::erase_if(recs_, [&](const appRecord& r) {
    return r.State == "removed" && std::find(ids.begin(), ids.end(), r.ID) != ids.end();
  });
}

base::Status appsRuntime::save() {
  std::lock_guard saving(saveMu_);
  appStore store;
  std::vector<appRecord> copies;
  {
    std::lock_guard lock(mu_);
    if (!store_) store_ = appStore{appsPath()};
    store = *store_;
    copies = recs_;
  }
  if (store.path.empty()) return base::fail("apps: no folder for the registry");
  return apps::save(store, copies);
}

bool appsRuntime::visible(const appRecord& rec) const {
  std::lock_guard lock(mu_);
  return visibleLocked(rec);
}

bool appsRuntime::inScopeLocked(const appRecord& r) const {
  return !scopeServer_.empty() && !scopeCompany_.empty() && r.Server == scopeServer_ &&
         r.Company == scopeCompany_;
}

bool appsRuntime::visibleLocked(const appRecord& r) const {
  return inScopeLocked(r) && r.State != "removed";
}

bool appsRuntime::liveLocked(const std::string& id) const {
  auto it = runs_.find(id);
  return it != runs_.end() && (it->second.proc || it->second.startClaimed);
}

bool appsRuntime::portOwnerLocked(const appRecord& r) const {
  return inScopeLocked(r) && r.Enabled && oneOf(r.State, {"installed", "starting", "running"});
}

// --- changes ------------------------------------------------------------------

void appsRuntime::changed() { changedAt(scopeGeneration()); }

void appsRuntime::changedAt(uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (hold_ > 0) {
      held_ = true;
      return;
    }
  }
  if (auto st = save(); !st) base::logf("apps: could not save the registry: %v", st.error().message());
  AppsView v;
  {
    std::lock_guard lock(mu_);
    if (scopeGen_ != gen) return;
    v = viewLocked();
  }
  sortRows(v.apps);
  v.sandboxAvailable = false;
  // Taken before the apps mutex: both read the App under its own mutex.
  localrt::LocalServicesView local;
  UIEmitFn emit;
  if (app_ != nullptr) {
    // Allowed as the list says: the installed flags come from the owned ports of
    // the step below, not from the owner asked now.
    local = localrt::localServicesBaseSnapshot(*app_).view;
    emit = uiEmitter(*app_);
  }
  const nlohmann::ordered_json appsPayload = toJson(v);
  const bool published = publishView(gen, "changed", [&] {
    const bool portsChanged = ownedPortsChangedLocked();
    if (!emit) return;
    emit("apps:changed", appsPayload);
    if (!portsChanged) return;
    for (auto& row : local.rows) {
      row.installed = owned_.contains(row.port);
      row.allowed = row.allowed || row.installed;
    }
    emit("local_http:changed", nlohmann::ordered_json(localrt::toJson(local)));
  });
  if (published) reportAt(gen);
}

std::function<void()> appsRuntime::holdChanges() {
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    ++hold_;
    gen = scopeGen_;
  }
  std::weak_ptr<appsRuntime> weak = weak_from_this();
  auto released = std::make_shared<bool>(false);
  return [weak, gen, released] {
    auto self = weak.lock();
    if (!self || *released) return;
    *released = true;
    bool publish = false;
    {
      std::lock_guard lock(self->mu_);
      --self->hold_;
      if (self->hold_ == 0 && self->held_) {
        self->held_ = false;
        publish = true;
      }
    }
    if (publish) self->changedAt(gen);
  };
}

std::string appsRuntime::setEnabled(const std::string& id, bool on,
                                    const permissions::grantRequester& requester) {
  (void)requester;
  constexpr char kNotInstalled[] = "That app is not installed.";
  if (!publishCurrent().current) return kNotInstalled;
  auto rec = snapshot(id);
  if (!rec || !visible(*rec)) return kNotInstalled;
  if (!rec->installed()) return "That app is not installed yet.";
  if (rec->State == "uninstalling") return "That app is being removed.";
  if (on) {
    update(id, [](appRecord& r) {
      r.Enabled = true;
      if (!busyState(r.State)) {
        r.State = "installed";
        r.LastError.clear();
      }
    });
    resetExits(id);
    changed();
    std::weak_ptr<appsRuntime> weak = weak_from_this();
    spawn([weak, id] {
      if (auto self = weak.lock()) self->launchFn(id);
    });
    return {};
  }
  reapOrphan(rec->Slug);
  update(id, [](appRecord& r) { r.Enabled = false; });
  stopFn(id);
  update(id, [](appRecord& r) {
    if (r.State == "uninstalling" || r.State == "removed") return;
    r.State = "stopped";
    r.LastError.clear();
  });
  changed();
  return {};
}

void appsRuntime::resetExits(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = runs_.find(id); it != runs_.end()) it->second.exits.clear();
}

// --- views, status and ports ----------------------------------------------------

AppsView appsRuntime::viewLocked() const {
  AppsView v;
  v.account = {scopeServer_, scopeAccount_, scopeCompany_};
  for (const auto& r : recs_) {
    if (!visibleLocked(r)) continue;
    AppRow row;
    row.ID = r.ID;
    row.Slug = r.Slug;
    row.Name = r.Name;
    row.Version = r.Version;
    row.Port = r.Port;
    row.State = r.State;
    row.Enabled = r.Enabled;
    row.Sandboxed = r.Sandboxed;
    row.LastError = r.LastError;
    row.RolledBackTo = r.RolledBackTo;
    row.ConsentAt = r.Consent.At;
    row.Permissions = rows(r.Permissions);
    if (auto it = flows_.find(r.ID); it != flows_.end()) {
      row.Installing = it->second->running;
      row.ConsentNeeded = it->second->waiting;
      row.PhoneApprovalUnavailable = it->second->phoneUnavailable;
    }
    v.apps.push_back(std::move(row));
  }
  return v;
}

AppsView appsRuntime::view() {
  while (true) {
    AppsView v;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu_);
      v = viewLocked();
      gen = scopeGen_;
    }
    sortRows(v.apps);
    v.sandboxAvailable = false;
    if (publishView(gen, "apps", nullptr)) return v;
  }
}

appsRuntime::statusList appsRuntime::statusRows() {
  statusList out;
  std::lock_guard lock(mu_);
  for (const auto& r : recs_) {
    if (!inScopeLocked(r)) continue;
    appStatusRow row;
    row.AppID = r.ID;
    row.Slug = r.Slug;
    row.Version = r.Version;
    row.VersionID = r.VersionID;
    row.State = r.State;
    row.Enabled = r.State != "removed" && r.Enabled;
    row.Port = r.Port;
    if (auto it = runs_.find(r.ID);
        it != runs_.end() && it->second.proc && it->second.startedAt > 0) {
      row.StartedAt = it->second.startedAt;
    }
    row.LastError = r.LastError;
    row.ConsentAt = r.Consent.At;
    row.ConsentBy = r.Consent.By;
    row.Sandboxed = r.Sandboxed;
    out.rows.push_back(std::move(row));
    if (r.State == "removed") out.removed.push_back(r.ID);
  }
  return out;
}

void appsRuntime::report() { reportAt(scopeGeneration()); }

void appsRuntime::reportAt(uint64_t gen) {
  statusList list = statusRows();
  auto installs = nlohmann::ordered_json::array();
  for (const auto& r : list.rows) installs.push_back(toJson(r));
  auto message = base::dumpJson(nlohmann::ordered_json{{"installs", std::move(installs)},
                                                       {"type", "app.status"}});
  if (!message) return;
  auto send = statusSender ? statusSender() : nullptr;
  bool queued = false;
  const bool published = publishView(gen, "status", [&] { queued = send && send(*message); });
  if (!published || !queued || list.removed.empty()) return;
  bool forgot = false;
  {
    std::lock_guard lock(mu_);
    if (scopeGen_ == gen) {
      std::erase_if(recs_, [&](const appRecord& r) {
        return r.State == "removed" &&
               std::find(list.removed.begin(), list.removed.end(), r.ID) != list.removed.end();
      });
      forgot = true;
    }
  }
  if (forgot) {
    if (auto st = save(); !st) {
      base::logf("apps: could not save the registry: %v", st.error().message());
    }
  }
}

bool appsRuntime::ownsPort(int port) const {
  std::lock_guard lock(mu_);
  for (const auto& r : recs_) {
    if (r.Port == port && portOwnerLocked(r)) return true;
  }
  return false;
}

std::string appsRuntime::appNameForPort(int port) const {
  std::lock_guard lock(mu_);
  for (const auto& r : recs_) {
    if (r.Port == port && portOwnerLocked(r)) return r.Name;
  }
  return {};
}

bool appsRuntime::ownedPortsChangedLocked() {
  std::set<int> ports;
  for (const auto& r : recs_) {
    if (portOwnerLocked(r)) ports.insert(static_cast<int>(r.Port));
  }
  const bool changed = ports != owned_;
  owned_ = std::move(ports);
  return changed;
}

// --- logs ---------------------------------------------------------------------

std::shared_ptr<appLog> appsRuntime::logFor(const std::string& id, const std::string& slug) {
  {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(id); it != runs_.end() && it->second.log) return it->second.log;
  }
  auto made = std::make_shared<appLog>(rootDir() + "/" + slug + "/logs", slug);
  std::shared_ptr<appLog> other;
  {
    std::lock_guard lock(mu_);
    auto& run = runs_[id];
    if (run.log) {
      other = run.log;
    } else {
      run.log = made;
    }
  }
  if (!other) return made;
  made->close();
  return other;
}

void appsRuntime::closeLog(const std::string& id) {
  std::shared_ptr<appLog> log;
  {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(id); it != runs_.end()) log = std::move(it->second.log);
  }
  if (log) log->close();
}

std::vector<std::string> appsRuntime::logTail(const std::string& id, int n) {
  auto rec = snapshot(id);
  if (!rec || !visible(*rec)) return {};
  std::shared_ptr<appLog> log;
  {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(id); it != runs_.end()) log = it->second.log;
  }
  if (n <= 0) n = 200;
  if (n > 500) n = 500;
  if (log) {
    if (auto lines = log->tail(n); !lines.empty()) return lines;
  }
  return tailFile(rootDir() + "/" + rec->Slug + "/logs/app.log", n);
}

// --- removal ------------------------------------------------------------------

base::Status appsRuntime::removeAppDir(const std::string& slug) {
  if (!isAppSlug(slug)) return base::fail("The app's name is not valid, so its folder was not removed.");
  const std::string root = rootDir();
  const std::string folder = root + "/" + slug;
  if (auto st = base::lstatPath(folder); !st && st.error().isNotExist()) return {};
  auto canonicalRoot = permissions::canonicalPath(root);
  if (!canonicalRoot) return base::fail("The apps folder could not be found.");
  auto canonical = permissions::canonicalPath(folder);
  if (!canonical || *canonical != *canonicalRoot + "/" + slug) {
    return base::fail("The app's folder is outside the apps folder, so it was not removed.");
  }
  if (auto st = removeAll(*canonical); !st) {
    return base::fail(base::Error::wrap(
        "The app's folder could not be removed: " + st.error().message(), st.error()));
  }
  return {};
}

base::Status appsRuntime::uninstall(const std::string& id) {
  auto rec = snapshot(id);
  if (!rec) return base::fail("That app is not installed.");
  update(id, [](appRecord& r) {
    r.State = "uninstalling";
    r.Enabled = false;
    r.LastError.clear();
    r.Artifact = {};
    r.InstalledAt = 0;
    r.Consent = {};
  });
  cancelFlow(id);
  changed();
  stopFn(id);
  reapOrphan(rec->Slug);
  closeLog(id);
  if (auto removed = removeAppDir(rec->Slug); !removed) {
    const std::string reason = removed.error().message();
    update(id, [&](appRecord& r) {
      r.State = "failed";
      r.LastError = localrt::serviceText(reason, 300);
    });
    if (app_ != nullptr) logLine(*app_, "app_uninstall", rec->Slug, "failed", reason, {});
    changed();
    return std::unexpected(removed.error());
  }
  {
    std::lock_guard lock(mu_);
    runs_.erase(id);
  }
  update(id, [](appRecord& r) {
    r.State = "removed";
    r.Enabled = false;
    r.LastError.clear();
  });
  if (app_ != nullptr) {
    logLine(*app_, "app_uninstall", rec->Slug, "ok", "removed from this computer", {});
  }
  changed();
  return {};
}

std::string appsRuntime::startUninstall(const std::string& id) {
  auto rec = snapshot(id);
  if (!rec || !visible(*rec)) return "That app is not installed.";
  std::weak_ptr<appsRuntime> weak = weak_from_this();
  const std::string slug = rec->Slug;
  spawn([weak, id, slug] {
    auto self = weak.lock();
    if (!self) return;
    if (auto st = self->uninstall(id); !st) {
      base::logf("apps: uninstall %s: %v", slug, st.error().message());
    }
  });
  return {};
}

void appsRuntime::finishRemovals() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : recs_) {
      if (r.State == "uninstalling") ids.push_back(r.ID);
    }
  }
  for (const auto& id : ids) {
    if (auto st = uninstall(id); !st) {
      base::logf("apps: finishing the removal of %s: %v", id, st.error().message());
    }
  }
}

// --- the cloud's list of installs ---------------------------------------------

void appsRuntime::onAppInstalls(const nlohmann::json& msg) {
  auto release = holdChanges();
  struct releaser {
    std::function<void()>& fn;
    ~releaser() { fn(); }
  } releaseOnExit{release};
  if (!publishCurrent().current) return;
  const auto* installs = msg.is_object() && msg.contains("installs") ? &msg["installs"] : nullptr;
  if (installs == nullptr || !installs->is_array()) return;
  permissions::grantRequester person;
  person.Kind = "user";
  std::weak_ptr<appsRuntime> weak = weak_from_this();
  for (size_t i = 0; i < installs->size() && i < kMaxInstallEntries; ++i) {
    const auto& entry = (*installs)[i];
    if (!entry.is_object()) continue;
    const std::string id = base::jsonString(entry, "app_id");
    if (!isAppID(id)) continue;
    const std::string state = base::jsonString(entry, "state");
    auto rec = snapshot(id);
    const bool removed = rec && rec->State == "removed";
    if (state == "removed") {
      if (removed) {
        dropRemoved({id});
      } else if (rec && visible(*rec)) {
        spawn([weak, id] {
          auto self = weak.lock();
          if (!self) return;
          if (auto st = self->uninstall(id); !st) {
            base::logf("apps: uninstall %s: %v", id, st.error().message());
          }
        });
      }
    } else if (state == "disabled") {
      if (rec && visible(*rec) && rec->Enabled) {
        spawn([weak, id, person] {
          if (auto self = weak.lock()) self->setEnabled(id, false, person);
        });
      }
    } else if (state == "installed" || state == "offered") {
      if (state == "installed") {
        if (removed) continue;
        const std::string versionID(base::trimSpace(base::jsonString(entry, "version_id")));
        if (rec && rec->installed() && visible(*rec) && versionID == rec->VersionID) {
          if (rec->Enabled && !busyState(rec->State)) {
            spawn([weak, id] {
              if (auto self = weak.lock()) self->launchFn(id);
            });
          }
          continue;
        }
      }
      auto offer = parseAppOffer(entry);
      if (!offer) {
        base::logf("apps: ignoring an install the cloud sent that is not valid: %v",
                   offer.error().message());
        continue;
      }
      const installDecision d = beginInstall(*offer, person, nullptr);
      if (d.state == "refused" && d.code == "version_downgrade" && app_ != nullptr) {
        logLine(*app_, "app_install", offer->Slug, "refused", d.code + ": " + d.message, person);
      }
    }
  }
  std::lock_guard lock(mu_);
  held_ = true;
}

}  // namespace rizodiv::apps
