#include "rizodiv/vault/vault.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <vector>

#include "base/go_format.h"
#include "base/log.h"
#include "base/task_runner.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/config.h"
#include "rizodiv/credentials.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/vault/vault_audit.h"
#include "rizodiv/vault/vault_hosts.h"
#include "rizodiv/vault/vault_pin.h"
#include "rizodiv/screen/x11/logind_lock.h"
#include "rizodiv/ui_events.h"
#include "rizodiv/vault/vault_services.h"
#include "rizodiv/vault/vault_store.h"

namespace rizodiv::vault {
namespace {

using namespace std::chrono_literals;

constexpr auto kLastUsedEvery = 60s;
constexpr auto kReplayWindow = 30s;
constexpr auto kReplayMemory = 600s;

std::string inDataDir(const char* name) {
  const std::string dir = appDataDir();
  if (dir.empty()) return {};
  return (std::filesystem::path(dir) / name).string();
}

// Publishes a started vault: its language, the session guard's hooks (the
// login session as logind reports it, the person's consent), the session
// watch, and finally the App field that makes it reachable.
void wireVault(App& app, const base::ContextPtr& ctx, const std::shared_ptr<vault>& v) {
  v->lang = [&app] { return uiLang(app); };
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const char* sessionID = std::getenv("XDG_SESSION_ID");
  auto session = std::make_shared<screen::logindLock>(bus ? bus : "", sessionID ? sessionID : "");
  // A logind that cannot answer leaves the session counted as locked.
  v->guard.sessionActive = [session] {
    auto s = session->probe();
    return s.answered && !s.lockedHint && s.active;
  };
  v->guard.userSwitched = [session] {
    auto s = session->probe();
    return s.answered && !s.active;
  };
  v->guard.sleeping = [session] { return session->probe().preparingForSleep; };
  v->guard.askConsent = [&app](const vaultRecord& rec, const permissions::grantRequester& who,
                               const std::string& host) {
    return askVaultConsent(app, rec, who, host);
  };
  base::Clock* clock = app.clock;
  std::weak_ptr<vault> weak = v;
  v->setWatching(true);
  base::spawnTask("vault watch", [weak, ctx, clock] {
    if (auto live = weak.lock()) live->watchSession(ctx, *clock);
  });
  std::lock_guard lock(app.mu);
  app.vault = v;
}

}  // namespace

vault::vault(std::shared_ptr<vaultIndex> idx, std::shared_ptr<secretStore> st,
             std::function<base::TimePoint()> clockNow)
    : index(std::move(idx)), store(std::move(st)), now(std::move(clockNow)) {
  lang = [] { return std::string("en"); };
}

base::Result<vaultRecord> vault::add(std::string_view key, vaultRecord record) {
  if (record.SecretID.empty() || key.empty()) {
    return base::fail("vault: a secret id and a key are required");
  }
  if (!isSecretID(record.SecretID)) {
    return base::fail(base::errorf("%w (%q)", errBadSecretID(), record.SecretID));
  }
  if (record.Origin.empty()) {
    return base::fail("vault: the server the key is enrolled through is required");
  }
  std::lock_guard edit(editMu_);
  if (index->get(record.SecretID)) {
    return base::fail(base::errorf("%w (%s)", errSecretExists(), record.SecretID));
  }
  record.Fingerprint = keyFingerprint(key);
  record.CreatedAt = now();
  if (auto put = store->Put(record.SecretID, key, record.Protected.Mode == "presence"); !put) {
    return base::fail(put.error());
  }
  auto inserted = index->insert(record);
  if (!inserted) {
    if (auto back = store->Delete(record.SecretID); !back) {
      base::logf("vault: %s is in the OS store but not the index, and taking it back failed: %v",
                 record.SecretID, back.error());
    }
    return base::fail(inserted.error());
  }
  return inserted;
}

base::Result<vaultRecord> vault::replaceKey(const std::string& secretID, std::string_view key,
                                            const std::optional<vaultProtection>& protection) {
  if (key.empty()) return base::fail("vault: a key is required");
  std::lock_guard edit(editMu_);
  auto rec = index->get(secretID);
  if (!rec) {
    // A key whose index write was cut off (the program died between the two
    // writes) has no record and is never used; it goes with the next edit of
    // its id.
    if (isSecretID(secretID)) (void)store->Delete(secretID);
    return base::fail(errNoSuchSecret());
  }
  const vaultProtection effective = protection ? *protection : rec->Protected;
  if (auto put = store->Put(secretID, key, effective.Mode == "presence"); !put) {
    return base::fail(put.error());
  }
  dropWindow(secretID);
  const std::string fingerprint = keyFingerprint(key);
  auto updated = index->update(secretID, [&](vaultRecord& r) {
    r.Fingerprint = fingerprint;
    if (protection) r.Protected = *protection;
  });
  if (!updated && updated.error().is(errNoSuchSecret())) {
    if (auto back = store->Delete(secretID); !back && !back.error().is(errNoSuchSecret())) {
      base::logf("vault: %s was removed during a replace, and taking its new key back failed: %v",
                 secretID, back.error());
    }
    return base::fail(errNoSuchSecret());
  }
  if (!updated) {
    base::logf(
        "vault: %s has its new key, but the index still shows the old fingerprint and "
        "protection: %v",
        secretID, updated.error());
    return base::fail(base::Error::wrap(
        "vault: the new key is in use, but the index still shows the old one: " +
            updated.error().message(),
        updated.error()));
  }
  return updated;
}

base::Status vault::remove(const std::string& secretID) {
  std::lock_guard edit(editMu_);
  dropWindow(secretID);
  if (auto del = store->Delete(secretID); !del && !del.error().is(errNoSuchSecret())) {
    return del;
  }
  return index->remove(secretID);
}

base::Status vault::setPaused(const std::string& secretID, bool paused) {
  auto updated = index->update(secretID, [paused](vaultRecord& r) { r.Paused = paused; });
  if (!updated) return base::fail(updated.error());
  return {};
}

base::Result<std::string> vault::stage(std::string_view key, bool presence) {
  const std::string id = permissions::newGrantID();
  std::lock_guard edit(editMu_);
  if (auto put = store->Put(id, key, presence); !put) return base::fail(put.error());
  return id;
}

void vault::unstage(const std::string& stagedID) {
  std::lock_guard edit(editMu_);
  if (auto del = store->Delete(stagedID); !del && !del.error().is(errNoSuchSecret())) {
    base::logf("vault: the staged copy %s of a replaced key could not be deleted: %v", stagedID,
               del.error());
  }
}

namespace {

std::optional<vaultRefusal> checkScope(const vaultRequester& who, const vaultScope& scope) {
  if (who.companyID.empty() || who.companyID != scope.CompanyID) {
    return vaultRefusal{"scope_mismatch", "the key belongs to another company"};
  }
  if (!scope.ProjectID.empty() && who.projectID != scope.ProjectID) {
    return vaultRefusal{"scope_mismatch", "the key belongs to another project"};
  }
  if (!scope.AgentSlugs.empty() && std::find(scope.AgentSlugs.begin(), scope.AgentSlugs.end(),
                                             who.agentSlug) == scope.AgentSlugs.end()) {
    return vaultRefusal{"scope_mismatch", "the key is not for this agent"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<vaultRefusal> vault::checkReplay(base::TimePoint at, const secretHTTPRequest& req) {
  if (req.id.empty() || req.issuedAt == base::TimePoint{}) {
    return vaultRefusal{"replay_refused", "the command carries no id or no time"};
  }
  const auto skew = at - req.issuedAt;
  if (skew > kReplayWindow || skew < -kReplayWindow) {
    return vaultRefusal{"replay_refused", "the command is stale or from the future"};
  }
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [&](const auto& e) { return at - e.second > kReplayMemory; });
  if (seen_.contains(req.id)) return vaultRefusal{"replay_refused", "this command was already run"};
  seen_[req.id] = at;
  return std::nullopt;
}

std::optional<vaultRefusal> vault::checkLimits(const std::string& commandID, base::TimePoint at,
                                               const vaultRecord& rec) {
  std::lock_guard lock(mu_);
  auto& list = uses_[rec.SecretID];
  std::erase_if(list, [&](const vaultUse& u) { return at - u.at >= 24h; });
  const auto lastMinute =
      std::count_if(list.begin(), list.end(), [&](const vaultUse& u) { return at - u.at < 60s; });
  if (rec.Limits.PerDay > 0 && static_cast<int64_t>(list.size()) >= rec.Limits.PerDay) {
    return vaultRefusal{"rate_limited", "the key's daily limit is reached"};
  }
  if (rec.Limits.PerMinute > 0 && lastMinute >= rec.Limits.PerMinute) {
    return vaultRefusal{"rate_limited", "the key's per-minute limit is reached"};
  }
  list.push_back({at, commandID});
  return std::nullopt;
}

void vault::releaseUse(const std::string& secretID, const std::string& commandID) {
  std::lock_guard lock(mu_);
  auto it = uses_.find(secretID);
  if (it == uses_.end()) return;
  auto& list = it->second;
  auto u = std::find_if(list.begin(), list.end(), [&](const vaultUse& x) { return x.id == commandID; });
  if (u != list.end()) list.erase(u);
}

std::pair<std::optional<vaultRecord>, std::optional<vaultRefusal>> vault::authorize(
    const secretHTTPRequest& req) {
  const base::TimePoint at = now();
  if (auto r = checkReplay(at, req)) return {std::nullopt, r};
  auto rec = index->get(req.secretID);
  if (!rec) return {std::nullopt, vaultRefusal{"secret_not_found", "this computer holds no such key"}};
  if (auto verified = index->verify(*rec); !verified) {
    base::logf("vault: %s refused: its record does not verify: %v", rec->SecretID,
               verified.error());
    // A seal key that cannot be read yet says nothing about the record.
    if (verified.error().is(platform::errSecretStoreLocked())) return {rec, keyringLockedRefusal()};
    return {rec, vaultRefusal{"record_tampered",
                              "this key's settings were changed outside Nimbrook Rizodiv; remove "
                              "it and add it again"}};
  }
  if (req.serverOrigin.empty() || req.serverOrigin != rec->Origin) {
    return {rec, vaultRefusal{"record_tampered", "this key was added through another Nimbrook server"}};
  }
  if (rec->Paused) return {rec, vaultRefusal{"paused", "the keyholder paused this key"}};
  if (auto r = checkScope(req.requester, rec->Scope)) return {rec, r};
  if (auto r = checkHost(req.url, *rec)) return {rec, r};
  if (auto r = checkPlacement(req, *rec)) return {rec, r};
  if (auto r = checkLimits(req.id, at, *rec)) return {rec, r};
  return {rec, std::nullopt};
}

void vault::noteUsed(const std::string& secretID, base::TimePoint at) {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    usedMark& m = used_[secretID];
    due = m.flushed == base::TimePoint{} || at - m.flushed >= kLastUsedEvery;
    if (due) {
      m = {at, {}};
    } else if (at > m.pending) {
      m.pending = at;
    }
  }
  if (due) writeLastUsed(secretID, at);
}

void vault::flushLastUsed(base::TimePoint at, bool force) {
  std::vector<std::pair<std::string, base::TimePoint>> due;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, m] : used_) {
      if (m.pending == base::TimePoint{}) continue;
      if (!force && at - m.flushed < kLastUsedEvery) continue;
      due.emplace_back(id, m.pending);
      m = {at, {}};
    }
  }
  for (const auto& [id, t] : due) writeLastUsed(id, t);
}

void vault::writeLastUsed(const std::string& secretID, base::TimePoint at) {
  auto r = index->update(secretID, [at](vaultRecord& rec) {
    if (at > rec.LastUsedAt) rec.LastUsedAt = at;
  });
  if (!r && !r.error().is(errNoSuchSecret())) {
    base::logf("vault: last_used_at of %s not written: %v", secretID, r.error());
  }
}

void vault::attachAuditAt(const std::string& path) {
  auto opened = vaultAudit::forPath(path);
  std::lock_guard lock(mu_);
  if (!opened) {
    base::logf("vault: audit log unavailable: %v", opened.error());
    auditFailed_ = true;
    return;
  }
  audit_ = *opened;
  std::shared_ptr<vaultAudit> log = audit_;
  std::weak_ptr<vaultIndex> idx = index;
  auto clockNow = now;
  guard.onUnlock = [log, clockNow](const vaultRecord& rec) {
    vaultAuditEntry e;
    e.Time = clockNow();
    e.SecretID = rec.SecretID;
    e.Label = rec.Label;
    e.CompanyID = rec.Scope.CompanyID;
    e.Outcome = "unlocked";
    log->record(e);
  };
  guard.onLock = [log, idx, clockNow](const std::string& reason, const std::vector<std::string>& ids) {
    auto live = idx.lock();
    for (const auto& id : ids) {
      vaultAuditEntry e;
      e.Time = clockNow();
      e.SecretID = id;
      if (auto rec = live ? live->get(id) : std::nullopt) {
        e.Label = rec->Label;
        e.CompanyID = rec->Scope.CompanyID;
      }
      e.Outcome = "lock_expired";
      e.Detail = reason;
      log->record(e);
    }
  };
}

std::shared_ptr<vaultAudit> vault::audit() {
  std::lock_guard lock(mu_);
  return audit_;
}

bool vault::auditFailed() {
  std::lock_guard lock(mu_);
  return auditFailed_;
}

std::string vaultIndexPath() { return inDataDir("vault.json"); }
std::string vaultAuditPath() { return inDataDir("vault-audit.jsonl"); }

void startVault(App& app, const base::ContextPtr& ctx) {
  startVaultWith(app, ctx, [] { return newOSSecretStore(); });
}

void startVaultWith(App& app, const base::ContextPtr& ctx,
                    const std::function<base::Result<std::shared_ptr<osSecretStore>>()>& openStore) {
  if (currentVault(app)) return;
  auto store = openStore();
  if (!store) {
    base::logf("vault: no OS secret store: %v", store.error());
    return;
  }
  const std::string indexPath = vaultIndexPath();
  if (indexPath.empty()) {
    base::logf("vault: index unreadable, vault off: %v",
               base::Error("the program's data folder is unknown"));
    return;
  }
  auto index = vaultIndex::load(indexPath);
  if (!index) {
    base::logf("vault: index unreadable, vault off: %v", index.error());
    return;
  }
  (*index)->sealWith(*store);
  base::Clock* clock = app.clock;
  auto v = std::make_shared<vault>(*index, *store, [clock] { return clock->now(); });
  v->attachAuditAt(vaultAuditPath());
  auto prompt = std::make_shared<pinPrompt>(
      vaultPIN::load(vaultPINPath(), [clock] { return clock->now(); }),
      [&app](const std::string& name, const nlohmann::ordered_json& payload) { emitUI(app, name, payload); },
      *clock);
  v->guard.presence = std::make_shared<presenceChain>(desktopHello, prompt);
  {
    std::lock_guard lock(app.mu);
    app.vaultPIN = prompt;
  }
  wireVault(app, ctx, v);
}

int runVaultSelfTest(std::ostream& out) {
  auto store = newOSSecretStore();
  if (!store) {
    out << "vault selftest: unsupported: " << store.error().message() << "\n";
    return 2;
  }
  return runVaultSelfTestOn(**store, out);
}

}  // namespace rizodiv::vault
