// The time-limited grants in force, by kind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace rizodiv::permissions {

// The master kind: a grant of it counts for every kind in ordinary checks.
inline constexpr char kGrantAll[] = "all";

class overrideState {
 public:
  explicit overrideState(base::Clock& clock) : clock_(clock) {}

  // Records a grant of `kind` until `expiry`, adding `seconds` to its total.
  void grant(const std::string& kind, base::TimePoint expiry, int64_t seconds);
  // True when "all" or `kind` has a grant whose expiry is after now.
  bool isActive(const std::string& kind) const;
  // True only when exactly `kind` has an unexpired grant.
  bool isActiveStrict(const std::string& kind) const;
  // The later unexpired expiry of "all" and `kind`, as Unix seconds.
  std::optional<int64_t> expiry(const std::string& kind) const;
  // Removes every grant whose expiry is not after `now`; returns the removed kinds
  // sorted ascending. Does not save the grant store.
  std::vector<std::string> sweep(base::TimePoint now);
  // The kinds in force now with their expiry, sorted by kind.
  std::vector<std::pair<std::string, base::TimePoint>> active() const;

 private:
  base::Clock& clock_;
  // Guards grants_ and totals_; read side while the grants are walked.
  mutable std::shared_mutex mu_;
  std::map<std::string, base::TimePoint> grants_;
  std::map<std::string, int64_t> totals_;
};

}  // namespace rizodiv::permissions
