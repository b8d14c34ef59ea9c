#include "rizodiv/vault/vault_keys.h"

#include <algorithm>
#include <regex>
#include <set>

#include "base/go_format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/auth_client.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/credentials.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/ui_events.h"
#include "rizodiv/vault/vault.h"
#include "rizodiv/vault/vault_hosts.h"
#include "rizodiv/vault/vault_pin.h"
#include "rizodiv/vault/vault_services.h"
#include "rizodiv/vault/vault_store.h"

namespace rizodiv::vault {
namespace {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

constexpr size_t kMaxHosts = 20;
constexpr size_t kMinKey = 8;
constexpr size_t kMaxKey = 4096;
static_assert(kMaxKey <= kMaxCredentialBlob, "every key enrolment accepts must fit the key store");
constexpr size_t kMaxAnswer = 1 << 20;
// This platform's name as the page and the service read it.
constexpr char kPlatform[] = "linux";

constexpr char kNoVault[] = "This computer cannot hold keys.";
constexpr char kNotEnrolment[] = "That is not an enrolment.";
constexpr char kBadTicket[] = "The server's enrolment could not be used.";
constexpr char kTicketGone[] = "This enrolment is no longer open. Start it again from the portal.";
constexpr char kOtherServer[] =
    "This computer switched to another Nimbrook server. Start the enrolment again from the portal.";
constexpr char kNewKeyNotStored[] =
    "The new key could not be stored on this computer; the old key is still in use: %v";

bool lowerUUID(std::string_view s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return std::regex_match(s.begin(), s.end(), re);
}

bool goodScheme(const std::string& s) {
  static const std::regex re("^(bearer|basic|header:[A-Za-z0-9-]{1,64}|query:[A-Za-z0-9_.-]{1,64})$");
  return std::regex_match(s, re);
}

std::string joinHosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (const auto& h : hosts) {
    if (!out.empty()) out += ' ';
    out += h;
  }
  return out;
}

permissions::grantRequester thePerson() {
  permissions::grantRequester who;
  who.Kind = permissions::kRequesterKindUser;
  return who;
}

void activity(App& app, const std::string& action, const std::string& path, const std::string& detail,
              const permissions::grantRequester& who) {
  LogExtras extras;
  extras.requester = who;
  addLogFullThumbWho(app, action, path, "ok", detail, extras);
}

void changed(App& app, const std::string& secretID) {
  emitUI(app, "vault:changed", ojson{{"secret_id", secretID}});
}

// The status of a service answer; 0 for a failure that is not one.
int serviceStatus(const base::Error& e) {
  if (!e.code().starts_with("http:")) return 0;
  return std::atoi(e.code().c_str() + 5);
}

// The service's REST interface for vault keys. Only a call that reads an answer
// (`decode`) looks into a successful answer's body; for the others its status is
// the whole answer.
base::Result<json> vaultRequest(App& app, const std::string& method, const std::string& path,
                                const std::optional<ojson>& body, bool decode = false) {
  auto [server, token] = account::serverAndToken(app);
  if (token.empty()) return base::fail("This computer is not signed in to Nimbrook.");
  base::HttpRequest request;
  request.method = method;
  request.url = deployment::Current().NormalizeServer(server) + path;
  request.headers = {{"Authorization", "Bearer " + token}};
  if (body) {
    auto encoded = base::dumpJson(*body);
    if (!encoded) return base::fail(encoded.error());
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *encoded;
  }
  // A longer answer is read as its first MiB, whatever that makes of it.
  request.maxResponseBytes = kMaxAnswer;
  request.truncateBody = true;
  // A failure after the answer's head arrived is one of reading it, not of reaching Nimbrook.
  bool answered = false;
  request.onHeaders = [&answered](int status, const base::HttpHeaders&) {
    answered = status < 300 || status >= 400;  // a redirect is not the answer yet
  };
  auto response = account::nativeAuthDo(std::move(request), account::kAuthTimeout);
  if (!response) {
    return base::fail(base::errorf(
        answered ? "Nimbrook's answer could not be read: %v" : "Nimbrook could not be reached: %v",
        response.error()));
  }
  if (response->status != 200) {
    std::string message = "Nimbrook answered " + account::httpStatusLine(response->status);
    if (auto parsed = base::parseJson(response->body); parsed && parsed->is_object()) {
      auto detail = parsed->find("detail");
      if (detail != parsed->end() && detail->is_string() && !detail->get<std::string>().empty()) {
        message = detail->get<std::string>();
      } else if (detail != parsed->end() && detail->is_object()) {
        for (auto it = detail->begin(); it != detail->end(); ++it) {
          if (base::equalFold(it.key(), "message") && it->is_string() &&
              !it->get<std::string>().empty()) {
            message = it->get<std::string>();
          }
        }
      }
    }
    // The answer may quote the token it was sent: blanked before it is logged.
    return base::fail(
        base::Error(redactTokenIn(message, token), "http:" + std::to_string(response->status)));
  }
  if (!decode || response->body.empty()) return json();
  auto parsed = base::parseJson(response->body);
  if (!parsed) return base::fail(parsed.error());
  return *parsed;
}

ojson bindingBody(const vaultRecord& rec) {
  return {{"allowed_hosts", rec.AllowedHosts},
          {"key_fingerprint", rec.Fingerprint},
          {"protection", {{"mode", rec.Protected.Mode}, {"window", rec.Protected.Window}}}};
}

base::Result<std::shared_ptr<vault>> needVault(App& app) {
  auto v = currentVault(app);
  if (!v) return base::fail(kNoVault);
  return v;
}

std::shared_ptr<pinPrompt> currentPIN(App& app) {
  std::lock_guard lock(app.mu);
  return app.vaultPIN;
}

std::shared_ptr<VaultEnrollTicket> takeTicket(App& app, const std::string& ref) {
  std::lock_guard lock(app.mu);
  auto it = app.vaultTickets.find(ref);
  return it == app.vaultTickets.end() ? nullptr : it->second;
}

void forgetTicket(App& app, const std::string& ref) {
  std::lock_guard lock(app.mu);
  app.vaultTickets.erase(ref);
}

void takeBackEnrolledKey(vault& v, const std::string& secretID) {
  if (auto r = v.remove(secretID); !r) {
    base::logf("vault: enrolment refused and the key could not be taken back out: %v", r.error());
  }
}

// The kind of a JSON value as a decoding error names it.
const char* jsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

base::Error mistyped(const json& v, std::string_view field, std::string_view want) {
  return base::Error(
      base::sprintf("json: cannot unmarshal %s into the enrolment's field %s of type %s",
                    jsonKind(v), field, want));
}

// An absent or null member leaves `out` as it is, as a decoder of the ticket would.
base::Status readText(const json& o, const char* key, std::string_view field, std::string& out) {
  if (!o.contains(key) || o[key].is_null()) return {};
  if (!o[key].is_string()) return base::fail(mistyped(o[key], field, "string"));
  out = o[key].get<std::string>();
  return {};
}

base::Status readTexts(const json& o, const char* key, std::string_view field,
                       std::vector<std::string>& out) {
  if (!o.contains(key) || o[key].is_null()) return {};
  if (!o[key].is_array()) return base::fail(mistyped(o[key], field, "[]string"));
  for (const auto& e : o[key]) {
    if (!e.is_string()) return base::fail(mistyped(e, field, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

bool readText(const json& o, const char* key, std::string& out) {
  return readText(o, key, key, out).has_value();
}

bool readTexts(const json& o, const char* key, std::vector<std::string>& out) {
  return readTexts(o, key, key, out).has_value();
}

// Decodes the service's ticket; a member of the wrong type is the decoding error,
// named as it is. A null answer decodes to an empty ticket, which no check passes.
base::Result<VaultEnrollTicket> ticketFromWire(const json& o) {
  VaultEnrollTicket t;
  if (o.is_null()) return t;
  if (!o.is_object()) {
    return base::fail(base::sprintf("json: cannot unmarshal %s into the enrolment", jsonKind(o)));
  }
  for (auto r : {readText(o, "credential_ref", "credential_ref", t.CredentialRef),
                 readText(o, "label", "label", t.Label), readText(o, "scheme", "scheme", t.Scheme),
                 readText(o, "username", "username", t.Username),
                 readTexts(o, "allowed_hosts", "allowed_hosts", t.AllowedHosts),
                 readText(o, "status", "status", t.Status),
                 readText(o, "expires_at", "expires_at", t.ExpiresAt),
                 readText(o, "platform", "platform", t.Platform)}) {
    if (!r) return base::fail(r.error());
  }
  if (o.contains("scope") && !o["scope"].is_null()) {
    const json& s = o["scope"];
    if (!s.is_object()) return base::fail(mistyped(s, "scope", "object"));
    for (auto r : {readText(s, "company_id", "scope.company_id", t.Scope.CompanyID),
                   readText(s, "company_name", "scope.company_name", t.Scope.CompanyName),
                   readText(s, "project_id", "scope.project_id", t.Scope.ProjectID),
                   readText(s, "project_name", "scope.project_name", t.Scope.ProjectName),
                   readTexts(s, "agent_slugs", "scope.agent_slugs", t.Scope.AgentSlugs)}) {
      if (!r) return base::fail(r.error());
    }
  }
  return t;
}

ojson scopeJson(const vaultScope& s) {
  return {{"company_id", s.CompanyID},
          {"company_name", s.CompanyName},
          {"project_id", s.ProjectID},
          {"project_name", s.ProjectName},
          {"agent_slugs", s.AgentSlugs}};
}

}  // namespace

nlohmann::ordered_json toJson(const VaultEnrollTicket& t) {
  return {{"credential_ref", t.CredentialRef}, {"label", t.Label},
          {"scheme", t.Scheme},                {"username", t.Username},
          {"allowed_hosts", t.AllowedHosts},   {"scope", scopeJson(t.Scope)},
          {"status", t.Status},                {"expires_at", t.ExpiresAt},
          {"platform", t.Platform}};
}

nlohmann::ordered_json toJson(const VaultStatus& s) {
  return {{"supported", s.Supported},     {"platform", s.Platform},
          {"presence_builtin", s.PresenceBuiltIn}, {"pin_set", s.PINSet},
          {"keys", s.Keys},               {"tampered", s.Tampered},
          {"other_server", s.OtherServer}, {"seal_problem", s.SealProblem},
          {"audit_problem", s.AuditProblem}};
}

nlohmann::ordered_json toJson(const VaultActivity& a) {
  ojson entries = ojson::array();
  for (const auto& e : a.Entries) {
    ojson o;
    o["ts"] = base::formatRfc3339Nano(e.Time, /*utc=*/true);
    o["secret_id"] = e.SecretID;
    o["label"] = e.Label;
    auto put = [&](const char* k, const std::string& v) {
      if (!v.empty()) o[k] = v;
    };
    put("company_id", e.CompanyID);
    put("project_id", e.ProjectID);
    put("agent_slug", e.AgentSlug);
    put("conversation_id", e.ConversationID);
    put("method", e.Method);
    put("host", e.Host);
    put("path", e.Path);
    if (e.Status != 0) o["status"] = e.Status;
    if (e.ReqBytes != 0) o["req_bytes"] = e.ReqBytes;
    if (e.RespBytes != 0) o["resp_bytes"] = e.RespBytes;
    if (e.DurationMS != 0) o["duration_ms"] = e.DurationMS;
    o["outcome"] = e.Outcome;
    put("detail", e.Detail);
    entries.push_back(std::move(o));
  }
  return {{"entries", entries},
          {"chain",
           {{"ok", a.Chain.OK},
            {"lines", a.Chain.Lines},
            {"broken_at", a.Chain.BrokenAt},
            {"reason", a.Chain.Reason}}}};
}

base::Result<vaultProtection> protectionFromJson(const nlohmann::json& j) {
  vaultProtection p;
  if (j.is_null()) return p;
  if (!j.is_object() || !readText(j, "mode", p.Mode) || !readText(j, "window", p.Window)) {
    return base::fail("protection is none, or presence with each_use, 15m or 8h");
  }
  return p;
}

base::Result<VaultEnrollOptions> enrollOptionsFromJson(const nlohmann::json& j) {
  VaultEnrollOptions o;
  if (j.is_null()) return o;
  if (!j.is_object() || !readTexts(j, "allowed_hosts", o.AllowedHosts) ||
      !readText(j, "consent", o.Consent)) {
    return base::fail("the key's settings could not be read");
  }
  if (j.contains("protection")) {
    auto p = protectionFromJson(j["protection"]);
    if (!p) return base::fail(p.error());
    o.Protection = *p;
  }
  if (j.contains("limits") && !j["limits"].is_null()) {
    const json& l = j["limits"];
    if (!l.is_object()) return base::fail("limits are between 0 (none) and 10000 a minute, 1000000 a day");
    for (auto [key, out] : {std::pair{"per_minute", &o.Limits.PerMinute}, {"per_day", &o.Limits.PerDay}}) {
      if (!l.contains(key)) continue;
      auto n = base::jsonWholeNumber(l[key]);
      if (!n) return base::fail("limits are between 0 (none) and 10000 a minute, 1000000 a day");
      *out = *n;
    }
  }
  return o;
}

base::Result<std::vector<std::string>> vaultHosts(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : entries) {
    const std::string trimmed(base::trimSpace(raw));
    if (trimmed.empty()) continue;
    auto [canonical, ok] = vaultAllowedEntry(trimmed);
    if (!ok) {
      return base::fail(base::sprintf(
          "%q is not a host a key may be sent to (a wildcard covers one label: *.example.com "
          "covers api.example.com, not example.com or a.b.example.com)",
          trimmed));
    }
    if (seen.insert(canonical).second) out.push_back(canonical);
  }
  std::sort(out.begin(), out.end());
  if (out.empty() || out.size() > kMaxHosts) {
    return base::fail(base::sprintf("give between 1 and %d hosts", kMaxHosts));
  }
  return out;
}

base::Status vaultKeepsOwnHost(const std::vector<std::string>& ticketHosts,
                               const std::vector<std::string>& chosen) {
  std::vector<std::string> plain, wild;
  for (const auto& h : ticketHosts) (h.starts_with("*.") ? wild : plain).push_back(h);
  if (!plain.empty()) {
    for (const auto& h : plain) {
      if (!vaultHostAllowed(h, chosen)) {
        return base::fail(base::sprintf("Keep %s: it is where this entry sends its key.", h));
      }
    }
    return {};
  }
  for (const auto& w : wild) {
    if (std::find(chosen.begin(), chosen.end(), w) == chosen.end()) {
      return base::fail(base::sprintf("Keep %s: this entry sends its key to a host under it.", w));
    }
  }
  return {};
}

base::Result<vaultChoices> vaultOptions(const vaultProtection& protection, const std::string& consent,
                                        const vaultLimits& limits) {
  vaultChoices c{protection, consent, limits};
  if (c.protection.Mode.empty()) c.protection.Mode = "none";
  if (c.protection.Mode == "none") {
    c.protection.Window.clear();
  } else if (c.protection.Mode != "presence" ||
             (c.protection.Window != "each_use" && c.protection.Window != "15m" &&
              c.protection.Window != "8h")) {
    return base::fail("protection is none, or presence with each_use, 15m or 8h");
  }
  if (c.consent.empty()) c.consent = "none";
  if (c.consent != "none" && c.consent != "once_per_agent_per_day" && c.consent != "each_use") {
    return base::fail("consent is none, once_per_agent_per_day or each_use");
  }
  if (c.limits.PerMinute < 0 || c.limits.PerMinute > 10000 || c.limits.PerDay < 0 ||
      c.limits.PerDay > 1000000) {
    return base::fail("limits are between 0 (none) and 10000 a minute, 1000000 a day");
  }
  return c;
}

base::Result<std::string> vaultKey(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  if (t.size() < kMinKey || t.size() > kMaxKey) {
    return base::fail(base::sprintf("a key is between %d and %d characters", kMinKey, kMaxKey));
  }
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return base::fail("the key has a line break or a control character in it");
  }
  return std::string(t);
}

base::Result<std::string> vaultSecretPath(const std::string& secretID, const std::string& verb) {
  if (!lowerUUID(secretID)) return base::fail("That is not a key on this computer.");
  return "/api/device/vault/secrets/" + secretID + "/" + verb;
}

base::Result<VaultEnrollTicket> VaultBeginEnroll(App& app, const std::string& ref) {
  if (auto v = needVault(app); !v) return base::fail(v.error());
  if (!lowerUUID(ref)) return base::fail(kNotEnrolment);
  const std::string server = account::serverAndToken(app).first;
  auto wire =
      vaultRequest(app, "GET", "/api/device/vault/enroll/" + ref, std::nullopt, /*decode=*/true);
  if (!wire) return base::fail(wire.error());
  auto ticket = ticketFromWire(*wire);
  if (!ticket) return base::fail(ticket.error());
  ticket->origin = vaultServerOrigin(server);
  auto hosts = vaultHosts(ticket->AllowedHosts);
  if (ticket->CredentialRef != ref || ticket->Status != "pending" || !goodScheme(ticket->Scheme) ||
      ticket->Scope.CompanyID.empty() || ticket->origin.empty() || !hosts) {
    return base::fail(kBadTicket);
  }
  ticket->AllowedHosts = *hosts;
  ticket->Platform = kPlatform;
  std::lock_guard lock(app.mu);
  app.vaultTickets[ref] = std::make_shared<VaultEnrollTicket>(*ticket);
  return *ticket;
}

void VaultCancelEnroll(App& app, const std::string& ref) { forgetTicket(app, ref); }

base::Result<vaultRecord> VaultSubmitEnroll(App& app, const std::string& ref, std::string keyText,
                                            const VaultEnrollOptions& options) {
  zeroOnExit typedWiper{keyText};
  auto v = needVault(app);
  if (!v) return base::fail(v.error());
  auto ticket = takeTicket(app, ref);
  if (!ticket) return base::fail(kTicketGone);
  if (vaultServerOrigin(account::serverAndToken(app).first) != ticket->origin) {
    forgetTicket(app, ref);
    return base::fail(kOtherServer);
  }
  std::vector<std::string> hosts = ticket->AllowedHosts;
  if (!options.AllowedHosts.empty()) {
    auto chosen = vaultHosts(options.AllowedHosts);
    if (!chosen) return base::fail(chosen.error());
    hosts = *chosen;
  }
  if (auto keeps = vaultKeepsOwnHost(ticket->AllowedHosts, hosts); !keeps) return base::fail(keeps.error());
  auto choices = vaultOptions(options.Protection, options.Consent, options.Limits);
  if (!choices) return base::fail(choices.error());
  auto key = vaultKey(keyText);
  if (!key) return base::fail(key.error());
  zeroOnExit keyWiper{*key};

  vaultRecord rec;
  rec.SecretID = permissions::newGrantID();
  rec.Label = ticket->Label;
  rec.Scheme = ticket->Scheme;
  rec.Username = ticket->Username;
  rec.AllowedHosts = hosts;
  rec.Scope = ticket->Scope;
  rec.Limits = choices->limits;
  rec.Consent = choices->consent;
  rec.Protected = choices->protection;
  rec.CredentialRef = ticket->CredentialRef;
  rec.Origin = ticket->origin;
  auto stored = (*v)->add(*key, rec);
  if (!stored) {
    return base::fail(base::errorf("The key could not be stored on this computer: %v", stored.error()));
  }
  rec = *stored;

  ojson completion = {{"secret_id", rec.SecretID},
                      {"scheme", rec.Scheme},
                      {"allowed_hosts", rec.AllowedHosts},
                      {"scope", {{"company_id", rec.Scope.CompanyID}, {"project_id", rec.Scope.ProjectID}}},
                      {"key_fingerprint", rec.Fingerprint},
                      {"protection", {{"mode", rec.Protected.Mode}, {"window", rec.Protected.Window}}}};
  auto done = vaultRequest(app, "POST", "/api/device/vault/enroll/" + ref + "/complete", completion);
  if (!done) {
    const int status = serviceStatus(done.error());
    if (status >= 400 && status <= 499) {
      takeBackEnrolledKey(**v, rec.SecretID);
      forgetTicket(app, ref);
      return base::fail(done.error());
    }
    auto path = vaultSecretPath(rec.SecretID, "update");
    auto probe = vaultRequest(app, "POST", *path, bindingBody(rec));
    const bool notBound = !probe && serviceStatus(probe.error()) == 404;
    if ((!probe && !notBound) || (notBound && status < 500)) {
      base::logf(
          "vault: enrolment %s: the completion failed (%v) and whether the server bound %s could "
          "not be confirmed: %s",
          ref, done.error(), rec.SecretID,
          notBound ? std::string("the server did not answer") : probe.error().message());
      forgetTicket(app, ref);
      changed(app, rec.SecretID);
      return base::fail(base::errorf(
          "The key is on this computer, but Nimbrook could not confirm it was saved (%v). Check the "
          "Keys view and the portal before adding it again.",
          done.error()));
    }
    if (notBound) {
      takeBackEnrolledKey(**v, rec.SecretID);
      return base::fail(done.error());
    }
    base::logf("vault: enrolment %s: the completion's reply was lost (%v), but the server holds the key's binding",
               ref, done.error());
  }
  forgetTicket(app, ref);
  activity(app, "vault.enroll", joinHosts(rec.AllowedHosts), rec.Label, thePerson());
  changed(app, rec.SecretID);
  return rec;
}

std::vector<vaultRecord> VaultList(App& app) {
  auto v = currentVault(app);
  if (!v) return {};
  return v->index->list();
}

base::Status VaultRemove(App& app, const std::string& secretID) {
  auto v = needVault(app);
  if (!v) return base::fail(v.error());
  auto path = vaultSecretPath(secretID, "removed");
  if (!path) return base::fail(path.error());
  auto rec = (*v)->index->get(secretID);
  if (auto r = (*v)->remove(secretID); !r) return r;
  activity(app, "vault.delete", rec ? rec->Label : "", "removed on this computer", thePerson());
  changed(app, secretID);
  if (auto told = vaultRequest(app, "POST", *path, std::nullopt); !told) {
    base::logf("vault: %s removed here; the server was not told: %v", secretID, told.error());
  }
  return {};
}

base::Status VaultReplaceKey(App& app, const std::string& secretID, std::string keyText,
                             const vaultProtection& protection) {
  zeroOnExit typedWiper{keyText};
  auto v = needVault(app);
  if (!v) return base::fail(v.error());
  auto path = vaultSecretPath(secretID, "update");
  if (!path) return base::fail(path.error());
  auto rec = (*v)->index->get(secretID);
  if (!rec) return base::fail(errNoSuchSecret());
  auto choices = vaultOptions(protection, rec->Consent, rec->Limits);
  if (!choices) return base::fail(choices.error());
  auto key = vaultKey(keyText);
  if (!key) return base::fail(key.error());
  zeroOnExit keyWiper{*key};

  auto staged = (*v)->stage(*key, choices->protection.Mode == "presence");
  if (!staged) return base::fail(base::errorf(kNewKeyNotStored, staged.error()));
  struct unstager {
    vault& v;
    std::string id;
    ~unstager() { v.unstage(id); }
  } cleanup{**v, *staged};

  vaultRecord next = *rec;
  next.Fingerprint = keyFingerprint(*key);
  next.Protected = choices->protection;
  if (auto told = vaultRequest(app, "POST", *path, bindingBody(next)); !told) {
    return base::fail(told.error());
  }
  auto swapped = (*v)->replaceKey(secretID, *key, choices->protection);
  if (swapped) {
    activity(app, "vault.enroll", joinHosts(rec->AllowedHosts), rec->Label + " (key replaced)",
             thePerson());
    changed(app, secretID);
    return {};
  }
  if (swapped.error().message().starts_with("vault: the new key is in use, but the index still shows the old one")) {
    changed(app, secretID);
    return base::fail(
        "The new key is in use, but this computer's list of keys could not be saved. To be sure of its "
        "protection, remove the key and add it again.");
  }
  if (swapped.error().is(errNoSuchSecret())) {
    if (auto told = vaultRequest(app, "POST", *vaultSecretPath(secretID, "removed"), std::nullopt); !told) {
      base::logf("vault: %s was removed during a replace; the server could not be told again: %v", secretID,
                 told.error());
    }
    return base::fail("This key was removed from this computer while it was being replaced.");
  }
  if (auto back = vaultRequest(app, "POST", *path, bindingBody(*rec)); !back) {
    base::logf("vault: %s kept its old key, and the server could not be told so: %v", secretID, back.error());
  }
  return base::fail(base::errorf(kNewKeyNotStored, swapped.error()));
}

base::Status VaultSetPaused(App& app, const std::string& secretID, bool paused) {
  auto v = needVault(app);
  if (!v) return base::fail(v.error());
  if (auto r = (*v)->setPaused(secretID, paused); !r) return r;
  changed(app, secretID);
  return {};
}

VaultActivity VaultActivityLog(App& app, int64_t n) {
  if (n < 1 || n > 500) n = 200;
  std::string path = vaultAuditPath();
  if (auto v = currentVault(app)) {
    if (auto log = v->audit()) path = log->path();
  }
  auto read = readVaultAudit(path, static_cast<size_t>(n));
  return {std::move(read.entries), read.chain};
}

VaultStatus VaultStatusInfo(App& app) {
  VaultStatus s;
  s.Platform = kPlatform;
  auto v = currentVault(app);
  s.Supported = v != nullptr;
  if (v) {
    s.PresenceBuiltIn = v->store->PresenceBuiltIn();
    s.SealProblem = v->index->sealProblem();
    s.AuditProblem = v->auditFailed();
    const std::string origin = vaultServerOrigin(account::serverAndToken(app).first);
    auto records = v->index->list();
    s.Keys = static_cast<int64_t>(records.size());
    for (const auto& r : records) {
      if (auto verified = v->index->verify(r); !verified) {
        // Behind a locked keyring every record fails to verify; the seal problem
        // says so once, and no key is called changed.
        if (!verified.error().is(platform::errSecretStoreLocked())) s.Tampered.push_back(r.SecretID);
      } else if (r.Origin != origin) {
        s.OtherServer.push_back(r.SecretID);
      }
    }
  }
  auto prompt = currentPIN(app);
  s.PINSet = prompt && prompt->pin && prompt->pin->isSet();
  return s;
}

base::Status VaultSetPIN(App& app, std::string current, std::string next) {
  zeroOnExit currentWiper{current}, nextWiper{next};
  if (auto v = needVault(app); !v) return base::fail(v.error());
  auto prompt = currentPIN(app);
  if (!prompt || !prompt->pin) return base::fail("The app PIN is not available.");
  auto& pin = *prompt->pin;
  if (pin.isSet() && !pin.isDamaged()) {
    if (auto ok = pin.check(current); !ok) return ok;
  }
  return pin.set(next);
}

bool VaultAnswerPIN(App& app, const std::string& id, std::string pin) {
  auto prompt = currentPIN(app);
  if (!prompt) {
    zero(pin);
    return false;
  }
  return prompt->answer(id, std::move(pin));
}

void onVaultDelete(App& app, const nlohmann::json& msg) {
  const std::string secretID = base::jsonString(msg, "secret_id");
  auto path = vaultSecretPath(secretID, "deleted");
  if (!path) {
    base::logf("vault: a vault.delete without a usable secret id was ignored");
    return;
  }
  auto v = currentVault(app);
  if (!v) {
    base::logf("vault: vault.delete %s: this computer holds no keys", secretID);
    return;
  }
  auto rec = v->index->get(secretID);
  if (auto r = v->remove(secretID); !r) {
    base::logf("vault: vault.delete %s: %v", secretID, r.error());
    return;
  }
  if (rec) {
    activity(app, "vault.delete", rec->Label, "", {});
    changed(app, secretID);
  }
  if (auto ack = vaultRequest(app, "POST", *path, std::nullopt); !ack) {
    base::logf("vault: %s deleted; the acknowledgement failed (it is sent again at the next hello): %v",
               secretID, ack.error());
  }
}

}  // namespace rizodiv::vault
