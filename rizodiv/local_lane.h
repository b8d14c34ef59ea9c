// The local lane: a second websocket, from this computer to the local runtime of
// the service, over which the runtime's agents reach this computer. It speaks
// the cloud lane's protocol with the local restrictions the lane message switch
// applies. Its target is a sign-in the local runtime hands out for the cloud
// sign-in, cached until refused; the loop keeps the lane open with plain
// exponential backoff and, once connected, opens the runtime to all its agents.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"

namespace base {
class WebSocketConn;
}

namespace rizodiv {

class App;

namespace account {
struct DeviceAgentsView;
}

// Where and with what the local lane signs in, as the local runtime handed it out.
class localTunnel {
 public:
  std::string Server;
  base::SecretString Token;  // kept while the target is cached

  // The lane's websocket address (localLaneURL).
  std::string wsURL() const;
};

// Waits of the loop between attempts.
inline constexpr base::Duration kLocalTargetRetry = std::chrono::seconds(5);
inline constexpr base::Duration kLocalAnotherInstanceHold = std::chrono::seconds(30);
// How often a connected lane checks that the program still holds a sign-in.
inline constexpr base::Duration kLocalSignInCheck = std::chrono::seconds(2);
// Opening the runtime to its agents: tries, the pause between them and each
// request's limit.
inline constexpr int kOpenAgentsTries = 10;
inline constexpr base::Duration kOpenAgentsPause = std::chrono::seconds(1);
inline constexpr base::Duration kOpenAgentsTimeout = std::chrono::seconds(15);

inline constexpr char kWaitingSignedOut[] = "signed out";
inline constexpr char kWaitingNotRunning[] = "Nimbrook is not running on this computer";
inline constexpr char kWaitingSignInChanged[] = "sign-in changed";
inline constexpr char kEndedSignIn[] = "local connection belongs to an ended sign-in";

// Bound: whether the local lane is connected.
bool LocalLaneConnected(App& app);

// The target to dial, asked of the local runtime when none is cached; none with
// the reason why not.
std::pair<std::shared_ptr<localTunnel>, std::string> localLaneTarget(App& app);
// Forgets the cached target, so the next attempt asks the local runtime again.
void forgetLocalTunnel(App& app);
// Keeps the local lane open until `ctx` ends.
void localLaneLoop(App& app, const base::ContextPtr& ctx);
// Serves one connection to `target` until its read fails; the error that ended it.
base::Error runLocalLane(App& app, const base::ContextPtr& ctx,
                         const std::shared_ptr<base::WebSocketConn>& conn,
                         const std::shared_ptr<localTunnel>& target);
// The agents view of the local runtime at `server`.
base::Result<account::DeviceAgentsView> localDeviceView(App& app, const std::string& server,
                                                        std::string_view token);
// Learns the local runtime's agents and their names, and asks it to bring every
// one of them to this computer unless all already are; ends early with `ctx`.
void openLocalToAllAgents(App& app, const base::ContextPtr& ctx, const std::string& server,
                          std::string_view token);

}  // namespace rizodiv
