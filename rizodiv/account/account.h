// Sign-in state and the cloud portal, as the shell's start-up sees them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/wake_signal.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

// Decides which portal the window shows.
class portalWatch {
 public:
  // Wakes the watch; at most one wake is pending.
  base::WakeSignal wake;
  const base::Duration httpTimeout = std::chrono::seconds(5);

  std::pair<std::string, std::string> target() const;

 private:
  // Guards mode_ and reason_.
  mutable std::mutex mu_;
  std::string mode_ = "none";
  std::string reason_ = "offline";
};

struct cloudWebSession;
struct DeviceAgentsView;
struct WebsitePolicyView;
struct chatHistoryConsent {};

// The configured server and the current token, read together under the App mutex.
// An empty token means signed out.
std::pair<std::string, std::string> serverAndToken(App& app);
// Restores the saved cloud web session of `server`; none when there is none.
std::shared_ptr<cloudWebSession> loadCloudWeb(const std::string& server);
// Pushes the portal session state; the caller holds the App mutex.
void syncPortalSessionLocked(App& app);
// Trades a stored portal session token for a device token; answers the kind of the
// token kept afterwards.
std::string migrateStoredSession(App& app);
// Keeps the portal target current until `ctx` ends.
void watchPortal(App& app, const base::ContextPtr& ctx);
// Opens an account-change bracket on the syncer; the result closes it (does nothing
// when there is no syncer).
std::function<void()> beginSyncAccountChange(App& app, bool reset);

}  // namespace rizodiv::account
