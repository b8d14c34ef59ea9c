#include "rizodiv/permissions/override_state.h"

#include <chrono>
#include <mutex>

namespace rizodiv::permissions {

void overrideState::grant(const std::string& kind, base::TimePoint expiry, int64_t seconds) {
  std::unique_lock lock(mu_);
  grants_[kind] = expiry;
  totals_[kind] += seconds;
}

bool overrideState::isActive(const std::string& kind) const {
  return isActiveStrict(kGrantAll) || isActiveStrict(kind);
}

bool overrideState::isActiveStrict(const std::string& kind) const {
  auto now = clock_.now();
  std::shared_lock lock(mu_);
  auto it = grants_.find(kind);
  return it != grants_.end() && it->second > now;
}

std::optional<int64_t> overrideState::expiry(const std::string& kind) const {
  auto now = clock_.now();
  std::shared_lock lock(mu_);
  std::optional<base::TimePoint> latest;
  for (const std::string& k : {std::string(kGrantAll), kind}) {
    auto it = grants_.find(k);
    if (it != grants_.end() && it->second > now && (!latest || it->second > *latest)) {
      latest = it->second;
    }
  }
  if (!latest) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(latest->time_since_epoch()).count();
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
  return removed;  // std::map iterates in ascending key order
}

std::vector<std::pair<std::string, base::TimePoint>> overrideState::active() const {
  auto now = clock_.now();
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, base::TimePoint>> out;
  for (const auto& [kind, exp] : grants_) {
    if (exp > now) out.emplace_back(kind, exp);
  }
  return out;
}

}  // namespace rizodiv::permissions
