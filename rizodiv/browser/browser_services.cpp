#include "rizodiv/browser/browser_services.h"

#include <mutex>

#include "base/json.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv::browser {
namespace {

constexpr char kActionStatus[] = "local_browser_status";
constexpr char kActionWebsiteViewer[] = "website_viewer";
constexpr char kCodeWebsiteReadOnly[] = "website_read_only";
constexpr char kLaneOffload[] = "offload";
constexpr char kBrowserUnavailable[] = "The agent browser is not available in this build.";
constexpr char kOpenInBrowserUnavailable[] =
    "Opening content in your browser is not available in this build.";

// Guards observedIP.
std::mutex observedMu;
std::string& observedIP() {
  static auto* ip = new std::string();
  return *ip;
}

}  // namespace

nlohmann::json executeBrowserInContext(App& app, const base::ContextPtr& ctx,
                                       const nlohmann::json& cmd) {
  (void)ctx;
  const std::string action = base::jsonString(cmd, "action");
  if (action == kActionWebsiteViewer &&
      permissions::requesterFromCmd(cmd).Kind != permissions::kRequesterKindUser) {
    return {{"ok", false}, {"code", kCodeWebsiteReadOnly}, {"error", kCodeWebsiteReadOnly}};
  }

  std::shared_ptr<browserController> controller;
  {
    std::lock_guard lock(app.mu);
    if (!app.browser) {
      app.browser = std::make_shared<browserController>();
      app.browser->app = &app;
    }
    controller = app.browser;
  }
  // The browser stays open only while one of its grants does.
  if (!browserGrantActive(app)) controller->Close();

  const bool controlGranted = app.overrides && app.overrides->isActive(kGrantBrowserControl);
  if (action == kActionStatus) {
    if (base::jsonString(cmd, "lane") == kLaneOffload) {
      return {{"ok", true}, {"lane", kLaneOffload}, {"browser_control_granted", controlGranted}};
    }
    // This build never launches the agent's browser, so no tab is active.
    return {{"ok", true},
            {"active", false},
            {"chrome_busy", false},
            {"browser_control_granted", controlGranted}};
  }
  return {{"ok", false}, {"error", kBrowserUnavailable}};
}

nlohmann::json openInBrowserConsented(App& app, const nlohmann::json& cmd) {
  (void)app;
  (void)cmd;
  return {{"ok", false}, {"error", kOpenInBrowserUnavailable}};
}

browserPermission requestBrowserPermissionFor(App& app, const std::string& label,
                                              const std::string& targetURL,
                                              const nlohmann::json* cmd) {
  // The person cannot be asked yet: the browser prompt is not built, so the
  // grant stays as it is and nobody is prompted.
  (void)label;
  (void)targetURL;
  (void)cmd;
  return {app.overrides && app.overrides->isActive(kGrantBrowserControl), false, ""};
}

std::string browserAgentLabel(const nlohmann::json& cmd, const std::string& fallback) {
  auto who = permissions::requesterFromCmd(cmd);
  if (who.Kind == permissions::kRequesterKindAgent && !who.AgentSlug.empty()) return who.AgentSlug;
  if (auto agentID = base::jsonString(cmd, "agent_id"); !agentID.empty()) return agentID;
  if (!fallback.empty()) return fallback;
  return kDefaultAgentLabel;
}

std::string browserTargetURL(App& app, const nlohmann::json& cmd) {
  (void)app;
  // Without the command's own URL the current tab would say; the agent's browser
  // never runs in this build, so there is no current tab.
  return base::jsonString(cmd, "url");
}

std::string currentOffloadObservedIP() {
  std::lock_guard lock(observedMu);
  return observedIP();
}

void setOffloadObservedIP(const std::string& ip) {
  std::lock_guard lock(observedMu);
  observedIP() = ip;
}

}  // namespace rizodiv::browser
