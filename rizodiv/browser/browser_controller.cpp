#include "rizodiv/browser/browser_controller.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/display.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_gate.h"
#include "rizodiv/browser/website/website_state.h"
#include "rizodiv/build_info.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/screen/rizodiv_controller.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

Json interfaceRefusal() {
  return {{"error", kInterfaceProtected.message()}, {"code", kInterfaceProtected.code()}};
}

// A command value as text: absent "", a string itself, anything else its JSON text;
// trimmed.
std::string textOf(const Json& cmd, const char* key) {
  if (!cmd.is_object() || !cmd.contains(key) || cmd[key].is_null()) return "";
  const auto& v = cmd[key];
  std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  return std::string(base::trimSpace(text));
}

base::Result<std::pair<std::string, std::string>> locationAndTitle(const Tab& tab,
                                                                   const base::Context& ctx) {
  auto location = evaluateInPage(tab, ctx, "document.location.toString()", true);
  if (!location) return base::fail(location.error());
  auto title = evaluateInPage(tab, ctx, "document.title", true);
  if (!title) return base::fail(title.error());
  return std::make_pair(location->is_string() ? location->get<std::string>() : "",
                        title->is_string() ? title->get<std::string>() : "");
}

bool frameTreeProtected(App& app, const Json& node) {
  if (!node.is_object() || !node.contains("frame") || !node["frame"].is_object()) return true;
  bool marked = protectedPortalURL(app, node["frame"].value("url", ""));
  for (const auto& child : node.value("childFrames", Json::array())) {
    if (frameTreeProtected(app, child)) marked = true;
  }
  return marked;
}

// Waits, within the page, until the document is at least interactive: re-tested on
// every animation frame (and on a short timer, for pages that draw no frames).
constexpr char kReadyScript[] = R"((() => new Promise((resolve, reject) => {
  const end = Date.now() + %LIMIT%;
  const ready = () => document.readyState === 'interactive' || document.readyState === 'complete';
  const step = () => {
    if (ready()) { resolve(true); return; }
    if (Date.now() > end) { reject(new Error('the page did not become ready in time')); return; }
    let fired = false;
    const next = () => { if (!fired) { fired = true; step(); } };
    requestAnimationFrame(next);
    setTimeout(next, 50);
  };
  step();
}))())";

// The text of the top document and of the frames reachable from it, depth first, at
// most 32 documents.
constexpr char kPageTextScript[] = R"((() => {
  const parts = [];
  const walk = (doc) => {
    if (parts.length >= 32) return;
    parts.push(doc.body ? doc.body.innerText : '');
    for (const frame of doc.querySelectorAll('iframe,frame')) {
      if (parts.length >= 32) return;
      let inner = null;
      try { inner = frame.contentDocument; } catch (e) { inner = null; }
      if (inner) walk(inner);
    }
  };
  walk(document);
  return parts.join('\n');
})())";

// The first 100 fields of the top document, each marked so later actions find it.
constexpr char kFieldsScript[] = R"((() => {
  const all = Array.from(document.querySelectorAll('input:not([type=hidden]),textarea,select'))
      .slice(0, 100);
  return all.map((el, i) => {
    el.setAttribute('data-nimbrook-field', String(i));
    const isSelect = el.tagName === 'SELECT';
    const type = isSelect ? 'select' : String(el.type || '');
    const record = {
      selector: '[data-nimbrook-field="' + i + '"]',
      type,
      label: el.getAttribute('aria-label') || el.name || el.id || '',
      value: type === 'password' ? '' : String(el.value ?? ''),
      checked: !!el.checked,
      disabled: !!el.disabled,
    };
    if (isSelect) {
      record.options = Array.from(el.options).map(o => ({value: o.value, label: o.label,
                                                          disabled: !!o.disabled}));
    }
    return record;
  });
})())";

// Width of a PNG or JPEG image from its header.
base::Result<int64_t> imageWidth(const std::string& bytes) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 24 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    return (int64_t{u(16)} << 24) | (u(17) << 16) | (u(18) << 8) | u(19);
  }
  if (bytes.size() >= 4 && u(0) == 0xFF && u(1) == 0xD8) {
    size_t i = 2;
    while (i + 9 < bytes.size()) {
      if (u(i) != 0xFF) return base::fail("jpeg: bad marker");
      unsigned marker = u(i + 1);
      size_t len = (u(i + 2) << 8) | u(i + 3);
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        return int64_t{(u(i + 7) << 8) | u(i + 8)};
      }
      i += 2 + len;
    }
    return base::fail("jpeg: no frame header");
  }
  return base::fail("image: unknown format");
}

base::Status makePrivateDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(base::Error::fromErrno("mkdir " + path, errno));
    }
  }
  if (::chmod(dir.c_str(), 0700) != 0)
    return base::fail(base::Error::fromErrno("chmod " + dir, errno));
  return {};
}

}  // namespace

std::optional<tabHint> readTabHint(const Json& cmd) {
  tabHint hint;
  const Json requester = cmd.is_object() ? cmd.value("requester", Json()) : Json();
  hint.owner = requester.is_object() ? textOf(requester, "agent_slug") : "";
  if (hint.owner.empty()) hint.owner = "agent";
  hint.tabID = textOf(cmd, "tab_id");
  const Json group = cmd.is_object() ? cmd.value("tab_group", Json()) : Json();
  if (group.is_object() && !textOf(group, "conversation_id").empty()) {
    hint.conversation = textOf(group, "conversation_id");
    const std::string topic = textOf(group, "topic_id");
    hint.groupKey = topic.empty() ? "conversation:" + hint.conversation : "topic:" + topic;
    hint.title = textOf(group, "title");
    if (hint.title.empty()) hint.title = "Nimbrook";
    return hint;
  }
  if (requester.is_object() && !textOf(requester, "conversation_id").empty()) {
    hint.conversation = textOf(requester, "conversation_id");
    return hint;
  }
  if (hint.owner == "agent") return std::nullopt;
  return hint;
}

Json browserRefusal(const std::string& code, const std::string& detail) {
  Json reply = {{"ok", false}, {"error", code}, {"code", code}};
  if (!detail.empty()) reply["detail"] = detail;
  return reply;
}

Json tabClosed(const std::string& id) {
  Json reply = browserRefusal(
      "tab_closed", "That tab is closed. List your tabs and capture the current page again.");
  reply["tab_id"] = id;
  return reply;
}

std::string commandString(const Json& cmd, const char* key) {
  return cmd.is_object() && cmd.contains(key) && cmd[key].is_string() ? cmd[key].get<std::string>()
                                                                      : "";
}

base::Duration commandSeconds(const Json& cmd, const char* key, base::Duration fallback) {
  if (!cmd.is_object() || !cmd.contains(key) || !cmd[key].is_number()) return fallback;
  double s = cmd[key].get<double>();
  if (!(s > 0)) return fallback;
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>(std::min(s, 1e7)));
}

base::Result<Json> evaluateInPage(const Tab& tab, const base::Context& ctx,
                                  const std::string& expression, bool console, bool awaitPromise) {
  Json params = {{"expression", expression}, {"returnByValue", true}};
  if (console) {
    params["objectGroup"] = "console";
    params["includeCommandLineAPI"] = true;
  }
  if (awaitPromise) params["awaitPromise"] = true;
  auto answer = cdpCall(tab, ctx, "Runtime.evaluate", std::move(params));
  if (!answer) return base::fail(answer.error());
  if (answer->contains("exceptionDetails")) {
    const auto& details = (*answer)["exceptionDetails"];
    std::string text = details.value("text", "script failed");
    if (details.contains("exception") && details["exception"].contains("description")) {
      text = details["exception"].value("description", text);
    }
    return base::fail(text);
  }
  const auto& result = answer->value("result", Json::object());
  return result.contains("value") ? result["value"] : Json(nullptr);
}

std::string commandText(const Json& cmd, const char* key) { return textOf(cmd, key); }

std::string explicitTabID(const Json& cmd) { return textOf(cmd, "tab_id"); }

std::string ownerKey(const std::string& owner, const std::string& conversation) {
  return owner + std::string(1, '\0') + conversation;
}

Json sessionErr(const base::Error& err) {
  if (err.is(kInterfaceProtected)) return interfaceRefusal();
  if (err.is(kChromeNotFound)) {
    return browserRefusal("chrome_not_found", "Google Chrome is not installed on this device.");
  }
  return browserRefusal("browser_disconnected", err.message());
}

Json tabLimitResult() {
  return browserRefusal(
      "tab_limit",
      fmt::format("You already have {} tabs open in this browser (the limit). Close the "
                  "ones you no longer need with user_browser_tabs(action=\"close\", "
                  "tab_id=...) — list them with user_browser_tabs(action=\"list\") — "
                  "then try again.",
                  kTabLimit));
}

// --- session ---

void browserController::Close() {
  // A gesture in flight stops, and none begins, until the browser is closed.
  auto endDrain = drainBrowserGesture();
  {
    std::lock_guard lock(mu);
    parked.clear();
    closeSession();
  }
  endDrain();
}

void browserController::forgetWebsiteHeadless() {
  std::lock_guard lock(mu);
  if (!session) websiteHeadless = false;
}

bool browserController::open() const {
  std::lock_guard lock(mu);
  return session != nullptr;
}

pid_t browserController::browserPid() const {
  std::lock_guard lock(mu);
  return session && session->process ? keptBrowserPid(session->process->pid()) : -1;
}

TabPtr browserController::rootTab() const {
  std::lock_guard lock(mu);
  if (!session) return nullptr;
  return session->rootCtx ? session->rootCtx : session->tabCtx;
}

const char* pageTextScript() { return kPageTextScript; }

void browserController::closeSession() {
  // Offload tabs live in the session's browser: they go first, with it.
  offload->closeAll();
  if (!session) return;
  auto s = std::move(session);
  TabPtr root = s->rootCtx ? s->rootCtx : s->tabCtx;
  if (root && !root->ctx->done()) gracefulClose(root, 3s);
  for (auto& [id, tab] : s->tabs) {
    if (tab->cancelable && tab->ctx != s->rootCtx) tab->ctx->cancel();
  }
  for (auto& tab : s->replaced) tab->cancel();
  if (s->helper) s->helper->cancel();
  if (s->tabCtx) s->tabCtx->cancel();
  if (root) root->cancel();
  if (s->process) {
    // Quitting takes a moment; whatever is left of the browser's group then ends.
    (void)s->process->waitFor(3000ms);
    (void)s->process->killGroup(SIGKILL);
    s->process->wait();
  }
}

base::Result<TabPtr> browserController::ensureSession() {
  std::lock_guard lock(mu);
  return ensureSessionLocked();
}

base::Result<TabPtr> browserController::ensureSessionLocked() {
  if (session && session->tabCtx && !session->tabCtx->ctx->done()) {
    const TabPtr& current = session->tabCtx;
    auto targets = liveTargets();
    const bool retiredRoot = session->rootRetired && current == session->rootCtx;
    if (targets && !retiredRoot && targets->contains(current->targetId)) return current;
    TabPtr root = session->rootCtx ? session->rootCtx : current;
    if (auto fresh = openTabContext(root, "", 5s)) {
      if (prepareTab(*fresh)) {
        session->replaced.push_back(current);
        session->tabCtx = *fresh;
        return *fresh;
      }
      (*fresh)->cancel();
    }
  }
  closeSession();
  return launchOrReattach();
}

base::Result<TabPtr> browserController::launchOrReattach() {
  if (quietBuild() && !(testHeadless && !testProfileDir.empty())) {
    return base::fail(
        "browser launch refused under test: set both testHeadless and testProfileDir");
  }
  const std::string profile = testProfileDir.empty() ? nimbrookBrowserProfileDir() : testProfileDir;
  if (profile.empty()) return base::fail("browser_profile_dir: no home folder");
  if (auto made = makePrivateDirs(profile); !made) {
    return base::fail(
        base::Error::wrap("browser_profile_dir: " + made.error().message(), made.error()));
  }
  std::string binary;
  if (testChromeBinary) {
    binary = *testChromeBinary;
  } else {
    const ChromeSearch search = chromeSearch();
    binary = search.binary;
    if (binary.empty() && search.snapOnly) {
      base::logf(
          "browser: Chromium is installed only as a snap; its confinement keeps it out of the "
          "agent profile under ~/.nimbrook, so it is not used. Install Chromium from the "
          "distribution's packages or Google Chrome.");
    }
  }
  if (binary.empty()) return base::fail(kChromeNotFound);
  const std::string path = websiteHeadless ? "website" : "browser";

  auto adopt = [&](Connection conn, bool headless) -> base::Result<TabPtr> {
    session = std::make_unique<browserSession>();
    session->process = std::move(conn.process);
    session->tabCtx = session->rootCtx = conn.root;
    session->headless = headless;
    session->path = path;
    // A browser just started can take a while before its first page answers.
    if (auto prepared = prepareTab(conn.root, 20s); !prepared) {
      closeSession();
      return base::fail(prepared.error());
    }
    installTabHelper(profile);
    return conn.root;
  };

  if (testProfileDir.empty()) {
    // The browser a former run left open is reached through its keeper, whose socket
    // only this user can reach.
    if (auto conn = connectChrome(profile, 10s)) {
      base::logf("browser: reattached to the agent Chrome a former run left open");
      return adopt(std::move(*conn), false);
    }
    if (auto holders = profileHolders(profile); !holders.empty()) {
      std::string list;
      for (pid_t pid : holders) list += (list.empty() ? "" : " ") + std::to_string(pid);
      base::logf("browser: reclaiming the agent profile from [%s]", list);
      endProcesses(holders);
    }
    removeStaleProfileLock(profile);
  }

  LaunchPlan plan;
  plan.binary = binary;
  plan.profileDir = profile;
  plan.headless = testHeadless;
  plan.website = websiteHeadless;
  plan.ignoreCert = testIgnoreCert;
  plan.noDisplay = !platform::displayAnswers();
  auto conn = launchChrome(plan, 20s);
  if (!conn) {
    return base::fail(
        base::Error::wrap("browser_launch_failed: " + conn.error().message(), conn.error()));
  }
  return adopt(std::move(*conn), testHeadless || websiteHeadless);
}

base::Status browserController::prepareTab(const TabPtr& tab, base::Duration limit) {
  if (auto guarded = installInterfaceGuard(tab, limit); !guarded) return guarded;
  auto ctx = base::withTimeout(tab->ctx, limit, base::Clock::real());
  auto focus =
      cdpCall(*tab, *ctx.context, "Emulation.setFocusEmulationEnabled", {{"enabled", true}});
  if (!focus) return base::fail(focus.error());
  return {};
}

base::Status browserController::installInterfaceGuard(const TabPtr& tab, base::Duration limit) {
  auto client = tab->client;
  const std::string sessionId = tab->sessionId;
  App* owner = app;
  tab->subscriptions.push_back(client->on(
      "Fetch.requestPaused", sessionId,
      [client, sessionId, owner](const Json& p, const std::string&) {
        const std::string id = p.value("requestId", "");
        const std::string url = p.contains("request") ? p["request"].value("url", "") : "";
        if (owner && protectedPortalURL(*owner, url)) {
          client->callAsync("Fetch.failRequest",
                            {{"requestId", id}, {"errorReason", "BlockedByClient"}}, sessionId,
                            nullptr);
        } else {
          client->callAsync("Fetch.continueRequest", {{"requestId", id}}, sessionId, nullptr);
        }
      }));
  tab->subscriptions.push_back(
      client->on("Page.javascriptDialogOpening", sessionId,
                 [client, sessionId, owner](const Json& p, const std::string&) {
                   if (p.value("type", "") != "alert") return;
                   if (owner && protectedPortalURL(*owner, p.value("url", ""))) return;
                   client->callAsync("Page.handleJavaScriptDialog", {{"accept", true}}, sessionId,
                                     nullptr, 3s);
                 }));
  auto ctx = base::withTimeout(tab->ctx, limit, base::Clock::real());
  for (auto& [method, params] : std::vector<std::pair<const char*, Json>>{
           {"Network.setBypassServiceWorker", {{"bypass", true}}},
           {"Network.setCacheDisabled", {{"cacheDisabled", true}}},
           {"Fetch.enable", Json::object()},
           // Dialog events arrive only with the page domain on.
           {"Page.enable", Json::object()}}) {
    if (auto done = cdpCall(*tab, *ctx.context, method, params); !done)
      return base::fail(done.error());
  }
  return {};
}

base::Status browserController::checkInterface(const Tab& tab, const base::Context& ctx) {
  auto tree = cdpCall(tab, ctx, "Page.getFrameTree");
  if (!tree) return base::fail(tree.error());
  if (!tree->contains("frameTree")) return base::fail("browser frame identity unavailable");
  if (app && frameTreeProtected(*app, (*tree)["frameTree"])) return base::fail(kInterfaceProtected);
  return {};
}

base::Status browserController::protectedRun(const Tab& tab, const base::Context& ctx,
                                             const std::function<base::Status()>& steps) {
  if (auto ok = checkInterface(tab, ctx); !ok) return ok;
  if (auto ok = steps(); !ok) return ok;
  return checkInterface(tab, ctx);
}

// --- tabs ---

std::optional<std::map<std::string, Json>> browserController::liveTargets() {
  TabPtr via = session->rootCtx ? session->rootCtx : session->tabCtx;
  if (!via || via->ctx->done() || via->client->closed()) return std::nullopt;
  auto targets = via->client->call("Target.getTargets", Json::object(), {}, 2s);
  if (!targets) return std::nullopt;
  std::map<std::string, Json> live;
  for (const auto& info : targets->value("targetInfos", Json::array())) {
    if (info.value("type", "") == "page") live[info.value("targetId", "")] = info;
  }
  return live;
}

std::optional<std::map<std::string, Json>> browserController::pruneTabs() {
  auto live = liveTargets();
  if (!live) return live;
  std::vector<std::string> gone;
  for (const auto& [id, tab] : session->tabs) {
    if (!live->contains(id)) gone.push_back(id);
  }
  for (const auto& id : gone) forgetTab(id);
  return live;
}

void browserController::forgetTab(const std::string& targetId) {
  auto found = session->tabs.find(targetId);
  if (found == session->tabs.end()) return;
  auto tab = found->second;
  session->tabs.erase(found);
  for (auto it = session->active.begin(); it != session->active.end();) {
    if (it->second != targetId) {
      ++it;
      continue;
    }
    auto nul = it->first.find('\0');
    const std::string owner = it->first.substr(0, nul);
    const std::string conversation = nul == std::string::npos ? "" : it->first.substr(nul + 1);
    const std::string next = latestTabExcept(owner, conversation, "");
    if (next.empty()) {
      it = session->active.erase(it);
    } else {
      it->second = next;
      ++it;
    }
  }
  if (tab->cancelable && tab->ctx != session->tabCtx && tab->ctx != session->rootCtx)
    tab->ctx->cancel();
}

std::string browserController::latestTabExcept(const std::string& owner,
                                               const std::string& conversation,
                                               const std::string& leaveOut) {
  std::string best;
  base::TimePoint bestUsed{};
  for (const auto& [id, tab] : session->tabs) {
    if (id == leaveOut || tab->owner != owner || tab->conversation != conversation) continue;
    if (best.empty() || tab->used > bestUsed) {
      best = id;
      bestUsed = tab->used;
    }
  }
  return best;
}

TabPtr browserController::unownedTab() {
  for (const TabPtr& candidate : {session->tabCtx, session->rootCtx}) {
    if (!candidate || candidate->targetId.empty()) continue;
    bool owned = std::any_of(session->tabs.begin(), session->tabs.end(), [&](const auto& e) {
      return !e.second->owner.empty() && e.second->ctx == candidate;
    });
    if (owned) continue;
    if (session->rootRetired && session->rootCtx &&
        candidate->targetId == session->rootCtx->targetId)
      continue;
    if (candidate->ctx->done() || agentTabGone(candidate).gone) continue;
    return candidate;
  }
  return nullptr;
}

std::shared_ptr<agentTab> browserController::claim(const TabPtr& ctx, std::shared_ptr<agentTab> tab,
                                                   const tabHint& hint) {
  if (!tab) {
    tab = std::make_shared<agentTab>();
    tab->ctx = ctx;
  }
  tab->owner = hint.owner;
  tab->conversation = hint.conversation;
  tab->opened = base::Clock::real().now();
  if (!ctx->targetId.empty()) session->tabs[ctx->targetId] = tab;
  return tab;
}

void browserController::activate(const std::shared_ptr<agentTab>& tab, const tabHint& hint) {
  // Without the tab helper filing fails and the tab keeps its group.
  if (!hint.groupKey.empty() && hint.groupKey != tab->groupKey && fileTab(tab->ctx, hint)) {
    tab->groupKey = hint.groupKey;
  }
  if (!hint.title.empty()) tab->groupTitle = hint.title;
  tab->restored = false;
  tab->used = base::Clock::real().now();
  if (!tab->ctx->targetId.empty()) {
    session->active[ownerKey(hint.owner, hint.conversation)] = tab->ctx->targetId;
  }
  if (session->tabCtx != tab->ctx) {
    session->tabCtx = tab->ctx;
    // Selected in its window; the window is neither raised nor focused.
    (void)helperCall("show", nullptr, {tab->ctx->targetId});
  }
}

std::shared_ptr<agentTab> browserController::openTab(const tabHint& hint) {
  TabPtr root = session->rootCtx ? session->rootCtx : session->tabCtx;
  // Through the helper the tab opens inside its conversation's group.
  Json opened;
  if (helperCall("open", &opened, {helperGroup(*session, hint)}) && opened.is_object() &&
      opened.value("targetId", Json()).is_string() && opened.value("groupId", Json()).is_number() &&
      !opened["targetId"].get<std::string>().empty()) {
    auto attached = openTabContext(root, opened["targetId"].get<std::string>(), 5s);
    if (!attached) {
      base::logf("browser: could not open a conversation tab: %v", attached.error().message());
    } else if (startTab(*attached)) {
      auto tab = std::make_shared<agentTab>();
      tab->ctx = *attached;
      tab->cancelable = true;
      const double groupId = opened["groupId"].get<double>();
      if (groupId >= 0 && !hint.groupKey.empty()) {
        session->groupIDs[hint.groupKey] = static_cast<int64_t>(groupId);
        tab->groupKey = hint.groupKey;
      }
      return tab;
    }
  }
  auto fresh = openTabContext(root, "", 5s);
  if (!fresh) {
    base::logf("browser: could not open a conversation tab: %v", fresh.error().message());
    return nullptr;
  }
  if (!startTab(*fresh)) return nullptr;
  auto tab = std::make_shared<agentTab>();
  tab->ctx = *fresh;
  tab->cancelable = true;
  return tab;
}

bool browserController::startTab(const TabPtr& tab) {
  if (auto prepared = prepareTab(tab); !prepared) {
    base::logf("browser: could not open a conversation tab: %v", prepared.error().message());
    tab->cancel();
    return false;
  }
  return true;
}

int browserController::ownedCount(const std::string& owner) const {
  return static_cast<int>(std::count_if(session->tabs.begin(), session->tabs.end(),
                                        [&](const auto& e) { return e.second->owner == owner; }));
}

std::vector<std::string> browserController::tabsOf(const std::string& owner) {
  std::lock_guard lock(mu);
  std::vector<std::string> ids;
  if (!session) return ids;
  for (const auto& [id, tab] : session->tabs) {
    if (tab->owner == owner) ids.push_back(id);
  }
  return ids;
}

std::optional<Json> browserController::aimTab(const std::optional<tabHint>& hint,
                                              const std::string& action) {
  if (!hint) return std::nullopt;
  // A website session holds the browser: its tab stays current and nobody claims it.
  if (website && !website->SessionID.empty()) return std::nullopt;
  if (action == "local_browser_navigate" || !hint->tabID.empty()) {
    if (!ensureSession()) return std::nullopt;
  }
  std::lock_guard lock(mu);
  if (!session || !session->tabCtx || session->tabCtx->ctx->done()) return std::nullopt;
  pruneTabs();
  std::shared_ptr<agentTab> chosen;
  if (!hint->tabID.empty()) {
    if (session->rootRetired && session->rootCtx && hint->tabID == session->rootCtx->targetId) {
      Json reply = browserRefusal(
          "tab_closed", "That tab is closed. List your tabs and capture the current page again.");
      reply["tab_id"] = hint->tabID;
      return reply;
    }
    auto found = session->tabs.find(hint->tabID);
    if (found == session->tabs.end() || found->second->owner != hint->owner) {
      return browserRefusal("no_such_tab",
                            "No open tab " + hint->tabID +
                                " of yours. Call user_browser_tabs(action=\"list\") to see "
                                "your tabs.");
    }
    chosen = found->second;
  }
  if (!chosen) {
    auto active = session->active.find(ownerKey(hint->owner, hint->conversation));
    if (active != session->active.end()) {
      if (auto found = session->tabs.find(active->second); found != session->tabs.end()) {
        chosen = found->second;
      }
    }
  }
  if (!chosen && ownedCount(hint->owner) < kTabLimit) {
    if (auto page = unownedTab()) chosen = claim(page, nullptr, *hint);
  }
  if (!chosen) {
    if (action != "local_browser_navigate") {
      const TabPtr current = session->tabCtx;
      for (const auto& [id, tab] : session->tabs) {
        if (tab->ctx == current && !tab->owner.empty() && tab->owner != hint->owner) {
          return browserRefusal("no_tab",
                                "You have no tab open in this browser yet. Open a page with "
                                "user_browser_navigate first.");
        }
      }
      return std::nullopt;
    }
    if (ownedCount(hint->owner) >= kTabLimit) return tabLimitResult();
    auto opened = openTab(*hint);
    if (!opened) return std::nullopt;
    chosen = claim(opened->ctx, opened, *hint);
  }
  activate(chosen, *hint);
  return std::nullopt;
}

void browserController::afterAction(const std::optional<tabHint>& hint, const std::string& action,
                                    Json& reply) {
  if (!hint || !reply.is_object()) return;
  if (reply.contains("url") && reply["url"].is_string() &&
      !reply["url"].get<std::string>().empty()) {
    std::lock_guard lock(mu);
    if (session && session->tabCtx) {
      for (auto& [id, tab] : session->tabs) {
        if (tab->ctx == session->tabCtx) addToHistory(*tab, reply["url"].get<std::string>());
      }
    }
  }
  if (action == "local_browser_status" || action == "local_browser_navigate") {
    mergeInto(reply, tabSummary(*hint));
    if (auto id = currentTabID(*hint); !id.empty()) reply["tab_id"] = id;
  }
}

// --- actions ---

Json browserController::status(const Json* cmd) {
  (void)cmd;
  TabPtr tab;
  {
    std::lock_guard lock(mu);
    if (session && session->tabCtx && !session->tabCtx->ctx->done()) tab = session->tabCtx;
  }
  Json reply = {{"ok", true}, {"active", tab != nullptr}, {"chrome_busy", false}};
  if (!tab) return reply;
  auto ctx = base::withTimeout(tab->ctx, 5s, base::Clock::real());
  std::pair<std::string, std::string> page;
  auto ran = protectedRun(*tab, *ctx.context, [&]() -> base::Status {
    auto read = locationAndTitle(*tab, *ctx.context);
    if (!read) return base::fail(read.error());
    page = *read;
    return {};
  });
  if (!ran) return sessionErr(ran.error());
  reply["url"] = page.first;
  reply["title"] = page.second;
  return reply;
}

Json browserController::navigate(const Json& cmd) {
  const std::string url = cmd.is_object() && cmd.contains("url") && cmd["url"].is_string()
                              ? cmd["url"].get<std::string>()
                              : "";
  if (app && protectedPortalURL(*app, url)) return interfaceRefusal();
  if (url.empty()) return browserRefusal("bad_request", "navigate requires url");
  auto tab = ensureSession();
  if (!tab) return sessionErr(tab.error());
  const TabPtr& t = *tab;
  auto ctx = base::withTimeout(t->ctx, commandSeconds(cmd, "timeout_s", 45s), base::Clock::real());
  bool download = false;
  auto loaded = protectedRun(*t, *ctx.context, [&]() -> base::Status {
    auto answer = cdpCall(*t, *ctx.context, "Page.navigate", {{"url", url}});
    if (!answer) return base::fail(answer.error());
    download = answer->value("isDownload", false);
    if (!download && answer->contains("errorText") &&
        !(*answer)["errorText"].get<std::string>().empty()) {
      return base::fail("navigation failed: " + (*answer)["errorText"].get<std::string>());
    }
    return {};
  });
  if (loaded && download) return {{"ok", true}, {"download", true}, {"url", url}};
  if (loaded && !(cmd.contains("wait_ready") && cmd["wait_ready"] == false)) {
    loaded = protectedRun(*t, *ctx.context, [&]() -> base::Status {
      // The document being replaced may answer for a moment; a script run while the
      // new one commits fails and is tried again.
      for (;;) {
        auto left =
            ctx.context->deadline() ? *ctx.context->deadline() - base::Clock::real().now() : 30s;
        auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min<base::Duration>(left, 30s));
        std::string script = kReadyScript;
        script.replace(script.find("%LIMIT%"), 7,
                       std::to_string(std::max<int64_t>(limit.count(), 0)));
        auto ready = evaluateInPage(*t, *ctx.context, script, false, true);
        if (ready) return {};
        if (ctx.context->done() || !ready.error().is(base::kDevToolsProtocolError)) {
          return base::fail(ready.error());
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  if (!loaded) {
    if (loaded.error().is(kInterfaceProtected)) return interfaceRefusal();
    return browserRefusal("navigate_timeout", loaded.error().message());
  }
  std::pair<std::string, std::string> page;
  auto read = protectedRun(*t, *ctx.context, [&]() -> base::Status {
    auto got = locationAndTitle(*t, *ctx.context);
    if (!got) return base::fail(got.error());
    page = *got;
    return {};
  });
  if (!read) return sessionErr(read.error());
  return {{"ok", true}, {"url", page.first}, {"title", page.second}};
}

Json browserController::readPage(const Json& cmd) {
  int64_t limit = 20000;
  if (cmd.is_object() && cmd.contains("max_chars") && cmd["max_chars"].is_number()) {
    double v = cmd["max_chars"].get<double>();
    if (v > 0) limit = static_cast<int64_t>(std::floor(std::min(v, 9e18)));
  }
  auto tab = ensureSession();
  if (!tab) return sessionErr(tab.error());
  const TabPtr& t = *tab;
  auto ctx = base::withTimeout(t->ctx, commandSeconds(cmd, "timeout_s", 30s), base::Clock::real());
  std::pair<std::string, std::string> page;
  std::string text;
  Json fields = Json::array();
  auto ran = protectedRun(*t, *ctx.context, [&]() -> base::Status {
    auto got = locationAndTitle(*t, *ctx.context);
    if (!got) return base::fail(got.error());
    page = *got;
    auto body = evaluateInPage(*t, *ctx.context, kPageTextScript, false);
    if (!body) return base::fail(body.error());
    text = body->is_string() ? body->get<std::string>() : "";
    auto listed = evaluateInPage(*t, *ctx.context, kFieldsScript, false);
    if (!listed) return base::fail(listed.error());
    if (listed->is_array()) fields = *listed;
    return {};
  });
  if (!ran) return browserRefusal("browser_disconnected", ran.error().message());
  if (static_cast<int64_t>(text.size()) > limit) text.resize(static_cast<size_t>(limit));
  return {{"ok", true},   {"url", page.first}, {"title", page.second},
          {"text", text}, {"fields", fields},  {"tab_id", t->targetId}};
}

Json browserController::screenshot(const Json& cmd) {
  int64_t quality = 70;
  if (cmd.is_object() && cmd.contains("quality") && cmd["quality"].is_number()) {
    double v = cmd["quality"].get<double>();
    if (v > 0) quality = static_cast<int64_t>(std::floor(std::min(v, 1e9)));
  }
  const bool fullPage = cmd.is_object() && cmd.value("full_page", Json(false)) == true;
  auto tab = ensureSession();
  if (!tab) return sessionErr(tab.error());
  const TabPtr& t = *tab;
  auto ctx = base::withTimeout(t->ctx, commandSeconds(cmd, "timeout_s", 30s), base::Clock::real());
  std::string data;
  Json viewport, content;
  const std::string format = fullPage && quality != 100 ? "jpeg" : "png";
  auto ran = protectedRun(*t, *ctx.context, [&]() -> base::Status {
    if (!fullPage) {
      auto ratio = evaluateInPage(*t, *ctx.context, "window.devicePixelRatio || 1", false);
      if (!ratio) return base::fail(ratio.error());
      double r = ratio->is_number() ? ratio->get<double>() : 0;
      auto metrics = cdpCall(*t, *ctx.context, "Page.getLayoutMetrics");
      if (!metrics) return base::fail(metrics.error());
      viewport = metrics->value("cssVisualViewport", Json());
      if (!viewport.is_object() || !(r > 0)) return base::fail("browser viewport unavailable");
      auto shot = cdpCall(*t, *ctx.context, "Page.captureScreenshot",
                          {{"fromSurface", true},
                           {"clip",
                            {{"x", viewport.value("pageX", 0.0)},
                             {"y", viewport.value("pageY", 0.0)},
                             {"width", viewport.value("clientWidth", 0.0)},
                             {"height", viewport.value("clientHeight", 0.0)},
                             {"scale", 1.0 / r}}}});
      if (!shot) return base::fail(shot.error());
      data = shot->value("data", "");
      return {};
    }
    auto metrics = cdpCall(*t, *ctx.context, "Page.getLayoutMetrics");
    if (!metrics) return base::fail(metrics.error());
    viewport = metrics->value("cssVisualViewport", Json());
    content = metrics->value("cssContentSize", Json());
    if (!viewport.is_object() || !content.is_object() || !(content.value("width", 0.0) > 0)) {
      return base::fail("full-page layout metrics unavailable");
    }
    auto shot = cdpCall(*t, *ctx.context, "Page.captureScreenshot",
                        {{"captureBeyondViewport", true},
                         {"fromSurface", true},
                         {"format", format},
                         {"quality", quality}});
    if (!shot) return base::fail(shot.error());
    data = shot->value("data", "");
    return {};
  });
  if (!ran) return browserRefusal("browser_disconnected", ran.error().message());
  auto bytes = base::base64Decode(data);
  if (!bytes)
    return browserRefusal("browser_disconnected", "screenshot: " + bytes.error().message());
  Json reply = {{"ok", true},
                {"image_b64", data},
                {"format", format},
                {"bytes", bytes->size()},
                {"tab_id", t->targetId}};
  if (fullPage) {
    auto width = imageWidth(*bytes);
    if (!width) return browserRefusal("screenshot_error", width.error().message());
    reply["actionable"] = false;
    reply["scroll_x"] = viewport.value("pageX", 0.0);
    reply["scroll_y"] = viewport.value("pageY", 0.0);
    reply["viewport"] = {{"w", viewport.value("clientWidth", 0.0)},
                         {"h", viewport.value("clientHeight", 0.0)}};
    reply["css_scale"] = static_cast<double>(*width) / content.value("width", 1.0);
  }
  return reply;
}

browserController::frontResult browserController::bringTabToFront() {
  TabPtr tab;
  {
    std::lock_guard lock(mu);
    if (session && session->tabCtx && !session->tabCtx->ctx->done()) tab = session->tabCtx;
  }
  frontResult result;
  if (!tab) return result;
  auto ctx = base::withTimeout(tab->ctx, 5s, base::Clock::real());
  auto bounds = [&]() -> std::optional<Json> {
    auto window = cdpCall(*tab, *ctx.context, "Browser.getWindowForTarget",
                          {{"targetId", tab->targetId}}, true);
    if (!window || !window->contains("bounds")) return std::nullopt;
    return *window;
  };
  if (auto window = bounds()) {
    if ((*window)["bounds"].value("windowState", "") == "minimized") {
      (void)cdpCall(
          *tab, *ctx.context, "Browser.setWindowBounds",
          {{"windowId", window->value("windowId", 0)}, {"bounds", {{"windowState", "normal"}}}},
          true);
      if (auto again = bounds()) window = again;
    }
    const Json& b = (*window)["bounds"];
    result.x = b.value("left", 0);
    result.y = b.value("top", 0);
    result.w = b.value("width", 0);
    result.h = b.value("height", 0);
    result.boundsKnown = result.w > 0 && result.h > 0;
  }
  result.ok = cdpCall(*tab, *ctx.context, "Page.bringToFront").has_value();
  return result;
}

std::optional<uint64_t> pickAgentBrowserWindow(const std::vector<agentWindow>& windows,
                                               const std::vector<pid_t>& pids, bool boundsKnown,
                                               int64_t x, int64_t y, int64_t w, int64_t h) {
  auto near = [](int64_t a, int64_t b) { return a - b <= 2 && b - a <= 2; };
  std::optional<uint64_t> best;
  int64_t bestArea = 0;
  for (const auto& win : windows) {
    if (std::find(pids.begin(), pids.end(), win.pid) == pids.end()) continue;
    if (boundsKnown && near(win.x, x) && near(win.y, y) && near(win.w, w) && near(win.h, h)) {
      return win.id;
    }
    const int64_t area = win.w * win.h;
    if (!best || area > bestArea) {
      best = win.id;
      bestArea = area;
    }
  }
  return best;
}

void browserController::raiseAgentBrowser() {
  const frontResult front = bringTabToFront();
  if (!front.ok || app == nullptr) return;
  auto desktop = app->rizodiv;
  if (!desktop) return;
  const std::vector<pid_t> holders = profileHolders(profileDir());
  // Every failure is ignored: the tab is already in front inside the browser.
  (void)desktop->focusPickedWindow(
      [&](const std::vector<screen::Window>& listed) -> std::optional<uint32_t> {
        std::vector<agentWindow> windows;
        windows.reserve(listed.size());
        for (const screen::Window& w : listed) {
          windows.push_back({w.ID, static_cast<pid_t>(w.PID), std::llround(w.Bounds.X),
                             std::llround(w.Bounds.Y), std::llround(w.Bounds.W),
                             std::llround(w.Bounds.H)});
        }
        auto id = pickAgentBrowserWindow(windows, holders, front.boundsKnown, front.x, front.y,
                                         front.w, front.h);
        if (!id) return std::nullopt;
        return static_cast<uint32_t>(*id);
      });
}

Json browserController::dispatchBrowserAction(const std::string& action, Json cmd) {
  if (action == "local_browser_navigate") {
    const std::string url = cmd.is_object() && cmd.contains("url") && cmd["url"].is_string()
                                ? cmd["url"].get<std::string>()
                                : "";
    if (!url.empty() && app) {
      if (!browserNavigable(*app, url)) {
        return browserRefusal(
            "url_not_allowed",
            "The agent's browser opens web pages, and files only inside the shared "
            "folders (and never a shielded one). Use read_file for anything else.");
      }
      auto target = browserNavigateTarget(*app, url);
      if (!target) {
        return browserRefusal(
            "url_not_allowed",
            "Could not open that file in the agent's browser: " + target.error().message());
      }
      cmd["url"] = *target;
    }
    Json reply = navigate(cmd);
    // Raising never changes the reply.
    if (cmd.value("bring_to_front", Json(false)) == true &&
        reply.value("ok", Json(false)) == true) {
      raiseAgentBrowser();
    }
    return reply;
  }
  if (action == "local_browser_read_page") return readPage(cmd);
  if (action == "local_browser_scroll") return scroll(cmd);
  if (action == "local_browser_select") return selectOption(cmd);
  if (action == "local_browser_key") return key(cmd);
  if (action == "local_browser_type") return typeText(cmd);
  if (action == "local_browser_screenshot") return screenshot(cmd);
  return browserRefusal("bad_request", "unknown_action: " + action);
}

void CancelBrowserGestures(App& app, const std::string& reason) {
  std::shared_ptr<browserController> controller;
  {
    std::lock_guard lock(app.mu);
    controller = app.browser;
  }
  if (controller) controller->cancelGesture(reason);
}

bool browserGrantActive(App& app) {
  return app.overrides &&
         (app.overrides->isActive("browser_control") || app.overrides->isActive("browser_js"));
}

}  // namespace rizodiv::browser
