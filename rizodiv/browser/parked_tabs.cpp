// What website sessions ask of the agent browser: the session's shape, parking
// the agents' tabs before a website session closes their browser, reopening
// them afterwards, and a tab of its own for a website session in a browser where
// agents hold tabs.
#include "base/log.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/website/website_state.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

constexpr char kDefaultGroupTitle[] = "Nimbrook";

}  // namespace

std::string browserController::profileDir() const {
  return testProfileDir.empty() ? nimbrookBrowserProfileDir() : testProfileDir;
}

std::string browserController::sessionPath() const {
  std::lock_guard lock(mu);
  return session ? session->path : "";
}

bool browserController::sessionHeadless() const {
  std::lock_guard lock(mu);
  return session && session->headless;
}

bool browserController::sessionVisible() const {
  std::lock_guard lock(mu);
  return session && !session->headless;
}

TabPtr browserController::currentTab() const {
  std::lock_guard lock(mu);
  return session ? session->tabCtx : nullptr;
}

bool browserController::noteWebsiteLaunch() {
  std::lock_guard lock(mu);
  if (!session) websiteHeadless = true;
  return session != nullptr;
}

void browserController::setWebsiteHeadless() {
  std::lock_guard lock(mu);
  websiteHeadless = true;
}

size_t browserController::parkedCount() const {
  std::lock_guard lock(mu);
  return parked.size();
}

void browserController::parkTabs() {
  if (!session || session->tabs.empty()) return;
  auto live = liveTargets();
  for (const auto& [id, tab] : session->tabs) {
    if (tab->owner.empty()) continue;
    std::string url;
    if (live && live->contains(id)) url = (*live)[id].value("url", "");
    if (url.empty() && !tab->history.empty()) url = tab->history.back();
    if (url.empty() || url == "about:blank" || url.starts_with("chrome://")) continue;
    auto active = session->active.find(ownerKey(tab->owner, tab->conversation));
    parked.push_back({tab->owner, tab->conversation, tab->groupKey, tab->groupTitle, url,
                      tab->history, active != session->active.end() && active->second == id,
                      tab->opened});
  }
  if (!parked.empty()) {
    base::logf("browser: parked %d agent tab(s) while a website session replaces the browser",
               parked.size());
  }
}

void browserController::closeParking() {
  std::lock_guard lock(mu);
  parkTabs();
  closeSession();
}

void browserController::closeWebsiteBrowser() {
  std::lock_guard lock(mu);
  parkTabs();
  closeSession();
  websiteHeadless = false;
}

void browserController::restoreParkedTabs() {
  if (website && !website->SessionID.empty()) return;
  if (parkedCount() == 0) return;
  if (!ensureSession()) return;
  std::lock_guard lock(mu);
  if (!session || !session->tabCtx || session->tabCtx->ctx->done()) return;
  std::vector<parkedTab> entries = std::move(parked);
  parked.clear();
  int reopened = 0;
  for (auto& entry : entries) {
    tabHint hint{
        entry.conversation, entry.groupKey,
        entry.groupTitle.empty() && !entry.groupKey.empty() ? kDefaultGroupTitle : entry.groupTitle,
        entry.owner, ""};
    if (ownedCount(entry.owner) >= kTabLimit) continue;
    std::shared_ptr<agentTab> tab;
    if (TabPtr blank = unownedTab(); blank && blankTab(blank)) {
      tab = claim(blank, nullptr, hint);
      if (!hint.groupKey.empty() && fileTab(blank, hint)) tab->groupKey = hint.groupKey;
    } else if ((tab = openTab(hint))) {
      claim(tab->ctx, tab, hint);
    } else {
      continue;
    }
    tab->history = entry.history;
    tab->restored = true;
    tab->groupTitle = entry.groupTitle;
    tab->opened = entry.opened;
    tab->used = base::Clock::real().now();
    {
      auto ctx = base::withTimeout(tab->ctx->ctx, 5s, base::Clock::real());
      (void)cdpCall(*tab->ctx, *ctx.context, "Page.navigate", {{"url", entry.url}});
    }
    const std::string key = ownerKey(entry.owner, entry.conversation);
    auto active = session->active.find(key);
    if (entry.active || active == session->active.end() || active->second.empty()) {
      session->active[key] = tab->ctx->targetId;
    }
    reopened++;
  }
  if (reopened > 0) base::logf("browser: reopened %d parked agent tab(s)", reopened);
}

TabPtr browserController::websiteOwnTab(const TabPtr& ctx) {
  std::lock_guard lock(mu);
  if (!session) return ctx;
  const bool agents = std::any_of(session->tabs.begin(), session->tabs.end(), [&](const auto& e) {
    return e.second->ctx == ctx && !e.second->owner.empty();
  });
  if (!agents) return ctx;
  auto fresh = openTab(tabHint{});
  if (!fresh) return ctx;
  session->tabCtx = fresh->ctx;
  return fresh->ctx;
}

}  // namespace rizodiv::browser
