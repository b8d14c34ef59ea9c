#include "rizodiv/retention.h"

#include "rizodiv/app.h"

namespace rizodiv {

void retentionSweeper(App& app, const base::ContextPtr& ctx) {
  base::Ticker ticker(*app.clock, kRetentionPeriod);
  while (ticker.wait(*ctx)) retentionTick(app, app.clock->now());
  ticker.stop();
}

void retentionTick(App& app, base::TimePoint now) {
  // Nothing is kept yet that needs trimming on a schedule.
  (void)app;
  (void)now;
}

void applyRetentionPolicy(App& app, const nlohmann::json& msg) {
  // Local data is kept by the fixed limits of the sweep until the service's
  // retention settings are applied here; the message changes nothing yet.
  (void)app;
  (void)msg;
}

}  // namespace rizodiv
