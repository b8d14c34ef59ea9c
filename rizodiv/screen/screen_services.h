// What the shell, the lanes and the page ask of desktop control beside the
// controller itself: the refusal record of every desktop reply, the outbound byte
// budget, the per-agent screen switch, the computer's identity for the portal
// frames and the in-window live view.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "rizodiv/permissions/rate_limiter.h"

namespace rizodiv {
class App;
}

namespace rizodiv::screen {

// A desktop refusal: a stable code for the service, one sentence for the agent,
// a retry hint in milliseconds (0: none) and further reply keys.
struct rizodivError {
  std::string Code;
  std::string Msg;
  int64_t RetryMs = 0;
  nlohmann::json Extra = nlohmann::json::object();
};

inline constexpr char kActionRizodivStatus[] = "rizodiv_status";
inline constexpr char kActionStreamStart[] = "rizodiv_stream_start";
inline constexpr char kActionStreamStop[] = "rizodiv_stream_stop";
inline constexpr char kActionLiveInput[] = "rizodiv_live_input";
inline constexpr char kGrantRizodivControl[] = "rizodiv_control";

inline constexpr char kCodeRizodivUnsupported[] = "rizodiv_unsupported";
inline constexpr char kMsgRizodivUnsupported[] =
    "Rizodiv Control needs Windows 10 or newer, macOS 14 (Sonoma) or newer, or Linux on an X11 "
    "session";
inline constexpr char kCodeStreamNotRunning[] = "stream_not_running";
inline constexpr char kMsgStreamNotRunning[] = "Open the live view of this computer first";
inline constexpr char kCodeUnknownAction[] = "unknown_action";

// Reasons a desktop back-end gives for not working here.
inline constexpr char kUnsupportedWayland[] = "wayland";
inline constexpr char kUnsupportedNoDisplay[] = "no_display";
inline constexpr char kUnsupportedMissingExtension[] = "missing_extension";

// The refusal of desktop commands on a computer without desktop control; the
// dispatcher answers it itself when the App has no desktop controller.
const rizodivError& errRizodivUnsupported();
const rizodivError& errStreamNotRunning();
// The "rizodiv_unsupported" refusal worded for `reason`; the generic one for an
// unknown or empty reason.
rizodivError unsupportedErrorFor(std::string_view reason);
// The reply map of a refusal: "error", "code", "retry_ms" when above 0, then the
// extra keys over those.
nlohmann::json flatten(const rizodivError& err);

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

// {"fingerprint", "hostname"}: how the portal frames recognise this computer.
nlohmann::json AppIdentity();

inline constexpr char kLiveViewUnavailable[] = "Rizodiv control is not available on this computer.";
inline constexpr char kLiveViewOpenFailed[] = "Could not open the live view: ";
inline constexpr char kLocalStreamPrefix[] = "local-";

// The in-window live view of this computer: at most one open view, identified by
// the id of its screen stream.
class localScreencast {
 public:
  explicit localScreencast(App* app) : app_(app) {}

  // Closes any open view and opens a new one; the empty text on success, else why not.
  std::string open(const std::string& machine);
  // One JSON message of the page for the open view; ignored when none is open.
  void send(const std::string& data);
  // Closes the open view, if any.
  void closeStream();
  // The open view's stream id; empty when none is open.
  std::string streamID() const;

 private:
  App* const app_;
  // Guards streamID_, machine_ and gen_.
  mutable std::mutex mu_;
  std::string streamID_;
  std::string machine_;
  // Raised by every open and close.
  uint64_t gen_ = 0;
};

// Bound to the page: the App's live view, made on first use.
std::string LocalScreencastOpen(App& app, const std::string& machine);
void LocalScreencastSend(App& app, const std::string& data);
void LocalScreencastClose(App& app);

}  // namespace rizodiv::screen
