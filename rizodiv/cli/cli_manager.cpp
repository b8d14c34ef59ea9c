#include "rizodiv/cli/cli_manager.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "base/go_format.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "rizodiv/cli/cli_helper.h"
#include "rizodiv/cli/cli_providers.h"
#include "rizodiv/cli/runtime_folder.h"

namespace rizodiv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMaxField = 256;
constexpr size_t kMaxStartKeys = 4096;
constexpr size_t kMaxSessions = 64;
constexpr size_t kMaxSendRequests = 4096;
constexpr int kPageSize = 128;
constexpr auto kWatchdogPeriod = 250ms;
constexpr auto kStopWait = 5s;

constexpr char kStateStarting[] = "starting";
constexpr char kStateRunning[] = "running";
constexpr char kStateIdle[] = "idle";
constexpr char kStateError[] = "error";
constexpr char kStateExited[] = "exited";
constexpr char kStateStopped[] = "stopped";
constexpr char kStateNativeAck[] = "requires_native_channel_ack";
constexpr char kStateConsent[] = "requires_channel_consent";
constexpr char kOwnershipManaged[] = "managed_child";
constexpr char kOwnershipAttached[] = "attached_subscription";

bool plainField(std::string_view s, size_t min) {
  return s.size() >= min && s.size() <= kMaxField &&
         s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool isUUID(const std::string& s) { return matchesUUID(s); }

bool finalState(const std::string& s) {
  return s == kStateStopped || s == kStateError || s == kStateExited;
}

std::string digest(std::string_view text) {
  auto d = base::sha256(text);
  return std::string(d.begin(), d.end());
}

base::Error authorityEnded() { return kErrAuthorityEnded; }

std::string shortID(const std::string& id) { return id.substr(0, 8); }

// A JSON number that is integral and between 0 and 2^53 - 1.
std::optional<uint64_t> cursorValue(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    return n <= kMaxJSONInteger ? std::optional(n) : std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    return n >= 0 && static_cast<uint64_t>(n) <= kMaxJSONInteger
               ? std::optional(static_cast<uint64_t>(n))
               : std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || d != std::trunc(d) ||
        d > static_cast<double>(kMaxJSONInteger))
      return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// The context of one engine call made while `op` is held: the caller's, and
// ended as well by a stop of the session (session::stopBeganLocked).
class opCall {
 public:
  // Caller holds s.mu.
  opCall(session& s, const base::ContextPtr& ctx) : s_(s), call_(base::withCancel(ctx)) {
    s_.opCancel = call_.cancel;
  }
  ~opCall() {
    std::lock_guard lock(s_.mu);
    s_.opCancel = {};
  }
  opCall(const opCall&) = delete;
  opCall& operator=(const opCall&) = delete;

  const base::ContextPtr& context() const { return call_.context; }
  // `err` of the engine call, or kErrStoppedBeforeAccepted when a stop ended
  // the call first.
  base::Error outcome(const base::Error& err) const {
    auto cause = call_.context->cause();
    return cause && cause->is(kErrStoppedBeforeAccepted) ? kErrStoppedBeforeAccepted : err;
  }

 private:
  session& s_;
  base::CancelableContext call_;
};

}  // namespace

void logf(const std::string& line) { base::logLine("cli: " + line); }

bool Binding::valid() const {
  if (RunID.size() > kMaxField ||
      RunID.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return false;
  if (RunID.empty() && !(isUUID(ConnectionID) && isUUID(ConnectionGeneration))) return false;
  if ((!ConnectionID.empty() || !ConnectionGeneration.empty()) &&
      !(isUUID(ConnectionID) && isUUID(ConnectionGeneration)))
    return false;
  for (const auto* f : {&CompanyID, &AgentID, &AgentSlug, &ConversationID, &DeviceID, &OwnerID}) {
    if (!plainField(*f, 1)) return false;
  }
  return true;
}

std::string Binding::identity() const {
  return fmt::format("{}/{}/{}/{}/{}/{}", base::goQuote(OwnerID), Generation,
                     base::goQuote(CompanyID), base::goQuote(AgentID),
                     base::goQuote(ConversationID), base::goQuote(DeviceID)) +
         fmt::format("/{}/{}", base::goQuote(ConnectionID), base::goQuote(ConnectionGeneration));
}

nlohmann::json toJson(const Capabilities& c) {
  return {{"visible_terminal", c.VisibleTerminal},
          {"send", c.Send},
          {"events", c.Events},
          {"stop", c.Stop},
          {"peer_mcp", c.PeerMCP},
          {"native_permissions", c.NativePermissions}};
}

nlohmann::json toJson(const Event& e) {
  nlohmann::json j = {{"seq", e.Seq}, {"type", e.Type}};
  if (!e.Text.empty()) j["text"] = e.Text;
  if (!e.MessageID.empty()) j["message_id"] = e.MessageID;
  if (!e.TurnID.empty()) j["turn_id"] = e.TurnID;
  if (!e.RunID.empty()) j["run_id"] = e.RunID;
  if (e.Final) j["final"] = true;
  if (!e.State.empty()) j["state"] = e.State;
  return j;
}

nlohmann::json toJson(const EventPage& p) {
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : p.Events) events.push_back(toJson(e));
  return {{"events", events}, {"next", p.Next}, {"truncated", p.Truncated}, {"state", p.State}};
}

nlohmann::json toJson(const SessionView& v) {
  nlohmann::json j = {{"channel_pending", v.ChannelPending},
                      {"session_id", v.SessionID},
                      {"provider", v.Provider},
                      {"workspace_id", v.WorkspaceID},
                      {"state", v.State},
                      {"capabilities", toJson(v.Caps)},
                      {"event_cursor", v.EventCursor}};
  if (!v.Mode.empty()) j["mode"] = v.Mode;
  if (!v.OwnershipMode.empty()) j["ownership_mode"] = v.OwnershipMode;
  if (v.DisconnectConfirmed) j["disconnect_confirmed"] = true;
  if (v.RunInterrupted) j["run_interrupted"] = true;
  if (v.StopConfirmed) j["stop_confirmed"] = true;
  return j;
}

std::string randomID() {
  auto bytes = base::secureRandomBytes(16);
  if (!bytes) {
    std::fputs("system random source unavailable\n", stderr);
    std::abort();
  }
  return base::hexLower(*bytes);
}


std::string startKey(const std::string& requestID, const Binding& b) {
  return fmt::format("{}/{}/{}", b.identity(), base::goQuote(b.RunID), base::goQuote(requestID));
}

base::Result<std::string> canonicalWorkspaceChild(const std::string& root,
                                                  const std::string& child) {
  fs::path r(root), c(child);
  if (!r.is_absolute() || !c.is_absolute()) return base::fail(authorityEnded());
  std::error_code ec;
  fs::path rr = fs::canonical(r, ec);
  if (ec) return base::fail(authorityEnded());
  fs::path rc = fs::canonical(c, ec);
  if (ec) return base::fail(authorityEnded());
  fs::path rel = rc.lexically_relative(rr);
  std::string relText = rel.generic_string();
  if (rel.empty() || relText == ".." || relText.starts_with("../") || rel.is_absolute())
    return base::fail(authorityEnded());
  if (!fs::is_directory(rc, ec)) return base::fail(authorityEnded());
  return rc.string();
}

// --- oneShot ---

void oneShot::raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool oneShot::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool oneShot::waitUntil(const base::Context& ctx,
                        std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  while (!raised_) {
    if (ctx.done() || std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 50ms));
  }
  return true;
}

// --- session ---

void session::emit(Event e) {
  std::lock_guard emitLock(emitMu);
  Binding b;
  {
    std::lock_guard lock(mu);
    b = binding;
  }
  if (!check(ctx.context)) return;
  e.Text = cleanText(e.Text);
  if (e.MessageID.size() > kMaxField || e.TurnID.size() > kMaxField) return;
  {
    std::lock_guard lock(mu);
    if (state == kStateStopped) return;
    e.Seq = ++seq;
    events.push_back(e);
    eventBytes += e.Text.size();
    while (events.size() > kRingEvents || eventBytes > kRingBytes) {
      eventBytes -= events.front().Text.size();
      events.pop_front();
    }
  }
  if (manager->options_.OnEvent) manager->options_.OnEvent(b, id, e);
}

base::Status session::check(const base::ContextPtr& c) {
  Binding b;
  std::string wsID, root, cwdCopy, canonical;
  {
    std::lock_guard lock(mu);
    b = binding;
    wsID = workspaceID;
    root = workspaceRoot;
    cwdCopy = cwd;
    canonical = canonicalCwd;
  }
  if (auto ok = manager->authorize(c, b); !ok) return ok;
  auto folder = manager->options_.ResolveWorkspace(c, b, wsID);
  if (!folder) return base::fail(authorityEnded());
  auto resolvedRoot = canonicalWorkspaceChild(*folder, *folder);
  if (!resolvedRoot) return base::fail(authorityEnded());
  auto resolvedCwd = canonicalWorkspaceChild(*folder, cwdCopy);
  if (!resolvedCwd) return base::fail(authorityEnded());
  if (*resolvedRoot != root || *resolvedCwd != canonical) return base::fail(authorityEnded());
  return {};
}

void session::finish(const std::string& newState) {
  std::string ident;
  bool settled = false;
  {
    std::lock_guard lock(mu);
    state = newState;
    caps.Send = false;
    caps.PeerMCP = false;
    ident = binding.identity();
    settled = !terminalRequired || terminalExitConfirmed;
  }
  std::call_once(stopOnce_, [this] {
    terminalStop.raise();
    ctx.cancel();
  });
  if (settled) manager->releaseHeld(manager->find(id), ident);
}

void session::stopBeganLocked() {
  ++stopsBegun;
  ++stopsPending;
  opCancel(kErrStoppedBeforeAccepted);
}

void session::stopEndedLocked() { --stopsPending; }

bool session::stoppedSinceLocked(uint64_t seen) const {
  return stopsPending > 0 || stopsBegun != seen;
}

SessionView session::view() {
  std::lock_guard lock(mu);
  return viewLocked();
}

SessionView session::viewLocked() {
  SessionView v;
  v.ChannelPending = channelPending;
  v.Mode = mode;
  v.OwnershipMode = ownershipMode;
  v.NativeSessionLabel = nativeID;
  v.SessionID = id;
  v.Provider = provider;
  v.WorkspaceID = workspaceID;
  v.State = state;
  v.Caps = caps;
  v.EventCursor = seq;
  return v;
}

std::string session::runID() {
  std::lock_guard lock(mu);
  return binding.RunID;
}

void session::terminalExitAcknowledged() {
  std::string ident;
  bool final = false;
  {
    std::lock_guard lock(mu);
    terminalExitConfirmed = true;
    ident = binding.identity();
    final = finalState(state);
  }
  terminalExited.raise();
  if (final) manager->releaseHeld(manager->find(id), ident);
}

// --- Manager ---

base::Result<std::shared_ptr<Manager>> Manager::New(const base::ContextPtr& ctx, Options options) {
  if (!options.Authorize || !options.ResolveWorkspace)
    return base::fail("CLI manager requires authority and granted-workspace resolvers");
  if (options.RuntimeRoot.empty()) options.RuntimeRoot = "/tmp";
  // What earlier owners could not remove (a killed program) goes first.
  sweepRuntimeFolders(options.RuntimeRoot);
  auto folder = runtimeFolder::make(options.RuntimeRoot);
  if (!folder) return base::fail(folder.error());
  std::shared_ptr<Manager> m(new Manager());
  m->ctx_ = base::withCancel(ctx);
  m->options_ = std::move(options);
  m->dir_ = folder->path();
  m->folder_ = std::make_unique<runtimeFolder>(std::move(*folder));
  m->watchdog_ = std::thread([raw = m.get()] { raw->watchAuthority(); });
  return m;
}

Manager::~Manager() {
  Close();
  if (watchdog_.joinable()) watchdog_.join();
  // Nothing in the runtime folder serves anyone once its owner has ended.
  folder_.reset();
}

std::shared_ptr<session> Manager::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void Manager::releaseHeld(const std::shared_ptr<session>& s, const std::string& identity) {
  if (!s) return;
  std::string claim;
  {
    std::lock_guard lock(s->mu);
    if (!s->nativeID.empty()) claim = s->provider + ":" + s->nativeID;
  }
  std::lock_guard lock(mu_);
  if (auto it = identities_.find(identity); it != identities_.end() && it->second == s->id)
    identities_.erase(it);
  if (!claim.empty()) {
    if (auto it = nativeClaims_.find(claim); it != nativeClaims_.end() && it->second == s->id)
      nativeClaims_.erase(it);
  }
}

base::Status Manager::claimNative(session& s, const std::string& nativeID) {
  if (!matchesNativeSessionID(nativeID)) return base::fail(authorityEnded());
  std::lock_guard lock(mu_);
  if (closed_ || s.ctx.context->done()) return base::fail(authorityEnded());
  const std::string key = s.provider + ":" + nativeID;
  if (auto it = nativeClaims_.find(key); it != nativeClaims_.end() && it->second != s.id)
    return base::fail(kErrActiveTurn);
  nativeClaims_[key] = s.id;
  std::lock_guard sessionLock(s.mu);
  s.nativeID = nativeID;
  return {};
}

base::Status Manager::Close() {
  std::vector<std::shared_ptr<session>> snapshot;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    for (auto& [id, s] : sessions_) snapshot.push_back(s);
  }
  ctx_.cancel();
  std::shared_ptr<helperServer> helper;
  {
    std::lock_guard lock(mu_);
    helper = helper_;
  }
  if (helper) helper->Close();
  for (auto& s : snapshot) {
    s->ctx.cancel();
    std::lock_guard op(s->op);
    s->finish(kStateStopped);
    if (s->eng) (void)s->eng->Stop();
  }
  return {};
}

base::Status Manager::authorize(const base::ContextPtr& ctx, const Binding& b) {
  if (!b.valid() || ctx_.context->done() || (ctx && ctx->done()))
    return base::fail(authorityEnded());
  if (!options_.Authorize(ctx ? ctx : ctx_.context, b)) return base::fail(authorityEnded());
  return {};
}

void Manager::watchAuthority() {
  while (base::sleepFor(*options_.clock, *ctx_.context, kWatchdogPeriod)) {
    std::vector<std::shared_ptr<session>> snapshot;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, s] : sessions_) snapshot.push_back(s);
    }
    for (auto& s : snapshot) {
      Binding b;
      {
        std::lock_guard lock(s->mu);
        if (finalState(s->state)) continue;
        b = s->binding;
      }
      if (s->check(s->ctx.context)) continue;
      std::string reason;
      if (!b.valid()) {
        reason = "binding invalid";
      } else if (auto refused = options_.Authorize(s->ctx.context, b); !refused) {
        reason = refused.error().message();
      } else if (s->ctx.context->done()) {
        reason = "session context ended";
      } else {
        reason = "workspace changed";
      }
      logf(fmt::format("session {}: retired by authority watchdog ({}; run set: {})",
                       shortID(s->id), reason, !b.RunID.empty()));
      s->ctx.cancel();
      std::lock_guard op(s->op);
      s->finish(kStateStopped);
      if (s->eng) (void)s->eng->Stop();
    }
  }
  Close();
}

ViewOutcome Manager::Start(const base::ContextPtr& ctx, const StartRequest& req) {
  if (req.binding.RunID.empty()) return {{}, authorityEnded()};
  return start(ctx, nullptr, req);
}

ViewOutcome Manager::start(const base::ContextPtr& ctx, const OpenRequest* open,
                           const StartRequest& req) {
  const Binding& b = req.binding;
  if (auto ok = authorize(ctx, b); !ok) return {{}, ok.error()};
  if (req.RequestID.empty() || req.RequestID.size() > kMaxField || req.WorkspaceID.empty() ||
      req.Message.size() > kMaxEventText)
    return {{}, base::Error("invalid CLI start request")};
  const std::string key = startKey(req.RequestID, b);
  const std::string dig = digest(req.Message);

  // A repeat of a start answers as the first did.
  auto repeat = [&](const std::shared_ptr<session>& s, uint64_t cursor, const std::string& recorded,
                    const std::optional<base::Error>& err) -> ViewOutcome {
    bool matches = false;
    {
      std::lock_guard lock(s->mu);
      matches = s->binding == b && s->provider == req.Provider &&
                s->workspaceID == req.WorkspaceID &&
                (!open || (s->mode == open->Mode &&
                           (open->Mode == "new" || s->nativeID == open->NativeSessionID)));
    }
    if (!matches || recorded != dig) return {{}, authorityEnded()};
    SessionView v = s->view();
    v.EventCursor = cursor;
    return {v, err};
  };
  std::shared_ptr<session> existing;
  {
    std::unique_lock lock(mu_);
    if (auto it = starts_.find(key); it != starts_.end()) {
      auto s = sessions_[it->second];
      uint64_t cursor = startCursors_[key];
      std::string recorded = startMessages_[key];
      std::optional<base::Error> err;
      if (auto e = startErrors_.find(key); e != startErrors_.end()) err = e->second;
      lock.unlock();
      return repeat(s, cursor, recorded, err);
    }
    if (closed_) return {{}, authorityEnded()};
    if (starts_.size() >= kMaxStartKeys || sessions_.size() >= kMaxSessions)
      return {{}, base::Error("CLI session registry limit reached")};
    if (auto it = identities_.find(b.identity()); it != identities_.end())
      existing = sessions_[it->second];
  }

  if (existing) {
    uint64_t stopsSeen = 0;
    {
      std::lock_guard lock(existing->mu);
      stopsSeen = existing->stopsBegun;
    }
    std::lock_guard op(existing->op);
    if (auto ok = existing->check(ctx); !ok) return {{}, ok.error()};
    std::optional<opCall> call;
    uint64_t cursor = 0;
    bool waitsOnChannel = false;
    bool busy = false;
    {
      std::lock_guard lock(existing->mu);
      // A stop of the session came first: this run is not begun.
      if (existing->stoppedSinceLocked(stopsSeen))
        return {existing->viewLocked(), kErrStoppedBeforeAccepted};
      if (existing->provider != req.Provider || existing->workspaceID != req.WorkspaceID)
        return {
            {},
            base::Error(
                "stop the existing conversation runtime before changing provider or workspace")};
      if (open) {
        if (existing->mode == open->Mode &&
            (open->Mode == "new" || existing->nativeID == open->NativeSessionID))
          return {existing->viewLocked(), std::nullopt};
        return {{}, authorityEnded()};
      }
      waitsOnChannel = existing->opened && existing->provider == "claude_cli" &&
                       (existing->state == kStateNativeAck || existing->state == kStateConsent);
      busy = existing->state != kStateIdle && !waitsOnChannel;
      if (!busy) {
        existing->binding = b;
        existing->state = waitsOnChannel ? kStateNativeAck : kStateRunning;
        cursor = existing->seq;
        call.emplace(*existing, ctx);
      }
    }
    if (busy) return {existing->view(), kErrActiveTurn};
    {
      std::lock_guard lock(mu_);
      starts_[key] = existing->id;
      startCursors_[key] = cursor;
      startMessages_[key] = dig;
    }
    auto sent = waitsOnChannel
                    ? existing->eng->submitOpeningInitial(call->context(), req.Message)
                    : existing->eng->Send(call->context(), req.Message);
    SessionView v = existing->view();
    v.EventCursor = cursor;
    if (!sent) {
      const base::Error err = call->outcome(sent.error());
      std::lock_guard lock(mu_);
      startErrors_.insert_or_assign(key, err);
      return {v, err};
    }
    return {v, std::nullopt};
  }

  if (!open && !b.ConnectionID.empty())
    return {{},
            base::Error("terminal_connection_ended: this terminal connection ended when Nimbrook "
                        "Rizodiv restarted; connect a terminal again from the chat")};
  auto folder = options_.ResolveWorkspace(ctx, b, req.WorkspaceID);
  if (!folder) return {{}, authorityEnded()};
  if (!fs::path(*folder).is_absolute())
    return {{}, base::Error("workspace resolver did not return an absolute granted directory")};
  auto root = canonicalWorkspaceChild(*folder, *folder);
  if (!root) return {{}, authorityEnded()};
  std::string cwd = *folder, canonicalCwd = *root;
  if (open && !open->nativeRoot.empty() && open->nativeRoot != *root)
    return {{}, authorityEnded()};
  if (open && !open->nativeCwd.empty()) {
    auto inside = canonicalWorkspaceChild(*root, open->nativeCwd);
    if (!inside || *inside != open->nativeCwd) return {{}, authorityEnded()};
    cwd = canonicalCwd = open->nativeCwd;
  }
  std::error_code ec;
  if (!fs::is_directory(cwd, ec)) return {{}, base::Error("granted workspace is unavailable")};
  if (!options_.Engines) return {{}, kErrCapability};
  auto made = options_.Engines(req.Provider);
  if (!made) return {{}, made.error()};

  auto s = std::make_shared<session>();
  s->ctx = base::withCancel(ctx_.context);
  s->id = randomID();
  s->dir = (fs::path(dir_) / randomID()).string();
  s->nonce = randomID() + randomID();
  s->binding = b;
  s->provider = req.Provider;
  s->workspaceID = req.WorkspaceID;
  s->workspaceRoot = *root;
  s->cwd = cwd;
  s->canonicalCwd = canonicalCwd;
  s->state = kStateStarting;
  s->mode = "new";
  s->ownershipMode = kOwnershipManaged;
  if (open) {
    s->opened = true;
    s->mode = open->Mode;
    s->nativeID = open->NativeSessionID;
    if (open->Mode == "attach") s->ownershipMode = kOwnershipAttached;
  }
  s->eng = *made;
  s->manager = this;
  if (::mkdir(s->dir.c_str(), 0700) != 0) {
    s->ctx.cancel();
    return {{}, base::Error::fromErrno("mkdir", errno)};
  }
  auto abandon = [&](base::Error err) -> ViewOutcome {
    s->ctx.cancel();
    fs::remove_all(s->dir, ec);
    return {{}, std::move(err)};
  };
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      return abandon(authorityEnded());
    }
    if (auto it = starts_.find(key); it != starts_.end()) {
      auto other = sessions_[it->second];
      uint64_t cursor = startCursors_[key];
      std::string recorded = startMessages_[key];
      lock.unlock();
      s->ctx.cancel();
      fs::remove_all(s->dir, ec);
      auto out = repeat(other, cursor, recorded, std::nullopt);
      return out;
    }
    if (identities_.contains(b.identity())) {
      lock.unlock();
      return abandon(kErrActiveTurn);
    }
    if (!s->nativeID.empty()) {
      const std::string claim = s->provider + ":" + s->nativeID;
      if (auto it = nativeClaims_.find(claim); it != nativeClaims_.end() && it->second != s->id) {
        lock.unlock();
        return abandon(kErrActiveTurn);
      }
      nativeClaims_[claim] = s->id;
    }
    starts_[key] = s->id;
    startCursors_[key] = 0;
    startMessages_[key] = dig;
    sessions_[s->id] = s;
    identities_[b.identity()] = s->id;
  }
  std::lock_guard op(s->op);
  std::optional<opCall> call;
  {
    std::lock_guard lock(s->mu);
    call.emplace(*s, ctx);
  }
  if (auto started = s->eng->Start(call->context(), *s, req.Message); !started) {
    const base::Error err = call->outcome(started.error());
    {
      std::lock_guard lock(mu_);
      startErrors_.insert_or_assign(key, err);
    }
    logf(fmt::format("session {}: start failed ({})", shortID(s->id), err.message()));
    s->finish(kStateError);
    (void)s->eng->Stop();
    return {s->view(), err};
  }
  if (auto ok = authorize(ctx, b); !ok) {
    s->finish(kStateStopped);
    (void)s->eng->Stop();
    return {s->view(), ok.error()};
  }
  SessionView v = s->view();
  v.EventCursor = 0;
  return {v, std::nullopt};
}

base::Result<std::shared_ptr<session>> Manager::lookup(const base::ContextPtr& ctx,
                                                       const SessionRequest& req) {
  if (auto ok = authorize(ctx, req.binding); !ok) return base::fail(ok.error());
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(req.SessionID); it != sessions_.end()) {
      s = it->second;
    } else if (req.SessionID.empty() && !req.RequestID.empty()) {
      if (auto k = starts_.find(startKey(req.RequestID, req.binding)); k != starts_.end())
        s = sessions_[k->second];
    }
  }
  if (!s) return base::fail(kErrNotFound);
  std::lock_guard lock(s->mu);
  if (!(s->binding == req.binding)) return base::fail(authorityEnded());
  return s;
}

ViewOutcome Manager::Send(const base::ContextPtr& ctx, const SessionRequest& req) {
  if (req.binding.RunID.empty()) return {{}, authorityEnded()};
  auto found = lookup(ctx, req);
  if (!found) return {{}, found.error()};
  auto s = *found;
  uint64_t stopsSeen = 0;
  {
    std::lock_guard lock(s->mu);
    stopsSeen = s->stopsBegun;
  }
  std::lock_guard op(s->op);
  std::optional<opCall> call;
  {
    std::lock_guard lock(s->mu);
    if (!(s->binding == req.binding)) return {{}, authorityEnded()};
    // A send queued behind a stop ends as the send the stop interrupted does,
    // without reaching the CLI.
    if (s->stoppedSinceLocked(stopsSeen)) return {s->viewLocked(), kErrStoppedBeforeAccepted};
    call.emplace(*s, ctx);
  }
  if (auto ok = s->check(ctx); !ok) return {{}, ok.error()};
  if (req.RequestID.empty() || req.RequestID.size() > kMaxField ||
      base::trimSpace(req.Message).empty() || req.Message.size() > kMaxEventText)
    return {{}, base::Error("invalid CLI message")};
  const std::string dig = digest(req.Message);
  std::unique_lock lock(s->mu);
  if (auto it = s->requests.find(req.RequestID); it != s->requests.end()) {
    std::optional<base::Error> err;
    if (auto e = s->requestErrors.find(req.RequestID); e != s->requestErrors.end()) err = e->second;
    bool same = it->second == dig;
    lock.unlock();
    if (!same) return {{}, base::Error("request ID was already used for another message")};
    return {s->view(), err};
  }
  if (s->caps.Send && !finalState(s->state)) {
    if (s->requests.size() >= kMaxSendRequests) {
      lock.unlock();
      return {s->view(), base::Error("session request limit reached")};
    }
    s->requests[req.RequestID] = dig;
    lock.unlock();
    if (auto sent = s->eng->Send(call->context(), req.Message); !sent) {
      const base::Error err = call->outcome(sent.error());
      {
        std::lock_guard again(s->mu);
        s->requestErrors.insert_or_assign(req.RequestID, err);
      }
      return {s->view(), err};
    }
    return {s->view(), std::nullopt};
  }
  lock.unlock();
  return {s->view(), kErrCapability};
}

ViewOutcome Manager::Stop(const base::ContextPtr& ctx, const SessionRequest& req) {
  auto found = lookup(ctx, req);
  if (!found) return {{}, found.error()};
  auto s = *found;
  bool borrowed = false;
  {
    std::lock_guard lock(s->mu);
    borrowed = s->ownershipMode == kOwnershipAttached;
  }
  if (borrowed) return stopBorrowedRun(ctx, s, req.binding);
  return stopSession(ctx, s, false, req.binding);
}

ViewOutcome Manager::stopSession(const base::ContextPtr& ctx, const std::shared_ptr<session>& s,
                                 bool retire, const Binding& b) {
  auto matches = [&](const Binding& current) {
    if (!retire) return current == b;
    return !b.OwnerID.empty() && b.OwnerID == current.OwnerID && b.Generation == current.Generation;
  };
  bool began = false;
  {
    // A start or a send in progress would hold `op` for as long as its CLI
    // takes to answer, if it ever does: its wait ends now, those queued behind
    // it end without reaching the CLI, and the stop goes on as soon as the
    // one in progress has returned.
    std::lock_guard lock(s->mu);
    if (matches(s->binding)) {
      if (s->state == kStateStarting) s->ctx.cancel();
      s->stopBeganLocked();
      began = true;
    }
  }
  std::lock_guard op(s->op);
  const stopInProgress pending(*s, began);
  Binding released;
  bool matched = false;
  std::string ownership;
  {
    std::lock_guard lock(s->mu);
    matched = matches(s->binding);
    released = retire ? s->binding : b;
    ownership = s->ownershipMode;
  }
  if (!matched) {
    logf(fmt::format("session {}: stop refused, binding does not match (retire: {})",
                     shortID(s->id), retire));
    return {{}, authorityEnded()};
  }
  logf(fmt::format("session {}: stop requested (retire: {}, run set: {}, ownership: {})",
                   shortID(s->id), retire, !b.RunID.empty(), ownership));
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  s->finish(kStateStopped);
  std::optional<base::Error> err;
  if (s->eng) {
    if (auto stopped = s->eng->Stop(); !stopped) err = stopped.error();
  }
  bool required = false;
  {
    std::lock_guard lock(s->mu);
    required = s->terminalRequired;
  }
  if (required && !s->terminalExited.waitUntil(ctx ? *ctx : *base::background(), deadline)) {
    if (!err) {
      if (ctx && ctx->done()) {
        err = base::Error::wrap("stop_unconfirmed: terminal child exit not acknowledged: " +
                                    ctx->err().value_or(base::kCanceled).message(),
                                ctx->err().value_or(base::kCanceled));
      } else {
        err = base::Error("stop_unconfirmed: terminal child exit not acknowledged");
      }
    }
  }
  bool acknowledged = false;
  {
    std::lock_guard lock(s->mu);
    acknowledged = s->terminalExitConfirmed;
    s->state = kStateStopped;
  }
  if (!required || acknowledged) releaseHeld(s, released.identity());
  SessionView v = s->view();
  // Everything the session ran has ended: a terminal child once it has
  // acknowledged its exit; a session without one (a headless Codex session)
  // once its engine has stopped, which waits for its processes to end.
  v.StopConfirmed = (!required || acknowledged) && !err;
  return {v, err};
}

base::Result<EventPage> Manager::Events(const base::ContextPtr& ctx, const SessionRequest& req) {
  auto found = lookup(ctx, req);
  if (!found) return base::fail(found.error());
  auto s = *found;
  std::lock_guard lock(s->mu);
  if (!(s->binding == req.binding)) return base::fail(authorityEnded());
  const size_t size = req.Limit >= 1 && req.Limit <= kPageSize ? req.Limit : kPageSize;
  EventPage page;
  page.Next = req.After;
  page.State = s->state;
  page.Truncated = !s->events.empty() && s->events.front().Seq > req.After + 1;
  for (const auto& e : s->events) {
    if (page.Events.size() >= size) break;
    if (e.Seq > req.After) {
      page.Events.push_back(e);
      page.Next = e.Seq;
    }
  }
  return page;
}

base::Result<nlohmann::json> Manager::Handle(const base::ContextPtr& ctx, const Binding& b,
                                             const std::string& action,
                                             const nlohmann::json& args) {
  SessionRequest req;
  req.binding = b;
  req.SessionID = base::jsonString(args, "session_id");
  req.RequestID = base::jsonString(args, "request_id");
  req.Message = base::jsonString(args, "message");
  auto answer = [](const ViewOutcome& out) -> base::Result<nlohmann::json> {
    if (out.error) return base::fail(*out.error);
    return toJson(out.view);
  };
  if (action == "cli_agent_start") {
    StartRequest start{b, base::jsonString(args, "provider"),
                       base::jsonString(args, "workspace_id"), req.RequestID, req.Message};
    return answer(Start(ctx, start));
  }
  if (action == "cli_agent_send") return answer(Send(ctx, req));
  if (action == "cli_agent_stop") return answer(Stop(ctx, req));
  if (action == "cli_agent_events") {
    if (args.is_object()) {
      if (auto it = args.find("after"); it != args.end() && !it->is_null()) {
        auto after = cursorValue(*it);
        if (!after) return base::fail("invalid event cursor");
        req.After = *after;
      }
      if (auto it = args.find("limit"); it != args.end()) {
        if (auto limit = cursorValue(*it); limit && *limit >= 1 && *limit <= kPageSize)
          req.Limit = static_cast<int>(*limit);
      }
    }
    auto page = Events(ctx, req);
    if (!page) return base::fail(page.error());
    return toJson(*page);
  }
  if (action == "cli_agent_status") {
    auto st = ProviderStatuses(ctx, b);
    if (!st) return base::fail(st.error());
    return toJson(*st);
  }
  return base::fail("unknown CLI action");
}

}  // namespace rizodiv::cli
