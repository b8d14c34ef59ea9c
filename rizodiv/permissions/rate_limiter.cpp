#include "rizodiv/permissions/rate_limiter.h"

namespace rizodiv::permissions {

rateLimiter::rateLimiter(base::Clock& clock, base::Duration execWindow, int execLimit,
                         base::Duration bytesWindow, int64_t bytesLimit)
    : clock_(clock),
      execWindow_(execWindow),
      execLimit_(execLimit),
      bytesWindow_(bytesWindow),
      bytesLimit_(bytesLimit) {}

}  // namespace rizodiv::permissions
