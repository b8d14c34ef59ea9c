#include "rizodiv/cloud_lane.h"

#include <functional>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <utility>

#include "base/go_format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "internal/deployment/deployment.h"
#include "platform/machine_id.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/server_url.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/account/website_events.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/cli/cli_services.h"
#include "rizodiv/config.h"
#include "rizodiv/egress_lane.h"
#include "rizodiv/files/file_services.h"
#include "rizodiv/i18n.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/lane_socket.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/live_poke.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/token_claims.h"
#include "rizodiv/token_refresh.h"
#include "rizodiv/ui_events.h"
#include "rizodiv/vault/vault_services.h"

namespace rizodiv {
namespace {

constexpr char kKindDevice[] = "device";
constexpr char kKindLegacyAgent[] = "legacy_agent";

std::mt19937_64& randomSource() {
  thread_local std::mt19937_64 source{std::random_device{}()};
  return source;
}

// Uniform in [0, d).
base::Duration randomBelow(base::Duration d) {
  if (d <= base::Duration::zero()) return base::Duration::zero();
  std::uniform_int_distribution<base::Duration::rep> pick(0, d.count() - 1);
  return base::Duration(pick(randomSource()));
}

std::string trimmed(std::string_view text) { return std::string(base::trimSpace(text)); }

// The sign-in the lane dials with, read together under the App mutex.
struct laneSignIn {
  std::string server;
  std::string agent;
  std::string token;
};
laneSignIn readSignIn(App& app) {
  std::lock_guard lock(app.mu);
  return {app.server, app.agent, app.token.str()};
}

}  // namespace

bool fromLocalLane(const nlohmann::json& cmd) {
  if (!cmd.is_object()) return false;
  auto it = cmd.find(std::string(kLaneKey));
  return it != cmd.end() && !it->is_null();
}

// --- Connect, start and stop ---

std::string Connect(App& app, const std::string& serverArg, const std::vector<std::string>& folders,
                    const std::string& tokenArg) {
  std::unique_lock session(app.grantSession);

  auto [current, agent, memToken] = readSignIn(app);
  const std::string passed = trimmed(tokenArg);
  base::logf("Connect: server=%q folders=%d token-passed=%t hasMemToken=%t", serverArg,
             folders.size(), !passed.empty(), !memToken.empty());
  const std::string lang = uiLang(app);

  const std::string token = passed.empty() ? memToken : passed;
  if (token.empty()) {
    base::logf("Connect: REJECTED — no token in memory; user must re-login");
    return uiString(lang, "login.err_session_expired");
  }
  const std::string kind = account::tokenKind(token);
  if (kind == kKindLegacyAgent) {
    agent = decodeTokenClaims(token).AgentSlug;
  } else if (kind != kKindDevice) {
    base::logf("Connect: REJECTED — token kind %q cannot open a tunnel", kind);
    return uiString(lang, "connect.not_a_signin_token");
  }

  const deployment::Config& deploy = deployment::Current();
  const std::string currentServer = deploy.NormalizeServer(current);
  const std::string target =
      trimmed(serverArg).empty() ? currentServer : deploy.NormalizeServer(serverArg);
  auto validated = account::validatedServerURL(target);
  if (!validated) return validated.error().message();
  const std::string server = *validated;
  if (server != currentServer && passed.empty()) {
    return uiString(lang, "connect.server_changed");
  }

  // Folders about to be shared are settled before any command can read them.
  files::settleSharedFolders(app, folders);

  const bool touched = token != memToken || server != currentServer;
  account::syncBracket bracket;
  if (touched) {
    const bool accountChanged =
        server != currentServer || decodeTokenClaims(token).Sub != decodeTokenClaims(memToken).Sub;
    bracket = account::beginSyncAccountChange(app, accountChanged);
    permissions::clearGrantSessionLocked(app);
  }

  std::shared_ptr<apps::appsRuntime> apps;
  {
    std::lock_guard lock(app.mu);
    if (touched) {
      app.grantsSignedOut = false;
      ++app.cloudWebLoginGeneration;
      ++app.websiteEventsGeneration;
      app.localServices.clear();
    }
    app.server = server;
    app.agent = agent;
    app.folders = folders;
    app.foldersSet = true;
    app.token = token;
    apps = app.apps;
  }
  saveConfig(app);
  startTunnel(app);
  if (touched && apps) apps->accountChanged();
  return "";
}

void startTunnel(App& app) {
  std::lock_guard serial(app.tunnelStart);
  Disconnect(app);
  // A context of its own: the loop outlives whichever call started it.
  base::CancelableContext loop = base::withCancel(base::background());
  {
    std::lock_guard lock(app.mu);
    app.cancel = [cancel = loop.cancel] { cancel(); };
  }
  base::spawnTask("cloud lane", [&app, ctx = loop.context] { tunnelLoop(app, ctx); });
}

void Disconnect(App& app) {
  std::shared_ptr<wsWriter> writer;
  {
    std::lock_guard lock(app.mu);
    if (auto cancel = std::exchange(app.cancel, nullptr)) cancel();
    if (auto conn = std::exchange(app.conn, nullptr)) conn->closeTransport();
    app.cloudAcked = false;
    app.revokeHangup = false;
    app.policyReady = false;
    writer = std::exchange(app.ws, nullptr);
    if (app.disconnectedAt == base::TimePoint{}) app.disconnectedAt = app.clock->now();
  }
  if (writer) writer->close();
  setStatus(app, kStatusDisconnected);
}

bool releaseConn(App& app, const std::shared_ptr<base::WebSocketConn>& conn) {
  {
    std::lock_guard lock(app.mu);
    if (!conn || app.conn != conn) return false;
    app.conn.reset();
    app.ws.reset();
    app.cloudAcked = false;
    app.revokeHangup = false;
    app.policyReady = false;
    if (app.disconnectedAt == base::TimePoint{}) app.disconnectedAt = app.clock->now();
  }
  setStatus(app, kStatusDisconnected);
  return true;
}

std::string buildWSURL(App& app) {
  const auto [server, agent, token] = readSignIn(app);
  if (account::tokenKind(token) == kKindLegacyAgent) return agentLaneURL(server, agent, token);
  return cloudLaneURL(server, token);
}

base::Duration jitterDelay(base::Duration d) {
  if (d <= base::Duration::zero()) return base::Duration::zero();
  return d / 2 + randomBelow(d);
}

// --- Dialling ---

cloudDial dialCloud(App& app, const base::ContextPtr& ctx, const std::string& url) {
  base::CancelableContext dial = base::withCancel(ctx);

  // The watcher turns a redial signal into the end of the dial. Once the dial
  // has finished, a signal it takes belongs to the next wait and goes back.
  struct watchState {
    std::mutex mu;
    bool finished = false;
    bool redialed = false;
  };
  auto state = std::make_shared<watchState>();
  base::CancelableContext watch = base::withCancel(dial.context);
  std::thread watcher([&app, state, watchCtx = watch.context, cancelDial = dial.cancel] {
    if (!app.tunnelRedial.wait(*watchCtx)) return;
    std::lock_guard lock(state->mu);
    if (state->finished) {
      app.tunnelRedial.post();
      return;
    }
    state->redialed = true;
    cancelDial();
  });

  base::DialOptions options;
  options.timeout = kLaneDialTimeout;
  options.proxyFromEnvironment = true;
  options.cancel = dial.context.get();
  options.clock = app.clock;
  {
    std::lock_guard lock(app.mu);
    app.tunnelDialling = true;
  }
  auto conn = base::WebSocketConn::dial(url, options);
  {
    std::lock_guard lock(app.mu);
    app.tunnelDialling = false;
  }

  bool redialed = false;
  {
    std::lock_guard lock(state->mu);
    state->finished = true;
    redialed = state->redialed;
  }
  watch.cancel();
  watcher.join();
  dial.cancel();

  cloudDial out;
  if (conn && redialed) {
    // Aborted after all: the connection is closed unused.
    out.err = base::Error::wrap("dial aborted for a redial: context canceled", base::kCanceled);
    out.redialed = true;
    return out;
  }
  if (!conn) {
    out.err = conn.error();
    out.refusal = base::dialRefusal(conn.error());
    out.redialed = redialed;
    return out;
  }
  out.conn = std::shared_ptr<base::WebSocketConn>(std::move(*conn));
  return out;
}

// --- Keep-alive ---

base::CancelFn keepAlive(base::Clock& clock, const std::shared_ptr<base::WebSocketConn>& conn,
                         base::Duration ping, base::Duration pong, base::Duration write) {
  conn->setReadDeadline(clock.now() + pong);
  // The handler lives inside the connection, so a plain pointer cannot dangle.
  base::WebSocketConn* raw = conn.get();
  conn->setPongHandler([raw, &clock, pong] { raw->setReadDeadline(clock.now() + pong); });

  base::CancelableContext stop = base::withCancel(base::background());
  base::spawnTask("lane pinger", [&clock, conn, ping, write, ctx = stop.context] {
    while (base::sleepFor(clock, *ctx, ping)) {
      if (!conn->ping(clock.now() + write)) return;
    }
  });
  return stop.cancel;
}

// --- Ends for good ---

void reportTerminal(App& app, const std::string& message) {
  const auto [server, agent, token] = readSignIn(app);
  base::logf("tunnelLoop: giving up — %s", message);
  addLogFullThumbWho(app, "connect", server, message, "");
  setStatus(app, kStatusDisconnected);
  emitUI(app, "tunnel:auth_failed",
         nlohmann::ordered_json{{"agent", agent},
                                {"boundAgent", decodeTokenClaims(token).AgentSlug},
                                {"message", message}});
}

void reportTerminalKey(App& app, std::string_view key) {
  reportTerminal(app, uiString(uiLang(app), key));
}

void reportAuthFailure(App& app, const std::string& failure) {
  const auto [server, agent, token] = readSignIn(app);
  const std::string bound = decodeTokenClaims(token).AgentSlug;
  if (!bound.empty() && bound != agent) {
    reportTerminal(app, base::sprintf("%s — tokenul este emis pentru zuvuded %q, nu %q. Selecteaza "
                                      "%q in lista de agenti.",
                                      failure, bound, agent, bound));
    return;
  }
  reportTerminal(app, failure + " — oprit; reconectarea nu ajuta. Autentifica-te din nou.");
}

// --- The loop ---

namespace {

// How an attempt ended, for the wait that follows.
enum class nextStep { kRetry, kRedial, kEnd };

// Waits for the first of: a redial signal, the jittered backoff, the end of `ctx`.
nextStep waitBeforeRetry(App& app, const base::Context& ctx, base::Duration backoff) {
  switch (app.tunnelRedial.waitFor(ctx, *app.clock, jitterDelay(backoff))) {
    case base::WakeSignal::WaitResult::kWoken:
      return nextStep::kRedial;
    case base::WakeSignal::WaitResult::kTimedOut:
      return nextStep::kRetry;
    case base::WakeSignal::WaitResult::kContextDone:
      break;
  }
  return nextStep::kEnd;
}

void noteDeviceMessage(App& app, const std::shared_ptr<base::WebSocketConn>& conn,
                       const std::string& type, const nlohmann::json& msg, const std::string& raw) {
  if (type == msg::kPairRequest) {
    std::string agent;
    const std::string fingerprint = base::jsonString(msg, "fingerprint");
    {
      std::lock_guard lock(app.mu);
      app.pendingPairFingerprint = fingerprint;
      agent = app.agent;
    }
    // The page answers with the fingerprint it showed, so a later request cannot
    // be approved by an answer given to this one.
    emitUI(app, "device:pair_request",
           nlohmann::ordered_json{{"agent", agent},
                                  {"agentName", base::jsonString(msg, "agent_id")},
                                  {"hostname", platform::hostName()},
                                  {"fingerprint", fingerprint}});
  } else if (type == msg::kBindings) {
    account::markCloudAckedRevoke(app, conn, base::jsonBool(msg, "revoke_hangup"));
    markLivePoke(app, conn, base::jsonBool(msg, "live_poke_v1"));
    account::onDeviceBindings(app, raw);
  } else if (type == msg::kLivePoke) {
    onLivePoke(app, conn, msg);
  } else if (type == msg::kSyncPoke) {
    std::shared_ptr<localrt::localSyncer> syncer;
    {
      std::lock_guard lock(app.mu);
      syncer = app.sync;
    }
    if (syncer) syncer->wake.post();
  } else if (type == msg::kPaired) {
    std::string agent;
    {
      std::lock_guard lock(app.mu);
      agent = app.agent;
    }
    emitUI(app, "device:paired", nlohmann::ordered_json{{"agent", agent}});
  }
}

// One connection from hello to drop. Answers how it ended.
struct connectionEnd {
  std::optional<base::Error> err;
  std::optional<base::CloseInfo> close;
  base::Duration lasted{};
  bool stale = false;
};

connectionEnd serveConnection(App& app, const base::ContextPtr& ctx,
                              const std::shared_ptr<base::WebSocketConn>& conn,
                              const std::string& server, const base::SecretString& token,
                              const websiteEventOrigin& origin, base::Duration ping,
                              base::Duration pong, base::Duration write) {
  auto writer = newWSWriter(newWebSocketLaneSocket(conn), write, *app.clock);
  writer->websiteEventOrigin = origin;
  writer->origin = vault::vaultServerOrigin(server);
  cli::initializeCLILane(app, writer->shells, writer, server, token.view(), nullptr);
  cli::reconcileCLIConnectionsSoon(app, writer->shells);

  {
    std::unique_lock lock(app.mu);
    if (ctx->done() || app.token != token ||
        !account::websiteEventOriginCurrentLocked(app, origin)) {
      // The sign-in changed while dialling; whoever changed it starts the next loop.
      lock.unlock();
      writer->close();
      conn->closeTransport();
      connectionEnd stale;
      stale.stale = true;
      return stale;
    }
    app.conn = conn;
    app.ws = writer;
    app.cloudAcked = false;
    app.revokeHangup = false;
    app.policyReady = false;
    app.disconnectedAt = base::TimePoint{};
  }
  setStatus(app, kStatusConnected);
  const base::TimePoint since = app.clock->now();
  addLogFullThumbWho(app, "connect", server, "ok", "");
  base::logf("cloud lane: connected to %s", server);

  writer->sendControl(hello(app, /*cloud=*/true));
  base::CancelableContext egress = base::withCancel(ctx);
  base::spawnTask("egress lane", [&app, ectx = egress.context] { runEgress(app, ectx); });
  base::CancelFn stopPinger = keepAlive(*app.clock, conn, ping, pong, write);
  base::TimerHandle rotation;
  if (const int64_t exp = decodeTokenClaims(token.view()).Exp; exp > 0) {
    rotation = armRotationTimer(app, conn, server, exp);
  }

  connectionEnd end;
  for (;;) {
    auto message = conn->readMessage(app.clock->now() + pong);
    if (!message) {
      end.err = message.error();
      break;
    }
    auto parsed = base::parseJsonObject(*message);
    if (!parsed) continue;
    const std::string type = base::jsonString(*parsed, "type");
    if (handleLaneMessage(app, nullptr, writer, type, *parsed, message->size())) continue;
    noteDeviceMessage(app, conn, type, *parsed, *message);
  }

  stopPinger();
  rotation.cancel();
  egress.cancel();
  writer->close();
  releaseConn(app, conn);
  end.close = conn->closeInfo();
  end.lasted = app.clock->now() - since;
  return end;
}

}  // namespace

void tunnelLoop(App& app, const base::ContextPtr& ctx) {
  std::string server;
  std::string agent;
  // Held while the lane lives, so kept as the App keeps it.
  base::SecretString token;
  base::Duration ping;
  base::Duration pong;
  base::Duration write;
  {
    std::lock_guard lock(app.mu);
    server = app.server;
    agent = app.agent;
    token = app.token;
    ping = laneDuration(app.wsPingPeriod, kLanePingPeriod);
    pong = laneDuration(app.wsPongWait, kLanePongWait);
    write = laneDuration(app.wsWriteWait, kLaneWriteWait);
  }
  const std::string kind = account::tokenKind(token.view());
  if (kind != kKindDevice && kind != kKindLegacyAgent) {
    base::logf("tunnelLoop: bail — token kind %s cannot open a tunnel", kind);
    setStatus(app, kStatusDisconnected);
    return;
  }
  if (kind == kKindLegacyAgent && agent.empty()) {
    base::logf("tunnelLoop: bail — legacy token but no agent to dial as");
    setStatus(app, kStatusDisconnected);
    return;
  }
  base::logf("tunnelLoop: dialing %s as %s token (agent=%q)", server, kind, agent);
  base::logf("tunnel: lane=%s agent=%q", kind, agent);

  base::Duration backoff = kBackoffStart;
  for (;;) {
    if (ctx->done()) return;
    {
      std::lock_guard lock(app.mu);
      server = app.server;
    }
    // The saved server was checked when it was typed, but config.json can say
    // anything: the device token goes out only over TLS or to this computer.
    if (!account::credentialsMayGoTo(server, "tunnelLoop")) {
      reportTerminal(app, account::kServerURLError);
      return;
    }
    setStatus(app, kStatusConnecting);
    maybeRefreshToken(app);
    websiteEventOrigin origin;
    {
      std::lock_guard lock(app.mu);
      server = app.server;
      token = app.token;
      origin = account::websiteEventOriginLocked(app);
    }
    // The address carries the token and stays for the whole connection.
    const base::SecretString url(buildWSURL(app));
    cloudDial dialed = dialCloud(app, ctx, url.str());

    nextStep step = nextStep::kRetry;
    if (!dialed.conn) {
      if (ctx->done()) return;
      if (dialed.redialed) {
        base::logf("cloud lane: dial cut short by a redial; dialling again within %ds",
                   std::chrono::duration_cast<std::chrono::seconds>(kRedialSpread).count());
        step = nextStep::kRedial;
      } else {
        std::string failure = base::sprintf("eroare: %v", dialed.err->message());
        if (dialed.refusal) {
          // The answer may quote the lane URL or the token itself. It is scrubbed
          // whole before it is cut: a cut token would no longer be found.
          const std::string body = redactTokenIn(dialed.refusal->body, token.view());
          failure = base::sprintf(
              "eroare: %v (HTTP %d %s)", dialed.err->message(), dialed.refusal->status,
              trimmed(std::string_view(body).substr(0, std::min(body.size(), kRefusalBodyQuote))));
        }
        failure = redactTokenIn(failure, token.view());
        const int status = dialed.refusal ? dialed.refusal->status : 0;
        if (status == 401 || status == 403) {
          reportAuthFailure(app, failure);
          return;
        }
        if (status == 404 && url.view().find("/ws/device?") != std::string::npos) {
          reportTerminalKey(app, kKeyServerTooOld);
          return;
        }
        addLogFullThumbWho(app, "connect", server, failure, "");
        step = waitBeforeRetry(app, *ctx, backoff);
        if (step == nextStep::kRetry) backoff = std::min(backoff * 2, kBackoffMax);
      }
    } else {
      connectionEnd end =
          serveConnection(app, ctx, dialed.conn, server, token, origin, ping, pong, write);
      if (end.stale || ctx->done()) return;
      std::optional<CloseFrame> frame;
      if (end.close) frame = CloseFrame{end.close->code, end.close->reason};
      if (auto key = terminalCloseKey(frame)) {
        reportTerminalKey(app, *key);
        return;
      }
      if (frame && frame->code == kCloseAnotherInstance) {
        addLogFullThumbWho(app, "disconnect", "", std::string(kAnotherInstanceText), "");
        base::logf(
            "cloud lane: closed for good: another Nimbrook Rizodiv instance took over (4000)");
        return;
      }
      const std::string why =
          redactTokenIn(end.err ? end.err->message() : "connection closed", token.view());
      addLogFullThumbWho(app, "disconnect", "", base::sprintf("Connection lost: %v", why), "");
      // Every HTTP call opens its own connections, so none that died with the
      // network can be reused: a network drop leaves no idle pool to empty.
      base::logf("cloud lane: closed: %v", why);
      const bool stable = end.lasted >= kStableConnection;
      if (stable) backoff = kBackoffStart;
      step = waitBeforeRetry(app, *ctx, backoff);
      if (step == nextStep::kRetry && !stable) backoff = std::min(backoff * 2, kBackoffMax);
    }

    if (step == nextStep::kEnd) return;
    if (step == nextStep::kRedial) {
      if (!base::sleepFor(*app.clock, *ctx, randomBelow(kRedialSpread))) return;
      backoff = kBackoffStart;
    }
  }
}

}  // namespace rizodiv
