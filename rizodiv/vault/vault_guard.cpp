// The vault's session guard: reading a key under its presence protection,
// unlock windows that spare the person a check for a while, the consent asked
// for a use, and the watch that ends windows when the person is away.
#include <ctime>

#include "base/context.h"
#include "base/go_format.h"
#include "base/log.h"
#include "rizodiv/credentials.h"
#include "rizodiv/vault/vault.h"
#include "rizodiv/vault/vault_hosts.h"
#include "rizodiv/vault/vault_pin.h"
#include "rizodiv/vault/vault_store.h"
#include "internal/deployment/url.h"

namespace rizodiv::vault {
namespace {

using namespace std::chrono_literals;

constexpr auto kPresenceTimeout = 30s;
constexpr auto kSleepGap = 30s;
constexpr auto kWatchPeriod = 2s;

base::Duration windowLength(const std::string& window) {
  if (window == "15m") return 15min;
  if (window == "8h") return 8h;
  return base::Duration::zero();
}

vaultRefusal storeRefusal(const base::Error& err) {
  if (err.is(errPresenceNotConfirmed())) return {"credential_locked", "nobody confirmed at the computer"};
  if (err.is(errNoSuchSecret())) return {"secret_not_found", "the key is gone from the OS store"};
  if (err.is(platform::errSecretStoreLocked())) return keyringLockedRefusal();
  return {"vault_error", "the OS store refused: " + err.message()};
}

bool sameDay(base::TimePoint a, base::TimePoint b) {
  const std::time_t ta = std::chrono::system_clock::to_time_t(a);
  const std::time_t tb = std::chrono::system_clock::to_time_t(b);
  std::tm la{}, lb{};
  localtime_r(&ta, &la);
  localtime_r(&tb, &lb);
  return la.tm_year == lb.tm_year && la.tm_mon == lb.tm_mon && la.tm_mday == lb.tm_mday;
}

std::string hostOf(const std::string& url) {
  auto parsed = deployment::parseURL(url);
  if (!parsed) return {};
  return parsed->hostname;
}

}  // namespace

std::pair<std::string, std::optional<vaultRefusal>> vault::use(const std::string& reason,
                                                               const secretHTTPRequest& req,
                                                               const vaultRecord& rec) {
  auto [key, refused] = readKey(reason, rec);
  if (refused) {
    releaseUse(req.secretID, req.id);
    return {{}, refused};
  }
  if (auto r = checkNoKeyMaterial(key, req, rec)) {
    zero(key);
    releaseUse(req.secretID, req.id);
    return {{}, r};
  }
  if (auto r = consentGiven(rec, req)) {
    zero(key);
    releaseUse(req.secretID, req.id);
    return {{}, r};
  }
  return {std::move(key), std::nullopt};
}

std::pair<std::string, std::optional<vaultRefusal>> vault::readKey(const std::string& reason,
                                                                   const vaultRecord& rec) {
  if (rec.Protected.Mode != "presence") {
    auto got = store->Get(rec.SecretID, "", false, std::chrono::milliseconds::zero());
    if (!got) return {{}, storeRefusal(got.error())};
    return {std::move(*got), std::nullopt};
  }
  const base::TimePoint at = now();
  const base::Duration length = windowLength(rec.Protected.Window);
  bool active = false;
  if (guard.sessionActive) {
    active = guard.sessionActive();
    if (!active) lockAll(guard.userSwitched && guard.userSwitched() ? "user_switched" : "screen_locked");
  }
  uint64_t gen = 0, epoch = 0;
  {
    std::lock_guard lock(mu_);
    gen = gen_.contains(rec.SecretID) ? gen_[rec.SecretID] : 0;
    epoch = epoch_;
    auto it = unlocked_.find(rec.SecretID);
    if (it != unlocked_.end()) {
      if (length > base::Duration::zero() && at < it->second.until && at < it->second.opened + length) {
        return {it->second.key.copy(), std::nullopt};
      }
      unlocked_.erase(it);
    }
  }
  if (!store->PresenceBuiltIn()) {
    if (!guard.presence) return {{}, vaultRefusal{"credential_locked", "this computer cannot confirm who is there"}};
    if (auto v = guard.presence->Verify(reason, kPresenceTimeout); !v) {
      return {{}, vaultRefusal{"credential_locked", "nobody confirmed at the computer"}};
    }
  }
  auto got = store->Get(rec.SecretID, reason, true, kPresenceTimeout);
  if (!got) return {{}, storeRefusal(got.error())};
  if (guard.onUnlock) guard.onUnlock(rec);
  if (length > base::Duration::zero()) {
    std::lock_guard lock(mu_);
    const uint64_t genNow = gen_.contains(rec.SecretID) ? gen_[rec.SecretID] : 0;
    if (active && watching_ && genNow == gen && epoch_ == epoch) {
      auto& w = unlocked_[rec.SecretID];
      w.key.assign(*got);
      w.opened = at;
      w.until = at + length;
    }
  }
  return {std::move(*got), std::nullopt};
}

std::optional<vaultRefusal> vault::consentGiven(const vaultRecord& rec, const secretHTTPRequest& req) {
  const base::TimePoint at = now();
  const consentKey ck{rec.SecretID, req.requester.kind, req.requester.agentSlug, req.requester.userID};
  const bool external = req.requester.audience == permissions::kAudienceExternal ||
                        (req.who.Kind != permissions::kRequesterKindUser &&
                         req.who.Audience == permissions::kAudienceExternal);
  std::string rule = rec.Consent;
  if (external && (rule.empty() || rule == "none" || rule == "once_per_agent_per_day" || rule == "each_use")) {
    rule = "each_use";
  }
  const vaultRefusal denied{"consent_denied", "the person at the computer did not allow this use"};
  if (rule.empty() || rule == "none") return std::nullopt;
  if (rule == "once_per_agent_per_day") {
    std::lock_guard lock(mu_);
    auto it = consented_.find(ck);
    if (it != consented_.end() && sameDay(it->second, at)) return std::nullopt;
  } else if (rule != "each_use") {
    return denied;
  }
  if (req.who.blocksPrivilege("vault_use")) {
    return vaultRefusal{"request_forbidden",
                        "The owner disabled further requests for this privilege. Do not ask again."};
  }
  if (!guard.askConsent) return denied;
  auto [approved, prompted] = guard.askConsent(rec, req.who, hostOf(req.url));
  if (!prompted) {
    return vaultRefusal{"consent_busy", "another question is open at the computer; try again shortly"};
  }
  if (!approved) return denied;
  if (rule == "once_per_agent_per_day") {
    std::lock_guard lock(mu_);
    consented_[ck] = at;
  }
  return std::nullopt;
}

void vault::dropWindow(const std::string& secretID) {
  std::lock_guard lock(mu_);
  gen_[secretID] += 1;
  if (auto it = unlocked_.find(secretID); it != unlocked_.end()) {
    unlocked_.erase(it);
  }
  std::erase_if(consented_, [&](const auto& e) { return e.first.secretID == secretID; });
}

int vault::lockAll(const std::string& reason) {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mu_);
    epoch_ += 1;
    for (const auto& [id, w] : unlocked_) ended.push_back(id);
    unlocked_.clear();
  }
  if (!ended.empty() && guard.onLock) guard.onLock(reason, ended);
  return static_cast<int>(ended.size());
}

void vault::sessionTick(base::TimePoint at) {
  std::vector<std::string> ended;
  base::TimePoint previous{};
  size_t open = 0;
  {
    std::lock_guard lock(mu_);
    previous = lastTick_;
    lastTick_ = at;
    for (auto it = unlocked_.begin(); it != unlocked_.end();) {
      if (at >= it->second.until) {
        ended.push_back(it->first);
        it = unlocked_.erase(it);
      } else {
        ++it;
      }
    }
    open = unlocked_.size();
  }
  if (!ended.empty() && guard.onLock) guard.onLock("window_ended", ended);
  flushLastUsed(at, /*force=*/false);
  if (open == 0) return;
  if (guard.sessionActive && !guard.sessionActive()) {
    lockAll(guard.userSwitched && guard.userSwitched() ? "user_switched" : "screen_locked");
    return;
  }
  // A sleep logind announces ends the windows before it; one it did not (or a
  // computer woken after) shows as a gap between two ticks.
  if ((guard.sleeping && guard.sleeping()) ||
      (previous != base::TimePoint{} && at - previous > kSleepGap)) {
    lockAll("slept");
  }
}

void vault::setWatching(bool on) {
  std::lock_guard lock(mu_);
  watching_ = on;
}

void vault::watchSession(const base::ContextPtr& ctx, base::Clock& clock) {
  base::Ticker ticker(clock, kWatchPeriod);
  setWatching(true);
  while (ticker.wait(*ctx)) sessionTick(now());
  setWatching(false);
  lockAll("app_quit");
  ticker.stop();
}

}  // namespace rizodiv::vault
