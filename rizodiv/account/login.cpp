#include "rizodiv/account/login.h"

#include <mutex>
#include <shared_mutex>

#include "base/go_format.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internal/deployment/url.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/adoption.h"
#include "rizodiv/account/auth_client.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/account/server_url.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/app.h"
#include "rizodiv/config.h"
#include "rizodiv/i18n.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/service_api.h"
#include "rizodiv/token_claims.h"

namespace rizodiv::account {
namespace {

// Bodies of refusals are read this far; the pairing answer is small.
constexpr size_t kErrorBodyLimit = size_t{1} << 20;
constexpr size_t kPairingBodyLimit = size_t{64} << 10;
constexpr size_t kSentenceRunes = 200;

std::string head(const std::string& body, size_t limit) {
  return body.substr(0, std::min(body.size(), limit));
}

std::string unreachable(App& app, const std::string& server, const base::Error& error) {
  return uiString(uiLang(app), kErrUnreachable, {{"server", server}, {"error", error.message()}});
}

std::string serverError(App& app, int status, std::string_view detail) {
  return uiString(
      uiLang(app), kErrServerError,
      {{"code", std::to_string(status)}, {"detail", std::string(base::trimSpace(detail))}});
}

base::HttpRequest bearerGet(const std::string& url, const std::string& token) {
  base::HttpRequest request;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}};
  return request;
}

std::string checkAccountToken(App& app, const std::string& server, const std::string& token) {
  auto response = nativeAuthDo(bearerGet(server + std::string(service::kDeviceAgents) +
                                             "?fingerprint=" + base::queryEscape(deviceFingerprint()),
                                         token),
                               kSignInTimeout);
  if (!response) return unreachable(app, server, response.error());
  if (response->status == 200) return "";
  const std::string body = head(response->body, kErrorBodyLimit);
  auto [code, sentence] = parseDeviceDetail(body);
  if (code == "token_bound_elsewhere") return loginText(app, kErrTokenBoundElsewhere);
  if (response->status == 404) return loginText(app, kErrServerTooOld);
  if (response->status == 401 || response->status == 403) {
    return sentence.empty() ? loginText(app, kErrTokenInvalid) : sentence;
  }
  return serverError(app, response->status, sentence.empty() ? trimSentence(body) : sentence);
}

std::string checkLegacyToken(App& app, const std::string& server, const std::string& token) {
  auto response =
      nativeAuthDo(bearerGet(server + std::string(service::kAgents), token), kSignInTimeout);
  if (!response) return unreachable(app, server, response.error());
  if (response->status == 401 || response->status == 403) return loginText(app, kErrTokenInvalid);
  if (response->status == 200) return "";
  return serverError(app, response->status, head(response->body, kErrorBodyLimit));
}

// A pairing code is only ever sent over TLS, or to this computer itself.
bool pairingServerAllowed(const std::string& server) {
  auto url = deployment::parseURL(server);
  if (!url || url->hostname.empty() || url->hasUser || !url->rawQuery.empty() || url->forceQuery ||
      url->hasFragment) {
    return false;
  }
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  return isLoopbackHost(url->hostname);
}

// The adoption of a finished attempt: refused when a newer one began meanwhile.
std::string adoptAttempt(App& app, const std::string& server, const std::string& token,
                         uint64_t generation) {
  if (adoptTokenGeneration(app, server, token, generation)) return "";
  return loginText(app, kErrPairingCancelled);
}

}  // namespace

std::string loginText(App& app, std::string_view key) { return uiString(uiLang(app), key); }

std::string trimSentence(std::string_view text) {
  std::string_view trimmed = base::trimSpace(text);
  if (base::countRunes(trimmed) <= kSentenceRunes) return std::string(trimmed);
  std::string out(base::trimSpace(base::cutRunes(trimmed, kSentenceRunes)));
  out += "…";
  return out;
}

std::pair<std::string, std::string> parseDeviceDetail(std::string_view body) {
  auto parsed = base::parseJsonObject(body);
  if (parsed) {
    const nlohmann::json& object = *parsed;
    auto detail = object.find("detail");
    const bool hasDetail =
        detail != object.end() && !detail->is_null() &&
        !(detail->is_string() && detail->get_ref<const std::string&>().empty()) &&
        !(detail->is_object() && detail->empty()) && !(detail->is_array() && detail->empty());
    if (hasDetail) {
      if (detail->is_object()) {
        const std::string code = base::jsonString(*detail, "code");
        std::string sentence = base::jsonString(*detail, "error");
        if (sentence.empty()) sentence = base::jsonString(*detail, "message");
        if (!code.empty() || !sentence.empty()) return {code, trimSentence(sentence)};
        return {"", ""};
      }
      if (detail->is_string()) return {"", trimSentence(detail->get<std::string>())};
      return {"", ""};
    }
    const std::string code = base::jsonString(object, "code");
    if (!code.empty()) return {code, trimSentence(base::jsonString(object, "error"))};
  }
  return {"", trimSentence(body)};
}

uint64_t beginNativeLogin(App& app) {
  std::unique_lock session(app.grantSession);
  std::lock_guard lock(app.mu);
  return ++app.cloudWebLoginGeneration;
}

bool nativeLoginCurrent(App& app, uint64_t generation) {
  std::lock_guard lock(app.mu);
  return app.cloudWebLoginGeneration == generation;
}

portalSessionAnswer fetchPortalSession(App& app, const std::string& server,
                                       const std::string& email, const std::string& password) {
  auto response = nativeAuthDo(
      jsonPost(server + std::string(service::kLogin), {{"email", email}, {"password", password}}),
      kSignInTimeout);
  if (!response) return {"", unreachable(app, server, response.error())};
  if (response->status == 401) return {"", loginText(app, kErrWrongPassword)};
  if (response->status == 200) {
    std::string token;
    auto answer = base::parseJsonObject(response->body);
    if (!answer || !base::readJsonString(*answer, "token", token) || token.empty()) {
      return {"", kInvalidServerAnswer};
    }
    return {token, ""};
  }
  return {"", serverError(app, response->status, head(response->body, kErrorBodyLimit))};
}

deviceTokenAnswer exchangeSessionForToken(App& app, const std::string& server,
                                          const std::string& sessionToken) {
  base::HttpRequest request =
      jsonPost(server + std::string(service::kDeviceToken), {{"scope", kTokenDevice}});
  request.headers.emplace_back("Authorization", "Bearer " + sessionToken);
  auto response = nativeAuthDo(std::move(request), kSignInTimeout);
  if (!response) return {"", unreachable(app, server, response.error()), false};
  const std::string body = head(response->body, kErrorBodyLimit);
  const int status = response->status;
  // What of a refusal goes to the log, the session token it may quote blanked
  // before the cut.
  auto logged = [&] {
    return trimSentence(head(redactTokenIn(response->body, sessionToken), kErrorBodyLimit));
  };
  if (status == 429 || status >= 500) {
    base::logf("device-token exchange: HTTP %d (server busy): %s", status, logged());
    return {"", uiString(uiLang(app), kErrServerBusy, {{"code", std::to_string(status)}}), false};
  }
  const std::string tooOld = loginText(app, kErrServerTooOld);
  if (status != 200) {
    base::logf("device-token exchange: HTTP %d: %s", status, logged());
    return {"", tooOld, true};
  }
  std::string token;
  auto answer = base::parseJsonObject(body);
  if (!answer || !base::readJsonString(*answer, "token", token) || token.empty()) {
    // A successful answer in a shape this build cannot read may still hold
    // a token, so only its size is logged.
    base::logf("device-token exchange: unreadable answer (%d bytes)", response->body.size());
    return {"", tooOld, true};
  }
  const std::string kind = tokenKind(token);
  if (kind != kTokenDevice) {
    // Never log the token itself: its kind and the answer's scope say enough.
    base::logf("device-token exchange: server returned a %q token (scope %q) — not storing it",
               kind, base::jsonString(*answer, "scope"));
    return {"", tooOld, true};
  }
  return {token, "", true};
}

std::string checkToken(App& app, const std::string& server, const std::string& token) {
  auto valid = validatedServerURL(server);
  if (!valid) return valid.error().message();
  const std::string kind = tokenKind(token);
  if (kind == kTokenDevice) return checkAccountToken(app, *valid, token);
  if (kind == kTokenLegacyAgent) return checkLegacyToken(app, *valid, token);
  return loginText(app, kErrNotSigninToken);
}

pairingAnswer redeemPairingCode(App& app, const std::string& server, const std::string& code) {
  if (!pairingServerAllowed(server)) return {"", loginText(app, kErrPairingServer)};
  const std::string failed = loginText(app, kErrPairingFailed);
  auto response = pairingAuthDo(jsonPost(server + std::string(service::kPairingRedeem),
                                         {{"fingerprint", deviceFingerprint()}, {"token", code}}));
  if (!response) return {"", failed};
  const std::string body = head(response->body, kPairingBodyLimit);
  auto answer = base::parseJsonObject(body);
  if (response->status == 200) {
    std::string token;
    std::string scope;
    if (!answer || !base::readJsonString(*answer, "token", token) ||
        !base::readJsonString(*answer, "scope", scope) || scope != kTokenDevice ||
        tokenKind(token) != kTokenDevice || decodeTokenClaims(token).Fp != deviceFingerprint()) {
      return {"", failed};
    }
    return {token, ""};
  }
  std::string refusal;
  if (answer) {
    auto detail = answer->find("detail");
    if (detail != answer->end() && detail->is_object()) refusal = base::jsonString(*detail, "code");
  }
  if (refusal == "pairing_expired" || refusal == "pairing_invalid") {
    return {"", loginText(app, kErrPairingExpired)};
  }
  if (refusal == "pairing_revoked" || refusal == "pairing_agent_unavailable") {
    return {"", loginText(app, kErrPairingRevoked)};
  }
  return {"", failed};
}

std::string LoginWithToken(App& app, const std::string& server, const std::string& token) {
  const uint64_t generation = beginNativeLogin(app);
  auto valid = validatedServerURL(server);
  if (!valid) return valid.error().message();
  std::string text(base::trimSpace(token));
  if (isPairingCode(text)) {
    auto redeemed = redeemPairingCode(app, *valid, text);
    if (!redeemed.sentence.empty()) return redeemed.sentence;
    text = std::move(redeemed.token);
  }
  if (!nativeLoginCurrent(app, generation)) return loginText(app, kErrPairingCancelled);
  if (std::string sentence = checkToken(app, *valid, text); !sentence.empty()) return sentence;
  return adoptAttempt(app, *valid, text, generation);
}

std::string LoginWithPassword(App& app, const std::string& server, const std::string& email,
                              const std::string& password) {
  const uint64_t generation = beginNativeLogin(app);
  auto valid = validatedServerURL(server);
  if (!valid) return valid.error().message();
  auto session = fetchPortalSession(app, *valid, email, password);
  if (!session.sentence.empty()) return session.sentence;
  if (!nativeLoginCurrent(app, generation)) return loginText(app, kErrPairingCancelled);
  auto exchanged = exchangeSessionForToken(app, *valid, session.sessionToken);
  if (!exchanged.sentence.empty()) return exchanged.sentence;
  return adoptAttempt(app, *valid, exchanged.token, generation);
}

std::string TestConnection(App& app) {
  auto [server, token] = serverAndToken(app);
  if (token.empty()) return kNotSignedIn;
  return checkToken(app, server, token);
}

nlohmann::json ListAgents(App& app) {
  std::string server, token;
  uint64_t generation = 0;
  {
    std::lock_guard lock(app.mu);
    server = app.server;
    token = app.token.str();
    generation = app.cloudWebLoginGeneration;
  }
  if (token.empty() || server.empty()) return nullptr;
  auto response =
      nativeAuthDo(bearerGet(server + std::string(service::kAgents), token), kSignInTimeout);
  if (!response || response->status != 200) return nullptr;
  nlohmann::json list = nlohmann::json::parse(response->body, nullptr, false);
  if (!list.is_array()) return nullptr;
  for (const auto& item : list) {
    if (!item.is_object()) return nullptr;
  }
  std::lock_guard lock(app.mu);
  if (app.cloudWebLoginGeneration != generation || app.server != server || app.token != token) {
    return nullptr;
  }
  return list;
}

void ResolveDevicePairing(App& app, bool approve, const std::string& fingerprint) {
  std::string pending;
  std::shared_ptr<wsWriter> writer;
  {
    std::lock_guard lock(app.mu);
    pending = std::exchange(app.pendingPairFingerprint, std::string());
    writer = app.ws;
  }
  if (!approve || pending.empty() || pending != fingerprint || !writer) return;
  auto message = base::dumpJson(
      nlohmann::json{{"type", std::string(msg::kPairApprove)}, {"fingerprint", pending}});
  if (message) writer->sendControl(std::move(*message));
}

}  // namespace rizodiv::account
