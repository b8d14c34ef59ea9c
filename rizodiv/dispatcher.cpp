#include "rizodiv/dispatcher.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "base/json.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/chat_history.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/cli/cli_services.h"
#include "rizodiv/command_reply.h"
#include "rizodiv/file_commands.h"
#include "rizodiv/files/file_services.h"
#include "rizodiv/files/shell_scope.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/localrt/local_services.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/redaction.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/screen/screen_services.h"
#include "rizodiv/shell_commands.h"
#include "rizodiv/vault/vault_services.h"

namespace rizodiv {
namespace {

constexpr std::string_view kAppPrefix = "app_";
constexpr std::string_view kCLIPrefix = "cli_agent_";
constexpr std::string_view kLocalBrowserPrefix = "local_browser_";
constexpr std::string_view kWebsitePrefix = "website_";
constexpr std::string_view kStatusSuffix = "_status";
constexpr char kLocalHTTP[] = "local_http";

// Actions whose subsystem writes its own activity entries (or none at all).
bool logsForItself(const std::string& action) {
  return action == "website_viewer" || action == "open_in_browser" || action == kLocalHTTP ||
         action.starts_with(kRizodivPrefix) || action.starts_with(kAppPrefix);
}

nlohmann::json rizodivReply(App& app, const nlohmann::json& cmd) {
  std::shared_ptr<screen::rizodivController> controller;
  {
    std::lock_guard lock(app.mu);
    controller = app.rizodiv;
  }
  if (!controller) return screen::flatten(screen::errRizodivUnsupported());
  return controller->handle(cmd);
}

// The action table; the first match wins.
nlohmann::json route(App& app, const std::shared_ptr<files::shellScope>& scope,
                     const std::string& action, const nlohmann::json& cmd) {
  const base::ContextPtr& ctx = scope->context();
  if (action == "chat_history_discover" || action == "chat_history_read") {
    return account::executeChatHistory(app, ctx, cmd);
  }
  if (action.starts_with(kCLIPrefix)) return cli::executeCLIInScope(app, scope, cmd);
  if (action == "exec") return executeShellInScope(app, scope, cmd);
  if (action.starts_with(kRizodivPrefix)) return rizodivReply(app, cmd);
  if (action.starts_with(kLocalBrowserPrefix) || action.starts_with(kWebsitePrefix)) {
    return browser::executeBrowserInContext(app, ctx, cmd);
  }
  if (action == "request_browser_control") return handleRequestBrowserControl(app, cmd);
  if (action == "request_access") return permissions::handleRequestAccess(app, cmd);
  if (action == "request_access_status") return permissions::handleRequestAccessStatus(app, cmd);
  if (action == kLocalHTTP) return localrt::executeLocalHTTP(app, ctx, cmd);
  if (action.starts_with(kAppPrefix)) return apps::executeAppVerb(app, ctx, cmd);
  if (isFileCommand(action)) return executeFileCommand(app, ctx, cmd);
  return errorReply(kUnknownActionPrefix + action);
}

// Sets `lastCommandFinished` when the command ends, whatever it answered.
class finishStamp {
 public:
  explicit finishStamp(App* app) : app_(app) {}
  finishStamp(const finishStamp&) = delete;
  finishStamp& operator=(const finishStamp&) = delete;
  ~finishStamp() {
    if (!app_) return;
    std::lock_guard lock(app_->mu);
    app_->lastCommandFinished = app_->clock->now();
  }

 private:
  App* const app_;
};

}  // namespace

void handleFsCommand(App& app, std::shared_ptr<wsWriter> writer, const nlohmann::json& cmd,
                     const std::function<void()>& answered) {
  if (!writer) writer = currentWriter(app);
  if (writer && writer->isClosed()) return;
  const std::string action = base::jsonString(cmd, "action");
  const std::string path = base::jsonString(cmd, "path");
  const std::string id = base::jsonString(cmd, "id");

  if (action == vault::kActionSecretHTTP) {
    vault::handleSecretHTTP(app, writer, cmd, answersOnLane(writer, answered));
    return;
  }

  nlohmann::json reply = writer ? executeFsInScope(app, writer->shells, cmd) : executeFs(app, cmd);
  if (!reply.is_object()) reply = nlohmann::json::object();
  reply["type"] = msg::kFsResult;
  reply["id"] = id;
  // nlohmann::json keeps object keys sorted, so the encoding is the sorted one.
  std::string bytes = encodeLaneMessage(reply);
  const permissions::Allowance charge =
      screen::chargeOutbound(app, action, static_cast<int64_t>(bytes.size()));
  if (!charge.ok) {
    reply = {{"type", msg::kFsResult}, {"id", id}, {"error", charge.message}};
    if (action.starts_with(kRizodivPrefix) || action == kLocalHTTP) {
      reply["code"] = kRateLimitedCode;
    }
    bytes = encodeLaneMessage(reply);
  }
  // A reply can wait for room while its connection lives: many large replies at
  // once (sixteen 10 MiB reads) would otherwise pass the queue's limit and end
  // the connection with every answer lost. The wait ends when the writer sends
  // or closes, and a stuck write closes it within the write deadline.
  if (writer) {
    writer->sendControlWhenRoom(*writer->shells->context(), std::move(bytes), answered);
  } else if (answered) {
    answered();
  }

  if (logsForItself(action)) return;
  std::string logPath = path;
  if (action == "exec" && logPath.empty()) logPath = base::jsonString(cmd, "cwd");
  std::string status = "ok";
  if (auto it = reply.find("error"); it != reply.end() && it->is_string()) {
    status = it->get<std::string>();
  }
  std::string detail;
  if (action == "exec") {
    // The entry is kept, written to activity.log and shown in the window: the
    // person sees what ran with its secrets blanked, as in the notices.
    detail = permissions::redactDetailUncut(permissions::kKindShellAccess,
                                            base::jsonString(cmd, "command"));
  } else if (action == "glob" || action == "search") {
    detail = base::jsonString(cmd, "pattern");
  } else if (action.starts_with(kLocalBrowserPrefix) || action.starts_with(kWebsitePrefix)) {
    detail = logDomain(cmd);
  }
  LogExtras extras;
  if (auto it = reply.find("returncode"); it != reply.end() && it->is_number_integer()) {
    extras.returncode = it->get<int>();
  }
  addLogFullThumbWho(app, action, logPath, status, detail, extras);
}

std::function<void(std::vector<std::string> messages, bool last)> answersOnLane(
    std::shared_ptr<wsWriter> writer, const std::function<void()>& answered) {
  return [writer = std::move(writer), answered](std::vector<std::string> messages, bool last) {
    const std::function<void()> none;
    if (writer) {
      writer->sendControls(std::move(messages), last ? answered : none);
    } else if (last && answered) {
      answered();
    }
  };
}

nlohmann::json executeFs(App& app, const nlohmann::json& cmd) {
  std::shared_ptr<files::shellScope> scope = files::newShellScope();
  nlohmann::json reply = executeFsInScope(app, scope, cmd);
  scope->close();
  return reply;
}

nlohmann::json executeFsInScope(App& app, const std::shared_ptr<files::shellScope>& scope,
                                const nlohmann::json& cmd) {
  if (!scope || scope->context()->done()) return errorReply(kConnectionClosedError);
  // Read-held for the whole command: the updater's write side waits for running
  // commands, and a command that finds it taken (or wanted) is refused.
  std::shared_lock gate(app.updateGate, std::try_to_lock);
  if (!gate.owns_lock()) {
    return {{"error", kUpdateGateBusyError}, {"code", kUpdatingCode}};
  }
  bool installing = false;
  {
    std::lock_guard lock(app.mu);
    installing = app.installingUpdate;
  }
  if (installing) return {{"error", kUpdateInstallingError}, {"code", kUpdatingCode}};

  const std::string action = base::jsonString(cmd, "action");
  // Status queries are not activity: they must not keep the updater waiting.
  std::optional<finishStamp> stamp;
  if (!action.ends_with(kStatusSuffix)) stamp.emplace(&app);
  return route(app, scope, action, cmd);
}

std::string encodeLaneMessage(const nlohmann::json& value) {
  auto text = base::dumpJson(value);
  return text ? std::move(*text) : std::string();
}

bool isAllowed(App& app, const std::string& path) {
  if (path.empty() || files::patchInternalPath(path)) return false;
  // Resolved once; a path that cannot be resolved is refused like one in a shield.
  std::vector<std::string> walked;
  auto canonical = permissions::canonicalPath(path, walked);
  if (!canonical) return false;
  std::vector<std::string> folders;
  {
    std::lock_guard lock(app.mu);
    folders = app.folders;
  }
  return allowedCanonical(canonicalBoundsOf(folders, std::move(walked)), *canonical);
}

std::vector<std::string> appShields() { return {appDataDir(), apps::appsRootDir()}; }

canonicalBounds canonicalBoundsOf(const std::vector<std::string>& folders,
                                  std::vector<std::string> walked) {
  canonicalBounds b;
  for (const std::string& folder : folders) {
    // An empty text would resolve to the working folder; isAllowed never takes it.
    if (folder.empty()) continue;
    if (auto canonical = permissions::canonicalPath(folder, walked)) b.roots.push_back(*canonical);
  }
  for (const std::string& shield : appShields()) {
    if (shield.empty()) continue;
    if (auto canonical = permissions::canonicalPath(shield, walked)) {
      b.shields.push_back(*canonical);
    }
  }
  // Both shields lie in the home folder: their walks usually answer for it.
  b.homes = permissions::homeForms(walked);
  return b;
}

bool allowedCanonical(const canonicalBounds& bounds, const std::string& path) {
  if (files::patchInternalPath(path)) return false;
  for (const std::string& shield : bounds.shields) {
    if (hasPathPrefixFold(path, shield)) return false;
  }
  return std::any_of(bounds.roots.begin(), bounds.roots.end(), [&](const std::string& root) {
    if (path == root) return true;
    if (root == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
  });
}

std::string sensitiveCanonicalKind(const canonicalBounds& bounds, const std::string& path,
                                   const permissions::GrantTest& granted) {
  return permissions::matchSensitiveTexts(permissions::sensitiveRuleTexts(path, bounds.homes),
                                          granted, false, permissions::RuleScan::kPrefiltered);
}

bool insideAppData(const std::string& path) {
  auto canonical = permissions::canonicalPath(path);
  if (!canonical) return true;
  for (const std::string& shield : appShields()) {
    if (shield.empty()) continue;
    auto canonicalShield = permissions::canonicalPath(shield);
    if (!canonicalShield) continue;
    if (hasPathPrefixFold(*canonical, *canonicalShield)) return true;
  }
  return false;
}

}  // namespace rizodiv
