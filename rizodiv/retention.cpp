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

}  // namespace rizodiv
