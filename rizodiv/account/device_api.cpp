#include "rizodiv/account/device_api.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "base/utf8.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/auth_client.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/account/login.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/config.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/localrt/local_services.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/service_api.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::account {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

constexpr auto kDeviceTimeout = std::chrono::seconds(15);
constexpr size_t kDeviceAnswerBytes = size_t{1} << 20;
constexpr char kHereActive[] = "active";
constexpr char kHereNone[] = "none";

constexpr char kDeviceNotSignedIn[] = "This computer is not signed in.";
constexpr char kTokenNoLongerValid[] = "This computer's sign-in token is no longer valid.";
constexpr char kUnreadableAnswer[] = "The server sent an answer this app could not read.";
constexpr char kUseAccountToken[] =
    "This sign-in token works for one agent only. Generate a new sign-in token in the portal to "
    "share this computer with other agents.";

DeviceAgentsView failure(std::string code, std::string error) {
  DeviceAgentsView view;
  view.errorCode = std::move(code);
  view.error = std::move(error);
  return view;
}

bool failed(const DeviceAgentsView& view) { return !view.error.empty() || !view.errorCode.empty(); }

// A display name as it may be stored and shown.
std::string displayName(const std::string& name) {
  return localrt::serviceText(name, kDeviceNameRunes);
}

// --- Wire decoding: a member of the wrong type refuses the whole document ---

class wireReader {
 public:
  bool ok = true;
  std::string where;

  void str(const Json& o, const char* key, std::string& out) {
    check(base::readJsonString(o, key, out), key);
  }
  void flag(const Json& o, const char* key, bool& out) {
    check(base::readJsonBool(o, key, out), key);
  }
  // The member `key` when it is an object; null or absent give nothing.
  const Json* object(const Json& o, const char* key) { return member(o, key, &Json::is_object); }
  const Json* list(const Json& o, const char* key) { return member(o, key, &Json::is_array); }
  bool isObject(const Json& v, const char* what) {
    check(v.is_object(), what);
    return v.is_object();
  }

 private:
  const Json* member(const Json& o, const char* key, bool (Json::*is)() const noexcept) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    check(((*it).*is)(), key);
    return ok && ((*it).*is)() ? &*it : nullptr;
  }
  void check(bool good, const char* key) {
    if (!good && ok) {
      ok = false;
      where = key;
    }
  }
};

DeviceAgent agentFromWire(wireReader& r, const Json& a) {
  DeviceAgent agent;
  r.str(a, "slug", agent.slug);
  r.str(a, "name", agent.name);
  r.str(a, "status", agent.status);
  r.str(a, "avatar", agent.avatar);
  r.str(a, "here", agent.here);
  r.flag(a, "cli_allowed", agent.cliAllowed);
  r.flag(a, "preferred_here", agent.preferredHere);
  r.flag(a, "screen_control", agent.screenControl);  // absent stays true
  if (const Json* list = r.list(a, "elsewhere")) {
    for (const auto& e : *list) {
      if (!r.isObject(e, "elsewhere")) break;
      ElsewhereComputer computer;
      r.str(e, "name", computer.name);
      r.flag(e, "online", computer.online);
      computer.name = displayName(computer.name);
      agent.elsewhere.push_back(std::move(computer));
    }
  }
  agent.name = displayName(agent.name);
  return agent;
}

}  // namespace

base::Result<DeviceAgentsView> deviceViewFromWire(const Json& wire) {
  if (!wire.is_object()) return base::fail("the answer is not a JSON object");
  wireReader r;
  DeviceAgentsView view;
  if (const Json* d = r.object(wire, "device")) {
    r.str(*d, "device_id", view.device.deviceID);
    r.str(*d, "description", view.device.description);
    r.str(*d, "platform", view.device.platform);
    r.str(*d, "fingerprint", view.device.fingerprint);
    r.str(*d, "name", view.device.name);
    r.str(*d, "hostname", view.device.hostname);
    r.flag(*d, "online", view.device.online);
    view.device.name = displayName(view.device.name);
  }
  if (const Json* a = r.object(wire, "account")) r.str(*a, "email", view.email);
  if (const Json* agents = r.list(wire, "agents")) {
    for (const auto& a : *agents) {
      if (!r.isObject(a, "agents")) break;
      view.agents.push_back(agentFromWire(r, a));
    }
  }
  if (const Json* controlled = r.list(wire, "controlled_elsewhere")) {
    for (const auto& c : *controlled) {
      if (!r.isObject(c, "controlled_elsewhere")) break;
      ControlledElsewhereAgent agent;
      r.str(c, "slug", agent.slug);
      r.str(c, "name", agent.name);
      r.str(c, "controller_name", agent.controllerName);
      if (agent.slug.empty()) continue;
      agent.name = displayName(agent.name);
      agent.controllerName = displayName(agent.controllerName);
      view.controlledElsewhere.push_back(std::move(agent));
    }
  }
  if (!r.ok) return base::fail("field \"" + r.where + "\" has the wrong type");
  if (auto it = wire.find("local_services"); it != wire.end()) {
    view.localServices = localrt::localServiceListFromJson(*it).decls();
  }
  return view;
}

OJson toJson(const DeviceAgentsView& view) {
  OJson agents = OJson::array();
  for (const auto& a : view.agents) {
    OJson elsewhere = OJson::array();
    for (const auto& e : a.elsewhere) elsewhere.push_back({{"name", e.name}, {"online", e.online}});
    agents.push_back({{"slug", a.slug},
                      {"name", a.name},
                      {"status", a.status},
                      {"avatar", a.avatar},
                      {"here", a.here},
                      {"cliAllowed", a.cliAllowed},
                      {"preferredHere", a.preferredHere},
                      {"elsewhere", std::move(elsewhere)},
                      {"screenControl", a.screenControl}});
  }
  OJson controlled = OJson::array();
  for (const auto& c : view.controlledElsewhere) {
    controlled.push_back({{"slug", c.slug}, {"name", c.name}, {"controllerName", c.controllerName}});
  }
  const auto& d = view.device;
  return {{"device",
           {{"device_id", d.deviceID},
            {"description", d.description},
            {"platform", d.platform},
            {"fingerprint", d.fingerprint},
            {"name", d.name},
            {"hostname", d.hostname},
            {"online", d.online}}},
          {"account", {{"email", view.email}}},
          {"agents", std::move(agents)},
          {"controlledElsewhere", std::move(controlled)},
          {"error", view.error},
          {"errorCode", view.errorCode}};
}

// --- Refusals ---

DeviceAgentsView deviceHTTPError(int status, std::string_view body) {
  auto [code, sentence] = parseDeviceDetail(body);
  if (status == 401) return failure("unauthorized", sentence.empty() ? kTokenNoLongerValid : sentence);
  if (code.empty()) {
    std::string error = "The server refused the request (HTTP " + std::to_string(status) + ")";
    return failure("server_error", sentence.empty() ? error + "." : error + ": " + sentence);
  }
  if (sentence.empty()) return failure(code, "The server refused the request (" + code + ").");
  return failure(code, sentence);
}

namespace {

// --- Caching ---

enum class writeKind { kRead, kBindings, kIdentity };

struct requestStart {
  std::string server, token;
  uint64_t generation = 0;
  uint64_t bindingsRevision = 0;
  uint64_t identityRevision = 0;
  writeKind kind = writeKind::kRead;
  uint64_t number = 0;
};

requestStart beginDeviceRequest(App& app, const std::string& method, std::string_view path) {
  requestStart s;
  if (method == "PUT" && (path == service::kDeviceBindings ||
                          path == service::kDeviceBindingsScreenControl)) {
    s.kind = writeKind::kBindings;
  } else if (method == "PATCH" && path == service::kDeviceIdentity) {
    s.kind = writeKind::kIdentity;
  }
  std::lock_guard lock(app.mu);
  s.server = app.server;
  s.token = app.token.str();
  s.generation = app.cloudWebLoginGeneration;
  s.bindingsRevision = app.deviceBindingsRevision;
  s.identityRevision = app.deviceIdentityRevision;
  if (s.kind == writeKind::kBindings) s.number = ++app.deviceBindingsRequest;
  if (s.kind == writeKind::kIdentity) s.number = ++app.deviceIdentityRequest;
  return s;
}

// The answer of a read that raced a bindings write: the bindings stay as cached.
DeviceAgentsView keepDeviceBindings(DeviceAgentsView answer, const DeviceAgentsView& cached) {
  std::vector<DeviceAgent> agents;
  std::set<std::string> listed;
  for (auto& a : answer.agents) {
    listed.insert(a.slug);
    auto known = std::find_if(cached.agents.begin(), cached.agents.end(),
                              [&](const DeviceAgent& c) { return c.slug == a.slug; });
    if (known != cached.agents.end()) {
      a.here = known->here;
      a.preferredHere = known->preferredHere;
      a.cliAllowed = known->cliAllowed;
      a.screenControl = known->screenControl;
    } else {
      a.here = kHereNone;
      a.cliAllowed = false;
      a.preferredHere = false;
    }
    agents.push_back(std::move(a));
  }
  for (const auto& c : cached.agents) {
    if (!listed.contains(c.slug)) agents.push_back(c);
  }
  answer.agents = std::move(agents);
  return answer;
}

}  // namespace

void announceLocalServices(App& app, bool changed) {
  if (!changed || !app.apps) return;
  uint64_t gen = app.apps->scopeGeneration();
  OJson snapshot = OJson(localrt::toJson(localrt::localServicesSnapshot(app)));
  app.apps->publishView(gen, "local services",
                        [&] { emitUI(app, "local_http:changed", snapshot); });
}

namespace {

// Caches `view` (the caller holds the App mutex); answers (any changed, services changed).
std::pair<bool, bool> cacheLocked(App& app, const DeviceAgentsView& view) {
  app.deviceAgents = std::make_shared<DeviceAgentsView>(view);
  return rememberDeviceViewLocked(app, view);
}

void afterCaching(App& app, std::pair<bool, bool> changed) {
  if (changed.first) saveConfig(app);
  announceLocalServices(app, changed.second);
}

// (view to return, cached).
std::pair<DeviceAgentsView, bool> storeDeviceResponse(App& app, DeviceAgentsView answer,
                                                      const requestStart& s) {
  std::pair<bool, bool> changed;
  {
    std::lock_guard lock(app.mu);
    if (app.token.empty() || app.token != s.token || app.server != s.server ||
        app.cloudWebLoginGeneration != s.generation) {
      return {std::move(answer), false};
    }
    if (const auto& cached = app.deviceAgents) {
      if ((s.kind == writeKind::kBindings && s.number < app.deviceBindingsApplied) ||
          (s.kind == writeKind::kIdentity && s.number < app.deviceIdentityApplied)) {
        return {*cached, true};
      }
      if (s.kind != writeKind::kBindings && app.deviceBindingsRevision != s.bindingsRevision) {
        answer = keepDeviceBindings(std::move(answer), *cached);
      }
      if (s.kind != writeKind::kIdentity && app.deviceIdentityRevision != s.identityRevision) {
        answer.device.name = cached->device.name;
        answer.device.description = cached->device.description;
      }
    }
    if (s.kind == writeKind::kBindings) {
      app.deviceBindingsApplied = s.number;
      ++app.deviceBindingsRevision;
    } else if (s.kind == writeKind::kIdentity) {
      app.deviceIdentityApplied = s.number;
      ++app.deviceIdentityRevision;
    }
    changed = cacheLocked(app, answer);
  }
  afterCaching(app, changed);
  return {std::move(answer), true};
}

// Caches a pushed view while this computer is signed in (with `token`, when given).
bool storeDeviceAgents(App& app, const std::string& token, const DeviceAgentsView& view) {
  std::pair<bool, bool> changed;
  {
    std::lock_guard lock(app.mu);
    if (app.token.empty() || (!token.empty() && token != app.token)) return false;
    changed = cacheLocked(app, view);
  }
  afterCaching(app, changed);
  return true;
}

// The one HTTP path of the device operations. `body` is already encoded; empty:
// none.
DeviceAgentsView deviceRequest(App& app, const std::string& method, const std::string& path,
                               const std::optional<std::string>& body) {
  std::string_view bare = std::string_view(path).substr(0, path.find('?'));
  requestStart s = beginDeviceRequest(app, method, bare);
  if (s.server.empty() || s.token.empty()) return failure("unauthorized", kDeviceNotSignedIn);
  base::HttpRequest request;
  request.method = method;
  request.url = s.server + path;
  request.headers = {{"Authorization", "Bearer " + s.token}};
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  // Only so much of an answer is read; a longer one is judged by that part.
  request.maxResponseBytes = kDeviceAnswerBytes;
  request.truncateBody = true;
  auto response = nativeAuthDo(std::move(request), kDeviceTimeout);
  if (!response) return failure("network", response.error().message());
  if (response->status != 200) {
    // A refusal may quote the token it was sent: it is blanked before anything of
    // the answer is cut, logged or shown.
    const std::string answer = redactTokenIn(response->body, s.token);
    DeviceAgentsView refused = deviceHTTPError(response->status, answer);
    base::logf("device API %s %s: HTTP %d code=%q body=%s", method, std::string(bare),
               response->status, refused.errorCode, trimSentence(answer));
    return refused;
  }
  base::Result<DeviceAgentsView> view = base::fail("empty answer");
  if (auto parsed = base::parseJson(response->body); parsed) {
    view = deviceViewFromWire(*parsed);
  } else {
    view = base::fail(parsed.error());
  }
  if (!view) {
    base::logf("device API %s %s: unparseable answer: %v", method, std::string(bare),
               redactTokenIn(view.error().message(), s.token));
    return failure("bad_response", kUnreadableAnswer);
  }
  auto [answer, cached] = storeDeviceResponse(app, std::move(*view), s);
  if (!cached) {
    base::logf("device API %s %s: answer arrived for a session that is over — not cached", method,
               std::string(bare));
  }
  return answer;
}

bool legacyAgentToken(App& app) {
  return tokenKind(serverAndToken(app).second) == kTokenLegacyAgent;
}

// A hint failure with one of these codes will not get better by trying again.
bool spendsHint(const std::string& code) {
  return code == "unauthorized" || code == "unknown_agents" || code == "use_account_token" ||
         code == "token_bound_elsewhere";
}

}  // namespace

std::pair<bool, bool> rememberDeviceViewLocked(App& app, const DeviceAgentsView& view) {
  std::vector<permissions::computerAgentEntry> entries;
  for (const auto& a : view.agents) entries.push_back({a.slug, a.name, a.here});
  bool changed = permissions::rememberComputerAgentsLocked(
      app, view.error.empty() ? view.errorCode : view.error, entries);
  if (!failed(view)) {
    std::set<std::string> off;
    for (const auto& a : view.agents) {
      if (!a.screenControl) off.insert(a.slug);
    }
    if (off != app.screenOff) {
      app.screenOff = std::move(off);
      changed = true;
    }
  }
  bool services = localrt::rememberLocalServicesLocked(app, view.localServices);
  return {changed || services, services};
}

DeviceAgentsView ListDeviceAgents(App& app) {
  return deviceRequest(app, "GET",
                       std::string(service::kDeviceAgents) +
                           "?fingerprint=" + base::queryEscape(deviceFingerprint()),
                       std::nullopt);
}

DeviceAgentsView SetSharedAgents(App& app, const std::vector<std::string>& slugs) {
  if (legacyAgentToken(app)) return failure("use_account_token", kUseAccountToken);
  auto body = base::dumpJson(OJson{{"fingerprint", deviceFingerprint()}, {"agents", slugs}});
  if (!body) return failure("bad_request", body.error().message());
  return deviceRequest(app, "PUT", std::string(service::kDeviceBindings), *body);
}

DeviceAgentsView ShareAgent(App& app, const std::string& slug, bool on) {
  DeviceAgentsView current = ListDeviceAgents(app);
  if (failed(current)) return current;
  std::vector<std::string> wanted;
  for (const auto& a : current.agents) {
    if (a.here == kHereActive && a.slug != slug) wanted.push_back(a.slug);
  }
  if (on) wanted.push_back(slug);
  return SetSharedAgents(app, wanted);
}

DeviceAgentsView SetAgentScreenControl(App& app, const std::string& slug, bool allowed) {
  if (legacyAgentToken(app)) return failure("use_account_token", kUseAccountToken);
  auto body = base::dumpJson(
      OJson{{"fingerprint", deviceFingerprint()}, {"agent", slug}, {"allowed", allowed}});
  if (!body) return failure("bad_request", body.error().message());
  return deviceRequest(app, "PUT", std::string(service::kDeviceBindingsScreenControl), *body);
}

DeviceAgentsView SetComputerIdentity(App& app, const std::string& name,
                                     const std::string& description) {
  auto body = base::dumpJson(
      OJson{{"fingerprint", deviceFingerprint()}, {"name", name}, {"description", description}});
  if (!body) return failure("encode_error", body.error().message());
  return deviceRequest(app, "PATCH", std::string(service::kDeviceIdentity), *body);
}

// --- The push ---

void onDeviceBindings(App& app, const std::string& raw) {
  auto parsed = base::parseJson(raw);
  base::Result<DeviceAgentsView> view =
      parsed ? deviceViewFromWire(*parsed) : base::Result<DeviceAgentsView>(base::fail(parsed.error()));
  if (!view) {
    base::logf("device.bindings: ignoring a push this app could not read: %v",
               redactTokenIn(view.error().message(), serverAndToken(app).second));
    return;
  }
  if (auto ip = parsed->find("observed_ip"); ip != parsed->end() && ip->is_string()) {
    browser::setOffloadObservedIP(ip->get<std::string>());
  }
  if (!storeDeviceAgents(app, "", *view)) {
    base::logf("device.bindings: ignoring a push for a computer that is no longer signed in");
    return;
  }
  emitUI(app, "agents:changed", toJson(*view));
  maybeApplyAgentHint(app);
  if (app.apps) app.apps->cloudReady();
}

// --- The agent hint ---

void maybeApplyAgentHint(App& app) {
  std::string hint;
  {
    std::lock_guard lock(app.mu);
    if (app.agentHintApplied || app.agentHintRunning) return;
    TokenInfo info = describeToken(app.token.view(), app.clock->now());
    if (info.Kind != kTokenDevice || info.AgentHint.empty()) return;
    hint = info.AgentHint;
    app.agentHintRunning = true;
  }
  base::spawnTask("agent hint", [&app, hint] { applyAgentHint(app, hint); });
}

void applyAgentHint(App& app, const std::string& hint) {
  bool spent = false;
  DeviceAgentsView before = ListDeviceAgents(app);
  if (failed(before)) {
    spent = spendsHint(before.errorCode);
    base::logf("agent hint %q: could not read the agents (%s: %s) — %s", hint, before.errorCode,
               before.error,
               spent ? "the suggestion is spent" : "keeping the suggestion for the next sync");
  } else if (std::any_of(before.agents.begin(), before.agents.end(),
                         [](const DeviceAgent& a) { return a.here == kHereActive; })) {
    spent = true;
    base::logf("agent hint %q: skipped — an agent already uses this computer", hint);
  } else {
    DeviceAgentsView after = SetSharedAgents(app, {hint});
    spent = !failed(after) || spendsHint(after.errorCode);
    auto nameIn = [&](const DeviceAgentsView& view) {
      for (const auto& a : view.agents) {
        if (a.slug == hint) return a.name;
      }
      return std::string();
    };
    std::string name = nameIn(after);
    if (name.empty() || name == hint) name = nameIn(before);
    if (name.empty()) name = hint;
    if (after.errorCode.empty()) {
      base::logf("agent hint %q: %s can now use this computer", hint, name);
    } else {
      base::logf("agent hint %q: could not share (%s: %s) — %s", hint, after.errorCode, after.error,
                 spent ? "the suggestion is spent" : "keeping the suggestion for the next sync");
    }
    emitUI(app, "agents:hint_applied",
           OJson{{"slug", hint}, {"name", name}, {"ok", after.errorCode.empty()},
                 {"error", after.error}});
  }
  bool newlySpent = false;
  {
    std::lock_guard lock(app.mu);
    if (spent && !app.token.empty() && !app.agentHintApplied) {
      app.agentHintApplied = true;
      newlySpent = true;
    }
    app.agentHintRunning = false;
  }
  if (newlySpent) saveConfig(app);
}

}  // namespace rizodiv::account
