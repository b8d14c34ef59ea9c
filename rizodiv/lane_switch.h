// The lane message switch: where every message read from a lane is offered
// first. It answers pings, admits agent commands and starts each on a task of its
// own, decides what the local lane may do, and routes the service's other
// messages to the subsystem that owns them; what it does not take, the lane's own
// read loop handles. It also owns the local lane's record, the refusal reply of a
// command, and where desktop events and status events go.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace base {
class WebSocketConn;
}

namespace rizodiv {

class App;
class wsWriter;

// Internal command keys begin with one NUL byte: the service cannot set them,
// because the switch deletes every one of them from an arriving command before it
// sets its own. kLaneKey (cloud_lane.h) marks a command of the local lane.
//
// Set only by the in-window live view, on commands that never pass a lane.
inline constexpr std::string_view kInWindowKey{"\0inwindow", 9};
// Beside kInWindowKey on the view's stream start: the address of the view's
// synthetic lane, its loopback screen server.
inline constexpr std::string_view kInWindowLaneKey{"\0inwindow_lane", 14};
// When the command carries "pointer_glide_ms": its arrival, as Unix nanoseconds
// on the App's clock, for the timing of pointer glides.
inline constexpr std::string_view kReceivedAtKey{"\0received_at", 12};
// The value of kLaneKey on a local-lane command. The lane itself travels with the
// command's task; the key only says where the command came from.
inline constexpr char kLocalLaneMark[] = "local";

inline constexpr char kLaneRefusedCode[] = "lane_refused";
inline constexpr char kLaneRefusedAppsError[] =
    "Only the Nimbrook cloud installs, runs, stops and removes apps on this computer.";

// A lane other than the cloud lane (today only the local lane). Every field is set
// before the record is shared and not changed after.
class tunnelLane {
 public:
  std::string server;
  std::string wsURL;
  std::shared_ptr<wsWriter> ws;
  std::shared_ptr<base::WebSocketConn> conn;

  // Closes the writer, then the connection; whichever is missing is skipped.
  void close();
};

// Offers one parsed message of `size` bytes that arrived on `lane` (none for the
// cloud lane) and is answered through `writer`. True when the switch took it.
// Runs on the lane's reading task and never waits for a command.
bool handleLaneMessage(App& app, const std::shared_ptr<tunnelLane>& lane,
                       const std::shared_ptr<wsWriter>& writer, const std::string& type,
                       const nlohmann::json& msg, size_t size);

// An admitted command as its task sees it: every internal key the message
// carried removed, then the arrival time set when it asks for pointer glides, and
// the lane mark set when it came on `lane`.
nlohmann::json admittedCommand(App& app, const std::shared_ptr<tunnelLane>& lane,
                               const nlohmann::json& msg);

// Sends `refusal` as the "fs.result" of `cmd` (with its "id" exactly as it came,
// null when absent; a "type" or "id" in the refusal wins) and writes the activity
// entry of the refusal. `answered`, when given, runs as the refusal is queued.
void replyRefused(App& app, const std::shared_ptr<wsWriter>& writer, const nlohmann::json& cmd,
                  const nlohmann::json& refusal, const std::function<void()>& answered = {});

// Remembers `lane` (none: the cloud lane) as the lane of the last desktop command
// when `cmd` is one.
void noteRizodivLane(App& app, const std::shared_ptr<tunnelLane>& lane, const nlohmann::json& cmd);

// Sends one desktop event (compact JSON `message`, its "event" being `event`) on
// the lanes it belongs to: the session-wide events on every lane that is up,
// anything else on the lane of the last desktop command while that lane is still
// the current local lane, else on the cloud lane.
void sendRizodivEvent(App& app, const std::string& message, const std::string& event);

// Emits "status" (the effective status: "connected" while the local lane is up)
// and "stats" to the window.
void emitStatus(App& app);

}  // namespace rizodiv
