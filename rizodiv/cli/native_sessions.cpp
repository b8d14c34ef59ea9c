// The manager's side of native CLI sessions: the workspace's Codex threads
// found through the shared daemon and offered as short-lived handles, sessions
// opened on them ("new", "resume", "attach"), the claims that bind a native
// session to one CLI session, and the operations on such sessions.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/go_format.h"
#include "base/strings.h"
#include "internal/cliagents/contracts.h"
#include "rizodiv/cli/cli_manager.h"
#include "rizodiv/cli/cli_providers.h"
#include "rizodiv/cli/codex_daemon.h"
#include "rizodiv/cli/codex_engine.h"
#include "rizodiv/cli/codex_rpc.h"
#include "rizodiv/cli/terminal_view.h"

namespace rizodiv::cli {
namespace {

namespace fs = std::filesystem;
namespace rpc = cliagents::codexrpc;
using namespace std::chrono_literals;

constexpr auto kDiscoveryWait = 8s;
constexpr auto kHandleLife = 90s;
constexpr auto kBorrowedStopWait = 5s;
constexpr auto kRetireWait = 6s;
constexpr size_t kLoadedPages = 20;
constexpr size_t kLoadedPageSize = 100;
constexpr size_t kLoadedIDs = 256;
constexpr size_t kLiveThreads = 64;
constexpr size_t kSavedPages = 20;
constexpr size_t kSavedPageSize = 50;
constexpr size_t kMaxSelections = 256;
constexpr size_t kLabelCap = 160;
// One Codex thread as "thread/read" and "thread/list" give it.
struct codexThread {
  std::string id, cwd, name, statusType;
  bool nameNull = true;
  nlohmann::json source;
  std::string parent;
  bool ephemeral = false;
  int64_t updatedAt = 0;
};

bool optionalText(const nlohmann::json& o, const char* key, std::string& out, bool* isNull = nullptr) {
  auto it = o.find(key);
  if (isNull) *isNull = it == o.end() || it->is_null();
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<codexThread> decodeThread(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  codexThread t;
  if (!optionalText(j, "id", t.id) || !optionalText(j, "cwd", t.cwd) ||
      !optionalText(j, "name", t.name, &t.nameNull) ||
      !optionalText(j, "parentThreadId", t.parent))
    return std::nullopt;
  if (auto it = j.find("source"); it != j.end()) t.source = *it;
  if (auto it = j.find("ephemeral"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    t.ephemeral = it->get<bool>();
  }
  if (auto it = j.find("updatedAt"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    t.updatedAt = it->get<int64_t>();
  }
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (!it->is_object() || !optionalText(*it, "type", t.statusType)) return std::nullopt;
  }
  return t;
}

bool topLevel(const codexThread& t, bool live) {
  if (t.ephemeral || !t.parent.empty()) return false;
  if (t.source.is_null()) return !live;
  if (!t.source.is_string()) return false;
  const auto src = t.source.get<std::string>();
  return src == "cli" || src == "exec" || src == "vscode" || src == "appServer";
}

// The ids and cursor of one list page; false when the result does not decode.
bool pageCursor(const nlohmann::json& r, std::string& cursor) {
  cursor.clear();
  if (!r.is_object()) return false;
  return optionalText(r, "nextCursor", cursor);
}

base::Result<std::vector<std::string>> listLoadedThreads(const base::ContextPtr& ctx,
                                                         rpcClient& client) {
  std::vector<std::string> ids;
  std::set<std::string> cursors;
  std::string cursor;
  for (size_t page = 0; page < kLoadedPages && ids.size() < kLoadedIDs; ++page) {
    nlohmann::json params = {{"limit", kLoadedPageSize}};
    if (page > 0) params["cursor"] = cursor;
    nlohmann::json result;
    if (auto ok = client.call(ctx, rpc::kThreadLoadedList, params, &result); !ok)
      return base::fail(ok.error());
    std::string next;
    if (!pageCursor(result, next)) return base::fail("Codex answered a malformed thread list");
    if (auto d = result.find("data"); d != result.end() && !d->is_null()) {
      if (!d->is_array()) return base::fail("Codex answered a malformed thread list");
      for (const auto& id : *d) {
        if (!id.is_string()) return base::fail("Codex answered a malformed thread list");
        if (ids.size() < kLoadedIDs && matchesNativeSessionID(id.get<std::string>()))
          ids.push_back(id.get<std::string>());
      }
    }
    if (next.empty() || !cursors.insert(next).second) break;
    cursor = next;
  }
  return ids;
}

std::string discoveryIdentity(const Binding& b) {
  return fmt::format("{}/{}/{}/{}/{}/{}", base::goQuote(b.OwnerID), b.Generation,
                     base::goQuote(b.CompanyID), base::goQuote(b.AgentID),
                     base::goQuote(b.DeviceID), base::goQuote(b.AgentSlug));
}

bool plainDiscoveryField(const std::string& s) {
  return !s.empty() && s.size() <= 256 &&
         s.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

}  // namespace

base::Status Manager::discoveryAuthorize(const base::ContextPtr& ctx, const Binding& b) {
  if (!b.ConversationID.empty() || !b.RunID.empty()) return base::fail(kErrAuthorityEnded);
  for (const auto* f : {&b.OwnerID, &b.CompanyID, &b.AgentID, &b.AgentSlug, &b.DeviceID}) {
    if (!plainDiscoveryField(*f)) return base::fail(kErrAuthorityEnded);
  }
  if ((ctx && ctx->done()) || ctx_.context->done()) return base::fail(kErrAuthorityEnded);
  if (!options_.Authorize(ctx ? ctx : ctx_.context, b)) return base::fail(kErrAuthorityEnded);
  return {};
}

base::Result<std::shared_ptr<rpcClient>> Manager::dialShared(const base::ContextPtr& ctx,
                                                             const std::string& provider) {
  return sharedCodex(ctx, *this, provider);
}

base::Result<DiscoveryView> Manager::Discover(const base::ContextPtr& ctx,
                                              const std::string& provider,
                                              const std::string& workspaceID, const Binding& b) {
  DiscoveryView view;
  view.ManualResume = provider == cliagents::kCodexProvider || provider == "claude_cli";
  if (auto ok = discoveryAuthorize(ctx, b); !ok) return base::fail(ok.error());
  auto folder = options_.ResolveWorkspace(ctx, b, workspaceID);
  if (!folder || !fs::path(*folder).is_absolute()) return base::fail(kErrAuthorityEnded);
  auto root = canonicalWorkspaceChild(*folder, *folder);
  if (!root) return base::fail(kErrAuthorityEnded);
  if (provider == "claude_cli") return view;
  if (provider != cliagents::kCodexProvider) return base::fail(kErrCapability);

  auto bounded = base::withTimeout(ctx, kDiscoveryWait, base::Clock::real());
  auto dctx = bounded.context;
  auto dialed = dialShared(dctx, provider);
  if (!dialed) return base::fail(dialed.error());
  std::shared_ptr<rpcClient> client = *dialed;
  struct closer {
    rpcClient& c;
    ~closer() { c.shutdown(); }
  } closeAtEnd{*client};
  if (auto ok = initializeRPC(dctx, *client); !ok) return base::fail(ok.error());
  auto loaded = listLoadedThreads(dctx, *client);
  if (!loaded) return base::fail(loaded.error());

  std::vector<codexThread> live;
  for (const auto& id : *loaded) {
    if (live.size() >= kLiveThreads) break;
    nlohmann::json result;
    auto ok = client->call(dctx, rpc::kThreadRead, {{"threadId", id}, {"includeTurns", false}},
                           &result);
    if (!ok) {
      if (dctx->done()) return base::fail(dctx->err().value_or(base::kDeadlineExceeded));
      continue;
    }
    if (!result.is_object() || !result.contains("thread")) continue;
    auto t = decodeThread(result["thread"]);
    if (!t || t->id != id || t->statusType.empty() || t->statusType == "notLoaded" ||
        !topLevel(*t, true))
      continue;
    live.push_back(std::move(*t));
  }

  std::vector<codexThread> saved;
  std::set<std::string> cursors;
  std::string cursor;
  for (size_t page = 0;; ++page) {
    if (page >= kSavedPages) {
      view.SavedTruncated = true;
      break;
    }
    nlohmann::json params = {{"limit", kSavedPageSize},
                             {"useStateDbOnly", true},
                             {"sourceKinds", {"cli", "vscode", "appServer", "exec"}}};
    if (page > 0) params["cursor"] = cursor;
    nlohmann::json result;
    if (auto ok = client->call(dctx, rpc::kThreadList, params, &result); !ok)
      return base::fail(ok.error());
    std::string next;
    if (!pageCursor(result, next)) return base::fail("Codex answered a malformed thread list");
    if (auto d = result.find("data"); d != result.end() && !d->is_null()) {
      if (!d->is_array()) return base::fail("Codex answered a malformed thread list");
      if (d->size() > kSavedPageSize) return base::fail(kErrCapability);
      for (const auto& j : *d) {
        auto t = decodeThread(j);
        if (!t) return base::fail("Codex answered a malformed thread list");
        saved.push_back(std::move(*t));
      }
    }
    if (next.empty()) break;
    if (!cursors.insert(next).second) {
      view.SavedTruncated = true;
      break;
    }
    cursor = next;
    // A twentieth page that still names a next one leaves the rest unread.
    if (page + 1 >= kSavedPages) {
      view.SavedTruncated = true;
      break;
    }
  }

  if (auto ok = discoveryAuthorize(ctx, b); !ok) return base::fail(ok.error());
  auto again = options_.ResolveWorkspace(ctx, b, workspaceID);
  if (!again || *again != *folder) return base::fail(kErrAuthorityEnded);
  auto rootAgain = canonicalWorkspaceChild(*again, *again);
  if (!rootAgain || *rootAgain != *root) return base::fail(kErrAuthorityEnded);

  const auto now = std::chrono::steady_clock::now();
  const std::string ident = discoveryIdentity(b);
  std::lock_guard lock(mu_);
  for (auto it = selections_.begin(); it != selections_.end();) {
    const auto& sel = it->second;
    bool drop = sel.until <= now || (sel.claim.empty() && sel.provider == provider &&
                                     sel.workspace == workspaceID &&
                                     discoveryIdentity(sel.binding) == ident);
    it = drop ? selections_.erase(it) : std::next(it);
  }
  std::set<std::string> seen;
  auto take = [&](const codexThread& t, bool isLive) {
    auto folderOf = canonicalWorkspaceChild(*root, t.cwd);
    if (!folderOf || seen.contains(t.id) || !matchesNativeSessionID(t.id) ||
        selections_.size() >= kMaxSelections ||
        nativeClaims_.contains(provider + ":" + t.id))
      return;
    seen.insert(t.id);
    std::string handle = randomID() + randomID();
    std::string label = t.nameNull ? std::string() : cleanText(t.name);
    if (label.empty()) label = "Codex session " + t.id;
    if (label.size() > kLabelCap) label = cleanText(label.substr(0, kLabelCap));
    selections_[handle] = {b,         provider, workspaceID, t.id,  label, t.statusType, "",
                           *folderOf, *root,    isLive,      now + kHandleLife};
    std::string rel = fs::path(*folderOf).lexically_relative(*root).generic_string();
    if (rel.empty()) rel = ".";
    view.Entries.push_back(
        {handle, label, t.statusType, "", rel, t.updatedAt, isLive, isLive, !isLive});
  };
  for (const auto& t : live) take(t, true);
  for (const auto& t : saved) {
    if (t.statusType == "notLoaded" && topLevel(t, false)) take(t, false);
  }
  return view;
}

ViewOutcome Manager::Open(const base::ContextPtr& ctx, OpenRequest req) {
  const Binding& b = req.binding;
  if (req.RequestID.empty() || req.RequestID.size() > 256 || req.WorkspaceID.empty() ||
      req.WorkspaceID.size() > 128 || (!req.SourceHandle.empty() && !req.NativeSessionID.empty()) ||
      !b.RunID.empty() || !matchesUUID(b.ConnectionID) || !matchesUUID(b.ConnectionGeneration))
    return {{}, kErrAuthorityEnded};
  if (auto ok = authorize(ctx, b); !ok) return {{}, ok.error()};
  if (req.Mode != "new" && req.Mode != "attach" && req.Mode != "resume")
    return {{}, kErrCapability};
  req.nativeCwd.clear();
  req.nativeRoot.clear();
  if (req.Mode == "new") {
    if (!req.SourceHandle.empty() || !req.NativeSessionID.empty()) return {{}, kErrAuthorityEnded};
  } else {
    if (req.Mode == "attach" && req.Provider != cliagents::kCodexProvider)
      return {{}, kErrCapability};
    if (!req.SourceHandle.empty()) {
      const std::string key = startKey(req.RequestID, b);
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mu_);
      auto it = selections_.find(req.SourceHandle);
      if (it == selections_.end()) return {{}, kErrAuthorityEnded};
      auto& sel = it->second;
      const bool accepted = sel.live == (req.Mode == "attach") &&
                            (sel.until > now || sel.claim == key) &&
                            sel.provider == req.Provider && sel.workspace == req.WorkspaceID &&
                            discoveryIdentity(sel.binding) == discoveryIdentity(b) &&
                            (sel.claim.empty() || sel.claim == key);
      if (!accepted) return {{}, kErrAuthorityEnded};
      sel.claim = key;
      req.NativeSessionID = sel.id;
      req.nativeCwd = sel.cwd;
      req.nativeRoot = sel.root;
    } else if (req.Mode != "resume") {
      return {{}, kErrAuthorityEnded};
    }
    if (req.Provider == "claude_cli") {
      std::transform(req.NativeSessionID.begin(), req.NativeSessionID.end(),
                     req.NativeSessionID.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!matchesUUID(req.NativeSessionID)) return {{}, kErrAuthorityEnded};
    }
    if (!matchesNativeSessionID(req.NativeSessionID)) return {{}, kErrAuthorityEnded};
    if (req.Mode == "resume" && !req.ResumeConfirmed)
      return {{},
              base::Error("resume_confirmation_required: stop the original CLI before resuming "
                          "with Nimbrook setup")};
  }
  return start(ctx, &req, {b, req.Provider, req.WorkspaceID, req.RequestID, ""});
}

base::Result<std::vector<ConnectionView>> Manager::SessionList(const base::ContextPtr& ctx,
                                                               const std::string& owner,
                                                               uint64_t generation) {
  if (owner.empty() || (ctx && ctx->done())) return base::fail(kErrAuthorityEnded);
  std::vector<std::shared_ptr<session>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  std::vector<ConnectionView> out;
  for (auto& s : all) {
    ConnectionView v;
    {
      std::lock_guard lock(s->mu);
      v.binding = s->binding;
      v.Mode = s->mode;
      v.NativeSessionLabel = s->nativeID;
      v.OwnershipMode = s->ownershipMode;
    }
    if (v.binding.OwnerID != owner || v.binding.Generation != generation) continue;
    if (!s->check(ctx)) continue;
    if (auto* codex = dynamic_cast<codexEngine*>(s->eng.get())) {
      auto [turn, run] = codex->currentTurn();
      v.CanStopOwnedTurn = !turn.empty() && !run.empty();
    }
    v.view = s->view();
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<std::shared_ptr<session>> Manager::localSession(const base::ContextPtr& ctx,
                                                             const std::string& id,
                                                             const std::string& owner,
                                                             uint64_t generation) {
  auto s = find(id);
  if (!s) return base::fail(kErrNotFound);
  {
    std::lock_guard lock(s->mu);
    if (s->binding.OwnerID != owner || s->binding.Generation != generation)
      return base::fail(kErrAuthorityEnded);
  }
  if (auto ok = s->check(ctx); !ok) return base::fail(ok.error());
  return s;
}

bool session::borrowedSubscription() {
  {
    std::lock_guard lock(mu);
    if (ownershipMode != "attached_subscription" || state != "stopped" || terminalRequired)
      return false;
  }
  auto* codex = dynamic_cast<codexEngine*>(eng.get());
  if (!codex || codex->hasProcess()) return false;
  auto client = codex->client();
  return client && client->closed();
}

ViewOutcome Manager::Detach(const base::ContextPtr& ctx, const std::string& id,
                            const std::string& owner, uint64_t generation) {
  auto s = localSession(ctx, id, owner, generation);
  if (!s) return {{}, s.error()};
  Binding b;
  {
    std::lock_guard lock((*s)->mu);
    b = (*s)->binding;
  }
  auto out = stopSession(ctx, *s, false, b);
  if (!out.error && (out.view.StopConfirmed || (*s)->borrowedSubscription()))
    out.view.DisconnectConfirmed = true;
  return out;
}

ViewOutcome Manager::StopOwnedTurn(const base::ContextPtr& ctx, const std::string& id,
                                   const std::string& owner, uint64_t generation) {
  auto found = localSession(ctx, id, owner, generation);
  if (!found) return {{}, found.error()};
  auto s = *found;
  auto* codex = dynamic_cast<codexEngine*>(s->eng.get());
  std::lock_guard op(s->op);
  if (!codex) return {s->view(), kErrCapability};
  auto [turn, run] = codex->currentTurn();
  if (turn.empty() || run.empty()) return {s->view(), kErrCapability};
  if (auto ok = s->check(ctx); !ok) return {{}, ok.error()};
  auto client = codex->client();
  base::Status called = client ? client->call(ctx, rpc::kTurnInterrupt,
                                              {{"threadId", codex->thread()}, {"turnId", turn}})
                               : base::Status(base::fail("Codex app-server disconnected"));
  if (!called) return {s->view(), called.error()};
  return {s->view(), std::nullopt};
}

base::Status Manager::RetireSession(const std::string& id, const std::string& owner,
                                    uint64_t generation) {
  if (owner.empty()) return base::fail(kErrAuthorityEnded);
  auto s = find(id);
  if (!s) return base::fail(kErrNotFound);
  auto bounded = base::withTimeout(base::background(), kRetireWait, base::Clock::real());
  Binding b;
  b.OwnerID = owner;
  b.Generation = generation;
  auto out = stopSession(bounded.context, s, true, b);
  if (out.error) return base::fail(*out.error);
  if (!out.view.StopConfirmed && !s->borrowedSubscription())
    return base::fail("stop_unconfirmed: managed terminal exit not acknowledged");
  return {};
}

base::Result<std::string> Manager::LiveHandle(const base::ContextPtr& ctx,
                                              const std::string& provider,
                                              const std::string& workspaceID,
                                              const std::string& nativeID, const Binding& b) {
  if (!matchesNativeSessionID(nativeID)) return base::fail(kErrAuthorityEnded);
  auto view = Discover(ctx, provider, workspaceID, b);
  if (!view) return base::fail(view.error());
  std::lock_guard lock(mu_);
  for (const auto& e : view->Entries) {
    if (!e.Live) continue;
    auto it = selections_.find(e.Handle);
    if (it != selections_.end() && it->second.live && it->second.id == nativeID) return e.Handle;
  }
  return base::fail(kTerminalClosed);
}

ViewOutcome Manager::stopBorrowedRun(const base::ContextPtr& ctx, const std::shared_ptr<session>& s,
                                     const Binding& b) {
  bool began = false;
  {
    // A send of this run still waiting for Codex's answer ends now, without a
    // turn to interrupt, and so do those queued behind it; the session stays.
    std::lock_guard lock(s->mu);
    if (s->binding == b) {
      s->stopBeganLocked();
      began = true;
    }
  }
  std::lock_guard op(s->op);
  const stopInProgress pending(*s, began);
  bool interrupted = false;
  if (auto* codex = dynamic_cast<codexEngine*>(s->eng.get())) {
    if (auto client = codex->client()) {
      auto [turn, run] = codex->currentTurn();
      if (!turn.empty() && !b.RunID.empty() && run == b.RunID) {
        auto bounded = base::withTimeout(ctx ? ctx : base::background(), kBorrowedStopWait,
                                         base::Clock::real());
        interrupted = static_cast<bool>(client->call(
            bounded.context, rpc::kTurnInterrupt, {{"threadId", codex->thread()}, {"turnId", turn}}));
      }
    }
  }
  logf(fmt::format(
      "session {}: run stop on a joined terminal (turn interrupted: {}); terminal and subscription "
      "kept",
      s->id.substr(0, 8), interrupted));
  SessionView v = s->view();
  v.RunInterrupted = interrupted;
  return {v, std::nullopt};
}

}  // namespace rizodiv::cli
