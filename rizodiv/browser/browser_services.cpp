#include "rizodiv/browser/browser_services.h"

#include <mutex>

#include "base/json.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/website/website_commands.h"
#include "rizodiv/browser/website/website_state.h"
#include "rizodiv/browser/website/website_viewer.h"
#include "rizodiv/config.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv::browser {
namespace {

constexpr char kActionStatus[] = "local_browser_status";
constexpr char kActionWebsiteViewer[] = "website_viewer";
constexpr char kCodeWebsiteReadOnly[] = "website_read_only";
constexpr char kCodeViewerBusy[] = "website_viewer_busy";
constexpr char kLaneOffload[] = "offload";
constexpr char kActionNavigate[] = "local_browser_navigate";
constexpr char kActionReadPage[] = "local_browser_read_page";
constexpr char kActionTabs[] = "local_browser_tabs";
constexpr char kActionInjectJS[] = "local_browser_inject_js";
constexpr char kGrantBrowserJS[] = "browser_js";

// Guards observedIP.
std::mutex observedMu;
std::string& observedIP() {
  static auto* ip = new std::string();
  return *ip;
}

nlohmann::json offloadUnsupported(const std::string& action) {
  return browserRefusal("offload_unsupported_action",
                        action + " is not available in the offload lane.");
}

nlohmann::json websiteProtectedRefusal() {
  return browserRefusal("website_protected",
                        "Website interaction is protected; use semantic website commands.");
}

}  // namespace

nlohmann::json executeBrowserInContext(App& app, const base::ContextPtr& ctx,
                                       const nlohmann::json& cmd) {
  const std::string action = base::jsonString(cmd, "action");
  const bool websiteAction = action.starts_with("website_");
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
  // While a page may show a person's secret value only website commands reach it.
  auto guarded = [&] {
    return !websiteAction && website::websiteProtected(
                                 website::websiteMarkerPath(controller->profileDir()));
  };
  // The browser stays open only while one of its grants does, whatever else refuses
  // the command.
  if (!browserGrantActive(app)) controller->Close();
  if (guarded()) return websiteProtectedRefusal();

  auto granted = [&](const char* kind) { return app.overrides && app.overrides->isActive(kind); };
  const bool offloadLane = base::jsonString(cmd, "lane") == kLaneOffload;
  if (offloadLane) {
    if (action == kActionStatus) {
      return {{"ok", true},
              {"lane", kLaneOffload},
              {"browser_control_granted", granted(kGrantBrowserControl)}};
    }
    if (action != kActionNavigate && action != kActionReadPage) return offloadUnsupported(action);
  }

  // Listing tabs needs no grant and never waits for another browser command.
  if (action == kActionTabs && tabsSubAction(cmd) == "list") {
    return controller->tabsListResult(readTabHint(cmd).value_or(defaultOwnerHint()));
  }

  // The probe checks its own grant and never waits for another browser command.
  if (action == "local_browser_mouse_target") return browserMouseTarget(app, ctx, *controller, cmd);

  if (action == kActionStatus) {
    auto hint = readTabHint(cmd);
    nlohmann::json reply;
    bool handled = false;
    if (hint && !hint->tabID.empty()) {
      reply = controller->tabStatus(*hint);
      handled = true;
    } else if (hint) {
      std::tie(reply, handled) = controller->agentStatus(*hint);
    }
    if (!handled) {
      reply = controller->status(&cmd);
      controller->afterAction(hint, action, reply);
    }
    reply["browser_control_granted"] = granted(kGrantBrowserControl);
    return reply;
  }

  if (action == kActionInjectJS) {
    if (!granted(kGrantBrowserJS)) {
      return browserRefusal("browser_js_not_granted",
                            "Grant 'Injectare JavaScript în browser' in Nimbrook Rizodiv.");
    }
    std::lock_guard serial(controller->websiteMu);
    if (guarded()) return websiteProtectedRefusal();
    if (website::viewerHeld(*controller)) return browserRefusal(kCodeViewerBusy);
    controller->forgetWebsiteHeadless();
    return controller->injectJS(cmd);
  }

  if (!granted(kGrantBrowserControl)) {
    if (action == kActionWebsiteViewer) return browserRefusal("browser_control_not_granted");
    if (!permissions::noPromptRequested(cmd)) {
      const std::string label = browserAgentLabel(cmd, agentSlug(app));
      const std::string target = browserTargetURL(app, cmd);
      auto answer = requestBrowserPermissionFor(app, label, target, &cmd);
      if (!answer.granted) {
        auto reply = browserRefusal("browser_control_not_granted",
                                    "Grant 'Control browser' in Nimbrook Rizodiv.");
        // Held in a local: iterating items() of a temporary would read a destroyed value.
        const nlohmann::json extra = permissions::grantExtra(app, answer.prompted, answer.id);
        for (auto& [key, value] : extra.items()) reply[key] = value;
        return reply;
      }
    } else {
      // Without the grant no offload tab may stay open either.
      controller->offload->closeAll();
      return {{"ok", false},
              {"code", "grant_required_no_prompt"},
              {"error",
               "Browser control needs the person's permission, and this request asked not to "
               "raise a prompt."},
              {"prompted", false},
              {"grant", kGrantBrowserControl}};
    }
  }

  std::lock_guard serial(controller->websiteMu);
  if (websiteAction) return website::executeWebsite(app, action, cmd);
  if (website::viewerHeld(*controller)) return browserRefusal(kCodeViewerBusy);
  if (guarded()) return websiteProtectedRefusal();
  controller->forgetWebsiteHeadless();
  if (offloadLane || ((action == kActionNavigate || action == kActionReadPage) &&
                      permissions::noPromptRequested(cmd))) {
    return runOffload(*controller, action, cmd);
  }
  auto hint = readTabHint(cmd);
  // Parked tabs come back before anything picks a tab, so that a tab just opened,
  // chosen or closed stays what the agent's next command acts in.
  controller->restoreParkedTabs();
  if (action == kActionTabs) return browserTabs(*controller, cmd, hint);
  const bool namesTab = !explicitTabID(cmd).empty();
  const bool inputAction = action == "local_browser_mouse" || action == "local_browser_key" ||
                           action == "local_browser_type";
  if (!(namesTab && inputAction)) {
    if (auto refused = controller->aimTab(hint, action)) return *refused;
  }
  // The grant may have ended while the command waited for the browser.
  if (action == "local_browser_mouse" && !granted(kGrantBrowserControl)) {
    return browserRefusal("browser_control_not_granted", "Browser control grant ended.");
  }
  nlohmann::json reply = action == "local_browser_mouse" ? controller->mouseInContext(ctx, cmd)
                                                         : controller->dispatchBrowserAction(action, cmd);
  controller->afterAction(hint, action, reply);
  return reply;
}

browserPermission requestBrowserPermissionFor(App& app, const std::string& label,
                                              const std::string& targetURL,
                                              const nlohmann::json* cmd) {
  (void)app.ensureGrants();
  std::shared_ptr<permissions::browserPromptState> throttle;
  {
    std::lock_guard lock(app.mu);
    if (!app.browserPrompt) app.browserPrompt = std::make_shared<permissions::browserPromptState>();
    throttle = app.browserPrompt;
  }
  base::Duration wait;
  {
    std::lock_guard lock(throttle->mu);
    wait = throttle->timeout;
  }
  if (wait <= base::Duration::zero()) wait = std::chrono::seconds(45);
  auto outcome =
      cmd ? permissions::requestGrantFor(app, kGrantBrowserControl, label, targetURL, wait, *cmd)
          : permissions::requestGrant(app, kGrantBrowserControl, label, targetURL, wait);
  return {outcome.approved, outcome.prompted, outcome.id};
}

std::string browserAgentLabel(const nlohmann::json& cmd, const std::string& fallback) {
  auto who = permissions::requesterFromCmd(cmd);
  if (who.Kind == permissions::kRequesterKindAgent && !who.AgentSlug.empty()) return who.AgentSlug;
  if (auto agentID = base::jsonString(cmd, "agent_id"); !agentID.empty()) return agentID;
  if (!fallback.empty()) return fallback;
  return kDefaultAgentLabel;
}

std::string browserTargetURL(App& app, const nlohmann::json& cmd) {
  if (auto url = base::jsonString(cmd, "url"); !url.empty()) return url;
  std::shared_ptr<browserController> controller;
  {
    std::lock_guard lock(app.mu);
    controller = app.browser;
  }
  // The status reads the current page of a running session and never launches one.
  if (!controller) return "";
  auto status = controller->status(nullptr);
  return status.value("ok", false) ? base::jsonString(status, "url") : "";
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
