// The agent's tab list, per-tab and per-conversation status, and the tabs command:
// opening a fresh tab, switching to a tab and closing one (the browser's first
// page turns blank and is retired instead).
#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/website/website_state.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

constexpr fmt::string_view kTabsHint =
    "These are YOUR tabs in the computer browser (limit {}). Navigating replaces the page in "
    "the active tab: to keep a page you will come back to, open the next one with "
    "user_browser_tabs(action=\"new\", url=...). After each step decide whether you still need "
    "each tab, and close the ones you don't with user_browser_tabs(action=\"close\", "
    "tab_id=...).";
constexpr char kParkedHint[] =
    "A website sign-in session replaced the browser and closed your tabs; they reopen with "
    "your next browser action.";
constexpr char kRestoredHint[] =
    "Tabs marked restored were reopened after a website sign-in session replaced the browser: "
    "each page was loaded fresh, so anything typed and not saved there is gone. Check the page "
    "before you continue.";

std::string utcStamp(base::TimePoint t) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc));
}

Json noSuchTab(const std::string& id) {
  return browserRefusal("no_such_tab", "No open tab " + id +
                                           " of yours. Call user_browser_tabs(action=\"list\") "
                                           "to see your tabs.");
}

bool liveContext(const TabPtr& tab) { return tab && !tab->ctx->done(); }

}  // namespace

void mergeInto(Json& reply, const Json& extra) {
  for (const auto& [key, value] : extra.items()) reply[key] = value;
}

Json helperGroup(const browserSession& session, const tabHint& hint) {
  if (hint.groupKey.empty()) return nullptr;
  auto known = session.groupIDs.find(hint.groupKey);
  return {{"groupKey", hint.groupKey},
          {"title", hint.title},
          {"groupId", known == session.groupIDs.end() ? int64_t{-1} : known->second}};
}

void addToHistory(agentTab& tab, const std::string& url) {
  if (!tab.history.empty() && tab.history.back() == url) return;
  tab.history.push_back(url);
  if (tab.history.size() > kTabHistory) tab.history.erase(tab.history.begin());
}

Json browserSession::tabsOf(const tabHint& hint,
                            const std::optional<std::map<std::string, Json>>& live,
                            base::TimePoint now) {
  std::vector<std::pair<std::string, std::shared_ptr<agentTab>>> mine;
  for (const auto& [id, tab] : tabs) {
    if (tab->owner == hint.owner) mine.emplace_back(id, tab);
  }
  std::stable_sort(mine.begin(), mine.end(),
                   [](const auto& a, const auto& b) { return a.second->opened < b.second->opened; });
  auto activeEntry = active.find(ownerKey(hint.owner, hint.conversation));
  Json rows = Json::array();
  for (const auto& [id, tab] : mine) {
    std::string url, title;
    const auto target = live ? live->find(id) : std::map<std::string, Json>::const_iterator();
    if (live && target != live->end()) {
      url = target->second.value("url", "");
      title = target->second.value("title", "");
      if (!url.empty()) addToHistory(*tab, url);
    } else if (!tab->history.empty()) {
      url = tab->history.back();
    }
    rows.push_back({
        {"tab_id", id},
        {"surface", "computer"},
        {"url", url},
        {"title", title},
        {"active", activeEntry != active.end() && activeEntry->second == id},
        {"chat", tab->conversation == hint.conversation ? "this" : "other"},
        {"history", tab->history.empty() ? Json(nullptr) : Json(tab->history)},
        {"restored", tab->restored},
        {"opened_at", utcStamp(tab->opened)},
        {"idle_s", std::chrono::duration_cast<std::chrono::seconds>(now - tab->used).count()},
    });
  }
  return rows;
}

std::string tabsSubAction(const Json& cmd) {
  std::string sub = commandText(cmd, "tabs_action");
  std::transform(sub.begin(), sub.end(), sub.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return sub.empty() ? "list" : sub;
}

bool blankTab(const TabPtr& tab) {
  if (!tab || !tab->client || tab->targetId.empty()) return false;
  auto info = tab->client->call("Target.getTargetInfo", {{"targetId", tab->targetId}}, {}, 2s);
  if (!info || !info->contains("targetInfo")) return false;
  const std::string url = (*info)["targetInfo"].value("url", "");
  return url.empty() || url == "about:blank" || url.starts_with("chrome://newtab");
}

Json browserController::tabSummary(const tabHint& hint) {
  Json rows = Json::array();
  int64_t waiting = 0;
  {
    std::lock_guard lock(mu);
    if (session && liveContext(session->tabCtx)) {
      auto live = pruneTabs();
      rows = session->tabsOf(hint, live, base::Clock::real().now());
    }
    waiting = std::count_if(parked.begin(), parked.end(),
                            [&](const parkedTab& p) { return p.owner == hint.owner; });
  }
  Json summary = {{"tabs", rows},
                  {"tab_count", rows.size()},
                  {"tab_limit", kTabLimit},
                  {"tabs_hint", fmt::format(kTabsHint, kTabLimit)}};
  if (waiting > 0) {
    summary["tabs_parked"] = waiting;
    summary["tabs_parked_hint"] = kParkedHint;
  } else if (std::any_of(rows.begin(), rows.end(), [](const Json& r) { return r["restored"] == true; })) {
    summary["tabs_restored_hint"] = kRestoredHint;
  }
  return summary;
}

Json browserController::tabsListResult(const tabHint& hint) {
  Json reply = {{"ok", true}};
  mergeInto(reply, tabSummary(hint));
  return reply;
}

std::string browserController::currentTabID(const tabHint& hint) {
  std::lock_guard lock(mu);
  if (!session || !session->tabCtx) return "";
  for (const auto& [id, tab] : session->tabs) {
    if (tab->ctx == session->tabCtx && tab->owner == hint.owner) return id;
  }
  return "";
}

std::optional<Json> browserController::openNewTab(const tabHint& hint) {
  if (auto ready = ensureSession(); !ready) return sessionErr(ready.error());
  std::lock_guard lock(mu);
  if (!session || !liveContext(session->tabCtx)) {
    return browserRefusal("browser_disconnected", "the browser closed");
  }
  pruneTabs();
  if (ownedCount(hint.owner) >= kTabLimit) return tabLimitResult();
  std::shared_ptr<agentTab> tab;
  // Only a blank unowned page is taken over; one that shows something stays as it is.
  if (auto page = unownedTab(); page && blankTab(page)) {
    tab = claim(page, nullptr, hint);
  } else if (auto opened = openTab(hint)) {
    tab = claim(opened->ctx, opened, hint);
  } else {
    return browserRefusal("tab_open_failed", "Chrome did not open a new tab; try again.");
  }
  activate(tab, hint);
  return std::nullopt;
}

std::optional<Json> browserController::closeAgentTab(const tabHint& hint,
                                                     const std::string& targetId) {
  std::lock_guard lock(mu);
  if (!session || !session->tabCtx) return noSuchTab(targetId);
  if (session->rootRetired && session->rootCtx && targetId == session->rootCtx->targetId) {
    return tabClosed(targetId);
  }
  pruneTabs();
  auto found = session->tabs.find(targetId);
  if (found == session->tabs.end() || found->second->owner != hint.owner) {
    return noSuchTab(targetId);
  }
  const auto tab = found->second;
  const bool wasCurrent = tab->ctx == session->tabCtx;
  if (tab->ctx == session->rootCtx) {
    // The browser's first page carries the connection: it turns blank and stays.
    session->rootRetired = true;
    auto bounded = base::withTimeout(tab->ctx->ctx, 5s, base::Clock::real());
    (void)cdpCall(*tab->ctx, *bounded.context, "Page.navigate", {{"url", "about:blank"}});
  } else {
    (void)tab->ctx->client->call("Target.closeTarget", {{"targetId", targetId}}, {}, 5s);
  }
  if (wasCurrent) {
    TabPtr next = session->rootCtx;
    if (auto id = latestTabExcept(hint.owner, hint.conversation, targetId); !id.empty()) {
      next = session->tabs[id]->ctx;
    }
    if (liveContext(next)) session->tabCtx = next;
  }
  forgetTab(targetId);
  return std::nullopt;
}

Json browserController::tabStatus(const tabHint& hint) {
  bool found = false;
  std::string url, title;
  {
    std::lock_guard lock(mu);
    if (session && session->rootRetired && session->rootCtx &&
        hint.tabID == session->rootCtx->targetId) {
      return tabClosed(hint.tabID);
    }
    if (session && liveContext(session->tabCtx)) {
      auto live = pruneTabs();
      auto tab = session->tabs.find(hint.tabID);
      if (tab != session->tabs.end() && tab->second->owner == hint.owner) {
        found = true;
        if (live && live->contains(hint.tabID)) {
          url = (*live)[hint.tabID].value("url", "");
          title = (*live)[hint.tabID].value("title", "");
        }
      }
    }
  }
  if (!found) return noSuchTab(hint.tabID);
  Json reply = {{"ok", true},   {"active", true},   {"chrome_busy", false},
                {"url", url},   {"title", title},   {"tab_id", hint.tabID}};
  mergeInto(reply, tabSummary(hint));
  return reply;
}

std::pair<Json, bool> browserController::agentStatus(const tabHint& hint) {
  std::string own;
  bool busy = false;
  {
    std::lock_guard lock(mu);
    if (session && liveContext(session->tabCtx)) {
      auto entry = session->active.find(ownerKey(hint.owner, hint.conversation));
      if (entry != session->active.end()) {
        auto tab = session->tabs.find(entry->second);
        if (tab != session->tabs.end() && tab->second->owner == hint.owner) own = entry->second;
      }
      for (const auto& [id, tab] : session->tabs) {
        if (tab->ctx == session->tabCtx && !tab->owner.empty() && tab->owner != hint.owner) {
          busy = true;
        }
      }
    }
  }
  if (!own.empty()) {
    tabHint named = hint;
    named.tabID = own;
    return {tabStatus(named), true};
  }
  if (!busy) return {Json(), false};
  // Another agent's page is current: it is neither read nor shown.
  Json reply = {{"ok", true}, {"active", false}, {"chrome_busy", false}};
  mergeInto(reply, tabSummary(hint));
  return {reply, true};
}

Json browserTabs(browserController& controller, const Json& cmd, std::optional<tabHint> hint) {
  if (controller.website && !controller.website->SessionID.empty()) {
    return browserRefusal("website_protected",
                          "A website session holds this browser; finish it with website_close "
                          "first.");
  }
  if (!hint) hint = defaultOwnerHint();
  const std::string tabID = explicitTabID(cmd);
  const std::string sub = tabsSubAction(cmd);
  if (sub == "new") {
    if (auto refused = controller.openNewTab(*hint)) return *refused;
    Json reply = {{"ok", true}};
    const std::string address = commandText(cmd, "url");
    if (!address.empty()) {
      Json navigate = {{"url", address}};
      if (cmd.contains("wait_ready") && cmd["wait_ready"].is_boolean()) {
        navigate["wait_ready"] = cmd["wait_ready"];
      }
      reply = controller.dispatchBrowserAction("local_browser_navigate", navigate);
    }
    controller.afterAction(hint, "local_browser_navigate", reply);
    return reply;
  }
  if (sub == "list") return controller.tabsListResult(*hint);
  if (sub == "close") {
    if (tabID.empty()) {
      return browserRefusal("tab_id_required",
                            "Pass tab_id= the tab to close (see action=\"list\").");
    }
    if (auto refused = controller.closeAgentTab(*hint, tabID)) return *refused;
    controller.finishClosedBrowserTab(tabID);
    return controller.tabsListResult(*hint);
  }
  if (sub == "select") {
    if (tabID.empty()) {
      return browserRefusal("tab_id_required",
                            "Pass tab_id= the tab to switch to (see action=\"list\").");
    }
    hint->tabID = tabID;
    if (auto refused = controller.aimTab(hint, "local_browser_select_tab")) return *refused;
    const Json none = Json::object();
    Json reply = controller.status(&none);
    controller.afterAction(hint, "local_browser_status", reply);
    return reply;
  }
  return browserRefusal("bad_request", "tabs action must be list, new, select or close, not " + sub);
}

}  // namespace rizodiv::browser
