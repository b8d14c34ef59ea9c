#include "rizodiv/vault/vault.h"

#include <ostream>

#include "base/log.h"

namespace rizodiv::vault {

int vault::lockAll(const std::string& reason) {
  (void)reason;
  return 0;
}

void vault::flushLastUsed(base::TimePoint at, bool force) {
  (void)at;
  (void)force;
}

void startVault(App& app, const base::ContextPtr& ctx) {
  (void)app;
  (void)ctx;
  base::logf("vault: not available in this build; keys stay off");
}

int runVaultSelfTest(std::ostream& out) {
  out << "vault self test: the credential vault is not available in this build\n";
  return 1;
}

}  // namespace rizodiv::vault
