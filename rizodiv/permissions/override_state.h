// The one record of which permissions are open now and until when, and its copy
// in "grants.json" that lets grants outlive a restart on the same server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace rizodiv::permissions {

// The master kind: a grant of it counts for every kind in ordinary checks.
inline constexpr char kGrantAll[] = "all";

// The recorded total of an override without a time limit.
inline constexpr int64_t kUnlimitedTotal = -1;
// How far ahead an override without a time limit is set to expire.
inline constexpr base::Duration kUnlimitedSpan = std::chrono::hours(876000);

// Where the state is saved: the path of "grants.json" and the configured server at
// the time of each save.
struct grantStore {
  std::string path;
  std::function<std::string()> server;
};

// Every operation is safe from any task. A change saves after its lock is
// released, asking the store for the server, which reads `App::mu`: callers must
// not hold `App::mu` while they grant or revoke.
class overrideState {
 public:
  explicit overrideState(base::Clock& clock) : clock_(clock) {}
  overrideState(const overrideState&) = delete;
  overrideState& operator=(const overrideState&) = delete;

  // The ordinary check: "all" or `kind` has an expiry after now.
  bool isActive(const std::string& kind) const;
  // Of the unexpired expiries of "all" and `kind`, the later one, as Unix seconds.
  std::optional<int64_t> expiry(const std::string& kind) const;
  // The strict check: exactly `kind` has an expiry after now; "all" does not count.
  bool isActiveStrict(const std::string& kind) const;
  std::optional<int64_t> expiryStrict(const std::string& kind) const;

  struct heldKind {
    int64_t expiresAt = 0;     // Unix seconds
    int64_t totalSeconds = 0;  // -1 for no time limit
  };
  // Exactly `kind` ("all" does not count) when its expiry is after now. Only reads:
  // an expired kind stays for the next sweep to remove and report.
  std::optional<heldKind> held(const std::string& kind) const;

  // Opens `kind` for `duration` from now, its total the duration's whole seconds.
  void grant(const std::string& kind, base::Duration duration);
  // Opens `kind` until `expiry` with the recorded total `totalSeconds` (-1 for an
  // override without a time limit).
  void grant(const std::string& kind, base::TimePoint expiry, int64_t totalSeconds);
  void grantUnlimited(const std::string& kind);
  // -1 opens `kind` without a time limit; any other count for that many seconds.
  void grantSeconds(const std::string& kind, int64_t seconds);
  // Lengthens `kind` to `seconds` from now (-1: no time limit); never shortens it.
  void extendTo(const std::string& kind, int64_t seconds);
  // Removes `kind` (also when it was not held) and saves.
  void revoke(const std::string& kind);
  // Removes every kind and saves.
  void revokeAll();

  // Removes every kind whose expiry is not after `now`; returns the removed kinds
  // sorted in byte order. Does not save.
  std::vector<std::string> sweep(base::TimePoint now);
  // After a sweep, one map per held kind, by expiry and then kind: "kind", "label",
  // "expires_at", "remaining_sec", "total_sec", "unlimited".
  nlohmann::ordered_json snapshot();
  // The kinds in force now with their expiry, sorted by kind.
  std::vector<std::pair<std::string, base::TimePoint>> active() const;

  // From now on every change is saved to `store`; saves once now.
  void attachStore(grantStore store);
  // Writes the unexpired, savable kinds to the store; failures are logged.
  void persist();
  // Puts back the saved grants of `path` when the file was written for `server`;
  // answers how many. Grants already held stay unless a saved one replaces them.
  int restore(const std::string& path, const std::string& server, base::TimePoint now);

 private:
  std::optional<base::TimePoint> expiryLocked(const std::string& kind, base::TimePoint now) const;

  base::Clock& clock_;
  // Serialises saves; taken before `mu_`, never while `mu_` is held.
  std::mutex saveMu_;
  // Guards grants_, totals_ and store_; held only while they are read or changed.
  mutable std::shared_mutex mu_;
  std::map<std::string, base::TimePoint> grants_;
  // Whole seconds granted, or -1 for no time limit; a missing entry reads as 0.
  std::map<std::string, int64_t> totals_;
  // None until start-up attaches one: nothing is saved before that.
  std::shared_ptr<const grantStore> store_;
};

// Kinds that are never written to the saved grants and never restored from them.
bool neverSaved(const std::string& kind);
// Kinds a saved file may put back: catalog kinds (but not `shell_access`),
// local-app port kinds and "agent:" with a valid slug.
bool restorableKind(const std::string& kind);

// Unix seconds of `t`, rounded down.
int64_t unixSeconds(base::TimePoint t);

}  // namespace rizodiv::permissions
