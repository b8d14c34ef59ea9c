#include "rizodiv/cli/cli_lane.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <filesystem>

#include "base/go_format.h"
#include "base/hash.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "internal/deployment/url.h"
#include "rizodiv/account/device_api.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/cli/claude_engine.h"
#include "rizodiv/cli/cli_approvals.h"
#include "rizodiv/cli/cli_providers.h"
#include "rizodiv/cli/cli_services.h"
#include "rizodiv/cli/codex_engine.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/entry.h"
#include "rizodiv/files/shell_scope.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/token_claims.h"

namespace rizodiv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The engines this build drives, by provider.
base::Result<std::shared_ptr<engine>> builtInEngines(const std::string& provider) {
  if (provider == cliagents::kClaudeProvider) return newClaudeEngine();
  if (provider == cliagents::kCodexProvider) return std::make_shared<codexEngine>();
  return base::fail(kErrCapability);
}

constexpr size_t kQueueCapacity = 256;
constexpr size_t kMaxRelayBody = 1 << 20;
constexpr auto kPendingWindow = 90s;
constexpr char kUncertain[] =
    "CLI peer delivery is uncertain. Do not resend automatically; check the project conversation "
    "first.";

std::atomic<uint64_t> laneGenerations{0};

}  // namespace

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

namespace {

base::Error cliRefusal(const std::string& reason) {
  return base::Error::wrap(kErrAuthorityEnded.message() + ": " + reason, kErrAuthorityEnded);
}

nlohmann::json reply(std::string_view error, std::string_view code) {
  nlohmann::json r = {{"error", error}};
  if (!code.empty()) r["code"] = code;
  return r;
}

nlohmann::json eventPage(const std::string& sessionID, nlohmann::json events, uint64_t next) {
  return {{"session_id", sessionID}, {"events", std::move(events)}, {"next", next},
          {"truncated", false}};
}

bool connectionBound(const Binding& b) {
  return !b.ConnectionID.empty() && !b.ConnectionGeneration.empty();
}

bool isLoopbackLiteral(const std::string& host) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

std::string cliDigest(std::string_view text) { return base::hexLower(base::sha256(text)); }

std::string cliIdentity(const Binding& b) {
  return fmt::format("{}/{}/{}/{}/{}/{}/{}/{}/{}", base::goQuote(b.CompanyID),
                     base::goQuote(b.AgentID), base::goQuote(b.ConversationID),
                     base::goQuote(b.RunID), base::goQuote(b.DeviceID), base::goQuote(b.OwnerID),
                     b.Generation, base::goQuote(b.ConnectionID),
                     base::goQuote(b.ConnectionGeneration));
}

Binding normalizeBinding(Binding b) {
  if (!b.ConnectionID.empty() && !b.ConnectionGeneration.empty()) b.RunID.clear();
  return b;
}

base::Result<std::string> cliEndpoint(const std::string& origin, const std::string& path) {
  auto url = deployment::parseURL(origin);
  if (!url || url->hostname.empty() || url->hasUser || !url->rawQuery.empty() || url->forceQuery ||
      url->hasFragment || !(url->path.empty() || url->path == "/"))
    return base::fail("invalid CLI relay origin");
  std::string base = trimSlashes(origin);
  if (url->scheme == "https") return base + path;
  if (url->scheme == "http" && isLoopbackLiteral(url->hostname)) return base + path;
  return base::fail("CLI relay requires HTTPS or loopback HTTP");
}

// --- Lane owner and authorisation ---

void initializeCLILane(App& app, const std::shared_ptr<files::shellScope>& scope,
                       const std::shared_ptr<wsWriter>& writer, const std::string& server,
                       std::string_view token, const std::shared_ptr<tunnelLane>& lane) {
  (void)app;
  if (!scope) return;
  auto claims = decodeTokenClaims(token);
  auto owner = std::make_shared<cliLaneOwner>();
  owner->expires = claims.Exp;
  owner->owner = claims.Sub;
  owner->server = trimSlashes(server);
  owner->fingerprint = account::deviceFingerprint();
  owner->credentialHash = cliDigest(token);
  owner->generation = ++laneGenerations;
  owner->writer = writer;
  owner->local = lane != nullptr;
  scope->cliOwner = std::move(owner);
}

base::Status authorizeCLIIdentity(App& app, const files::shellScope& scope, const Binding& b) {
  auto owner = scope.cliOwner;
  if (!owner || owner->local) return base::fail(cliRefusal("not the primary server lane"));
  if (scope.context()->done()) return base::fail(cliRefusal("connection scope ended"));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(app.clock->now().time_since_epoch()).count();
  if (!(now < owner->expires)) return base::fail(cliRefusal("sign-in expired"));
  const auto ownWriter = owner->writer.lock();
  if (!ownWriter || ownWriter->isClosed()) return base::fail(cliRefusal("tunnel writer closed"));
  if (owner->owner.empty() || owner->owner != b.OwnerID)
    return base::fail(cliRefusal("account changed"));
  if (b.Generation != owner->generation)
    return base::fail(cliRefusal("connection generation changed"));
  if (b.DeviceID != owner->fingerprint) return base::fail(cliRefusal("device id mismatch"));
  std::shared_ptr<wsWriter> ws;
  std::string server, token;
  bool signedOut = false;
  {
    std::lock_guard lock(app.mu);
    signedOut = app.grantsSignedOut;
    ws = app.ws;
    server = app.server;
    token = app.token.str();
  }
  if (signedOut) return base::fail(cliRefusal("signed out"));
  if (ws != ownWriter) return base::fail(cliRefusal("tunnel reconnected"));
  if (trimSlashes(server) != owner->server || cliDigest(token) != owner->credentialHash ||
      decodeTokenClaims(token).Sub != owner->owner)
    return base::fail(cliRefusal("server or sign-in changed"));
  return {};
}

bool consentCurrent(App& app, const files::shellScope& scope) {
  auto owner = scope.cliOwner;
  if (!owner || scope.context()->done()) return false;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(app.clock->now().time_since_epoch()).count();
  if (!(now < owner->expires)) return false;
  const auto ownWriter = owner->writer.lock();
  std::shared_lock signIn(app.grantSession);
  std::lock_guard lock(app.mu);
  return app.ctx && app.ctx->ctx && !app.ctx->ctx->done() && !app.grantsSignedOut && ownWriter &&
         !ownWriter->isClosed() && !owner->local && app.ws == ownWriter &&
         cliDigest(app.token.view()) == owner->credentialHash;
}

base::Status authorizeCLI(App& app, const files::shellScope& scope, const Binding& b) {
  if (auto ok = authorizeCLIIdentity(app, scope, b); !ok) return ok;
  const auto owner = scope.cliOwner;
  bool readOnly = false, unrestricted = false, vouched = false;
  std::shared_ptr<permissions::overrideState> overrides;
  {
    std::shared_lock signIn(app.grantSession);
    std::lock_guard lock(app.mu);
    readOnly = app.readOnly;
    unrestricted = app.allowUnrestrictedShell;
    overrides = app.overrides;
    const auto& view = app.deviceAgents;
    if (view && view->device.fingerprint == owner->fingerprint && view->error.empty() &&
        view->errorCode.empty()) {
      for (const auto& a : view->agents) {
        if (a.slug == b.AgentSlug && a.here == "active" && a.cliAllowed) vouched = true;
      }
    }
  }
  if (readOnly) return base::fail(cliRefusal("computer is read-only"));
  if (!vouched) return base::fail(cliRefusal("agent not shared with full access"));
  if (!permissions::agentListedHere(app, b.AgentSlug))
    return base::fail(cliRefusal("agent not listed on this computer"));
  if (!unrestricted && !(overrides && overrides->isActiveStrict(permissions::kKindShellAccess)))
    return base::fail(cliRefusal("shell access off"));
  return authorizeCLIIdentity(app, scope, b);
}

namespace {

std::string workspaceID(const cliLaneOwner& owner, const std::string& path) {
  return cliDigest(owner.server + std::string(1, '\0') + owner.owner + std::string(1, '\0') + path);
}

bool grantedFolder(App& app, const std::string& path,
                   const std::shared_ptr<permissions::overrideState>& overrides) {
  if (!isAllowed(app, path) || !overrides) return false;
  auto test = [&](const std::string& kind) { return overrides->isActive(kind); };
  return permissions::matchSensitivePathRules(path, test, false).empty();
}

}  // namespace

base::Result<std::vector<Workspace>> cliWorkspaces(App& app, const files::shellScope& scope,
                                                   const Binding& b) {
  if (auto ok = authorizeCLI(app, scope, b); !ok) return base::fail(ok.error());
  std::vector<std::string> folders;
  std::shared_ptr<permissions::overrideState> overrides;
  {
    std::lock_guard lock(app.mu);
    folders = app.folders;
    overrides = app.overrides;
  }
  std::vector<Workspace> out;
  for (const auto& f : folders) {
    auto path = permissions::canonicalPath(f);
    if (!path || !fs::path(*path).is_absolute()) continue;
    std::error_code ec;
    if (!grantedFolder(app, *path, overrides) || !fs::is_directory(*path, ec)) continue;
    out.push_back({workspaceID(*scope.cliOwner, *path), fs::path(*path).filename().string()});
  }
  if (auto ok = authorizeCLI(app, scope, b); !ok) return base::fail(ok.error());
  return out;
}

base::Result<std::string> resolveCLIWorkspace(App& app, const files::shellScope& scope,
                                              const std::string& id, const Binding& b) {
  if (auto ok = authorizeCLI(app, scope, b); !ok) return base::fail(ok.error());
  std::vector<std::string> folders;
  std::shared_ptr<permissions::overrideState> overrides;
  {
    std::lock_guard lock(app.mu);
    folders = app.folders;
    overrides = app.overrides;
  }
  for (const auto& f : folders) {
    auto path = permissions::canonicalPath(f);
    if (!path || workspaceID(*scope.cliOwner, *path) != id) continue;
    if (!grantedFolder(app, *path, overrides)) return base::fail(kErrAuthorityEnded);
    if (auto ok = authorizeCLI(app, scope, b); !ok) return base::fail(ok.error());
    return *path;
  }
  return base::fail(kErrAuthorityEnded);
}

// --- The CLI state ---

base::Result<std::shared_ptr<localCLIState>> cliState(App& app, files::shellScope& scope) {
  // The caller holds scope.cliMu.
  if (scope.cli) return scope.cli;
  auto owner = scope.cliOwner;
  if (scope.context()->done() || !owner || owner->owner.empty())
    return base::fail(kErrAuthorityEnded);
  auto state = std::make_shared<localCLIState>();
  state->ctx = base::withCancel(scope.context());
  state->owner = *owner;
  state->clock = app.clock;
  App* a = &app;
  files::shellScope* sc = &scope;
  state->authorize = [a, sc](const base::ContextPtr& c, const Binding& b) -> base::Status {
    if (c && c->done()) return base::fail(kErrAuthorityEnded);
    return authorizeCLI(*a, *sc, b);
  };
  auto self = appExecutable();
  if (!self) {
    state->ctx.cancel();
    return base::fail(self.error());
  }
  Options options;
  options.Authorize = state->authorize;
  options.ResolveWorkspace = [a, sc](const base::ContextPtr&, const Binding& b,
                                     const std::string& id) {
    return resolveCLIWorkspace(*a, *sc, id, b);
  };
  options.ListWorkspaces = [a, sc](const base::ContextPtr&, const Binding& b) {
    return cliWorkspaces(*a, *sc, b);
  };
  options.relay = state.get();
  options.HelperExecutable = *self;
  // The control socket lives in the user's private runtime folder when there is one.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/')
    options.RuntimeRoot = run;
  const char* home = std::getenv("HOME");
  for (const auto& p : providers()) {
    std::string found = resolveCLIExecutable(p.program, base::lookPath,
                                             cliExecutableLocations(home ? home : "", p.program));
    if (!found.empty()) options.Executables[p.id] = found;
  }
  options.clock = app.clock;
  std::weak_ptr<localCLIState> weak = state;
  options.OnEvent = [weak](const Binding& b, const std::string& id, const Event& e) {
    if (auto s = weak.lock()) s->onEvent(b, id, e);
  };
  options.Engines = app.cliEngines ? app.cliEngines : builtInEngines;
  auto window = [a] { return a->windowContext(); };
  state->permissions = std::make_shared<cliPermissionState>();
  state->permissions->window = window;
  state->permissions->authorize = state->authorize;
  state->permissions->clock = app.clock;
  state->consent = std::make_shared<cliConsentState>();
  state->consent->window = window;
  state->consent->current = [a, sc] { return consentCurrent(*a, *sc); };
  state->consent->scope = scope.context();
  state->consent->clock = app.clock;
  options.Approval = [perm = state->permissions](const base::ContextPtr& c, const Binding& b,
                                                 const ApprovalRequest& r) {
    return perm->approve(c, b, r);
  };
  // The dialog shows only in answer to a Claude start; otherwise only an earlier
  // answer counts.
  options.ClaudeChannelConsent = [weak](const std::string& digest) {
    auto s = weak.lock();
    if (!s) return false;
    return s->claudeStarts.load() > 0 ? s->consent->approve(digest)
                                      : s->consent->remembered(digest);
  };
  auto manager = Manager::New(state->ctx.context, std::move(options));
  if (!manager) {
    state->ctx.cancel();
    return base::fail(manager.error());
  }
  state->manager = *manager;
  state->views = std::make_unique<TerminalViews>(*state->manager, *app.clock);
  scope.cli = state;
  state->publisher_ = std::thread([raw = state.get()] { raw->publish(); });
  return state;
}

localCLIState::~localCLIState() {
  ctx.cancel();
  queueChanged_.notify_all();
  if (publisher_.joinable()) publisher_.join();
  for (auto& t : connectionPublishers_) {
    if (t.joinable()) t.join();
  }
  if (manager) manager->Close();
}

base::Result<std::string> localCLIState::credential(const Binding& given) {
  Binding b = normalizeBinding(given);
  if (auto ok = authorize(ctx.context, b); !ok) return base::fail(ok.error());
  std::lock_guard lock(mu);
  auto it = credentials.find(cliIdentity(b));
  if (failed || it == credentials.end() || !(it->second.binding == b) || it->second.secret.empty())
    return base::fail(kErrAuthorityEnded);
  return it->second.secret;
}

localCLIState::posted localCLIState::post(const base::ContextPtr& c, const std::string& path,
                                          const nlohmann::json& body, const Binding& b) {
  const bool peer = path == kPeerPath;
  auto secret = credential(b);
  if (!secret) return {nullptr, 0, secret.error()};
  auto url = cliEndpoint(owner.server, path);
  if (!url) return {nullptr, 0, url.error()};
  auto encoded = base::dumpJson(body);
  if (!encoded || encoded->size() > kMaxRelayBody)
    return {nullptr, 0, base::Error("CLI relay payload exceeds limit")};
  base::HttpRequest req;
  req.method = "POST";
  req.url = *url;
  req.body = *encoded;
  req.headers = {{"Authorization", "Bearer " + *secret}, {"Content-Type", "application/json"}};
  req.timeout = peer ? 120s : 8s;
  req.maxResponseBytes = kMaxRelayBody;
  req.cancel = c.get();
  auto resp = base::httpDo(req);
  const std::string uncertain = kUncertain;
  if (!resp && resp.error().code() != base::kHttpBodyTooLargeCode)
    return {nullptr, 0, base::Error(peer ? uncertain : "CLI relay connection failed")};
  if (!resp) return {nullptr, 0, base::Error(peer ? uncertain : "invalid CLI relay response")};
  // Redirects are refused: the answer never arrived where it was sent.
  if (resp->status >= 300 && resp->status < 400)
    return {nullptr, 0, base::Error(peer ? uncertain : "CLI relay connection failed")};
  auto parsed = base::parseJsonObject(resp->body);
  const int status = resp->status;
  if (status >= 200 && status < 300) {
    if (!parsed)
      return {nullptr, status, base::Error(peer ? uncertain : "invalid CLI relay response")};
    if (auto ok = authorize(c, normalizeBinding(b)); !ok)
      return {nullptr, status, kErrAuthorityEnded};
    return {*parsed, status, std::nullopt};
  }
  nlohmann::json answer = parsed ? *parsed : nlohmann::json();
  if (status >= 500 && peer) return {answer, status, base::Error(uncertain)};
  return {answer, status, base::Error("CLI relay refused request")};
}

base::Result<nlohmann::json> localCLIState::Call(const base::ContextPtr& c, const Binding& b,
                                                 const std::string& tool,
                                                 const nlohmann::json& arguments) {
  if (tool != "roundhouse_list_peers" && tool != "roundhouse_send_message")
    return base::fail("unsupported CLI peer tool");
  auto out = post(c, kPeerPath, {{"tool", tool}, {"arguments", arguments}}, b);
  if (out.error) return base::fail(*out.error);
  return out.answer;
}

void localCLIState::onEvent(const Binding& given, const std::string& sessionID, const Event& e) {
  Binding b = normalizeBinding(given);
  std::unique_lock lock(mu);
  if (failedSessions.contains(sessionID)) return;
  queueChanged_.wait(lock, [&] { return queue_.size() < kQueueCapacity || ctx.context->done(); });
  if (ctx.context->done()) return;
  queue_.push_back({b, sessionID, e});
  queueChanged_.notify_all();
}

void localCLIState::trackSession(const std::string& sessionID, const Binding& given) {
  std::lock_guard lock(mu);
  if (sessionID.empty() || retiredPublications.contains(sessionID)) return;
  auto& pub = publications[sessionID];
  pub.binding = normalizeBinding(given);
}

bool localCLIState::markStopped(const std::string& sessionID, uint64_t final,
                                const Binding& given) {
  Binding b = normalizeBinding(given);
  std::lock_guard lock(mu);
  if (sessionID.empty()) return false;
  auto& pub = publications[sessionID];
  if (!pub.binding.OwnerID.empty() && !(pub.binding == b)) return false;
  if (final < pub.cursor) return false;
  pub.binding = b;
  pub.closing = true;
  pub.final = final;
  if (pub.final == pub.cursor) retirePublicationLocked(sessionID);
  return true;
}

void localCLIState::retirePublicationLocked(const std::string& sessionID) {
  auto it = publications.find(sessionID);
  if (it == publications.end()) return;
  credentials.erase(cliIdentity(it->second.binding));
  retiredPublications[sessionID] = it->second;
  publications.erase(it);
}

void localCLIState::fail() {
  {
    std::lock_guard lock(mu);
    failed = true;
    credentials.clear();
  }
  ctx.cancel();
  queueChanged_.notify_all();
  if (manager) manager->Close();
  std::lock_guard lock(mu);
  closed = true;
}

bool localCLIState::postPage(const nlohmann::json& page, uint64_t least, const Binding& b) {
  for (;;) {
    auto out = post(ctx.context, kSessionEventsPath, page, b);
    if (!out.error) {
      auto accepted = out.answer.find("accepted");
      if (accepted == out.answer.end() || !accepted->is_number()) return false;
      double v = accepted->get<double>();
      return v == std::trunc(v) && v >= static_cast<double>(least) &&
             v <= static_cast<double>(kMaxJSONInteger);
    }
    if (out.status == 425 && out.answer.is_object() &&
        out.answer.value("/detail/code"_json_pointer, std::string()) ==
            "local_cli_session_pending") {
      std::optional<base::TimePoint> issued;
      {
        std::lock_guard lock(mu);
        if (auto it = credentials.find(cliIdentity(normalizeBinding(b))); it != credentials.end())
          issued = it->second.issued;
      }
      if (!issued || clock->now() - *issued >= kPendingWindow) return false;
    } else if ((out.status >= 400 && out.status < 500 && out.status != 408 && out.status != 429) ||
               out.error->is(kErrAuthorityEnded)) {
      return false;
    }
    if (!base::sleepFor(*clock, *ctx.context, 1s)) return false;
  }
}

bool localCLIState::publishDelivery(const delivery& d) {
  cliPublication pub;
  {
    std::lock_guard lock(mu);
    if (failedSessions.contains(d.session)) return false;
    if (auto it = publications.find(d.session); it != publications.end()) pub = it->second;
  }
  if (d.event.Seq != pub.cursor + 1 || (pub.closing && d.event.Seq > pub.final)) return false;
  auto page = eventPage(d.session, nlohmann::json::array({toJson(d.event)}), d.event.Seq);
  if (!postPage(page, d.event.Seq, d.binding)) return false;
  std::lock_guard lock(mu);
  if (failedSessions.contains(d.session)) return false;
  auto& stored = publications[d.session];
  stored.cursor = d.event.Seq;
  if (stored.binding.OwnerID.empty()) stored.binding = d.binding;
  if (stored.closing && stored.cursor >= stored.final) retirePublicationLocked(d.session);
  return true;
}

base::Duration localCLIState::beat() const {
  return heartbeat > base::Duration::zero() ? heartbeat : base::Duration(std::chrono::seconds(60));
}

void localCLIState::publish() {
  auto nextBeat = clock->now() + beat();
  for (;;) {
    std::optional<delivery> d;
    {
      std::unique_lock lock(mu);
      queueChanged_.wait_for(lock, 100ms, [&] { return !queue_.empty() || ctx.context->done(); });
      if (ctx.context->done()) break;
      if (!queue_.empty()) {
        d = std::move(queue_.front());
        queue_.pop_front();
        queueChanged_.notify_all();
      }
    }
    if (d && connectionBound(d->binding)) {
      auto q = connectionQueue(d->session, d->binding);
      if (!q) continue;  // the session failed or retired: nothing more goes out for it
      bool full = false;
      {
        std::lock_guard lock(mu);
        full = q->items.size() >= kQueueCapacity;
        if (!full) q->items.push_back(std::move(*d));
      }
      if (full) {
        failSession(d->session, d->binding);
      } else {
        queueChanged_.notify_all();
      }
      continue;
    }
    if (d) {
      if (!publishDelivery(*d)) break;
      continue;
    }
    if (clock->now() < nextBeat) continue;
    nextBeat = clock->now() + beat();
    std::vector<std::pair<std::string, cliPublication>> snapshot;
    {
      std::lock_guard lock(mu);
      snapshot.assign(publications.begin(), publications.end());
    }
    bool stateFailed = false;
    for (const auto& [id, pub] : snapshot) {
      if (connectionBound(pub.binding)) {
        connectionQueue(id, pub.binding);
        continue;
      }
      if (!postPage(eventPage(id, nlohmann::json::array(), pub.cursor), pub.cursor, pub.binding) &&
          failSession(id, pub.binding)) {
        stateFailed = true;
        break;
      }
    }
    if (stateFailed) break;
  }
  if (!ctx.context->done()) {
    // A failed publication of an ordinary session ends the whole state;
    // fail() closes the manager, whose sessions may still be emitting here.
    if (auto self = weak_from_this().lock())
      std::thread([self = std::move(self)] { self->fail(); }).detach();
  }
}

std::shared_ptr<localCLIState::deliveryQueue> localCLIState::connectionQueue(
    const std::string& sessionID, const Binding& b) {
  std::lock_guard lock(mu);
  if (failed || failedSessions.contains(sessionID) || retiredPublications.contains(sessionID))
    return nullptr;
  if (auto it = connectionQueues.find(sessionID); it != connectionQueues.end()) return it->second;
  auto q = std::make_shared<deliveryQueue>();
  connectionQueues[sessionID] = q;
  connectionPublishers_.emplace_back(
      [this, sessionID, q, b = normalizeBinding(b)] { publishConnection(sessionID, q, b); });
  return q;
}

void localCLIState::publishConnection(const std::string& sessionID,
                                      const std::shared_ptr<deliveryQueue>& q, const Binding& b) {
  auto nextBeat = clock->now() + beat();
  for (;;) {
    std::optional<delivery> d;
    {
      std::unique_lock lock(mu);
      queueChanged_.wait_for(lock, 100ms,
                             [&] { return !q->items.empty() || ctx.context->done(); });
      if (ctx.context->done()) return;
      if (!q->items.empty()) {
        d = std::move(q->items.front());
        q->items.pop_front();
      }
    }
    if (d) {
      if (!publishDelivery(*d)) {
        failSession(sessionID, b);
        return;
      }
      continue;
    }
    if (clock->now() < nextBeat) continue;
    nextBeat = clock->now() + beat();
    std::optional<cliPublication> pub;
    {
      std::lock_guard lock(mu);
      if (failedSessions.contains(sessionID) || retiredPublications.contains(sessionID)) return;
      if (auto it = publications.find(sessionID); it != publications.end()) pub = it->second;
    }
    if (!pub) continue;
    if (!postPage(eventPage(sessionID, nlohmann::json::array(), pub->cursor), pub->cursor,
                  pub->binding)) {
      failSession(sessionID, b);
      return;
    }
  }
}

bool localCLIState::failSession(const std::string& sessionID, const Binding& given) {
  const Binding b = normalizeBinding(given);
  if (!connectionBound(b) || ctx.context->done()) {
    fail();
    return true;
  }
  {
    std::lock_guard lock(mu);
    if (failedSessions.contains(sessionID)) return false;
    failedSessions.insert(sessionID);
    publications.erase(sessionID);
    std::erase_if(credentials,
                  [&](const auto& kv) { return normalizeBinding(kv.second.binding) == b; });
    if (manager) cleanupPending.insert(sessionID);
  }
  queueChanged_.notify_all();
  logf(fmt::format("session {}: publication failed; retiring the terminal connection's session",
                   sessionID.substr(0, 8)));
  if (!manager) return false;
  // Retiring stops the session, whose last events come back through onEvent:
  // never on a publisher's own task, which would wait for itself.
  auto self = weak_from_this().lock();
  if (!self) return false;
  base::spawnTask("cli session retirement", [self = std::move(self), sessionID, b] {
    auto retired = self->manager->RetireSession(sessionID, b.OwnerID, b.Generation);
    if (!retired)
      logf(fmt::format("session {}: retirement after a failed publication: {}",
                       sessionID.substr(0, 8), retired.error().message()));
    std::lock_guard lock(self->mu);
    self->cleanupPending.erase(sessionID);
    if (!retired) self->cleanupErrors.insert(sessionID);
  });
  return false;
}

// --- Command entry ---

namespace {

constexpr char kOriginUnsupported[] =
    "Local CLI v1 requires the primary authenticated server connection. Pair this computer with "
    "that server; local installation CLI sessions are not supported yet.";
constexpr char kNotAuthorized[] =
    "Local CLI requires this agent's paired computer, an active shell grant and writable mode.";
constexpr char kChannelEnded[] =
    "CLI channel ended. Start a new authenticated chat turn after its processes close.";
constexpr char kChannelLimit[] = "CLI channel ended or reached its session limit";

Binding bindingOf(const nlohmann::json& cmd, const cliLaneOwner* owner) {
  Binding b;
  b.CompanyID = base::jsonString(cmd, "company_id");
  b.AgentID = base::jsonString(cmd, "agent_id");
  b.AgentSlug = base::jsonString(cmd, "agent_slug");
  b.ConversationID = base::jsonString(cmd, "conversation_id");
  b.RunID = base::jsonString(cmd, "run_id");
  b.DeviceID = base::jsonString(cmd, "device_id");
  b.ConnectionID = base::jsonString(cmd, "connection_id");
  b.ConnectionGeneration = base::jsonString(cmd, "connection_generation");
  if (owner) {
    b.OwnerID = owner->owner;
    b.Generation = owner->generation;
  }
  return b;
}

}  // namespace

bool acceptableCredential(const std::string& c) {
  return c.size() >= 5 && c.starts_with(kRelayCredentialPrefix) && c.size() <= 4096 &&
         c.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

namespace {

base::Status recoverCLIState(files::shellScope& scope, bool startOrOpen, const Binding& b) {
  if (scope.context()->done()) return base::fail(kErrAuthorityEnded);
  if (!scope.cliRetired) scope.cliRetired = std::make_shared<std::set<std::string>>();
  if (auto state = scope.cli) {
    std::lock_guard lock(state->mu);
    if (state->failed) {
      if (!startOrOpen || !state->closed) return base::fail(kErrAuthorityEnded);
      scope.cliRetired->insert(state->seen.begin(), state->seen.end());
      scope.cli.reset();
    }
  }
  if (startOrOpen && (scope.cliRetired->contains(cliIdentity(b)) ||
                      scope.cliRetired->size() >= kMaxSeenIdentities))
    return base::fail(kErrAuthorityEnded);
  return {};
}

}  // namespace

nlohmann::json executeCLIInScope(App& app, const std::shared_ptr<files::shellScope>& scope,
                                 const nlohmann::json& cmd) {
  if (!scope || !cmd.is_object()) return reply(kNotAuthorized, "cli_not_authorized");
  auto owner = scope->cliOwner;
  if (owner && owner->local) return reply(kOriginUnsupported, "cli_origin_unsupported");
  const std::string action = base::jsonString(cmd, "action");
  const Binding b = bindingOf(cmd, owner.get());
  const auto authorized = action == "cli_agent_disconnect" ? authorizeCLIIdentity(app, *scope, b)
                                                           : authorizeCLI(app, *scope, b);
  if (!authorized) {
    logf(fmt::format("refused {} from the server ({})", action, authorized.error().message()));
    return reply(kNotAuthorized, "cli_not_authorized");
  }
  const bool startOrOpen = action == "cli_agent_start" || action == "cli_agent_open";
  std::shared_ptr<localCLIState> state;
  {
    std::lock_guard lock(scope->cliMu);
    if (!recoverCLIState(*scope, startOrOpen, b)) return reply(kChannelEnded, "cli_channel_ended");
    auto made = cliState(app, *scope);
    if (!made) return reply("Local CLI manager unavailable", "cli_unavailable");
    state = *made;
  }
  if (action == "cli_agent_open") return openCLILocalEnrollment(app, *scope, *state, cmd, b);
  if (action == "cli_agent_disconnect")
    return disconnectCLIConnection(app, *scope, *state, base::jsonString(cmd, "session_id"), b);
  nlohmann::json args = cmd;
  args.erase("relay_credential");
  args.erase("relay_token");
  if (action == "cli_agent_start") {
    const std::string secret = base::jsonString(cmd, "relay_credential");
    if (!acceptableCredential(secret))
      return reply("Missing scoped CLI relay credential", "cli_not_authorized");
    std::lock_guard lock(state->mu);
    if (state->failed || state->seen.size() >= kMaxSeenIdentities)
      return reply(kChannelLimit, "cli_channel_ended");
    const std::string ident = cliIdentity(b);
    state->seen.insert(ident);
    auto issued = app.clock->now();
    if (auto it = state->credentials.find(ident); it != state->credentials.end())
      issued = it->second.issued;
    state->credentials[ident] = {issued, b, secret};
  }
  const bool claude =
      action == "cli_agent_start" && base::jsonString(cmd, "provider") == "claude_cli";
  if (claude) ++state->claudeStarts;
  auto result = state->manager->Handle(scope->context(), b, action, args);
  if (claude) --state->claudeStarts;
  if (!result) return reply(result.error().message(), "cli_action_failed");
  auto encoded = base::dumpJson(*result);
  if (!encoded) return reply("Invalid CLI result", "");
  auto back = base::parseJsonObject(*encoded);
  if (!back) return reply("Invalid CLI result", "");
  nlohmann::json out = *back;
  if (action == "cli_agent_start") state->trackSession(base::jsonString(out, "session_id"), b);
  if (action == "cli_agent_stop" && out.value("stop_confirmed", false)) {
    std::optional<uint64_t> cursor;
    if (auto it = out.find("event_cursor"); it != out.end()) {
      if (it->is_number_unsigned() && it->get<uint64_t>() <= kMaxJSONInteger)
        cursor = it->get<uint64_t>();
    }
    if (!cursor || !state->markStopped(base::jsonString(out, "session_id"), *cursor, b)) {
      state->fail();
      return reply("Confirmed CLI stop returned an inconsistent final event boundary",
                   "cli_stop_boundary_invalid");
    }
  }
  return out;
}

}  // namespace rizodiv::cli
