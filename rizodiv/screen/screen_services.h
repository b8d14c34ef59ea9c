// What the shell, the lanes and the page ask of desktop control beside the
// controller itself: the refusal record of every desktop reply, the outbound byte
// budget, the per-agent screen switch, the computer's identity for the portal
// frames and the in-window live view.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rizodiv/permissions/rate_limiter.h"
#include "rizodiv/screen/errors.h"

namespace rizodiv {
class App;
}

namespace rizodiv::screen {

inline constexpr char kActionRizodivStatus[] = "rizodiv_status";
inline constexpr char kActionStreamStart[] = "rizodiv_stream_start";
inline constexpr char kActionStreamStop[] = "rizodiv_stream_stop";
inline constexpr char kActionLiveInput[] = "rizodiv_live_input";
inline constexpr char kGrantRizodivControl[] = "rizodiv_control";


// Reasons a desktop back-end gives for not working here.
inline constexpr char kUnsupportedWayland[] = "wayland";
inline constexpr char kUnsupportedNoDisplay[] = "no_display";
inline constexpr char kUnsupportedMissingExtension[] = "missing_extension";

// The "rizodiv_unsupported" refusal worded for `reason`; the generic one for an
// unknown or empty reason.
rizodivError unsupportedErrorFor(std::string_view reason);
// The command comes from the person at this computer: through this window, or
// over the local lane with a requester of kind "user".
bool personHere(const nlohmann::json& cmd);
// The command came over the local lane.
bool fromLocalLane(const nlohmann::json& cmd);
// Where a command comes from: "app" (the person here), "local" or "cloud".
std::string rizodivCommandSource(const nlohmann::json& cmd);

// The agents whose screen control is off, sorted; none when the set is empty.
std::optional<std::vector<std::string>> sortedScreenOff(const std::set<std::string>& screenOff);
// False when `agentSlug` has screen control switched off on this computer.
bool screenControlAllowed(App& app, const std::string& agentSlug);
// How long the cloud lane has been down at `now`; zero while it is up.
base::Duration wsDownFor(App& app, base::TimePoint now);

// Actions whose replies cost nothing against the outbound byte budget.
inline constexpr const char* kOutboundFreeActions[] = {"website_viewer", "chat_history_read",
                                                       "chat_history_discover"};
// Charges `n` reply bytes of `action` before they are sent; an allowed charge is
// recorded. Desktop ("rizodiv_") replies belong to the desktop controller's own
// budget; every other reply to the App's outbound byte limiter.
permissions::Allowance chargeOutbound(App& app, const std::string& action, int64_t n);

// Bound to the page: desktop control's status, session and the two permissions
// of the operating system. Each has an answer of its own without a controller.
nlohmann::json RizodivStatus(App& app);
nlohmann::json RizodivSessionState(App& app);
void StopRizodivControl(App& app);
nlohmann::json RizodivPermissions(App& app);
// The flag of `kind` ("screen" or "accessibility") after asking the system.
bool RequestPermission(App& app, const std::string& kind);
// Why the settings of `pane` could not be opened; empty when they were.
std::string OpenPermissionPane(App& app, const std::string& pane);

// {"fingerprint", "hostname"}: how the portal frames recognise this computer.
nlohmann::json AppIdentity();

inline constexpr char kLiveViewUnavailable[] = "Rizodiv control is not available on this computer.";
inline constexpr char kLiveViewOpenFailed[] = "Could not open the live view: ";
inline constexpr char kLocalStreamPrefix[] = "local-";

class loopbackScreenServer;

// The in-window live view of this computer: at most one open view, identified by
// the id of its screen stream, which streams to the view's loopback server.
class localScreencast {
 public:
  explicit localScreencast(App* app);
  ~localScreencast();

  // Closes any open view and opens a new one; the empty text on success, else why not.
  std::string open(const std::string& machine);
  // One JSON message of the page for the open view; ignored when none is open.
  void send(const std::string& data);
  // Closes the open view, if any.
  void closeStream();
  // The open view's stream id; empty when none is open.
  std::string streamID() const;

 private:
  // The loopback server, started on first use, and its lane address.
  base::Result<std::string> serverLane();
  bool current(const std::string& id) const;
  nlohmann::json start(const std::string& laneURL, const std::string& id,
                       const std::optional<nlohmann::json>& view);
  void sendState(const nlohmann::json& extra = nlohmann::json::object());
  nlohmann::json windowList();
  void inputError(const std::string& code, const std::string& error);
  void relayRefusal(const nlohmann::json& reply);
  // False once the view of generation `gen` is closed; with `tick`, restarts an
  // ended stream when the session allows and sends a state message.
  bool pumpState(uint64_t gen, bool tick);
  void emit(const std::string& text);

  App* const app_;
  // Guards every field below it.
  mutable std::mutex mu_;
  std::string streamID_;
  std::string machine_;
  std::optional<nlohmann::json> view_;
  // Raised by every open and close.
  uint64_t gen_ = 0;
  nlohmann::json windows_;
  base::TimePoint winAt_{};
  std::string errCode_;
  base::TimePoint errAt_{};
  // Last, so that it stops serving before the rest goes.
  std::unique_ptr<loopbackScreenServer> server_;
};

// Bound to the page: the App's live view, made on first use.
std::string LocalScreencastOpen(App& app, const std::string& machine);
void LocalScreencastSend(App& app, const std::string& data);
void LocalScreencastClose(App& app);

}  // namespace rizodiv::screen
