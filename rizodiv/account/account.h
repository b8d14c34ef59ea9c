// Sign-in state and the cloud portal, as the shell's start-up sees them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/wake_signal.h"
#include "rizodiv/account/website_policy.h"

namespace base {
class WebSocketConn;
}
namespace rizodiv {
class App;
}

namespace rizodiv::account {

// What the window's main view shows: the cloud portal, or nothing and why.
struct PortalTargetView {
  std::string mode = "none";
  std::string cloudUrl;
  std::string reason = "offline";
  bool online = false;
  WebsitePolicyView policy;
};
bool operator==(const PortalTargetView& a, const PortalTargetView& b);
nlohmann::ordered_json toJson(const PortalTargetView& view);

// Decides which portal the window shows and keeps the decision current.
class portalWatch {
 public:
  // Wakes the watch; at most one wake is pending.
  base::WakeSignal wake;
  const base::Duration httpTimeout = std::chrono::seconds(5);

  PortalTargetView target() const;
  // When the stored target was decided; zero when never or forgotten.
  base::TimePoint checked() const;
  // Makes the next PortalTarget decide anew, without waking the watch.
  void forget();

 private:
  friend PortalTargetView checkPortal(App& app, const base::ContextPtr& ctx);
  // Guards every field below; never held with the App mutex.
  mutable std::mutex mu_;
  PortalTargetView target_;
  base::TimePoint checked_{};
  uint64_t looks_ = 0;
  uint64_t answered_ = 0;
  int misses_ = 0;
};

struct cloudWebSession;
struct DeviceAgentsView;
// The person's consent to reading chat histories: one question at a time, a window
// that slides with use for one web-session generation, and a quiet time after a no.
struct chatHistoryConsent {
  std::mutex prompt;  // held while a question is shown
  std::mutex mu;      // guards the fields below
  uint64_t generation = 0;
  base::TimePoint until{};      // end of the consent window; zero while none
  base::TimePoint hardUntil{};  // the latest end any window may reach
  base::TimePoint deniedAt{};   // the last refusal; zero after a consent

  // Whether a consent for `generation` is open at `now`; renews it when so.
  bool open(uint64_t generation, base::TimePoint now);
};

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
// One decision: refreshes the website policy, asks whether the portal may be
// framed here, stores the newest result and announces a change.
PortalTargetView checkPortal(App& app, const base::ContextPtr& ctx);
// The decision table, before the website gate.
PortalTargetView decidePortal(bool signedIn, bool answered, bool framable, bool localUp,
                              const std::string& server);
// Whether one of the Content-Security-Policy values lets the app page frame the
// portal: a frame-ancestors source exactly equal to the page's own origin.
bool cspAllowsAppFrame(const std::vector<std::string>& policies);
// (answered, framable) for the portal page of `server`.
std::pair<bool, bool> cloudFramable(const base::ContextPtr& ctx, const std::string& server);
// How long the stored target holds before the watch looks again.
base::Duration portalPeriod(App& app, const PortalTargetView& target);
// Bound: the stored decision while it is fresh, else a new one.
PortalTargetView PortalTarget(App& app);
// Bound: a new decision now.
PortalTargetView RecheckPortal(App& app);
// A cloud socket exists and the service acknowledged this computer on it.
bool cloudSocketUp(App& app);
// ... and announced that it hangs up or pushes revocations itself.
bool revokePushed(App& app);
// The local runtime's protected origin.
std::string localPortalURL(App& app);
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


}  // namespace rizodiv::account
