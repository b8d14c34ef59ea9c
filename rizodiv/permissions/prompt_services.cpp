#include "rizodiv/permissions/prompt_services.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/build_info.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/grants.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/platform_services.h"
#include "rizodiv/vault/vault.h"

namespace rizodiv::permissions {

namespace {

constexpr char kRequestForbiddenError[] =
    "The owner disabled further requests for this privilege. Do not ask again.";
constexpr char kNotGrantedSuffix[] = "_not_granted";

constexpr char kDefaultNotificationTitle[] = "Nimbrook Rizodiv";
constexpr size_t kNotificationBodyMax = 180;
constexpr size_t kNotificationBodyCut = 177;
constexpr char kEllipsis[] = "...";

constexpr char kHereActive[] = "active";

std::string joinLines(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += '\n';
    out += list[i];
  }
  return out;
}

}  // namespace

void revokeAllGrants(overrideState& state, base::TimePoint now) {
  // An expiry in the past ends a grant; the sweep then drops it with its total.
  for (const auto& [kind, expiry] : state.active()) {
    (void)expiry;
    state.grant(kind, base::TimePoint::min(), 0);
  }
  state.sweep(now);
}

void clearGrantSessionLocked(App& app) {
  app.grantsSignedOut = true;
  closeLocalLane(app);
  Disconnect(app);

  auto grants = app.ensureGrants();
  std::shared_ptr<browserPromptState> browser;
  std::shared_ptr<overrideState> overrides;
  std::shared_ptr<vault::vault> v;
  {
    std::lock_guard lock(app.mu);
    if (!app.browserPrompt) app.browserPrompt = std::make_shared<browserPromptState>();
    browser = app.browserPrompt;
    overrides = app.overrides;
    v = app.vault;
  }
  std::string pendingID;
  {
    std::lock_guard lock(grants->mu);
    if (grants->pending) pendingID = grants->pending->id;
  }
  if (!pendingID.empty()) resolveGrant(app, pendingID, false, false, 0, kViaLocal, false);
  {
    std::lock_guard lock(grants->mu);
    grants->cooldownUntil.clear();
    grants->desktopLastResolvedAt = {};
    std::lock_guard browserLock(browser->mu);
    browser->lastPrompt.clear();
    browser->lastResolvedAt = {};
    browser->consecutiveDenials = 0;
  }
  if (overrides) {
    revokeAllGrants(*overrides, app.clock->now());
    emitOverridesEvent(app);
  }
  if (v) v->lockAll("signed_out");
}

nlohmann::json refuseNotGrantedCommand(App& app, const std::string& kind,
                                       const std::string& agentLabel, const std::string& subject,
                                       const std::string& reason, const nlohmann::json& cmd) {
  nlohmann::json reply = promptForOverrideCommand(app, kind, agentLabel, subject, cmd);
  reply["ok"] = false;
  if (base::jsonString(reply, "code") != kCodeRequestForbidden) {
    reply["code"] = kind + kNotGrantedSuffix;
    reply["error"] = reason;
  }
  return reply;
}

nlohmann::json grantExtra(App& app, bool prompted, const std::string& id) {
  if (prompted) {
    // A refusal the person asked to remember ends the matter for the agent.
    if (auto entry = app.access ? app.access->get(id) : std::nullopt; entry && entry->remembered) {
      return {{"prompted", false},
              {"code", kCodeRequestForbidden},
              {"final", true},
              {"kind", entry->privilegeKind},
              {"error", kRequestForbiddenError}};
    }
    int64_t expiresIn = grantExpiresIn(app, id);
    nlohmann::json extra = {{"prompted", true}, {"approval_id", id}};
    if (expiresIn == -1) {
      extra["persistent"] = true;
    } else {
      extra["expires_in_s"] = expiresIn;
    }
    return extra;
  }
  if (id.starts_with(kPolicyMarkPrefix)) {
    return {{"prompted", false},
            {"code", kCodeRequestForbidden},
            {"final", true},
            {"kind", id.substr(std::string_view(kPolicyMarkPrefix).size())},
            {"error", kRequestForbiddenError}};
  }
  return {{"prompted", false}};
}

std::string agentLabelFor(App& app, const nlohmann::json& cmd) {
  grantRequester who = requesterFromCmd(cmd);
  if (who.Kind == kRequesterKindAgent && !who.AgentSlug.empty()) {
    return who.Name.empty() ? agentDisplayName(app, who.AgentSlug) : who.Name;
  }
  std::string signedIn;
  {
    std::lock_guard lock(app.mu);
    signedIn = app.agent;
  }
  return browser::browserAgentLabel(cmd, signedIn);
}

void notifyOS(App& app, const std::string& title, const std::string& body) {
  auto grants = app.ensureGrants();
  if (grants->notify) grants->notify(title, body);
}

std::string flattenForNotification(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) c = ' ';
  }
  return out;
}

NotificationText notificationText(std::string_view title, std::string_view body) {
  std::string cut(body);
  if (body.size() > kNotificationBodyMax) {
    // Cut on a character boundary: the notification service takes only valid text.
    cut = std::string(base::cutBytesAtBoundary(body, kNotificationBodyCut)) + kEllipsis;
  }
  return {flattenForNotification(title.empty() ? kDefaultNotificationTitle : title),
          flattenForNotification(cut)};
}

void notifyUserOpenWith(std::string_view quietSwitch, const std::string& title,
                        const std::string& body, const NotificationSink& show) {
  if (quietSwitch == "1" || !show) return;
  NotificationText text = notificationText(title, body);
  show(text.title, text.body);
}

namespace {

struct NoticeOpenerSlot {
  std::mutex mu;  // guards `opener`; taken alone, never while it runs
  NoticeOpener opener;
};

NoticeOpenerSlot& noticeOpenerSlot() {
  static NoticeOpenerSlot slot;
  return slot;
}

}  // namespace

void setNoticeOpener(NoticeOpener opener) {
  std::lock_guard lock(noticeOpenerSlot().mu);
  noticeOpenerSlot().opener = std::move(opener);
}

void notifyUserOpen(const std::string& title, const std::string& body,
                    const std::string& openTarget) {
  platform::NoticeClick onClick;
  if (!openTarget.empty()) {
    onClick = [openTarget] {
      NoticeOpener opener;
      {
        std::lock_guard lock(noticeOpenerSlot().mu);
        opener = noticeOpenerSlot().opener;
      }
      if (opener) opener(openTarget);
    };
  }
  notifyUserOpenWith(buildQuiet(), title, body, [&](const std::string& t, const std::string& b) {
    rizodiv::notifyOS(t, b, std::move(onClick));
  });
}

bool shellOpen(App& app) {
  bool unrestricted = false;
  std::shared_ptr<overrideState> overrides;
  {
    std::lock_guard lock(app.mu);
    unrestricted = app.allowUnrestrictedShell;
    overrides = app.overrides;
  }
  if (unrestricted) return true;
  return overrides && overrides->isActiveStrict(kKindShellAccess);
}

std::string grantString(const std::string& key, const std::string& fallback) {
  // The string tables are not built in yet; every key falls back.
  (void)key;
  return fallback;
}

bool rememberComputerAgentsLocked(App& app, const std::string& viewError,
                                  const std::vector<computerAgentEntry>& agents) {
  if (!viewError.empty()) return false;
  std::vector<std::string> active;
  for (const auto& agent : agents) {
    if (!agent.name.empty()) app.agentNames[agent.slug] = agent.name;
    if (agent.here == kHereActive) active.push_back(agent.slug);
  }
  std::sort(active.begin(), active.end());
  bool unchanged = app.computerAgentsKnown && joinLines(active) == joinLines(app.computerAgents);
  app.computerAgents = std::move(active);
  app.computerAgentsKnown = true;
  return !unchanged;
}

}  // namespace rizodiv::permissions
