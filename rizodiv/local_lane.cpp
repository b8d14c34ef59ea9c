#include "rizodiv/local_lane.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "base/wake_signal.h"
#include "base/websocket.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/device_api.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/cli/cli_services.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/lane_socket.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/service_api.h"

namespace rizodiv {
namespace {

constexpr char kAnotherInstance[] = "another Nimbrook Rizodiv is connected to this computer's Nimbrook";
constexpr char kSignInRefused[] = "this computer's Nimbrook refused its sign-in; asking for a new one";
// The largest agents view the local runtime may answer.
constexpr size_t kMaxDeviceView = size_t{4} << 20;

// The loop's log: a message is written only when it differs from the last one.
class laneLog {
 public:
  void say(const std::string& message) {
    if (message == last_) return;
    always(message);
  }
  void always(const std::string& message) {
    last_ = message;
    base::logf("local lane: %s", message);
  }
  void forget() { last_.reset(); }

 private:
  std::optional<std::string> last_;
};

base::Duration doubled(base::Duration backoff) { return std::min(backoff * 2, kBackoffMax); }

bool sameTarget(const std::shared_ptr<localTunnel>& a, const std::shared_ptr<localTunnel>& b) {
  return a && b && a->Server == b->Server && a->Token == b->Token;
}

}  // namespace

std::string localTunnel::wsURL() const { return localLaneURL(Server, Token.view()); }

bool LocalLaneConnected(App& app) {
  std::lock_guard lock(app.mu);
  return app.localLane != nullptr;
}

void forgetLocalTunnel(App& app) {
  std::lock_guard lock(app.mu);
  app.tunnelLocal.reset();
}

std::pair<std::shared_ptr<localTunnel>, std::string> localLaneTarget(App& app) {
  std::string server, token;
  uint64_t generation;
  std::shared_ptr<localTunnel> cached;
  std::shared_ptr<localrt::localNimbrook> local;
  {
    std::shared_lock signIn(app.grantSession);
    std::lock_guard lock(app.mu);
    if (app.token.empty() || app.grantsSignedOut) return {nullptr, kWaitingSignedOut};
    server = app.server;
    token = app.token.str();
    generation = app.localLaneGeneration;
    cached = app.tunnelLocal;
    local = app.local;
  }
  if (!local || local->View().state != "running") return {nullptr, kWaitingNotRunning};
  if (cached) return {cached, ""};
  auto signIn = local->deviceToken(server, token, account::deviceFingerprint());
  if (!signIn) {
    return {nullptr, "no sign-in from this computer's Nimbrook yet: " + signIn.error().message()};
  }
  auto target = std::make_shared<localTunnel>(localTunnel{signIn->server, std::move(signIn->token)});
  std::shared_lock signInLock(app.grantSession);
  std::lock_guard lock(app.mu);
  if (app.grantsSignedOut || app.token != token || app.server != server ||
      app.localLaneGeneration != generation) {
    return {nullptr, kWaitingSignInChanged};
  }
  app.tunnelLocal = target;
  return {target, ""};
}

base::Result<account::DeviceAgentsView> localDeviceView(App& app, const std::string& server,
                                                        std::string_view token) {
  (void)app;
  base::HttpRequest request;
  request.url = server + std::string(service::kDeviceAgents) +
                "?fingerprint=" + base::queryEscape(account::deviceFingerprint());
  request.headers = {{"Authorization", std::string("Bearer ").append(token)}};
  request.timeout = kOpenAgentsTimeout;
  request.maxResponseBytes = kMaxDeviceView;
  auto response = base::httpDo(request);
  if (!response) return std::unexpected(std::move(response).error());
  if (response->status != 200) return base::fail(base::sprintf("HTTP %d", response->status));
  auto wire = base::parseJson(response->body);
  if (!wire) return std::unexpected(std::move(wire).error());
  return account::deviceViewFromWire(*wire);
}

void openLocalToAllAgents(App& app, const base::ContextPtr& ctx, const std::string& server,
                          std::string_view token) {
  for (int attempt = 0; attempt < kOpenAgentsTries; ++attempt) {
    if (attempt > 0 && !base::sleepFor(*app.clock, *ctx, kOpenAgentsPause)) return;
    auto view = localDeviceView(app, server, token);
    if (!view) continue;
    std::vector<std::string> slugs;
    bool allActive = true;
    {
      std::lock_guard lock(app.mu);
      for (const auto& agent : view->agents) {
        slugs.push_back(agent.slug);
        if (!agent.name.empty()) app.agentNames[agent.slug] = agent.name;
        if (agent.here != "active") allActive = false;
      }
    }
    if (allActive) return;
    const nlohmann::json body = {{"fingerprint", account::deviceFingerprint()}, {"agents", slugs}};
    auto encoded = base::dumpJson(body);
    if (!encoded) continue;
    base::HttpRequest request;
    request.method = "PUT";
    request.url = server + std::string(service::kDeviceBindings);
    request.headers = {{"Authorization", std::string("Bearer ").append(token)},
                       {"Content-Type", "application/json"}};
    request.body = std::move(*encoded);
    request.timeout = kOpenAgentsTimeout;
    auto response = base::httpDo(request);
    if (response && response->status == 200) {
      base::logf(
          "local lane: this computer's Nimbrook may bring all %d agents here; the app asks about "
          "each one not on the list",
          slugs.size());
      return;
    }
  }
  base::logf("local lane: could not open this computer's Nimbrook to its agents");
}

base::Error runLocalLane(App& app, const base::ContextPtr& ctx,
                         const std::shared_ptr<base::WebSocketConn>& conn,
                         const std::shared_ptr<localTunnel>& target) {
  base::Duration ping, pong, write;
  {
    std::lock_guard lock(app.mu);
    ping = laneDuration(app.wsPingPeriod, kLanePingPeriod);
    pong = laneDuration(app.wsPongWait, kLanePongWait);
    write = laneDuration(app.wsWriteWait, kLaneWriteWait);
  }
  auto writer = newWSWriter(newWebSocketLaneSocket(conn), write, *app.clock);
  auto lane = std::make_shared<tunnelLane>();
  lane->server = target->Server;
  lane->wsURL = target->wsURL();
  lane->ws = writer;
  lane->conn = conn;
  cli::initializeCLILane(app, writer->shells, writer, target->Server, target->Token.view(), lane);

  std::shared_ptr<tunnelLane> replaced;
  {
    std::shared_lock signIn(app.grantSession);
    std::unique_lock lock(app.mu);
    if (ctx->done() || app.grantsSignedOut || app.token.empty() ||
        !sameTarget(app.tunnelLocal, target)) {
      lock.unlock();
      lane->close();
      return base::Error(kEndedSignIn);
    }
    replaced = std::exchange(app.localLane, lane);
  }
  if (replaced) replaced->close();
  base::logf("local lane: connected to this computer's Nimbrook (%s)", target->Server);
  emitStatus(app);

  writer->sendControl(cli::localCLIHello(hello(app, /*cloud=*/false)));
  base::CancelableContext laneCtx = base::withCancel(ctx);
  base::spawnTask("local lane agents", [&app, c = laneCtx.context, target] {
    openLocalToAllAgents(app, c, target->Server, target->Token.view());
  });
  base::CancelFn stopPinger = keepAlive(*app.clock, conn, ping, pong, write);
  base::spawnTask("local lane sign-in", [&app, c = laneCtx.context, ctx, lane] {
    while (base::sleepFor(*app.clock, *c, kLocalSignInCheck)) {
      if (account::serverAndToken(app).second.empty()) {
        lane->close();
        return;
      }
    }
    if (ctx->done()) lane->close();
  });

  base::Error ended("connection closed");
  for (;;) {
    auto message = conn->readMessage(app.clock->now() + pong);
    if (!message) {
      ended = message.error();
      break;
    }
    conn->setReadDeadline(app.clock->now() + pong);
    auto parsed = base::parseJsonObject(*message);
    if (!parsed) continue;
    const std::string type = base::jsonString(*parsed, "type");
    (void)handleLaneMessage(app, lane, writer, type, *parsed, message->size());
  }

  laneCtx.cancel();
  stopPinger();
  writer->close();
  conn->closeTransport();
  {
    std::lock_guard lock(app.mu);
    if (app.localLane == lane) app.localLane.reset();
    if (app.lastRizodivLane == lane) app.lastRizodivLane.reset();
  }
  base::logf("local lane: closed: %s", ended.message());
  emitStatus(app);
  return ended;
}

void localLaneLoop(App& app, const base::ContextPtr& ctx) {
  laneLog log;
  base::Duration backoff = kBackoffStart;
  // Waits for the first of `d`, a wake and the end of `ctx`; false at the end.
  auto wait = [&](base::Duration d) {
    return app.localLaneWake.waitFor(*ctx, *app.clock, d) !=
           base::WakeSignal::WaitResult::kContextDone;
  };
  while (!ctx->done()) {
    auto [target, reason] = localLaneTarget(app);
    if (!target) {
      log.say("waiting: " + reason);
      if (!wait(kLocalTargetRetry)) return;
      continue;
    }
    base::DialOptions options;
    options.timeout = kLaneDialTimeout;
    options.proxyFromEnvironment = true;
    options.clock = app.clock;
    auto dialed = base::WebSocketConn::dial(target->wsURL(), options);
    if (!dialed) {
      auto refusal = base::dialRefusal(dialed.error());
      const int status = refusal ? refusal->status : 0;
      if (status == 401 || status == 403) forgetLocalTunnel(app);
      log.say(base::sprintf("could not connect (%s, HTTP %d)",
                            redactTokenIn(dialed.error().message(), target->Token.view()), status));
      if (!wait(backoff)) return;
      backoff = doubled(backoff);
      continue;
    }
    std::shared_ptr<base::WebSocketConn> conn(std::move(*dialed));
    const base::TimePoint since = app.clock->now();
    (void)runLocalLane(app, ctx, conn, target);
    const base::Duration lasted = app.clock->now() - since;
    if (ctx->done()) return;
    std::optional<CloseFrame> frame;
    if (auto info = conn->closeInfo()) frame = CloseFrame{info->code, info->reason};
    if (frame && frame->code == kCloseAnotherInstance) {
      log.always(kAnotherInstance);
      if (!wait(kLocalAnotherInstanceHold)) return;
      continue;
    }
    if (terminalCloseKey(frame)) {
      forgetLocalTunnel(app);
      log.always(kSignInRefused);
    } else {
      log.forget();
    }
    const bool stable = lasted >= kStableConnection;
    if (!wait(stable ? kBackoffStart : backoff)) return;
    backoff = stable ? kBackoffStart : doubled(backoff);
  }
}

}  // namespace rizodiv
