// Sign-in state and the cloud portal, as the shell's start-up sees them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/wake_signal.h"

namespace base {
class WebSocketConn;
}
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
// Pushes the portal session state; the caller holds the App mutex.
void syncPortalSessionLocked(App& app);
// Trades a stored portal session token for a device token; answers the kind of the
// token kept afterwards.
std::string migrateStoredSession(App& app);
// Keeps the portal target current until `ctx` ends.
void watchPortal(App& app, const base::ContextPtr& ctx);
// An open account-change bracket of the syncer; closed by end() or when it goes.
class syncBracket {
 public:
  syncBracket() = default;
  explicit syncBracket(std::function<void()> close) : close_(std::move(close)) {}
  syncBracket(syncBracket&& other) noexcept : close_(std::exchange(other.close_, nullptr)) {}
  syncBracket& operator=(syncBracket&& other) noexcept {
    if (this != &other) {
      end();
      close_ = std::exchange(other.close_, nullptr);
    }
    return *this;
  }
  ~syncBracket() { end(); }
  void end() {
    if (auto close = std::exchange(close_, nullptr)) close();
  }

 private:
  std::function<void()> close_;
};
// Opens an account-change bracket on the syncer (does nothing when there is no
// syncer).
syncBracket beginSyncAccountChange(App& app, bool reset);
// The service acknowledged this computer on `conn` and said whether it hangs up
// or pushes revocations itself; ignored unless `conn` is the current cloud socket.
void markCloudAckedRevoke(App& app, const std::shared_ptr<base::WebSocketConn>& conn,
                          bool revokeHangup);
// The raw "device.bindings" message of the cloud lane.
void onDeviceBindings(App& app, const std::string& raw);

// A "device.notify" task notice of the cloud lane, for the portal sidebar.
void onTaskNotice(App& app, const nlohmann::json& msg);

// Runs one "chat_history_discover" or "chat_history_read" command of the
// connection whose context is `ctx`; every outcome is a reply map.
nlohmann::json executeChatHistory(App& app, const base::ContextPtr& ctx,
                                  const nlohmann::json& cmd);

}  // namespace rizodiv::account
