// The credential vault as the shell sees it: started once, locked at shutdown.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "base/clock.h"
#include "base/context.h"

namespace rizodiv {
class App;
}

namespace rizodiv::vault {

class vault {
 public:
  // Ends every open unlock window for `reason`; answers how many were closed.
  int lockAll(const std::string& reason);
  // Writes pending last-use marks (at most one write per key a minute unless forced).
  void flushLastUsed(base::TimePoint now, bool force);
  // The vault's clock.
  std::function<base::TimePoint()> now;
};

struct pinPrompt;
struct VaultEnrollTicket;

// Starts the vault once; on failure logs and leaves it off.
void startVault(App& app, const base::ContextPtr& ctx);
// Runs the self test on the OS secret store, reporting to `out`; the process exit status.
int runVaultSelfTest(std::ostream& out);

}  // namespace rizodiv::vault
