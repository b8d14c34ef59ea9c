// The cloud lane: the one websocket from this computer to the service that
// carries the agents' commands. One loop keeps it open: it dials with the stored
// token, says hello, keeps the connection alive, hands every message to the lane
// message switch, reconnects with jittered backoff, and stops for good when the
// service says the credentials will never work.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/websocket.h"

namespace rizodiv {

// Internal key a lane sets on every command it admits from the local lane. Keys
// beginning with a NUL byte are stripped from arriving commands first, so only the
// program can set them.
inline constexpr std::string_view kLaneKey{"\0lane", 5};
// True when the command came on the local lane.
bool fromLocalLane(const nlohmann::json& cmd);

class App;

// Backoff between attempts: from 1 s, doubled after each failure up to 30 s, and
// back to 1 s after a connection that stayed up for 10 s.
inline constexpr base::Duration kBackoffStart = std::chrono::seconds(1);
inline constexpr base::Duration kBackoffMax = std::chrono::seconds(30);
inline constexpr base::Duration kStableConnection = std::chrono::seconds(10);
// A redial replaces the current wait with a random one below this.
inline constexpr base::Duration kRedialSpread = std::chrono::seconds(2);
// Bytes of a refusing answer's body quoted in the activity entry.
inline constexpr size_t kRefusalBodyQuote = 256;
// The activity text of a lane that another instance of the program took over.
inline constexpr std::string_view kAnotherInstanceText =
    "Another Nimbrook Rizodiv instance connected on this machine. Use the existing window; "
    "automatic reconnect stopped.";

// Bound: stores the connection settings and (re)starts the loop. "" on success,
// else a sentence for the person; refusals change nothing.
std::string Connect(App& app, const std::string& server, const std::vector<std::string>& folders,
                    const std::string& token);
// Ends any running loop and starts a new one on a context of its own.
void startTunnel(App& app);
// Bound: ends the loop and its connection; harmless when none runs.
void Disconnect(App& app);
// Drops the local lane (defined with the lane record in lane_switch.cpp): raises
// the local lane generation, forgets the lane and its cached target, and closes
// it; harmless when none is open.
void closeLocalLane(App& app);

// Clears the connection fields when `conn` is still the current one; true then.
bool releaseConn(App& app, const std::shared_ptr<base::WebSocketConn>& conn);
// The cloud lane address for the stored server, agent and token.
std::string buildWSURL(App& app);
// Between d/2 and 3d/2, uniformly; zero for d of zero or less.
base::Duration jitterDelay(base::Duration d);

// What one dial of the cloud lane gave.
struct cloudDial {
  std::shared_ptr<base::WebSocketConn> conn;
  // Set when the dial failed.
  std::optional<base::Error> err;
  // The answer of a server that refused the upgrade.
  std::optional<base::DialRefusal> refusal;
  // The dial failed because a redial signal aborted it.
  bool redialed = false;
};
// Dials `url` under `ctx`. A redial signal posted meanwhile aborts the dial at
// any stage, TLS included.
cloudDial dialCloud(App& app, const base::ContextPtr& ctx, const std::string& url);

// Keeps `conn` alive: pushes its read deadline `pong` ahead now and on every pong,
// and pings every `ping` (each ping given `write` to go out). The pinger ends on a
// failed ping or when the returned function is called.
base::CancelFn keepAlive(base::Clock& clock, const std::shared_ptr<base::WebSocketConn>& conn,
                         base::Duration ping, base::Duration pong, base::Duration write);

// The loop itself; runs until `ctx` ends or the lane ends for good.
void tunnelLoop(App& app, const base::ContextPtr& ctx);

// The lane ends for good: tells the log, the activity log and the page.
void reportAuthFailure(App& app, const std::string& failure);
void reportTerminal(App& app, const std::string& message);
void reportTerminalKey(App& app, std::string_view key);

}  // namespace rizodiv
