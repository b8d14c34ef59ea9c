#include "rizodiv/account/cloud_web.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/go_format.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/private_file.h"
#include "internal/deployment/deployment.h"
#include "internal/deployment/url.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/auth_client.h"
#include "rizodiv/account/server_url.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/service_api.h"
#include "rizodiv/token_claims.h"
#include "rizodiv/webhost/frontend.h"
#include "rizodiv/webhost/origin_gate.h"

namespace rizodiv::account {
namespace {

// Larger files are not a session this program wrote.
constexpr size_t kCloudWebFileLimit = 1 << 20;

std::string normalized(const std::string& server) {
  return deployment::Current().NormalizeServer(server);
}

void removeCloudWebFile() {
  const std::string path = cloudWebPath();
  if (!path.empty()) ::unlink(path.c_str());
}

// The stored record {"server", "web"}; nothing when any field has the wrong type.
struct storedCloudWeb {
  std::string server;
  std::shared_ptr<cloudWebSession> web;
};

std::optional<storedCloudWeb> decodeStored(std::string_view text) {
  auto doc = base::parseJsonObject(text);
  if (!doc) return std::nullopt;
  storedCloudWeb stored;
  if (!base::readJsonString(*doc, "server", stored.server)) return std::nullopt;
  auto web = doc->find("web");
  if (web == doc->end() || web->is_null()) return stored;
  if (!web->is_object()) return std::nullopt;
  auto session = std::make_shared<cloudWebSession>();
  if (!base::readJsonString(*web, "token", session->token)) return std::nullopt;
  if (web->contains("user")) {
    // Parsed again keeping the order of its keys: the user object is kept as received.
    auto ordered = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    session->user = ordered["web"]["user"];
  }
  if (auto prefs = web->find("prefs"); prefs != web->end() && !prefs->is_null()) {
    if (!prefs->is_object()) return std::nullopt;
    for (const auto& [key, value] : prefs->items()) {
      if (!value.is_string()) return std::nullopt;
      session->prefs[key] = value.get<std::string>();
    }
  }
  stored.web = std::move(session);
  return stored;
}

std::string deviceClaim(std::string_view token) {
  auto payload = tokenPayload(token);
  if (!payload) return {};
  auto claim = payload->find("rizodiv_device_id");
  return claim != payload->end() && claim->is_string() ? claim->get<std::string>() : "";
}

}  // namespace

std::string httpStatusLine(int status) {
  // Every status with a registered phrase, so any refusal reads as its line.
  static const std::map<int, std::string_view> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = phrases.find(status);
  if (it == phrases.end()) return std::to_string(status);
  return base::sprintf("%d %s", status, it->second);
}

std::shared_ptr<cloudWebSession> cloudWebFromWire(const nlohmann::json& wire) {
  if (!wire.is_object()) return nullptr;
  auto session = std::make_shared<cloudWebSession>();
  if (!base::readJsonString(wire, "token", session->token) || session->token.empty()) {
    return nullptr;
  }
  if (auto user = wire.find("user"); user != wire.end()) {
    session->user = nlohmann::ordered_json::parse(user->dump(), nullptr, false);
  }
  if (auto prefs = wire.find("prefs"); prefs != wire.end() && prefs->is_object()) {
    for (const auto& [key, value] : prefs->items()) {
      if (value.is_string()) session->prefs[key] = value.get<std::string>();
    }
  }
  return session;
}

base::TimePoint jwtExpiry(std::string_view token) {
  auto payload = tokenPayload(token);
  if (!payload) return {};
  int64_t exp = 0;
  if (!base::readJsonInt64(*payload, "exp", exp) || exp == 0) return {};
  return base::TimePoint{} + std::chrono::seconds(exp);
}

int64_t jwtExpiryMillis(std::string_view token) {
  const base::TimePoint expiry = jwtExpiry(token);
  if (expiry == base::TimePoint{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(expiry.time_since_epoch()).count();
}

std::string cloudWebPath() {
  const std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/cloud-web.json";
}

std::shared_ptr<cloudWebSession> loadCloudWeb(const std::string& server, base::TimePoint now) {
  const std::string path = cloudWebPath();
  if (path.empty()) return nullptr;
  auto text = base::readFileCapped(path, kCloudWebFileLimit);
  if (!text) return nullptr;
  auto stored = decodeStored(*text);
  if (stored && stored->web && !stored->web->token.empty() &&
      normalized(stored->server) == normalized(server) && now < jwtExpiry(stored->web->token)) {
    // A session minted before this installation was known to the service: it is
    // not used, but kept, since the service may still scope it later.
    if (deviceClaim(stored->web->token).empty()) return nullptr;
    return stored->web;
  }
  removeCloudWebFile();
  return nullptr;
}

void takeUpStoredCloudWebLocked(App& app, const std::string& server) {
  app.cloudWeb = loadCloudWeb(server, app.clock->now());
  app.cloudWebServer = deployment::Current().NormalizeServer(server);
  syncPortalSessionLocked(app);
}

base::Status storeCloudWeb(const std::string& server, const cloudWebSession* session) {
  const std::string path = cloudWebPath();
  if (path.empty()) return {};
  if (!session) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::Error::fromErrno("remove " + path, errno));
    }
    return {};
  }
  nlohmann::ordered_json web = {{"token", session->token}, {"user", session->user}};
  if (!session->prefs.empty()) web["prefs"] = session->prefs;
  nlohmann::ordered_json doc = {{"server", normalized(server)}, {"web", std::move(web)}};
  auto text = base::dumpJson(doc);
  if (!text) return base::fail(text.error());
  return base::writePrivateFile(path, *text);
}

base::Result<std::string> renewCloudWebToken(const base::ContextPtr& ctx, const std::string& server,
                                             const std::string& token) {
  // The session token goes only where the sign-in token may go: over TLS, or in
  // plain http to this computer itself.
  base::HttpRequest request;
  request.method = "POST";
  request.url = normalized(server) + std::string(service::kWebSessionRefresh);
  if (auto allowed = credentialsMayGoTo(request.url, "cloud web renewal"); !allowed) {
    return base::fail(allowed.error());
  }
  request.headers = {{"Authorization", "Bearer " + token}};
  request.maxResponseBytes = kCloudWebRenewalLimit;
  request.truncateBody = true;
  request.cancel = ctx.get();
  auto response = nativeAuthDo(std::move(request), kAuthTimeout);
  if (!response) return base::fail(response.error());
  if (response->status == 401 || response->status == 403) {
    return base::fail(base::Error(kCloudWebEnded));
  }
  if (response->status != 200) return base::fail(base::Error(httpStatusLine(response->status)));
  auto answer = base::parseJsonObject(response->body);
  std::string fresh;
  if (!answer || !base::readJsonString(*answer, "token", fresh) || fresh.empty()) {
    return base::fail(base::Error(kNoRenewedToken));
  }
  return fresh;
}

bool swapCloudWeb(App& app, const std::shared_ptr<cloudWebSession>& expected,
                  std::shared_ptr<cloudWebSession> replacement) {
  std::lock_guard lock(app.mu);
  if (app.cloudWeb != expected) return false;
  app.cloudWeb = std::move(replacement);
  // A failed write keeps the old file; the session in memory stays current.
  (void)storeCloudWeb(app.server, app.cloudWeb.get());
  syncPortalSessionLocked(app);
  return true;
}

void keepCloudWebFresh(App& app) {
  bool idle = false;
  if (!app.cloudWebRenewing.compare_exchange_strong(idle, true)) return;
  struct clearOnExit {
    std::atomic<bool>& flag;
    ~clearOnExit() { flag.store(false); }
  } renewing{app.cloudWebRenewing};

  const std::string server = serverAndToken(app).first;
  std::shared_ptr<cloudWebSession> session;
  base::ContextPtr parent = base::background();
  {
    std::lock_guard lock(app.mu);
    session = app.cloudWeb;
    if (app.ctx && app.ctx->ctx) parent = app.ctx->ctx;
  }
  if (!session) return;
  const base::TimePoint expiry = jwtExpiry(session->token);
  // A token without a readable expiry counts as due.
  if (expiry != base::TimePoint{} && expiry - app.clock->now() > kCloudWebRenewWithin) return;

  auto limited = base::withTimeout(parent, kCloudWebRenewTimeout, *app.clock);
  auto fresh = renewCloudWebToken(limited.context, server, session->token);
  limited.cancel();
  if (!fresh) {
    if (fresh.error().message() == kCloudWebEnded) {
      base::logf("cloud portal: the session ended; the next visit asks for the browser");
      swapCloudWeb(app, session, nullptr);
    } else {
      base::logf("cloud portal: session not renewed yet: %v", fresh.error().message());
    }
    return;
  }
  auto renewed = std::make_shared<cloudWebSession>(*session);
  renewed->token = *fresh;
  if (!swapCloudWeb(app, session, std::move(renewed))) {
    base::logf(
        "cloud portal: signed out or in again while renewing — the renewed session is "
        "dropped");
  }
}

std::string ClearPortalCache(App& app) {
  std::string server;
  {
    std::lock_guard lock(app.mu);
    server = app.server;
  }
  const std::string portal = normalized(server);
  auto url = deployment::parseURL(portal);
  if (!url || url->hostname.empty()) return "no portal host";
  // The web view keeps its cached records per origin, port included.
  const std::string origin = webhost::originOf(portal);
  if (origin.empty()) return "no portal host";
  auto window = app.windowContext();
  const int64_t removed = window && window->frontend
                              ? window->frontend->clearPortalCache(origin, kPortalCacheClearLimit)
                              : webhost::Frontend::kPortalCacheNoWebView;
  if (removed == webhost::Frontend::kPortalCacheNoAnswer) return "WebKit did not answer in time";
  if (removed == webhost::Frontend::kPortalCacheNoWebView) return "no web view yet";
  if (removed < 0) return "nothing to clear on this platform";
  return base::sprintf("%d cached records removed", removed);
}

}  // namespace rizodiv::account
