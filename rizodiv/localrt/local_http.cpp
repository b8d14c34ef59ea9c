#include "rizodiv/localrt/local_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/socket_owner.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "rizodiv/account/device_api.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/config.h"
#include "rizodiv/localrt/local_services.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::localrt {
namespace {

using namespace std::chrono_literals;

constexpr char kCodeBadRequest[] = "bad_request";
constexpr char kCodeTooLarge[] = "request_too_large";
constexpr char kCodeDisabled[] = "local_service_disabled";
constexpr char kCodeRateLimited[] = "rate_limited";
constexpr char kCodeResponseTooLarge[] = "response_too_large";
constexpr char kCodeTimeout[] = "local_service_timeout";
constexpr char kCodeUnreachable[] = "local_service_unreachable";
constexpr char kCodeServiceError[] = "local_service_error";
constexpr char kCodeOtherUser[] = "local_service_other_user";
constexpr char kOtherUserText[] =
    "Port {} on this computer is held by a program of another user; nothing was sent to it.";
constexpr char kLocalAppKindPrefix[] = "local_app:";

constexpr char kBadMethod[] = "method must be an HTTP method name of 1 to 16 letters.";
constexpr char kBadPort[] = "port must be a whole number from 1 to 65535.";
constexpr char kBadTarget[] =
    "target must be a path that starts with /, up to 8 KiB, with no spaces or control characters.";
constexpr char kBadTimeout[] = "timeout_s must be a number of seconds.";
constexpr char kBadBodyType[] = "body_b64 must be a string.";
constexpr char kBadBody[] = "body_b64 must be base64.";
constexpr char kBodyTooLarge[] = "The request body is larger than 8 MiB.";
constexpr char kRateLimitedText[] =
    "Too many requests to apps on this computer: at most 120 a minute. Try again in a minute.";
constexpr char kMasterOffText[] =
    "Agents are not allowed to reach apps on this computer. Turn this on in Nimbrook Rizodiv, "
    "under Settings > Local apps.";
constexpr char kPortNotAllowedText[] =
    "Port {} is not on the list of local apps agents may reach. Allow it in Nimbrook Rizodiv, "
    "under Settings > Local apps.";
constexpr char kPromptedText[] =
    "Port {} is not allowed yet. The owner has been asked on that computer to allow it; try again "
    "once they approve.";

nlohmann::json failure(std::string_view text, std::string_view code) {
  return {{"error", text}, {"code", code}};
}

// A JSON integer or finite floating-point value.
std::optional<double> numberValue(const nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<double>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return d;
  }
  return std::nullopt;
}

bool isLetters(std::string_view s) {
  return !s.empty() && s.size() <= 16 && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

bool validTarget(std::string_view t) {
  if (t.empty() || t.size() > kLocalHTTPMaxTarget || t.front() != '/') return false;
  return std::ranges::all_of(t, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != 0x7f;
  });
}

bool validHeaderValue(std::string_view v) {
  return std::ranges::none_of(v, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b <= 0x08) || (b >= 0x0a && b <= 0x1f) || b == 0x7f;
  });
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes a path may carry unescaped when it is sent as the caller wrote it.
bool validInEscapedPath(char c) {
  return isAlnum(c) || std::string_view("-_.~!$&'()*+,;=:@[]/%").find(c) != std::string_view::npos;
}

// Bytes a freshly escaped path leaves as they are.
bool keptInFreshPath(char c) {
  return isAlnum(c) || std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (keptInFreshPath(c)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The caller's header name with its first letter and each letter after "-"
// upper case and the rest lower case.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : base::asciiLower(c);
    upper = c == '-';
  }
  return out;
}

bool dropsCallerHeader(std::string_view name) {
  for (std::string_view n : {"host", "connection", "content-length", "transfer-encoding"}) {
    if (base::equalFold(name, n)) return true;
  }
  return false;
}

// The seconds of `d` in the shortest plain decimal form.
std::string secondsText(base::Duration d) {
  double s = std::chrono::duration<double>(d).count();
  return fmt::format("{}", s);
}

struct relayOutcome {
  nlohmann::json reply;
  size_t bodyLength = 0;
};

nlohmann::json transportFailure(const base::Context& relayCtx, const base::Error& err, int port,
                                base::Duration timeout) {
  auto ctxErr = relayCtx.err();
  if ((ctxErr && ctxErr->is(base::kDeadlineExceeded)) || err.code() == base::kHttpTimeoutCode) {
    return failure(fmt::format("The local app on port {} did not answer within {} s.", port,
                               secondsText(timeout)),
                   kCodeTimeout);
  }
  if (ctxErr) {
    return failure(
        fmt::format("The request was cancelled before the local app on port {} answered.", port),
        kCodeServiceError);
  }
  std::string what = "sent a reply that could not be read";
  if (err.code() == base::kHttpClosedEarlyCode) {
    what = "closed the connection before it finished answering";
  } else if (err.code() == base::kHttpConnectionResetCode) {
    what = "reset the connection";
  }
  return failure(fmt::format("The local app on port {} {}.", port, what), kCodeServiceError);
}

HeaderPairs responseHeaderPairs(const base::HttpHeaders& headers) {
  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& [name, value] : headers) canon.emplace_back(canonicalHeaderName(name), value);
  std::stable_sort(canon.begin(), canon.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return canon;
}

relayOutcome relayLocalHTTP(App& app, const base::ContextPtr& lane, const localHTTPRequest& req) {
  auto relay = base::withTimeout(lane ? lane : base::background(), req.timeout, *app.clock);
  struct cancelOnReturn {
    base::CancelFn fn;
    ~cancelOnReturn() { fn(); }
  } cancelGuard{relay.cancel};

  const std::string host = fmt::format("127.0.0.1:{}", req.port);
  base::HttpRequest http;
  http.method = req.method;
  http.requestTarget = loopbackRequestTarget(req.target);
  http.body = req.body;
  http.timeout = req.timeout;
  http.maxResponseBytes = kLocalHTTPMaxBody;
  http.maxHeaderBytes = kLocalHTTPMaxResponseHeaderBytes;
  http.bareHeaders = true;
  http.cancel = relay.context.get();
  http.headers.emplace_back("Host", host);
  HeaderPairs caller;
  for (const auto& [name, value] : req.headers) {
    if (dropsCallerHeader(name)) continue;
    caller.emplace_back(canonicalHeaderName(name), value);
  }
  std::stable_sort(caller.begin(), caller.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  http.headers.insert(http.headers.end(), caller.begin(), caller.end());
  // Keep-alives are off: the one connection closes after the answer.
  http.headers.emplace_back("Connection", "close");

  auto dialFailed = [](const base::Error& e) {
    return e.code() == base::kHttpConnectionRefusedCode || e.code() == base::kHttpConnectFailedCode;
  };
  auto send = [&app](const base::HttpRequest& r) {
    return app.localHTTP ? app.localHTTP->client.Do(r) : base::httpDo(r);
  };
  http.url = fmt::format("http://{}/", host);
  auto response = send(http);
  // Only a refused IPv4 connection is tried again on the IPv6 loopback.
  if (!response && response.error().code() == base::kHttpConnectionRefusedCode &&
      !relay.context->done()) {
    http.url = fmt::format("http://[::1]:{}/", req.port);
    auto second = send(http);
    if (second || !dialFailed(second.error())) response = std::move(second);
  }
  if (!response) {
    const auto& err = response.error();
    if (err.codeInChain() == base::kOtherUserListensCode) {
      return {failure(fmt::format(kOtherUserText, req.port), kCodeOtherUser), 0};
    }
    if (err.code() == base::kHttpBodyTooLargeCode) {
      return {failure("The local app answered with more than 8 MiB", kCodeResponseTooLarge), 0};
    }
    auto ctxErr = relay.context->err();
    if (dialFailed(err) && !ctxErr) {
      return {
          failure(fmt::format("Nothing is listening on 127.0.0.1:{}.", req.port), kCodeUnreachable),
          0};
    }
    return {transportFailure(*relay.context, err, req.port, req.timeout), 0};
  }
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : responseHeaderPairs(response->headers)) {
    headers.push_back({name, value});
  }
  const std::string body = response->status == 101 ? std::string() : response->body;
  return {{{"status", response->status},
           {"headers", std::move(headers)},
           {"body_b64", base::base64Encode(body)}},
          body.size()};
}

void logLocalHTTP(App& app, const nlohmann::json& reply, size_t bodyLength,
                  const permissions::grantRequester& who, const localHTTPRequest& req) {
  std::string path = req.port > 0 ? fmt::format("127.0.0.1:{}", req.port) : std::string();
  std::string request = std::string(base::trimSpace(req.method + " " + logPathOf(req.target)));
  std::string status, outcome;
  if (auto code = reply.find("code"); code != reply.end() && code->is_string()) {
    status = code->get<std::string>();
    outcome = status;
    if (auto reason = reply.find("reason"); reason != reply.end() && reason->is_string()) {
      outcome += " (" + reason->get<std::string>() + ")";
    }
  } else {
    int httpStatus = reply.value("status", 0);
    outcome = fmt::format("{}, {} B", httpStatus, bodyLength);
    status = httpStatus >= 400 ? fmt::format("HTTP {}", httpStatus) : "ok";
  }
  std::string detail = request.empty() ? outcome : request + " \u2192 " + outcome;
  addLogFullThumbWho(app, "local_http", path, status, detail, LogExtras{{}, {}, who});
}

nlohmann::json localHTTPDisabledResult(int port, const std::string& reason) {
  nlohmann::json out =
      failure(reason == kReasonMasterOff ? std::string(kMasterOffText)
                                         : fmt::format(fmt::runtime(kPortNotAllowedText), port),
              kCodeDisabled);
  out["reason"] = reason;
  out["port"] = port;
  return out;
}

}  // namespace

base::TimePoint localHTTPState::clock() const { return now ? now() : base::Clock::real().now(); }

bool localHTTPState::allow() {
  std::lock_guard lock(mu);
  const auto at = clock();
  std::erase_if(calls, [&](base::TimePoint t) { return !(t > at - 60s); });
  if (calls.size() >= kLocalHTTPCallsPerMinute) return false;
  calls.push_back(at);
  return true;
}

bool localHTTPState::shouldNotice(int port) {
  std::lock_guard lock(mu);
  const auto at = clock();
  std::erase_if(notices, [&](base::TimePoint t) { return !(t > at - 1h); });
  if (notices.size() >= 10) return false;
  if (auto it = noticeAt.find(port); it != noticeAt.end() && at - it->second < 1h) return false;
  noticeAt[port] = at;
  notices.push_back(at);
  return true;
}

bool isLocalHTTPToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return isAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

decodedBody decodeLocalHTTPBody(std::string_view text) {
  if (text.empty()) return {};
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Decoded size is known from the text length, so an oversized body is caught
  // before anything past the limit is decoded.
  for (auto decode : {&base::base64Decode, &base::base64RawStdDecode}) {
    size_t bound = clean.size() / 4 * 3 + (clean.size() % 4 ? 3 : 0);
    size_t pad = 0;
    for (size_t i = clean.size(); i > 0 && clean[i - 1] == '=' && pad < 2; --i) ++pad;
    if (bound - std::min(bound, pad) > kLocalHTTPMaxBody + 2) return {"", kCodeTooLarge};
    auto out = decode(clean);
    if (out && out->size() > kLocalHTTPMaxBody) return {"", kCodeTooLarge};
    if (out) return {std::move(*out), ""};
  }
  return {"", kCodeBadRequest};
}

std::pair<HeaderPairs, std::string> parseLocalHTTPHeaders(const nlohmann::json& value) {
  HeaderPairs out;
  if (value.is_null()) return {out, ""};
  if (!value.is_array()) return {{}, "headers must be a list of [name, value] pairs."};
  if (value.size() > kLocalHTTPMaxHeaders) return {{}, "headers has more than 100 pairs."};
  size_t total = 0;
  for (const auto& entry : value) {
    if (!entry.is_array() || entry.size() != 2)
      return {{}, "each header must be a [name, value] pair."};
    if (!entry[0].is_string() || !entry[1].is_string())
      return {{}, "a header name and value must be strings."};
    auto name = entry[0].get<std::string>();
    auto val = entry[1].get<std::string>();
    if (!isLocalHTTPToken(name)) return {{}, "a header name is not a valid HTTP header name."};
    if (!validHeaderValue(val)) return {{}, "a header value has a control character in it."};
    total += name.size() + val.size();
    if (total > kLocalHTTPMaxHeaderBytes) return {{}, "headers add up to more than 16 KiB."};
    out.emplace_back(std::move(name), std::move(val));
  }
  return {out, ""};
}

std::pair<localHTTPRequest, std::optional<nlohmann::json>> parseLocalHTTP(
    const nlohmann::json& cmd) {
  localHTTPRequest req;
  auto field = [&](const char* key) -> const nlohmann::json* {
    if (!cmd.is_object()) return nullptr;
    auto it = cmd.find(key);
    return it == cmd.end() ? nullptr : &*it;
  };
  const auto* method = field("method");
  if (!method || !method->is_string() || !isLetters(method->get<std::string>()))
    return {req, failure(kBadMethod, kCodeBadRequest)};
  req.method = method->get<std::string>();

  const auto* port = field("port");
  auto portNum = port ? numberValue(*port) : std::nullopt;
  if (!portNum || *portNum != std::trunc(*portNum) || *portNum < 1 || *portNum > 65535)
    return {req, failure(kBadPort, kCodeBadRequest)};
  req.port = static_cast<int>(*portNum);

  const auto* target = field("target");
  if (!target || !target->is_string() || !validTarget(target->get<std::string>()))
    return {req, failure(kBadTarget, kCodeBadRequest)};
  req.target = target->get<std::string>();

  if (const auto* headers = field("headers")) {
    auto [pairs, err] = parseLocalHTTPHeaders(*headers);
    if (!err.empty()) return {req, failure(err, kCodeBadRequest)};
    req.headers = std::move(pairs);
  }

  if (const auto* timeout = field("timeout_s"); timeout && !timeout->is_null()) {
    auto secs = numberValue(*timeout);
    if (!secs) return {req, failure(kBadTimeout, kCodeBadRequest)};
    if (*secs == 0) {
      req.timeout = 60s;
    } else if (*secs < 1) {
      req.timeout = 1s;
    } else if (*secs > 300) {
      req.timeout = 300s;
    } else {
      req.timeout =
          std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(*secs));
    }
  }

  if (const auto* body = field("body_b64"); body && !body->is_null()) {
    if (!body->is_string()) return {req, failure(kBadBodyType, kCodeBadRequest)};
    auto decoded = decodeLocalHTTPBody(body->get<std::string>());
    if (decoded.code == kCodeTooLarge) return {req, failure(kBodyTooLarge, kCodeTooLarge)};
    if (!decoded.code.empty()) return {req, failure(kBadBody, kCodeBadRequest)};
    req.body = std::move(decoded.bytes);
  }
  return {req, std::nullopt};
}

std::string loopbackRequestTarget(std::string_view target) {
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string out;
  auto decoded = base::percentDecode(path);
  if (decoded && std::ranges::all_of(path, validInEscapedPath)) {
    out = std::string(path);
  } else {
    out = escapePath(decoded ? *decoded : std::string(path));
  }
  if (q != std::string_view::npos) out += target.substr(q);
  return out;
}

std::string logPathOf(std::string_view target) {
  std::string_view cut = target.substr(0, target.find_first_of("?#"));
  std::string_view kept = base::cutRunes(cut, 200);
  return kept.size() < cut.size() ? std::string(kept) + "\u2026" : std::string(kept);
}

localHTTPDecision localHTTPDecisionFor(App& app, int port, const permissions::grantRequester& who) {
  bool off = false, declared = false, ticked = false;
  std::function<bool(int)> owner;
  {
    std::lock_guard lock(app.mu);
    off = app.localHTTPOff;
    declared = std::ranges::any_of(app.localServices,
                                   [&](const localServiceDecl& d) { return d.port == port; });
    if (declared) ticked = std::ranges::find(app.localHTTPPorts, port) != app.localHTTPPorts.end();
    owner = app.portOwner;
  }
  if (off) return {false, kReasonMasterOff};
  if (owner && owner(port)) return {true, ""};
  if (declared && ticked) return {true, ""};
  if (declared && !who.External() && app.overrides &&
      permissions::grantActive(app, kLocalAppKindPrefix + std::to_string(port))) {
    return {true, ""};
  }
  return {false, kReasonPortNotAllowed};
}

std::pair<std::string, std::string> localHTTPRefusedNotice(std::string who, std::string label,
                                                           int port, const std::string& reason) {
  if (who.empty()) who = "An agent";
  if (label.empty()) label = "a local app";
  std::string body =
      reason == kReasonMasterOff
          ? fmt::format(
                "{} tried to reach {} on port {}, but agents are switched off from "
                "reaching apps on this computer. Turn them on in Settings > Local apps.",
                who, label, port)
          : fmt::format("{} tried to reach {} on port {}. Allow it in Settings > Local apps.", who,
                        label, port);
  return {"Nimbrook Rizodiv \u2014 blocked", body};
}

std::optional<nlohmann::json> noteLocalHTTPRefused(App& app, int port, const std::string& reason,
                                                   bool mayAsk,
                                                   const permissions::grantRequester& who) {
  // An undeclared port is named by the app that holds it; a port that neither
  // a declaration nor an app names stays silent.
  auto label = localServiceLabel(app, port);
  const bool declared = label.has_value();
  if (!label) {
    std::string name = apps::appsRT(app)->appNameForPort(port);
    if (name.empty()) return std::nullopt;
    label = std::move(name);
  }
  if (!app.localHTTP || !app.localHTTP->shouldNotice(port)) return std::nullopt;
  // The grant opens declared ports only, so only they are asked for.
  if (reason == kReasonPortNotAllowed && declared && mayAsk && !who.External()) {
    permissions::grantRequester asker = who;
    if (asker.Kind == "agent" && asker.Name.empty() && !asker.AgentSlug.empty()) {
      asker.Name = permissions::agentDisplayName(app, asker.AgentSlug);
    }
    auto outcome = permissions::requestGrantPrompt(
        app, kLocalAppKindPrefix + std::to_string(port), {},
        fmt::format("{} (port {})", label->empty() ? "An app on this computer" : *label, port),
        base::Duration::zero(), asker, nullptr, std::nullopt);
    if (outcome.prompted) return permissions::grantExtra(app, true, outcome.id);
  }
  const std::string whoLabel = who.Label();
  emitUI(app, "local_http:refused",
         nlohmann::ordered_json{
             {"port", port}, {"label", *label}, {"reason", reason}, {"agent", whoLabel}});
  auto [title, body] = localHTTPRefusedNotice(whoLabel, *label, port, reason);
  permissions::notifyOS(app, title, body);
  return std::nullopt;
}

std::optional<std::string> localServiceLabel(App& app, int port) {
  std::lock_guard lock(app.mu);
  for (const auto& d : app.localServices) {
    if (d.port == port) return d.label.empty() ? d.name : d.label;
  }
  return std::nullopt;
}

bool appPortReserved(App& app, int port) {
  if (port == kReservedBuiltinPort) return true;
  std::lock_guard lock(app.mu);
  return std::ranges::any_of(app.localServices, [&](const localServiceDecl& d) {
    return d.port == port && d.source != kSourceApp;
  });
}

bool ownsPort(App& app, int port) {
  std::function<bool(int)> owner;
  {
    std::lock_guard lock(app.mu);
    owner = app.portOwner;
  }
  return owner && owner(port);
}

void SetLocalHTTPEnabled(App& app, bool on) {
  {
    std::lock_guard lock(app.mu);
    if (app.localHTTPOff == !on) return;
    app.localHTTPOff = !on;
  }
  saveConfig(app);
  account::announceLocalServices(app, true);
}

std::string SetLocalHTTPAllowed(App& app, int port, bool allowed) {
  if (port < 1 || port > 65535) return "That is not a port number.";
  const bool owned = ownsPort(app, port);
  bool changed = false;
  {
    std::lock_guard lock(app.mu);
    auto& list = app.localHTTPPorts;
    auto at = std::ranges::find(list, port);
    if (allowed) {
      if (!owned) {
        bool declared = std::ranges::any_of(
            app.localServices, [&](const localServiceDecl& d) { return d.port == port; });
        if (!declared) {
          return fmt::format(
              "Port {} is not one of the local apps your agents have asked to reach.", port);
        }
        if (at == list.end()) {
          list.push_back(port);
          std::ranges::sort(list);
          changed = true;
        }
      }
    } else if (at != list.end()) {
      list.erase(at);
      changed = true;
    }
  }
  if (changed) {
    saveConfig(app);
    account::announceLocalServices(app, true);
  }
  return {};
}

nlohmann::json executeLocalHTTP(App& app, const base::ContextPtr& ctx, const nlohmann::json& cmd) {
  const auto who = permissions::requesterFromCmd(cmd);
  auto [req, bad] = parseLocalHTTP(cmd);
  if (bad) {
    logLocalHTTP(app, *bad, 0, who, req);
    return *bad;
  }
  auto decision = localHTTPDecisionFor(app, req.port, who);
  if (!decision.allowed) {
    auto refusal = localHTTPDisabledResult(req.port, decision.reason);
    logLocalHTTP(app, refusal, 0, who, req);
    auto prompt = noteLocalHTTPRefused(app, req.port, decision.reason,
                                       !permissions::noPromptRequested(cmd), who);
    if (prompt && prompt->is_object()) {
      for (auto& [key, value] : prompt->items()) refusal[key] = value;
      refusal["error"] = fmt::format(fmt::runtime(kPromptedText), req.port);
    }
    return refusal;
  }
  if (!app.localHTTP || !app.localHTTP->allow()) {
    auto reply = failure(kRateLimitedText, kCodeRateLimited);
    logLocalHTTP(app, reply, 0, who, req);
    return reply;
  }
  auto outcome = relayLocalHTTP(app, ctx, req);
  logLocalHTTP(app, outcome.reply, outcome.bodyLength, who, req);
  return outcome.reply;
}

}  // namespace rizodiv::localrt
