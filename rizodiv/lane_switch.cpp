#include "rizodiv/lane_switch.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/task_runner.h"
#include "base/websocket.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/website_events.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/command_budget.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/permissions/contact_share.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/retention.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/ui_events.h"
#include "rizodiv/vault/vault_services.h"

namespace rizodiv {
namespace {

constexpr char kPointerGlideKey[] = "pointer_glide_ms";
constexpr char kNotGranted[] = "not_granted";

// Desktop events that concern the whole session, so every lane hears them.
constexpr std::string_view kBroadcastRizodivEvents[] = {"stopped", "resumed", "grant_expired"};

std::string actionOf(const nlohmann::json& cmd) { return base::jsonString(cmd, "action"); }

// Drops every key that begins with a NUL byte: only the program states those.
void stripInternalKeys(nlohmann::json& cmd) {
  for (auto it = cmd.begin(); it != cmd.end();) {
    if (!it.key().empty() && it.key().front() == '\0') {
      it = cmd.erase(it);
    } else {
      ++it;
    }
  }
}

bool isAppLifecycleVerb(const std::string& action) {
  return action == "app_install" || action == "app_uninstall" || action == "app_run" ||
         action == "app_stop";
}

// The command task: the local lane's refusals and the gates, then the
// dispatcher. `answered` frees the command's slot as its answer is queued: the
// slot covers the command until then, not the activity entry and the window's
// event that follow, so an agent that has at most 16 commands unanswered is
// never told "busy".
void runCommand(App& app, nlohmann::json cmd, const std::shared_ptr<wsWriter>& writer,
                const std::shared_ptr<tunnelLane>& lane, const std::function<void()>& answered) {
  if (writer->isClosed()) return;
  const std::string action = actionOf(cmd);
  if (lane && action == vault::kActionSecretHTTP) {
    vault::handleSecretHTTP(app, writer, cmd, answersOnLane(writer, answered));
    return;
  }
  if (lane && isAppLifecycleVerb(action)) {
    nlohmann::json refusal = {
        {"ok", false}, {"code", kLaneRefusedCode}, {"error", kLaneRefusedAppsError}};
    if (action == "app_install") refusal["state"] = "refused";
    replyRefused(app, writer, cmd, refusal, answered);
    return;
  }
  if (auto refusal = permissions::externalAgentGate(app, cmd)) {
    replyRefused(app, writer, cmd, *refusal, answered);
    return;
  }
  if (lane) {
    if (auto refusal = permissions::agentAccessGate(app, cmd)) {
      replyRefused(app, writer, cmd, *refusal, answered);
      return;
    }
  }
  // A gate may have waited for a person; the connection may be gone by now.
  if (writer->isClosed()) return;
  noteRizodivLane(app, lane, cmd);
  handleFsCommand(app, writer, cmd, answered);
}

void startCommand(App& app, const std::shared_ptr<tunnelLane>& lane,
                  const std::shared_ptr<wsWriter>& writer, const nlohmann::json& msg, size_t size) {
  if (writer->isClosed()) return;
  const bool stop = isStopAction(actionOf(msg));
  commandBudget::Admission admission = writer->commands.admit(size, stop);
  if (!admission.release) {
    if (!admission.closed) writer->sendControl(commandBusyReply(msg));
    return;
  }
  nlohmann::json cmd = admittedCommand(app, lane, msg);
  base::spawnTask("lane command", [&app, cmd = std::move(cmd), writer, lane,
                                   release = std::move(admission.release)]() mutable {
    // The slot is freed as the answer is queued, so a command that waits inside
    // a gate keeps it; and however the task ends (a second release does nothing).
    struct releaseOnExit {
      std::function<void()> fn;
      ~releaseOnExit() { fn(); }
    } guard{release};
    runCommand(app, std::move(cmd), writer, lane, release);
  });
}

std::shared_ptr<screen::rizodivController> desktopController(App& app) {
  std::lock_guard lock(app.mu);
  return app.rizodiv;
}

void onScreenAck(App& app, const nlohmann::json& msg) {
  // A missing or non-numeric "seq" counts as 0, which is still acknowledged.
  double seq = 0;
  if (auto it = msg.find("seq"); it != msg.end() && it->is_number()) seq = it->get<double>();
  if (seq < 0) return;
  if (auto controller = desktopController(app)) {
    controller->onAck(static_cast<uint64_t>(seq));
  }
}

}  // namespace

nlohmann::json admittedCommand(App& app, const std::shared_ptr<tunnelLane>& lane,
                               const nlohmann::json& msg) {
  nlohmann::json cmd = msg.is_object() ? msg : nlohmann::json::object();
  stripInternalKeys(cmd);
  if (cmd.contains(kPointerGlideKey)) {
    cmd[std::string(kReceivedAtKey)] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(app.clock->now().time_since_epoch())
            .count();
  }
  if (lane) cmd[std::string(kLaneKey)] = kLocalLaneMark;
  return cmd;
}

void tunnelLane::close() {
  if (ws) ws->close();
  if (conn) conn->closeTransport();
}

void closeLocalLane(App& app) {
  std::shared_ptr<tunnelLane> lane;
  {
    std::lock_guard lock(app.mu);
    lane = std::exchange(app.localLane, nullptr);
    ++app.localLaneGeneration;
    app.tunnelLocal.reset();
    if (lane && app.lastRizodivLane == lane) app.lastRizodivLane.reset();
  }
  if (lane) lane->close();
}

bool handleLaneMessage(App& app, const std::shared_ptr<tunnelLane>& lane,
                       const std::shared_ptr<wsWriter>& writer, const std::string& type,
                       const nlohmann::json& msg, size_t size) {
  const bool cloud = lane == nullptr;
  if (type == msg::kPing) {
    if (writer) writer->sendControl(encodeLaneMessage({{"type", msg::kPong}}));
  } else if (type == msg::kFsCommand) {
    if (writer) startCommand(app, lane, writer, msg, size);
  } else if (type == msg::kScreenAck) {
    onScreenAck(app, msg);
  } else if (type == msg::kScreenStop) {
    if (auto controller = desktopController(app)) controller->streamStop("server");
  } else if (type == msg::kAppInstalls) {
    if (cloud) {
      apps::appsRT(app)->onAppInstalls(msg);
    } else {
      base::logf("apps: an app.installs from the local lane was ignored");
    }
  } else if (type == msg::kAppRunToken) {
    if (cloud) {
      apps::appsRT(app)->onRunToken(msg);
    } else {
      base::logf("apps: an app.run.token from the local lane was ignored");
    }
  } else if (type == msg::kVaultDelete) {
    if (cloud) {
      base::spawnTask("vault delete", [&app, msg] { vault::onVaultDelete(app, msg); });
    } else {
      base::logf("vault: a vault.delete from the local lane was refused");
    }
  } else if (type == msg::kDeviceNotify) {
    if (cloud) account::onTaskNotice(app, msg);
  } else if (type == msg::kWebsitePolicy) {
    // The delivery waits for the sign-in lock, which an account change holds while
    // it ends this lane: it runs on a task of its own.
    if (cloud && writer) {
      base::spawnTask("website event", [&app, origin = writer->websiteEventOrigin, msg] {
        if (!account::deliverWebsiteEventOrigin(app, origin, msg)) return;
        std::shared_ptr<account::portalWatch> portal;
        {
          std::lock_guard lock(app.mu);
          portal = app.portal;
        }
        if (portal) portal->wake.post();
      });
    }
  } else if (type == msg::kApprovalCancel) {
    if (cloud) {
      const std::string id = base::jsonString(msg, "id");
      if (!id.empty())
        permissions::resolveGrant(app, id, false, false, 0, permissions::kViaTimeout, false);
    }
  } else if (type == msg::kRetentionPolicy) {
    if (cloud) {
      applyRetentionPolicy(app, msg);
    } else {
      base::logf("retention: a device.retention_policy from the local lane was ignored");
    }
  } else if (type == msg::kApprovalResponse) {
    if (cloud) permissions::onApprovalResponse(app, msg);
  } else if (type == msg::kContactShareResult) {
    // Only the connection that is current may report what became of a share.
    if (cloud && writer && writer == currentWriter(app)) {
      permissions::onContactShareResult(app, msg);
    }
  } else if (type == msg::kContactShareRequest) {
    if (cloud && writer) permissions::onContactShareRequest(app, writer, msg);
  } else if (type == msg::kPrivilegePolicyReady) {
    if (cloud) app.policyReady = true;
  } else if (type == msg::kPrivilegePolicyResult) {
    if (cloud) permissions::onPrivilegePolicyResult(app, msg);
  } else if (type == msg::kRememberDenialResult) {
    if (cloud) permissions::onRememberDenialResult(app, msg);
  } else if (type == msg::kAuthorizeApprovalResult) {
    if (cloud) permissions::onAuthorizeApprovalResult(app, msg);
  } else {
    return false;
  }
  return true;
}

void replyRefused(App& app, const std::shared_ptr<wsWriter>& writer, const nlohmann::json& cmd,
                  const nlohmann::json& refusal, const std::function<void()>& answered) {
  nlohmann::json reply = {{"type", msg::kFsResult}, {"id", nullptr}};
  if (auto it = cmd.find("id"); it != cmd.end()) reply["id"] = *it;
  if (refusal.is_object()) {
    for (const auto& [key, value] : refusal.items()) reply[key] = value;
  }
  if (writer) {
    std::vector<std::string> one;
    one.push_back(encodeLaneMessage(reply));
    writer->sendControls(std::move(one), answered);
  } else if (answered) {
    answered();
  }

  std::string status = base::jsonString(refusal, "code");
  if (status.empty()) status = kNotGranted;
  LogExtras extras;
  extras.requester = permissions::requesterFromCmd(cmd);
  addLogFullThumbWho(app, actionOf(cmd), "", status, base::jsonString(refusal, "error"), extras);
}

void noteRizodivLane(App& app, const std::shared_ptr<tunnelLane>& lane, const nlohmann::json& cmd) {
  if (!actionOf(cmd).starts_with(kRizodivPrefix)) return;
  std::lock_guard lock(app.mu);
  app.lastRizodivLane = lane;
}

void sendRizodivEvent(App& app, const std::string& message, const std::string& event) {
  std::shared_ptr<wsWriter> cloudWriter;
  std::shared_ptr<tunnelLane> local;
  std::shared_ptr<tunnelLane> last;
  {
    std::lock_guard lock(app.mu);
    cloudWriter = app.ws;
    local = app.localLane;
    last = app.lastRizodivLane;
  }
  const std::shared_ptr<wsWriter> localWriter = local ? local->ws : nullptr;
  for (std::string_view broadcast : kBroadcastRizodivEvents) {
    if (event == broadcast) {
      if (cloudWriter) cloudWriter->sendControl(message);
      if (localWriter) localWriter->sendControl(message);
      return;
    }
  }
  if (last && last == local && localWriter) {
    localWriter->sendControl(message);
  } else if (cloudWriter) {
    cloudWriter->sendControl(message);
  }
}

void emitStatus(App& app) {
  std::string status;
  Stats stats;
  webhost::RuntimeContextPtr window;
  {
    std::lock_guard lock(app.mu);
    status = effectiveStatusLocked(app);
    stats = windowStatsLocked(app);
    window = app.ctx;
  }
  // Like every status change, straight to the window.
  if (window && window->frontend) {
    window->frontend->emitEvent(kEventStatus, status);
    emitStats(app, window->frontend, stats);
  }
}

}  // namespace rizodiv
