// Retention of local data: the limits of what the program keeps on this
// computer (desktop thumbnails, the activity log, the agent Chrome cache), the
// ranges within which the service may change them, and a sweeper that trims
// every ten minutes and reports what it did.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace rizodiv {

class App;

inline constexpr base::Duration kRetentionPeriod = std::chrono::minutes(10);

inline constexpr char kKindActionThumbs[] = "device.action_thumbs";
inline constexpr char kKindActivityLog[] = "device.activity_log";
inline constexpr char kKindAgentChromeCache[] = "device.agent_chrome_cache";

// One kind of kept data. A zero TTL or MaxBytes means no such limit; a zero
// MaxTTL means the age limit cannot be set by policy.
struct deviceKind {
  std::string ID;
  std::string Mode;
  base::Duration TTL{};
  int64_t MaxBytes = 0;
  base::Duration MinTTL{};
  base::Duration MaxTTL{};
  std::string MinMode;
};

// A copy of the kind, taken under the table's lock; nothing for an unknown id.
std::optional<deviceKind> deviceKindSnapshot(std::string_view id);
// Puts every kind back to its defaults (a start of the program does this).
void resetDeviceKinds();

struct thumbLimit {
  base::Duration maxAge{};
  int64_t maxBytes = 0;
};
// The age and size limits of desktop thumbnails; the defaults whenever the
// kind holds limits outside their ranges.
thumbLimit thumbLimits();

// What one sweep did for one kind.
struct retentionRun {
  std::string kind;
  std::string mode;
  int64_t candidates = 0;
  int64_t acted = 0;
  int64_t errors = 0;
  int64_t bytes = 0;
};

// Every ten minutes (the first sweep ten minutes after start) runs one sweep,
// until `ctx` ends.
void retentionSweeper(App& app, const base::ContextPtr& ctx);
// One sweep at `now`: trims, reports to the service when anything was found,
// logs, and answers the runs (thumbnails, activity log, Chrome cache).
std::vector<retentionRun> retentionTick(App& app, base::TimePoint now);
// The "device.retention_report" message of the runs that found something;
// nothing when none did.
std::optional<std::string> retentionReport(const std::vector<retentionRun>& runs);
// The service's "device.retention_policy" for this computer's local data.
void applyRetentionPolicy(App& app, const nlohmann::json& msg);

}  // namespace rizodiv
