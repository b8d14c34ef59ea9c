#include "rizodiv/permissions/override_state.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include "base/json.h"
#include "base/log.h"
#include "base/private_file.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/private_json.h"

namespace rizodiv::permissions {

namespace {

constexpr int64_t kSavedVersion = 1;
// A saved grant may have at most this much more time left than its own length
// (clocks of two runs never agree to the second).
constexpr base::Duration kRestoreSlack = std::chrono::seconds(60);
constexpr int64_t kMaxRestoredTotal = 86400;
// "grants.json" holds a few dozen entries; anything far larger is not ours.
constexpr size_t kMaxSavedFile = 1 << 20;

// `seconds` as a duration, held at the ends of the range instead of overflowing.
base::Duration secondsToDuration(int64_t seconds) {
  using Limits = std::numeric_limits<base::Duration::rep>;
  constexpr int64_t kPerSecond = 1'000'000'000;
  if (seconds > Limits::max() / kPerSecond) return base::Duration::max();
  if (seconds < Limits::min() / kPerSecond) return base::Duration::min();
  return std::chrono::seconds(seconds);
}

base::TimePoint fromUnixSeconds(int64_t seconds) {
  return base::TimePoint(
      std::chrono::duration_cast<base::TimePoint::duration>(secondsToDuration(seconds)));
}

struct savedGrant {
  std::string kind;
  int64_t expiresAt = 0;
  int64_t totalSec = 0;
};

struct savedGrants {
  int64_t version = 0;
  std::string server;
  std::vector<savedGrant> grants;
};

// Field by field, so a value of the wrong type refuses the whole file rather than
// being read as something it is not.
base::Result<savedGrants> decodeSavedGrants(std::string_view text) {
  auto parsed = base::parseJson(text);
  if (!parsed) return base::fail(parsed.error());
  const nlohmann::json& root = *parsed;
  if (!root.is_object()) return base::fail("the file does not hold an object");
  savedGrants out;
  if (!base::readJsonInt64(root, "version", out.version) ||
      !base::readJsonString(root, "server", out.server)) {
    return base::fail("\"version\" or \"server\" has the wrong type");
  }
  auto list = root.find("grants");
  if (list == root.end() || list->is_null()) return out;
  if (!list->is_array()) return base::fail("\"grants\" is not a list");
  for (const nlohmann::json& item : *list) {
    savedGrant g;
    if (item.is_null()) {
      out.grants.push_back(g);
      continue;
    }
    if (!item.is_object() || !base::readJsonString(item, "kind", g.kind) ||
        !base::readJsonInt64(item, "expires_at", g.expiresAt) ||
        !base::readJsonInt64(item, "total_sec", g.totalSec)) {
      return base::fail("a saved grant has a field of the wrong type");
    }
    out.grants.push_back(std::move(g));
  }
  return out;
}

}  // namespace

int64_t unixSeconds(base::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool neverSaved(const std::string& kind) {
  return kind == kKindShellAccess || kind == kKindVaultUse || kind.starts_with(kKindPrefixApp);
}

bool restorableKind(const std::string& kind) {
  if (neverSaved(kind)) return false;
  if (isCatalogKind(kind) || localAppPort(kind)) return true;
  return kind.starts_with(kKindPrefixAgent) &&
         validAgentSlug(std::string_view(kind).substr(std::string_view(kKindPrefixAgent).size()));
}

std::optional<base::TimePoint> overrideState::expiryLocked(const std::string& kind,
                                                           base::TimePoint now) const {
  auto it = grants_.find(kind);
  if (it == grants_.end() || !(it->second > now)) return std::nullopt;
  return it->second;
}

bool overrideState::isActive(const std::string& kind) const { return expiry(kind).has_value(); }

std::optional<int64_t> overrideState::expiry(const std::string& kind) const {
  const auto now = clock_.now();
  std::shared_lock lock(mu_);
  auto all = expiryLocked(kGrantAll, now);
  auto own = expiryLocked(kind, now);
  if (!all && !own) return std::nullopt;
  return unixSeconds(
      std::max(all.value_or(base::TimePoint::min()), own.value_or(base::TimePoint::min())));
}

bool overrideState::isActiveStrict(const std::string& kind) const {
  return expiryStrict(kind).has_value();
}

std::optional<int64_t> overrideState::expiryStrict(const std::string& kind) const {
  const auto now = clock_.now();
  std::shared_lock lock(mu_);
  auto own = expiryLocked(kind, now);
  if (!own) return std::nullopt;
  return unixSeconds(*own);
}

std::optional<overrideState::heldKind> overrideState::held(const std::string& kind) const {
  const auto now = clock_.now();
  std::shared_lock lock(mu_);
  auto own = expiryLocked(kind, now);
  if (!own) return std::nullopt;
  auto total = totals_.find(kind);
  return heldKind{unixSeconds(*own), total == totals_.end() ? 0 : total->second};
}

void overrideState::grant(const std::string& kind, base::Duration duration) {
  const auto now = clock_.now();
  grant(kind, base::saturatingAdd(now, duration),
        std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

void overrideState::grant(const std::string& kind, base::TimePoint expiry, int64_t totalSeconds) {
  {
    std::unique_lock lock(mu_);
    grants_[kind] = expiry;
    totals_[kind] = totalSeconds;
  }
  persist();
}

void overrideState::grantUnlimited(const std::string& kind) {
  grant(kind, base::saturatingAdd(clock_.now(), kUnlimitedSpan), kUnlimitedTotal);
}

void overrideState::grantSeconds(const std::string& kind, int64_t seconds) {
  if (seconds == kUnlimitedTotal) {
    grantUnlimited(kind);
    return;
  }
  grant(kind, base::saturatingAdd(clock_.now(), secondsToDuration(seconds)), seconds);
}

void overrideState::extendTo(const std::string& kind, int64_t seconds) {
  std::optional<base::TimePoint> current;
  int64_t total = 0;
  {
    std::shared_lock lock(mu_);
    if (auto it = grants_.find(kind); it != grants_.end()) current = it->second;
    if (auto it = totals_.find(kind); it != totals_.end()) total = it->second;
  }
  if (current && total == kUnlimitedTotal) return;
  if (seconds == kUnlimitedTotal) {
    grantUnlimited(kind);
    return;
  }
  if (current && *current > base::saturatingAdd(clock_.now(), secondsToDuration(seconds))) return;
  grantSeconds(kind, seconds);
}

void overrideState::revoke(const std::string& kind) {
  {
    std::unique_lock lock(mu_);
    grants_.erase(kind);
    totals_.erase(kind);
  }
  persist();
}

void overrideState::revokeAll() {
  {
    std::unique_lock lock(mu_);
    grants_.clear();
    totals_.clear();
  }
  persist();
}

std::vector<std::string> overrideState::sweep(base::TimePoint now) {
  std::unique_lock lock(mu_);
  std::vector<std::string> removed;
  for (auto it = grants_.begin(); it != grants_.end();) {
    if (it->second <= now) {
      removed.push_back(it->first);
      totals_.erase(it->first);
      it = grants_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;  // std::map iterates in byte order of the kinds
}

nlohmann::ordered_json overrideState::snapshot() {
  const auto now = clock_.now();
  sweep(now);
  std::vector<std::tuple<base::TimePoint, std::string, int64_t>> held;
  {
    std::shared_lock lock(mu_);
    for (const auto& [kind, exp] : grants_) {
      auto total = totals_.find(kind);
      held.emplace_back(exp, kind, total == totals_.end() ? 0 : total->second);
    }
  }
  std::sort(held.begin(), held.end());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [exp, kind, total] : held) {
    list.push_back({
        {"kind", kind},
        {"label", labelFor(kind)},
        {"expires_at", unixSeconds(exp)},
        {"remaining_sec", std::chrono::duration_cast<std::chrono::seconds>(exp - now).count()},
        {"total_sec", total},
        {"unlimited", total == kUnlimitedTotal},
    });
  }
  return list;
}

std::vector<std::pair<std::string, base::TimePoint>> overrideState::active() const {
  const auto now = clock_.now();
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, base::TimePoint>> out;
  for (const auto& [kind, exp] : grants_) {
    if (exp > now) out.emplace_back(kind, exp);
  }
  return out;
}

void overrideState::attachStore(grantStore store) {
  {
    std::unique_lock lock(mu_);
    store_ = std::make_shared<const grantStore>(std::move(store));
  }
  persist();
}

void overrideState::persist() {
  std::shared_ptr<const grantStore> store;
  {
    std::shared_lock lock(mu_);
    store = store_;
  }
  if (!store) return;
  std::lock_guard save(saveMu_);
  const std::string server =
      deployment::Current().NormalizeServer(store->server ? store->server() : std::string());

  nlohmann::ordered_json grants = nlohmann::ordered_json::array();
  {
    const auto now = clock_.now();
    std::shared_lock lock(mu_);
    for (const auto& [kind, exp] : grants_) {  // in byte order of the kinds
      if (!(exp > now) || neverSaved(kind)) continue;
      auto total = totals_.find(kind);
      grants.push_back({{"kind", kind},
                        {"expires_at", unixSeconds(exp)},
                        {"total_sec", total == totals_.end() ? 0 : total->second}});
    }
  }
  nlohmann::ordered_json file = {
      {"version", kSavedVersion}, {"server", server}, {"grants", std::move(grants)}};
  if (auto written = writePrivateJSON(store->path, file); !written) {
    base::logf("grants: could not save: %v", written.error());
  }
}

int overrideState::restore(const std::string& path, const std::string& server,
                           base::TimePoint now) {
  auto text = base::readFileCapped(path, kMaxSavedFile);
  if (!text) return 0;
  auto saved = decodeSavedGrants(*text);
  if (!saved) {
    base::logf("grants: saved grants unreadable, none restored: %v", saved.error());
    return 0;
  }
  if (saved->version != kSavedVersion || saved->server != server) return 0;

  int restored = 0;
  std::unique_lock lock(mu_);
  for (const savedGrant& g : saved->grants) {
    const base::TimePoint expiry = fromUnixSeconds(g.expiresAt);
    if (!restorableKind(g.kind) || !(expiry > now)) continue;
    if (g.totalSec == kUnlimitedTotal) {
      grants_[g.kind] = base::saturatingAdd(now, kUnlimitedSpan);
      totals_[g.kind] = kUnlimitedTotal;
    } else if (g.totalSec >= 1 && g.totalSec <= kMaxRestoredTotal &&
               expiry - now <= std::chrono::seconds(g.totalSec) + kRestoreSlack) {
      grants_[g.kind] = expiry;
      totals_[g.kind] = g.totalSec;
    } else {
      continue;
    }
    ++restored;
  }
  return restored;
}

}  // namespace rizodiv::permissions
