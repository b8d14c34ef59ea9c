// Retention of local data: a sweeper that trims what grows without bound.
#pragma once

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"

namespace rizodiv {

class App;

inline constexpr base::Duration kRetentionPeriod = std::chrono::minutes(10);

// Every ten minutes (the first sweep ten minutes after start) runs one sweep,
// until `ctx` ends.
void retentionSweeper(App& app, const base::ContextPtr& ctx);
// One sweep at `now`.
void retentionTick(App& app, base::TimePoint now);
// The service's "device.retention_policy" for this computer's local data.
void applyRetentionPolicy(App& app, const nlohmann::json& msg);

}  // namespace rizodiv
