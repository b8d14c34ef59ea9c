#include "rizodiv/shell_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <variant>
#include <vector>

#include "base/json.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/command_reply.h"
#include "rizodiv/config.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/files/shell_scope.h"
#include "rizodiv/files/shell_supervisor.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/command_filter.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/overrides.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/rate_limiter.h"
#include "rizodiv/permissions/redaction.h"

extern char** environ;

namespace rizodiv {
namespace {

constexpr char kNeedsApprovalCode[] = "needs_approval";
constexpr char kNoPromptCode[] = "grant_required_no_prompt";
constexpr char kBrowserNoPromptError[] =
    "Browser control needs the person's permission, and this request asked not to raise a "
    "prompt.";

// Present (null included) and not a text.
bool presentNotText(const nlohmann::json& cmd, const char* key) {
  auto it = cmd.find(key);
  return it != cmd.end() && !it->is_string();
}

std::string textOf(const nlohmann::json& cmd, const char* key) {
  return base::jsonString(cmd, key);
}

// Why a process cannot start in the working folder `cwd`, or empty when it can be
// entered: the start would otherwise fail against the program it runs.
std::string workingFolderProblem(const std::string& cwd) {
  if (cwd.empty()) return "";
  struct stat st {};
  int err = 0;
  if (::stat(cwd.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  }
  if (err == 0) return "";
  return base::Error::fromErrno("working folder " + cwd, err).message();
}

struct execSettings {
  bool readOnly = false;
  bool unrestricted = false;
  bool notify = false;
  std::shared_ptr<permissions::overrideState> overrides;
};

execSettings readSettings(App& app) {
  std::lock_guard lock(app.mu);
  return {app.readOnly, app.allowUnrestrictedShell, app.notify, app.overrides};
}

}  // namespace

std::variant<std::vector<std::string>, std::string> shellEnvironment(const nlohmann::json& cmd) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  auto it = cmd.find("env");
  if (it == cmd.end()) return env;
  const nlohmann::json& overrides = *it;
  if (overrides.size() > kMaxShellEnvEntries) return std::string(kShellEnvCountError);
  size_t bytes = 0;
  for (const auto& [key, value] : overrides.items()) {
    if (!value.is_string() || key.empty() ||
        key.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      return std::string(kShellEnvInvalidError);
    }
    const std::string& text = value.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) return std::string(kShellEnvInvalidError);
    bytes += key.size() + text.size();
    if (bytes > kMaxShellEnvBytes) return std::string(kShellEnvSizeError);
    // An override takes the place of the inherited entry of the same name, so the
    // shell sees one value whichever of the duplicates a program would read.
    // Names are compared exactly: Linux environment names are case-sensitive.
    const std::string prefix = key + "=";
    std::string entry = prefix + text;
    auto same = std::find_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.starts_with(prefix); });
    if (same != env.end()) {
      *same = std::move(entry);
      env.erase(std::remove_if(same + 1, env.end(),
                               [&](const std::string& e) { return e.starts_with(prefix); }),
                env.end());
    } else {
      env.push_back(std::move(entry));
    }
  }
  return env;
}

base::Duration shellTimeout(const nlohmann::json* value) {
  double seconds = 0;
  if (value && value->is_number()) seconds = value->get<double>();
  if (!(seconds > 0) || std::isnan(seconds)) {
    return kDefaultShellTimeout;
  }
  if (seconds < 1) return kMinShellTimeout;
  if (seconds > 600) return kMaxShellTimeout;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

nlohmann::json executeShellInScope(App& app, const std::shared_ptr<files::shellScope>& scope,
                                   const nlohmann::json& cmd) {
  if (!scope || scope->context()->done()) return errorReply(kConnectionClosedError);
  auto commandIt = cmd.find("command");
  if (commandIt == cmd.end() || !commandIt->is_string() ||
      commandIt->get_ref<const std::string&>().empty()) {
    return errorReply(kMissingCommandError);
  }
  const std::string command = commandIt->get<std::string>();
  for (const char* key : {"cwd", "stdin"}) {
    if (presentNotText(cmd, key))
      return errorReply(std::string("Shell ") + key + " must be a string");
  }
  bool pty = false;
  if (auto it = cmd.find("pty"); it != cmd.end()) {
    if (!it->is_boolean()) return errorReply(kShellPtyTypeError);
    pty = it->get<bool>();
  }
  const std::string cwd = textOf(cmd, "cwd");
  const std::string stdinText = textOf(cmd, "stdin");
  if (command.find('\0') != std::string::npos || cwd.find('\0') != std::string::npos) {
    return errorReply(kShellNulError);
  }
  if (auto it = cmd.find("env"); it != cmd.end() && !it->is_object()) {
    return errorReply(kShellEnvTypeError);
  }
  if (command.size() > kMaxShellCommandBytes || stdinText.size() > kMaxShellStdinBytes) {
    return errorReply(kShellSizeError);
  }
  auto env = shellEnvironment(cmd);
  if (auto* refusal = std::get_if<std::string>(&env)) return errorReply(*refusal);

  const execSettings settings = readSettings(app);
  if (settings.readOnly) return errorReply(kReadOnlyExecError);
  if (!settings.unrestricted &&
      !(settings.overrides && settings.overrides->isActiveStrict(permissions::kKindShellAccess))) {
    return {{"ok", false},
            {"code", kNeedsApprovalCode},
            {"kind", permissions::kKindShellAccess},
            {"error", kShellNeedsApprovalError}};
  }
  if (settings.overrides) {
    // What the shell runs: the command with the request's own values in it, and
    // a script handed to a shell on standard input.
    permissions::ShellVariables variables;
    if (auto it = cmd.find("env"); it != cmd.end()) {
      for (const auto& [name, value] : it->items()) {
        variables.emplace_back(name, value.get<std::string>());
      }
    }
    permissions::CommandFilter filtered = permissions::checkShellRequestFiltered(
        *settings.overrides, command, stdinText, variables, cwd);
    if (!filtered.kind.empty()) {
      app.countBlocked();
      nlohmann::json reply = permissions::refuseNotGrantedCommand(
          app, filtered.kind, permissions::agentLabelFor(app, cmd), command, filtered.reason, cmd);
      if (!base::jsonBool(reply, "prompted")) {
        permissions::notifyOS(app, kBlockedNoticeTitle,
                              permissions::redactDetail(permissions::kKindShellAccess, command));
      }
      return reply;
    }
  }
  if (!cwd.empty()) {
    if (mentionsAppData(cwd)) return {{"error", kCwdAppFolderError}, {"code", "app_folder"}};
    const auto overrides = settings.overrides;
    std::string kind = permissions::matchSensitivePathRules(
        cwd, [overrides](const std::string& k) { return overrides && overrides->isActive(k); },
        false);
    if (!kind.empty()) {
      app.countBlocked();
      return permissions::refuseNotGrantedCommand(app, kind, permissions::agentLabelFor(app, cmd),
                                                  cwd, kCwdShieldedReason, cmd);
    }
  }
  if (app.limiter) {
    permissions::Allowance allowed = app.limiter->allowExec();
    if (!allowed.ok) return errorReply(allowed.message);
  }
  if (settings.notify) {
    // Through the grant machinery's notifier, as the blocked notice above: it
    // shows the notice the same way, and tests can watch what it is given.
    permissions::notifyOS(app, kExecNoticeTitle,
                          permissions::redactDetail(permissions::kKindShellAccess, command));
  }
  const base::Duration timeout = shellTimeout(cmd.contains("timeout") ? &cmd["timeout"] : nullptr);
  if (std::string problem = workingFolderProblem(cwd); !problem.empty()) {
    return errorReply(files::kShellCannotStart + problem);
  }
  return scope->run(command, cwd, stdinText, pty, timeout, std::get<std::vector<std::string>>(env));
}

nlohmann::json handleRequestBrowserControl(App& app, const nlohmann::json& cmd) {
  auto overrides = permissions::overridesOf(app);
  if (overrides && overrides->isActive(browser::kGrantBrowserControl)) {
    nlohmann::json expires = nullptr;
    if (auto at = overrides->expiry(browser::kGrantBrowserControl)) expires = *at;
    return {{"granted", true}, {"expires_at", expires}, {"prompted", false}};
  }
  if (permissions::noPromptRequested(cmd)) {
    return {{"ok", false},       {"code", kNoPromptCode}, {"error", kBrowserNoPromptError},
            {"prompted", false}, {"granted", false},      {"expires_at", nullptr}};
  }
  const std::string label = browser::browserAgentLabel(cmd, agentSlug(app));
  const std::string target = browser::browserTargetURL(app, cmd);
  browser::browserPermission answer =
      browser::requestBrowserPermissionFor(app, label, target, &cmd);
  if (answer.granted) {
    nlohmann::json expires = nullptr;
    if (overrides) {
      if (auto at = overrides->expiry(browser::kGrantBrowserControl)) expires = *at;
    }
    return {{"granted", true}, {"expires_at", expires}, {"prompted", answer.prompted}};
  }
  nlohmann::json reply = permissions::grantExtra(app, answer.prompted, answer.id);
  reply["granted"] = false;
  reply["expires_at"] = nullptr;
  return reply;
}

}  // namespace rizodiv
