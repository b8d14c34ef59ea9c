#include "rizodiv/account/website_policy.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "base/websocket.h"
#include "internal/deployment/deployment.h"
#include "platform/machine_id.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/device_api.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/account/server_url.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/account/website_events.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/service_api.h"
#include "rizodiv/token_claims.h"
#include "rizodiv/ui_events.h"
#include "rizodiv/webhost/frontend.h"

namespace rizodiv::account {
namespace {

using OJson = nlohmann::ordered_json;

constexpr auto kWebsiteClientTimeout = std::chrono::seconds(5);
constexpr auto kGateFresh = std::chrono::seconds(20);
constexpr auto kGateFreshPushed = std::chrono::seconds(360);
constexpr size_t kAnswerLimit = 1 << 20;
constexpr size_t kRefusalPeek = 4096;
constexpr size_t kRetirementBatch = 8;
constexpr size_t kStateFileLimit = 1 << 20;

std::string normalizedServer(const std::string& server) {
  return deployment::Current().NormalizeServer(server);
}

// The escaping of one path segment: unreserved characters and the delimiters
// "$&+:=@" stay; everything else is percent-encoded, the slash, "?", ";" and ","
// too, so that no server reads the segment as several or as carrying parameters.
std::string pathEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || std::string_view("-._~$&+:=@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The process-wide lock of the retirement queue.
std::mutex& retirementMu() {
  static std::mutex mu;
  return mu;
}

std::string dataFile(const char* name) {
  const std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/" + name;
}

// Whether two tokens belong to one account: the same "sub", or no "sub" on either.
bool sameSubject(std::string_view a, std::string_view b) {
  const std::string subA = decodeTokenClaims(a).Sub;
  const std::string subB = decodeTokenClaims(b).Sub;
  return subA.empty() || subB.empty() || subA == subB;
}

// Drops the web session; the caller holds the App mutex.
void dropCloudWebLocked(App& app) {
  app.cloudWeb.reset();
  (void)storeCloudWeb(app.server, nullptr);
  syncPortalSessionLocked(app);
}

bool sessionFitsLocked(const App& app, const WebsitePolicyView& policy) {
  if (!app.cloudWeb) return false;
  auto [device, version] = rizodivWebClaims(app.cloudWeb->token);
  return !device.empty() && device == policy.deviceID && version == policy.version;
}

base::Result<std::string> refusalText(int status, std::string_view body) {
  const std::string line = httpStatusLine(status);
  auto doc = base::parseJsonObject(body.substr(0, kRefusalPeek));
  if (doc) {
    auto detail = doc->find("detail");
    if (detail != doc->end()) {
      if (detail->is_string() && !detail->get<std::string>().empty()) {
        return base::fail(base::Error(detail->get<std::string>() + " (" + line + ")"));
      }
      if (detail->is_object()) {
        const std::string error = base::jsonString(*detail, "error");
        if (!error.empty()) return base::fail(base::Error(error + " (" + line + ")"));
      }
    }
  }
  return base::fail(base::Error("Website approval unavailable: " + line));
}

struct installationRecord {
  std::string server, deviceID, name, description;
};

std::optional<installationRecord> readInstallation() {
  const std::string path = websiteInstallationPath();
  if (path.empty()) return std::nullopt;
  auto text = base::readFileCapped(path, kStateFileLimit);
  if (!text) return std::nullopt;
  auto doc = base::parseJsonObject(*text);
  if (!doc) return std::nullopt;
  return installationRecord{base::jsonString(*doc, "server"), base::jsonString(*doc, "device_id"),
                            base::jsonString(*doc, "name"),
                            base::jsonString(*doc, "description")};
}

void writeInstallation(const installationRecord& record) {
  const std::string path = websiteInstallationPath();
  if (path.empty()) return;
  OJson doc = {{"server", record.server},
               {"device_id", record.deviceID},
               {"name", record.name},
               {"description", record.description}};
  if (auto text = base::dumpJson(doc)) (void)base::writePrivateFile(path, *text);
}

void revokeLocalRuntimeSession(App& app) {
  std::shared_ptr<localrt::localNimbrook> runtime;
  {
    std::lock_guard lock(app.mu);
    runtime = app.local;
  }
  if (!runtime) return;
  const nlohmann::json empty = nlohmann::json::object();
  (void)runtime->control("POST", "/v1/session/revoke", &empty, nullptr);
}

WebsitePolicyView notAllowed() {
  WebsitePolicyView view;
  view.role = "device_only";
  view.approvalStatus = "pending";
  return view;
}

}  // namespace

bool operator==(const WebsitePolicyView& a, const WebsitePolicyView& b) {
  return a.errorCode == b.errorCode && a.submitted == b.submitted && a.name == b.name &&
         a.description == b.description && a.deviceID == b.deviceID && a.role == b.role &&
         a.version == b.version && a.approvalStatus == b.approvalStatus &&
         a.requestedRole == b.requestedRole && a.allowed == b.allowed &&
         a.approvalURL == b.approvalURL && a.error == b.error;
}

OJson toJson(const WebsitePolicyView& view) {
  OJson out = OJson::object();
  if (!view.errorCode.empty()) out["errorCode"] = view.errorCode;
  if (view.submitted) out["submitted"] = true;
  out["name"] = view.name;
  out["description"] = view.description;
  out["device_id"] = view.deviceID;
  out["website_role"] = view.role;
  out["website_policy_version"] = view.version;
  out["approval_status"] = view.approvalStatus;
  out["requested_role"] = view.requestedRole;
  out["website_allowed"] = view.allowed;
  out["approval_url"] = view.approvalURL;
  if (!view.error.empty()) out["error"] = view.error;
  return out;
}

base::Result<WebsitePolicyView> websitePolicyFromWire(const nlohmann::json& wire) {
  if (!wire.is_object()) return base::fail("the website policy is not an object");
  WebsitePolicyView v;
  const bool ok = base::readJsonString(wire, "errorCode", v.errorCode) &&
                  base::readJsonBool(wire, "submitted", v.submitted) &&
                  base::readJsonString(wire, "name", v.name) &&
                  base::readJsonString(wire, "description", v.description) &&
                  base::readJsonString(wire, "device_id", v.deviceID) &&
                  base::readJsonString(wire, "website_role", v.role) &&
                  base::readJsonInt64(wire, "website_policy_version", v.version) &&
                  base::readJsonString(wire, "approval_status", v.approvalStatus) &&
                  base::readJsonString(wire, "requested_role", v.requestedRole) &&
                  base::readJsonBool(wire, "website_allowed", v.allowed) &&
                  base::readJsonString(wire, "approval_url", v.approvalURL) &&
                  base::readJsonString(wire, "error", v.error);
  if (!ok) return base::fail("the website policy has a field of the wrong type");
  return v;
}

bool websiteAllowedLocked(const App& app) {
  const WebsitePolicyView* p = app.websitePolicy.get();
  if (!p || !p->allowed || p->approvalStatus != "approved") return false;
  if (p->role != "full_access" && p->role != "assigned_agents") return false;
  if (p->deviceID.empty()) return false;
  const base::Duration age = app.clock->now() - app.websitePolicyChecked;
  if (age < kGateFresh) return true;
  return app.conn && app.cloudAcked && app.revokeHangup && age < kGateFreshPushed;
}

base::Status websiteRequestAt(const base::ContextPtr& ctx, const std::string& server,
                              const std::string& token, const std::string& method,
                              const std::string& path, const std::string& body,
                              nlohmann::json* out) {
  if (token.empty()) return base::fail(base::Error(kWebsiteSignInFirst));
  base::HttpRequest request;
  request.method = method;
  request.url = normalizedServer(server) + path;
  request.body = body;
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "application/json"}};
  request.timeout = kWebsiteClientTimeout;
  // Only so much of an answer is read: a longer refusal still says its status,
  // and a longer policy fails to decode.
  request.maxResponseBytes = kAnswerLimit;
  request.truncateBody = true;
  request.proxy = base::ProxyMode::kFromEnvironment;
  request.cancel = ctx.get();
  if (auto allowed = credentialsMayGoTo(request.url, "website approval"); !allowed) {
    return base::fail(allowed.error());
  }
  auto response = base::httpDo(request);
  // Every call stands alone on a fresh connection, so the retry of a GET needs no
  // idle connections closed first.
  if (!response && method == "GET" && !ctx->done()) response = base::httpDo(request);
  if (!response) return base::fail(response.error());
  if (response->status != 200) {
    // A refusal may quote the token it was sent: blanked before it is shown or
    // logged.
    auto refused = refusalText(response->status, redactTokenIn(response->body, token));
    return base::fail(refused.error());
  }
  auto doc = base::parseJson(response->body);
  if (!doc) return base::fail(doc.error());
  if (out) *out = std::move(*doc);
  return {};
}

base::Status websiteRequest(App& app, const base::ContextPtr& ctx, const std::string& method,
                            const std::string& path, const std::string& body,
                            nlohmann::json* out) {
  auto [server, token] = serverAndToken(app);
  return websiteRequestAt(ctx, server, token, method, path, body, out);
}

std::string websitePathSegment(std::string_view value) { return pathEscape(value); }

std::string websiteApprovalURL(const std::string& server, const std::string& deviceID) {
  return normalizedServer(server) + "/app/rizodiv-installations/" + pathEscape(deviceID);
}

std::string websiteInstallationPath() { return dataFile("website-installation.json"); }

WebsitePolicyView refreshWebsitePolicy(App& app, const base::ContextPtr& ctx) {
  uint64_t number = 0;
  std::string server, token;
  {
    std::lock_guard lock(app.mu);
    number = ++app.websitePolicyRequest;
    server = app.server;
    token = app.token.str();
  }
  retireStoredWebsiteSession(app, ctx);

  WebsitePolicyView v;
  nlohmann::json answer;
  auto fetched = websiteRequestAt(
      ctx, server, token, "GET",
      std::string(service::kWebsitePolicy) + "?fingerprint=" + base::queryEscape(deviceFingerprint()),
      "", &answer);
  if (fetched) {
    auto decoded = websitePolicyFromWire(answer);
    if (decoded) {
      v = std::move(*decoded);
    } else {
      fetched = base::fail(decoded.error());
    }
  }
  if (!fetched) {
    v = notAllowed();
    v.error = fetched.error().message();
  }

  const std::string normServer = normalizedServer(server);
  if (v.deviceID.empty()) {
    if (auto known = readInstallation(); known && normalizedServer(known->server) == normServer) {
      v.deviceID = known->deviceID;
      v.name = known->name;
      v.description = known->description;
    }
  }
  {
    std::lock_guard lock(app.mu);
    if (app.deviceAgents && !v.deviceID.empty() &&
        app.deviceAgents->device.deviceID == v.deviceID) {
      v.name = app.deviceAgents->device.name;
      v.description = app.deviceAgents->device.description;
    }
  }
  if (v.name.empty()) v.name = platform::hostName();
  if (fetched && !v.deviceID.empty()) {
    writeInstallation({normServer, v.deviceID, v.name, v.description});
  }
  v.approvalURL = websiteApprovalURL(server, v.deviceID);

  bool changed = false, dropped = false, differs = false;
  {
    std::lock_guard lock(app.mu);
    if (app.server != server || app.token != token) return notAllowed();
    if (app.websitePolicyApplied > number) {
      return app.websitePolicy ? *app.websitePolicy : WebsitePolicyView{};
    }
    app.websitePolicyApplied = number;
    const WebsitePolicyView before = app.websitePolicy ? *app.websitePolicy : WebsitePolicyView{};
    changed = !app.websitePolicy || before.deviceID != v.deviceID || before.version != v.version ||
              before.role != v.role || before.allowed != v.allowed;
    differs = !app.websitePolicy || !(before == v);
    app.websitePolicy = std::make_shared<WebsitePolicyView>(v);
    app.websitePolicyChecked = app.clock->now();
    if (!(websiteAllowedLocked(app) && sessionFitsLocked(app, v))) {
      dropped = app.cloudWeb != nullptr;
      dropCloudWebLocked(app);
    } else {
      // The portal scripts follow the gate.
      syncPortalSessionLocked(app);
    }
  }
  if (changed) revokeLocalRuntimeSession(app);
  if (dropped || differs) emitUI(app, kEventWebsitePolicy, toJson(v));
  if (fetched) pollWebsiteEvents(app, ctx);
  return v;
}

WebsitePolicyView WebsitePolicy(App& app) { return refreshWebsitePolicy(app, base::background()); }

WebsitePolicyView RequestWebsiteAccess(App& app, const std::string& role) {
  WebsitePolicyView view;
  if (tokenKind(serverAndToken(app).second) != "device") {
    view.errorCode = "use_account_token";
    view.error = kUseAccountTokenError;
    return view;
  }
  if (role != "assigned_agents" && role != "full_access") {
    view.error = kChooseRoleError;
    return view;
  }
  auto body = base::dumpJson(OJson{{"fingerprint", deviceFingerprint()}, {"requested_role", role}});
  auto sent = websiteRequest(app, base::background(), "POST", std::string(service::kWebsitePolicy),
                             body.value_or("{}"), nullptr);
  if (!sent) {
    view.error = sent.error().message();
    return view;
  }
  std::shared_ptr<portalWatch> portal;
  {
    std::lock_guard lock(app.mu);
    portal = app.portal;
  }
  if (portal) portal->wake.post();
  view = refreshWebsitePolicy(app, base::background());
  view.submitted = true;
  return view;
}

void OpenWebsiteApproval(App& app, const std::string& deviceID) {
  const std::string url = websiteApprovalURL(serverAndToken(app).first, deviceID);
  if (auto window = app.windowContext(); window && window->frontend) {
    if (auto opened = window->frontend->openURL(url); !opened) {
      base::logf("website: could not open the approval page: %s", opened.error().message());
    }
  }
}

base::Result<std::shared_ptr<cloudWebSession>> scopedCloudWeb(App& app,
                                                              const base::ContextPtr& ctx) {
  auto [server, token] = serverAndToken(app);
  const WebsitePolicyView policy = refreshWebsitePolicy(app, ctx);
  if (!policy.error.empty() && ctx->done()) return base::fail(base::Error(kScopedNoAnswer));
  if (!(policy.allowed && policy.approvalStatus == "approved")) {
    return base::fail(base::Error(kScopedNotApproved));
  }
  {
    std::lock_guard lock(app.mu);
    const std::string sub = decodeTokenClaims(app.token.view()).Sub;
    if (app.cloudWeb && app.server == server && app.token == token &&
        normalizedServer(server) == app.cloudWebServer && !sub.empty() &&
        decodeTokenClaims(app.cloudWeb->token).Sub == sub && websiteAllowedLocked(app) &&
        sessionFitsLocked(app, policy) &&
        jwtExpiry(app.cloudWeb->token) - app.clock->now() > std::chrono::seconds(60)) {
      return app.cloudWeb;
    }
  }
  auto body =
      base::dumpJson(OJson{{"fingerprint", deviceFingerprint()}, {"device_id", policy.deviceID}});
  nlohmann::json answer;
  auto got = websiteRequestAt(ctx, server, token, "POST", std::string(service::kRizodivSession),
                              body.value_or("{}"), &answer);
  if (!got) return base::fail(got.error());
  auto session = cloudWebFromWire(answer);
  if (!session) return base::fail(base::Error(kScopedNotScoped));
  auto [device, version] = rizodivWebClaims(session->token);
  if (device.empty() || device != policy.deviceID || version != policy.version) {
    return base::fail(base::Error(kScopedNotScoped));
  }
  return session;
}

std::pair<std::string, int64_t> rizodivWebClaims(std::string_view token) {
  auto payload = tokenPayload(token);
  if (!payload || !payload->is_object()) return {"", 0};
  std::string device;
  int64_t version = 0;
  if (!base::readJsonString(*payload, "rizodiv_device_id", device) ||
      !base::readJsonInt64(*payload, "rizodiv_policy_version", version)) {
    return {"", 0};
  }
  return {device, version};
}

std::string websiteRetirementPath() { return dataFile("website-session-retirement.json"); }

std::vector<quarantinedWebsiteToken> loadWebsiteRetirements() {
  std::vector<quarantinedWebsiteToken> queue;
  const std::string path = websiteRetirementPath();
  if (path.empty()) return queue;
  auto text = base::readFileCapped(path, kStateFileLimit);
  if (!text) return queue;
  auto doc = base::parseJson(*text);
  if (!doc || !doc->is_array()) return queue;
  for (const auto& entry : *doc) {
    if (!entry.is_object()) continue;
    quarantinedWebsiteToken item{base::jsonString(entry, "server"),
                                 base::jsonString(entry, "token")};
    if (!item.token.empty()) queue.push_back(std::move(item));
  }
  return queue;
}

void saveWebsiteRetirements(const std::vector<quarantinedWebsiteToken>& queue) {
  const std::string path = websiteRetirementPath();
  if (path.empty()) return;
  if (queue.empty()) {
    ::unlink(path.c_str());
    return;
  }
  OJson doc = OJson::array();
  for (const auto& item : queue) doc.push_back({{"server", item.server}, {"token", item.token}});
  if (auto text = base::dumpJson(doc)) (void)base::writePrivateFile(path, *text);
}

void queueWebsiteRetirement(const std::string& server, const std::string& token) {
  if (token.empty()) return;
  std::lock_guard lock(retirementMu());
  auto queue = loadWebsiteRetirements();
  const std::string norm = normalizedServer(server);
  for (const auto& item : queue) {
    if (item.server == norm && item.token == token) return;
  }
  queue.push_back({norm, token});
  saveWebsiteRetirements(queue);
}

void retryWebsiteRetirements(App& app, const base::ContextPtr& ctx) {
  std::lock_guard lock(retirementMu());
  auto [server, token] = serverAndToken(app);
  if (token.empty()) return;
  const std::string norm = normalizedServer(server);
  auto queue = loadWebsiteRetirements();
  std::vector<std::string> batch;
  for (const auto& item : queue) {
    if (batch.size() == kRetirementBatch) break;
    if (item.server == norm && sameSubject(item.token, token)) batch.push_back(item.token);
  }
  if (batch.empty()) return;
  auto body = base::dumpJson(OJson{{"fingerprint", deviceFingerprint()}, {"tokens", batch}});
  nlohmann::json ignored;
  auto sent = websiteRequestAt(ctx, server, token, "POST",
                               std::string(service::kRetireWebsiteSessions), body.value_or("{}"),
                               &ignored);
  if (!sent) {
    // Nor any of the sessions it was sent to retire.
    std::string why = sent.error().message();
    for (const std::string& retired : batch) why = redactTokenIn(why, retired);
    base::logf("website: retiring %d web sessions failed: %s", batch.size(), why);
    return;
  }
  const std::set<std::string> done(batch.begin(), batch.end());
  std::erase_if(queue, [&](const quarantinedWebsiteToken& item) {
    return item.server == norm && done.contains(item.token);
  });
  saveWebsiteRetirements(queue);
}

std::optional<quarantinedWebsiteToken> storedUnscopedWebsiteSession() {
  const std::string path = cloudWebPath();
  if (path.empty()) return std::nullopt;
  auto text = base::readFileCapped(path, kStateFileLimit);
  if (!text) return std::nullopt;
  auto doc = base::parseJsonObject(*text);
  if (!doc) return std::nullopt;
  auto web = doc->find("web");
  if (web == doc->end() || !web->is_object()) return std::nullopt;
  const std::string stale = base::jsonString(*web, "token");
  if (stale.empty() || !rizodivWebClaims(stale).first.empty()) return std::nullopt;
  return quarantinedWebsiteToken{base::jsonString(*doc, "server"), stale};
}

void quarantineStoredWebsiteSession() {
  auto stale = storedUnscopedWebsiteSession();
  if (!stale) return;
  queueWebsiteRetirement(stale->server, stale->token);
  ::unlink(cloudWebPath().c_str());
}

void retireStoredWebsiteSession(App& app, const base::ContextPtr& ctx) {
  quarantineStoredWebsiteSession();
  retryWebsiteRetirements(app, ctx);
}

void retireWebsiteTokens(App& app, const base::ContextPtr& ctx,
                         const std::vector<std::string>& tokens) {
  const std::string server = serverAndToken(app).first;
  for (const auto& token : tokens) queueWebsiteRetirement(server, token);
  retryWebsiteRetirements(app, ctx);
}

void closeWebsiteForRevocation(App& app, const nlohmann::json& event) {
  if (!event.is_object()) return;
  const std::string kind = base::jsonString(event, "event");
  if (kind != "revoked" && kind != "denied") return;
  const std::string device = base::jsonString(event, "device_id");
  WebsitePolicyView closed;
  {
    std::lock_guard lock(app.mu);
    if (device.empty() || !app.websitePolicy || device != app.websitePolicy->deviceID) return;
    if (auto version = event.find("website_policy_version");
        version != event.end() && version->is_number() &&
        version->get<double>() < static_cast<double>(app.websitePolicy->version)) {
      return;
    }
    closed = *app.websitePolicy;
    closed.allowed = false;
    closed.role = "device_only";
    closed.approvalStatus = "denied";
    app.websitePolicy = std::make_shared<WebsitePolicyView>(closed);
    dropCloudWebLocked(app);
  }
  emitUI(app, kEventWebsitePolicy, toJson(closed));
}

bool laneDropIsNetwork(const base::Error* err) {
  if (err == nullptr || err->codeInChain() == base::kWebSocketClosedCode) return false;
  if (err->codeInChain() == base::kWebSocketTimeoutCode) return true;
  for (const base::Error* e = err; e != nullptr; e = e->cause()) {
    if (e->sysErrno() != 0) return true;
  }
  return false;
}

}  // namespace rizodiv::account
