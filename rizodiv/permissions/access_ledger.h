// The access ledger: the last 64 permission prompts by id with what became of
// them. The prompt machinery opens an entry when a prompt becomes pending and
// closes it with the answer; access requests, refusals that report a raised prompt
// and the local apps' consent read it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace rizodiv::permissions {

struct grantPrompt;

inline constexpr char kAccessPending[] = "pending";
inline constexpr char kAccessApproved[] = "approved";
inline constexpr char kAccessDenied[] = "denied";
inline constexpr char kAccessExpired[] = "expired";

// Fired once, when an entry leaves "pending"; any number of tasks may wait on it.
class accessDoneSignal {
 public:
  void fire();
  bool fired() const;
  // True when fired before `wait` passes on `clock`.
  bool waitFor(base::Clock& clock, base::Duration wait);

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct accessEntry {
  std::string id;
  std::string kind;
  // "pending", then exactly one of "approved", "denied", "expired".
  std::string status;
  // A denial the person asked to remember.
  bool remembered = false;
  // The privilege the prompt asked for.
  std::string privilegeKind;
  // "local", "mobile" or "timeout"; empty while pending.
  std::string via;
  // The zero time for a persistent prompt.
  base::TimePoint expiresAt{};
  std::shared_ptr<accessDoneSignal> done;
};

struct accessLedger {
  static constexpr size_t kMaxEntries = 64;

  // Adds a "pending" entry for a prompt that just became pending.
  void open(const grantPrompt& prompt);
  // Settles a pending entry; unknown ids and settled entries are left alone. The
  // seconds and the resume flag are not kept.
  void close(const std::string& id, bool approve, bool remembered, int64_t seconds,
             const std::string& via, bool resumeRequired);
  // A copy of the entry, if the ledger still holds it.
  std::optional<accessEntry> get(const std::string& id) const;

 private:
  // Guards entries and order; taken last, under the prompt state's mutex at most.
  mutable std::mutex mu;
  std::map<std::string, accessEntry> entries;
  // Oldest first.
  std::deque<std::string> order;
};

}  // namespace rizodiv::permissions
