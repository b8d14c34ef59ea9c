#include "rizodiv/cli/claude_engine.h"

#include <filesystem>

#include "base/private_file.h"
#include "base/strings.h"
#include "internal/cliagents/contracts.h"

namespace rizodiv::cli {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxHookID = 128;
constexpr size_t kMaxSeenPieces = 8192;
constexpr char kProbeText[] =
    "Nimbrook channel_probe. Confirm receipt with nimbrook_channel_ack nonce=";
constexpr const char* kHookEvents[] = {"MessageDisplay", "UserPromptSubmit", "Stop",
                                       "StopFailure",    "SessionEnd",       "Notification",
                                       "PreToolUse"};

base::Status writeConfig(const fs::path& path, const nlohmann::json& value) {
  return base::writePrivateFile(path.string(), value.dump());
}

}  // namespace

std::string uuidString() {
  const std::string h = randomID();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) +
         "-" + h.substr(20, 12);
}

std::shared_ptr<engine> newClaudeEngine() { return std::make_shared<claudeEngine>(); }

Event claudeEngine::runEvent(std::string type, std::string state, std::string run, bool final) {
  Event e;
  e.Type = std::move(type);
  e.State = std::move(state);
  e.RunID = std::move(run);
  e.Final = final;
  return e;
}

base::Status claudeEngine::Start(const base::ContextPtr& ctx, session& s,
                                 const std::string& message) {
  session_ = &s;
  Manager& m = *s.manager;
  std::string mode, stored;
  {
    std::lock_guard lock(s.mu);
    mode = s.mode;
    stored = s.nativeID;
  }
  nativeSession = mode == "resume" ? stored : uuidString();
  if (auto ok = m.claimNative(s, nativeSession); !ok) return ok;
  {
    std::lock_guard lock(mu);
    runs.clear();
    seen.clear();
    challenge = randomID();
    initial = message;
  }
  server_ = std::make_unique<mcpServer>(m, s);
  server_->acknowledge = [this](const std::string& nonce) { return acknowledge(nonce); };
  server_->afterAcknowledge = [this] { afterAcknowledge(); };
  server_->initialized = [this] { initializedConnection(); };
  server_->disconnected = [this] { disconnected(); };

  auto claude = m.executable(ctx, cliagents::kClaudeProvider);
  if (!claude) return base::fail(claude.error());
  auto helperFile = m.descriptor(s);
  if (!helperFile) return base::fail(helperFile.error());
  const std::string& self = m.options().HelperExecutable;
  const fs::path dir(s.dir);
  const fs::path mcpFile = dir / cliagents::kMCPConfigFile;
  nlohmann::json server = {{"command", self}, {"args", {cliagents::kModeMCP, *helperFile}}};
  if (auto ok = writeConfig(mcpFile, {{"mcpServers", {{cliagents::kMCPServerName, server}}}}); !ok)
    return ok;
  auto quotedSelf = cliagents::quoteArg(self);
  if (!quotedSelf) return base::fail(quotedSelf.error());
  auto quotedFile = cliagents::quoteArg(*helperFile);
  if (!quotedFile) return base::fail(quotedFile.error());
  const nlohmann::json handler = {
      {"type", "command"},
      {"command", *quotedSelf + " " + cliagents::kModeHook + " " + *quotedFile},
      {"timeout", 3}};
  nlohmann::json hooks = nlohmann::json::object();
  for (const char* name : kHookEvents)
    hooks[name] = nlohmann::json::array({{{"hooks", nlohmann::json::array({handler})}}});
  const fs::path hooksFile = dir / cliagents::kHooksFile;
  if (auto ok = writeConfig(hooksFile, {{"hooks", hooks}}); !ok) return ok;
  auto skill = m.writeManagedSkill(s, true);
  if (!skill) return base::fail(skill.error());

  std::vector<std::string> args = {mode == "resume" ? "--resume" : "--session-id",
                                   nativeSession,
                                   "--mcp-config",
                                   mcpFile.string(),
                                   "--settings",
                                   hooksFile.string(),
                                   "--plugin-dir",
                                   skill->second};
  auto digest = m.packageSHA();
  if (!digest) return base::fail(digest.error());
  const auto& consent = m.options().ClaudeChannelConsent;
  const bool allowed = consent && consent(*digest);
  {
    std::lock_guard lock(mu);
    consented = allowed;
  }
  if (allowed) {
    args.push_back("--dangerously-load-development-channels");
    args.push_back(std::string("server:") + cliagents::kMCPServerName);
  }
  {
    std::lock_guard lock(s.mu);
    s.channelPending = allowed;
    s.state = allowed ? "requires_native_channel_ack" : "requires_channel_consent";
    s.caps = {};
    s.caps.Events = s.caps.Stop = s.caps.NativePermissions = true;
  }
  std::string cwd;
  {
    std::lock_guard lock(s.mu);
    cwd = s.cwd;
  }
  if (auto ok = m.launchTerminal(ctx, s, *claude, args, cwd); !ok) return ok;
  Event setup;
  setup.Type = "setup_required";
  {
    std::lock_guard lock(s.mu);
    s.caps.VisibleTerminal = true;
    setup.State = s.state;
  }
  s.emit(setup);
  return {};
}

base::Status claudeEngine::notify(const base::ContextPtr& ctx, const std::string& text,
                                  const std::map<std::string, std::string>& meta) {
  if (!server_) return base::fail(kErrCapability);
  return server_->notify(ctx, text, meta);
}

base::Status claudeEngine::Send(const base::ContextPtr& ctx, const std::string& message) {
  session& s = *session_;
  if (auto ok = s.check(ctx); !ok) return ok;
  std::string run, conversation;
  {
    std::lock_guard lock(mu);
    if (!ready) return base::fail(kErrCapability);
    if (running) return base::fail(kErrActiveTurn);
    running = true;
    std::lock_guard sessionLock(s.mu);
    pendingRun = run = s.binding.RunID;
    conversation = s.binding.ConversationID;
    s.state = "running";
  }
  if (auto sent = notify(ctx, message, {{"conversation_id", conversation}, {"run_id", run}});
      !sent) {
    std::lock_guard lock(mu);
    running = false;
    return sent;
  }
  return {};
}

base::Status claudeEngine::Stop() {
  // Ending the session's context also closes the adopted MCP connection.
  if (session_) session_->ctx.cancel();
  return {};
}

void claudeEngine::serveMCP(const base::ContextPtr& ctx,
                            const std::shared_ptr<cliagents::Channel>& conn) {
  if (server_) server_->serve(ctx, conn);
}

bool claudeEngine::acknowledge(const std::string& nonce) {
  session& s = *session_;
  bool idle = false;
  {
    std::lock_guard lock(mu);
    if (!consented || ready || nonce != challenge) return false;
    ready = true;
    idle = !running;
    if (idle) acknowledgedInitial = std::exchange(initial, "");
  }
  {
    std::lock_guard lock(s.mu);
    s.channelPending = false;
    s.caps.Send = true;
    s.caps.PeerMCP = s.manager->options().relay != nullptr;
    if (idle) s.state = "idle";
  }
  s.emit(runEvent("ready", "idle", "", false));
  return true;
}

void claudeEngine::afterAcknowledge() {
  std::string waiting;
  {
    std::lock_guard lock(mu);
    waiting = std::exchange(acknowledgedInitial, "");
  }
  if (!waiting.empty()) sendWaiting(session_->ctx.context, waiting);
}

void claudeEngine::sendWaiting(const base::ContextPtr& ctx, const std::string& message) {
  if (Send(ctx, message)) return;
  session_->emit(runEvent("error", "initial_message_not_submitted", session_->runID(), true));
}

void claudeEngine::initializedConnection() {
  bool opened = false;
  {
    std::lock_guard lock(session_->mu);
    opened = session_->opened;
  }
  std::string nonce;
  {
    std::lock_guard lock(mu);
    initialized = true;
    if (consented) nonce = challenge;
  }
  if (opened) {
    if (!dispatchOpeningInitial(session_->ctx.context))
      session_->emit(runEvent("error", "initial_message_not_submitted", session_->runID(), true));
    return;
  }
  if (!nonce.empty())
    (void)notify(session_->ctx.context, kProbeText + nonce, {{"kind", cliagents::kChannelProbeKind}});
}

void claudeEngine::disconnected() {
  {
    std::lock_guard lock(mu);
    ready = false;
    initialized = false;
  }
  std::lock_guard lock(session_->mu);
  session_->caps.Send = false;
  session_->caps.PeerMCP = false;
}

base::Status claudeEngine::submitOpeningInitial(const base::ContextPtr& ctx,
                                                const std::string& message) {
  session& s = *session_;
  if (auto ok = s.check(ctx); !ok) return ok;
  if (base::trimSpace(message).empty() || message.size() > kMaxEventText)
    return base::fail(kErrCapability);
  {
    std::lock_guard lock(mu);
    if (!consented || ready || initialSubmitted || !initial.empty() || running)
      return base::fail(kErrCapability);
    initial = message;
    pendingRun = s.runID();
    running = true;
  }
  return dispatchOpeningInitial(ctx);
}

base::Status claudeEngine::dispatchOpeningInitial(const base::ContextPtr& ctx) {
  session& s = *session_;
  if (auto ok = s.check(ctx); !ok) return ok;
  std::string text, run, nonce;
  {
    std::lock_guard lock(mu);
    if (!initialized || !consented || initialSubmitted || initial.empty()) return {};
    text = std::exchange(initial, "");
    initialSubmitted = true;
    run = pendingRun;
    nonce = challenge;
  }
  std::string conversation;
  {
    std::lock_guard lock(s.mu);
    conversation = s.binding.ConversationID;
  }
  return notify(
      ctx, text + "\n\n[Nimbrook connection handshake: acknowledge nimbrook_channel_ack nonce=" + nonce +
          "; this does not grant permissions.]",
      {{"conversation_id", conversation}, {"run_id", run}});
}

base::Status claudeEngine::acceptHook(const cliagents::ClaudeHook& h) {
  session& s = *session_;
  if (h.SessionID != nativeSession || h.Delta.size() > kMaxEventText ||
      h.MessageID.size() > kMaxHookID || h.TurnID.size() > kMaxHookID || h.Index < 0)
    return base::fail(kErrAuthorityEnded);
  if (auto ok = s.check(s.ctx.context); !ok) return ok;

  const bool turnEnd = h.Event == "Stop" || h.Event == "StopFailure";
  std::string run, interrupted, waiting;
  {
    std::lock_guard lock(mu);
    if (auto it = runs.find(h.TurnID); it != runs.end()) run = it->second;
    if (turnEnd) {
      if (h.TurnID.empty()) {
        run = pendingRun;
      } else if (!runs.contains(h.TurnID)) {
        run = pendingRun;
        runs[h.TurnID] = run;
      }
      running = false;
      pendingRun.clear();
      if (ready) waiting = std::exchange(initial, "");
    } else if (h.Event == "MessageDisplay") {
      if (h.TurnID.empty() || h.MessageID.empty()) return base::fail("invalid display identifiers");
      const std::string key = h.MessageID + "/" + std::to_string(h.Index);
      if (seen.contains(key)) return {};
      if (seen.size() > kMaxSeenPieces) seen.clear();
      seen.insert(key);
      if (!runs.contains(h.TurnID)) {
        run = pendingRun;
        runs[h.TurnID] = run;
      }
      running = true;
    } else if (h.Event == "UserPromptSubmit") {
      interrupted = std::exchange(pendingRun, "");
      running = true;
    }
  }
  if (h.Event == "UserPromptSubmit" && !interrupted.empty())
    s.emit(runEvent("error", "interrupted_by_native_input", interrupted, true));

  auto setState = [&s](const char* state) {
    std::lock_guard lock(s.mu);
    s.state = state;
  };
  if (turnEnd) {
    setState("idle");
    Event e = h.Event == "Stop" ? runEvent("turn_completed", "idle", run, true)
                                : runEvent("error", "failed", run, true);
    if (h.TurnID.empty() && !run.empty())
      e = runEvent("error", "native_turn_identity_unavailable", run, true);
    e.TurnID = h.TurnID;
    s.emit(e);
    if (!waiting.empty()) sendWaiting(s.ctx.context, waiting);
  } else if (h.Event == "MessageDisplay") {
    Event e = runEvent("assistant_delta", "", run, h.Final);
    e.Text = h.Delta;
    e.MessageID = h.MessageID;
    e.TurnID = h.TurnID;
    s.emit(e);
  } else if (h.Event == "UserPromptSubmit") {
    setState("running");
    s.emit(runEvent("turn_started", "running", "", false));
  } else if (h.Event == "PreToolUse") {
    Event e = runEvent("tool", "", "", false);
    e.Text = h.ToolName;
    s.emit(e);
  } else if (h.Event == "Notification") {
    s.emit(runEvent("status", "native_attention_required", "", false));
  } else if (h.Event == "SessionEnd") {
    s.emit(runEvent("exit", "exited", "", false));
    s.finish("exited");
  }
  return {};
}

}  // namespace rizodiv::cli
