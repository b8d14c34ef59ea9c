#include "rizodiv/cli/codex_engine.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>

#include "base/websocket.h"
#include "internal/cliagents/contracts.h"
#include "platform/cgroup.h"
#include "rizodiv/cli/cli_helper.h"
#include "rizodiv/cli/cli_mcp.h"
#include "rizodiv/cli/cli_providers.h"
#include "rizodiv/cli/codex_daemon.h"
#include "rizodiv/files/shell_supervisor.h"

namespace rizodiv::cli {
namespace {

namespace fs = std::filesystem;
namespace rpc = cliagents::codexrpc;
using namespace std::chrono_literals;

constexpr auto kCodexConnectWait = 10s;
constexpr auto kCodexHandshakeWait = 1s;
constexpr auto kCodexRetryWait = 40ms;
constexpr auto kCodexApprovalWait = 300s;
constexpr auto kAttachWait = 8s;
constexpr size_t kHeldMessages = 64;
constexpr size_t kHeldBytes = size_t{4} << 20;
// The pending "run" while an attachment is admitted: its turns are the
// person's, never a run's.
constexpr char kAdmissionPending[] = "__admission_pending__";
constexpr size_t kApprovalDescriptionCap = 8192;
constexpr char kSkillName[] = "nimbrook-roundhouse";

// A text member of a JSON object: absent or null is empty; another type fails.
// Ends a process tree: what its keeper holds, its group and the process itself,
// then its cgroup leaf when it has one.
base::Status killTree(base::Process* p, const platform::CgroupLeaf* leaf) {
  // The walk also takes what the server forked before it joined its leaf.
  if (p != nullptr) files::killDescendants(p->pid());
  base::Status killed = killProcessGroup(p);
  if (leaf != nullptr) (void)leaf->kill();
  return killed;
}

bool textMember(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// What the engine reads of a notification's or request's params.
struct codexNote {
  std::string threadID, turnID, itemID, delta, turnStatus, itemType, itemText, item;
  bool hasItem = false;
};

std::optional<codexNote> decodeNote(const nlohmann::json& params) {
  codexNote n;
  if (params.is_null()) return n;
  if (!params.is_object()) return std::nullopt;
  if (!textMember(params, "threadId", n.threadID) || !textMember(params, "turnId", n.turnID) ||
      !textMember(params, "itemId", n.itemID) || !textMember(params, "delta", n.delta))
    return std::nullopt;
  std::string turnFromObject;
  if (auto t = params.find("turn"); t != params.end() && !t->is_null()) {
    if (!t->is_object() || !textMember(*t, "id", turnFromObject) ||
        !textMember(*t, "status", n.turnStatus))
      return std::nullopt;
  }
  if (n.turnID.empty()) n.turnID = turnFromObject;
  if (auto i = params.find("item"); i != params.end() && !i->is_null()) {
    if (!i->is_object() || !textMember(*i, "id", n.item) || !textMember(*i, "type", n.itemType) ||
        !textMember(*i, "text", n.itemText))
      return std::nullopt;
    n.hasItem = true;
  }
  return n;
}

std::string toolKind(const std::string& itemType) {
  static const std::map<std::string, std::string> kinds = {
      {"commandExecution", "command"},     {"fileChange", "file_change"},
      {"mcpToolCall", "mcp_tool"},         {"dynamicToolCall", "mcp_tool"},
      {"collabAgentToolCall", "mcp_tool"}, {"webSearch", "web_search"},
      {"reasoning", "reasoning"}};
  auto it = kinds.find(itemType);
  return it == kinds.end() ? std::string() : it->second;
}

bool validThreadID(const std::string& id) {
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$");
  return std::regex_match(id, pattern);
}

// The thread id and folder of a thread result, and its top-level "cwd".
struct threadResult {
  std::string id, threadCwd, cwd;
};
threadResult readThreadResult(const nlohmann::json& r) {
  threadResult out;
  if (!r.is_object()) return out;
  if (auto t = r.find("thread"); t != r.end() && t->is_object()) {
    (void)textMember(*t, "id", out.id);
    (void)textMember(*t, "cwd", out.threadCwd);
  }
  (void)textMember(r, "cwd", out.cwd);
  return out;
}

// The status type of the thread of a result: {"thread": {"status": {"type"}}}.
std::string threadStatus(const nlohmann::json& r) {
  std::string type;
  if (!r.is_object()) return type;
  auto t = r.find("thread");
  if (t == r.end() || !t->is_object()) return type;
  auto st = t->find("status");
  if (st != t->end() && st->is_object()) (void)textMember(*st, "type", type);
  return type;
}

class rpcCaller : public codexThreadRPC {
 public:
  explicit rpcCaller(rpcClient& c) : c_(c) {}
  base::Status call(const base::ContextPtr& ctx, const std::string& method,
                    const nlohmann::json& params, nlohmann::json* result) override {
    return c_.call(ctx, method, params, result);
  }

 private:
  rpcClient& c_;
};

std::string shortSession(const std::string& id) { return id.substr(0, 8); }

}  // namespace

base::Result<std::string> prepareCodexThread(const base::ContextPtr& ctx, codexThreadRPC& rpcs,
                                             session& s) {
  std::string mode, nativeID, cwd, slug, id;
  {
    std::lock_guard lock(s.mu);
    mode = s.mode;
    nativeID = s.nativeID;
    cwd = s.cwd;
    slug = s.binding.AgentSlug;
    id = s.id;
  }
  auto checked = [&](const char* method, const nlohmann::json& params,
                     nlohmann::json* result) -> base::Status {
    if (auto ok = s.check(ctx); !ok) return ok;
    if (auto ok = rpcs.call(ctx, method, params, result); !ok) return ok;
    return s.check(ctx);
  };
  std::string thread;
  if (mode == "resume") {
    thread = nativeID;
  } else {
    nlohmann::json result;
    if (auto ok = checked(rpc::kThreadStart, {{"cwd", cwd}}, &result); !ok)
      return base::fail(ok.error());
    auto t = readThreadResult(result);
    if (!validThreadID(t.id) || t.threadCwd != cwd)
      return base::fail("Codex did not create the selected workspace thread");
    thread = t.id;
    if (auto ok =
            checked(rpc::kThreadNameSet,
                    {{"threadId", thread}, {"name", "Nimbrook " + slug + " / " + id}}, nullptr);
        !ok)
      return base::fail(ok.error());
  }
  nlohmann::json result;
  if (auto ok =
          checked(rpc::kThreadResume, {{"threadId", thread}, {"excludeTurns", true}}, &result);
      !ok)
    return base::fail(ok.error());
  auto t = readThreadResult(result);
  if (t.id != thread || t.threadCwd != cwd || t.cwd != cwd)
    return base::fail("Codex resume did not preserve the selected thread/workspace");
  return thread;
}

codexEngine::~codexEngine() {
  // The session may be partly gone by now (an engine is destroyed with its
  // session): end only what the engine owns.
  std::lock_guard stopping(stopMu_);
  if (client_) client_->shutdown();
  processBound_.release();
  if (process_) {
    (void)killTree(process_.get(), leaf_.get());
    exited_.waitUntil(*base::background(), std::chrono::steady_clock::time_point::max());
  }
  joinTasks();
}

void codexEngine::spawnTask(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

void codexEngine::joinTasks() {
  for (;;) {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }
}

std::pair<std::string, std::string> codexEngine::currentTurn() {
  std::lock_guard lock(mu_);
  if (turn_.empty()) return {};
  auto it = runs_.find(turn_);
  return {turn_, it == runs_.end() ? std::string() : it->second};
}

std::string codexEngine::thread() {
  std::lock_guard lock(mu_);
  return thread_;
}

std::shared_ptr<rpcClient> codexEngine::client() {
  std::lock_guard lock(mu_);
  return client_;
}

bool codexEngine::hasProcess() {
  std::lock_guard lock(mu_);
  return process_ != nullptr;
}

void codexEngine::serveMCP(const base::ContextPtr& ctx,
                           const std::shared_ptr<cliagents::Channel>& conn) {
  std::shared_ptr<mcpServer> server;
  {
    std::lock_guard lock(mu_);
    server = mcp_;
  }
  if (server) server->serve(ctx, conn);
}

base::Status codexEngine::Start(const base::ContextPtr& ctx, session& s,
                                const std::string& message) {
  session_ = &s;
  manager_ = s.manager;
  std::string mode, dir, cwd, helper;
  {
    std::lock_guard lock(s.mu);
    mode = s.mode;
    dir = s.dir;
    cwd = s.cwd;
  }
  {
    std::lock_guard lock(mu_);
    runs_.clear();
  }
  if (mode == "attach") return attach(ctx);

  auto skill = manager_->writeManagedSkill(s, false);
  if (!skill) return base::fail(skill.error());
  skillPath_ = skill->first;
  auto program = manager_->executable(ctx, cliagents::kCodexProvider);
  if (!program) return base::fail(program.error());
  auto desc = manager_->descriptor(s);
  if (!desc) return base::fail(desc.error());

  auto server = std::make_shared<mcpServer>(*manager_, s);
  server->peerReady = [this, &s](bool ready) {
    {
      std::lock_guard lock(mu_);
      peer_ = ready;
    }
    std::lock_guard lock(s.mu);
    s.caps.PeerMCP = ready;
  };
  {
    std::lock_guard lock(mu_);
    mcp_ = server;
  }

  const std::string socketPath = (fs::path(dir) / cliagents::kCodexSocket).string();
  if (socketPath.size() > cliagents::kMaxSocketPath)
    return base::fail("CLI runtime directory is too long for a private Unix socket");

  const std::string helperPath = manager_->options().HelperExecutable;
  base::SpawnOptions opts;
  // Under a tree keeper, which holds what the app-server starts (also what
  // leaves its session) and ends it all should the program die.
  opts.argv = {
      *program,
      cliagents::kCodexConfigFlag,
      cliagents::kCodexMCPCommandOption + nlohmann::json(helperPath).dump(),
      cliagents::kCodexConfigFlag,
      cliagents::kCodexMCPArgsOption + nlohmann::json::array({cliagents::kModeMCP, *desc}).dump(),
      cliagents::kCodexAppServer,
      cliagents::kCodexListen,
      "unix://" + socketPath};
  opts.argv = files::keptArgv(files::treeKeeperExecutable(helperPath), std::move(opts.argv));
  opts.newSession = true;
  opts.workingDir = cwd;
  // The app-server and everything it starts end together: its process group, and
  // its cgroup leaf for what leaves the group. The keeper is born in the leaf, so
  // nothing the server starts, however quickly, runs outside it.
  std::optional<platform::CgroupLeaf> made;
  if (files::cgroupLeavesWanted()) {
    static std::atomic<unsigned long> leavesMade{0};
    if (auto created =
            platform::CgroupLeaf::create(files::kCodexLeafPrefix + std::to_string(::getpid()) +
                                         "-" + std::to_string(++leavesMade))) {
      made.emplace(std::move(*created));
    }
  }
  auto proc = files::spawnInLeaf(opts, made);
  if (!proc) return base::fail("cannot start Codex app-server");
  std::shared_ptr<platform::CgroupLeaf> leaf;
  if (made) leaf = std::make_shared<platform::CgroupLeaf>(std::move(*made));
  base::Process* raw = nullptr;
  {
    std::lock_guard lock(mu_);
    process_ = std::make_unique<base::Process>(std::move(*proc));
    leaf_ = leaf;
    raw = process_.get();
    started_ = true;
  }
  processBound_ = s.ctx.context->onDone([raw, leaf] { killTree(raw, leaf.get()); });
  spawnTask([this, raw, &s] {
    raw->wait();
    exited_.raise();
    if (s.ctx.context->done()) return;
    logf(fmt::format("session {}: Codex app-server process exited", shortSession(s.id)));
    Event e;
    e.Type = "exit";
    e.State = "exited";
    s.emit(e);
    s.finish("exited");
  });

  const auto readyWait = manager_->options().CodexReadyTimeout;
  auto connect = base::withTimeout(
      ctx, readyWait.count() > 0 ? base::Duration(readyWait) : base::Duration(kCodexConnectWait),
      base::Clock::real());
  std::unique_ptr<base::WebSocketConn> ws;
  for (;;) {
    if (auto ok = s.check(connect.context); !ok) return base::fail(kErrAuthorityEnded);
    if (auto dialed = dialUnixWebSocket(
            connect.context, socketPath,
            std::chrono::duration_cast<std::chrono::milliseconds>(kCodexHandshakeWait));
        dialed) {
      ws = std::move(*dialed);
      break;
    }
    const auto retry = std::chrono::steady_clock::now() + kCodexRetryWait;
    if (exited_.waitUntil(*connect.context, retry))
      return base::fail("Codex app-server exited before becoming ready");
    if (connect.context->done())
      return base::fail(
          "Codex private app-server unavailable; installed CLI must support Unix remote "
          "transport");
  }
  auto client = rpcClient::make(std::move(ws), [this](const rpcMessage& m) { receive(m); });
  client->setCallTimeout(manager_->options().CodexCallTimeout);
  {
    std::lock_guard lock(mu_);
    client_ = client;
  }
  if (auto ok = initializeRPC(connect.context, *client); !ok) return ok;
  rpcCaller caller(*client);
  auto thread = prepareCodexThread(connect.context, caller, s);
  if (!thread) return base::fail(thread.error());
  {
    std::lock_guard lock(mu_);
    thread_ = *thread;
    if (auto ok = manager_->claimNative(s, *thread); !ok) return ok;
  }
  // The app-server needs no terminal: with no desktop to show one on, the
  // session runs without it, driven from the chat (and watched there through a
  // terminal view).
  const bool visible = manager_->terminalAvailable();
  if (visible) {
    if (auto ok = manager_->launchTerminal(
            ctx, s, *program,
            {cliagents::kCodexRemote, "unix://" + socketPath, cliagents::kCodexResume, *thread},
            cwd);
        !ok)
      return ok;
  }
  bool peer = false;
  {
    std::lock_guard lock(mu_);
    peer = peer_;
  }
  {
    std::lock_guard lock(s.mu);
    s.caps.Send = s.caps.Events = s.caps.Stop = s.caps.NativePermissions = true;
    s.caps.VisibleTerminal = visible;
    s.caps.PeerMCP = peer;
    s.state = "idle";
  }
  Event started;
  started.Type = "started";
  started.State = "idle";
  s.emit(started);
  if (!message.empty()) return Send(ctx, message);
  return {};
}

base::Status codexEngine::Send(const base::ContextPtr& ctx, const std::string& message) {
  session& s = *session_;
  if (auto ok = s.check(ctx); !ok) return ok;
  std::string run, thread;
  std::shared_ptr<rpcClient> client;
  {
    std::lock_guard lock(mu_);
    if (!turn_.empty() || !pendingRun_.empty()) return base::fail(kErrActiveTurn);
    {
      std::lock_guard sl(s.mu);
      run = s.binding.RunID;
      s.state = "running";
    }
    pendingRun_ = run;
    thread = thread_;
    client = client_;
  }
  nlohmann::json input = nlohmann::json::array();
  if (skillPath_.empty()) {
    input.push_back({{"type", "text"}, {"text", message}});
  } else {
    input.push_back({{"type", "skill"}, {"name", kSkillName}, {"path", skillPath_}});
    input.push_back({{"type", "text"}, {"text", std::string("$") + kSkillName + "\n" + message}});
  }
  nlohmann::json result;
  base::Status called =
      client ? client->call(ctx, rpc::kTurnStart, {{"threadId", thread}, {"input", input}}, &result)
             : base::Status(base::fail("Codex app-server disconnected"));
  std::lock_guard dispatch(dispatch_);
  std::vector<rpcMessage> held;
  bool noTurn = false;
  {
    std::lock_guard lock(mu_);
    std::string turn;
    if (called && result.is_object()) {
      if (auto t = result.find("turn"); t != result.end() && t->is_object())
        (void)textMember(*t, "id", turn);
      if (!turn.empty()) {
        runs_[turn] = run;
        // A turn that already completed while the answer was on its way is
        // not the one in progress.
        if (!earlyCompleted_.contains(turn)) turn_ = turn;
      }
    }
    // A turn taken for this run before the answer that the answer does not
    // name was someone else's (typed in the terminal meanwhile).
    if (!earlyTurn_.empty() && earlyTurn_ != turn) runs_[earlyTurn_] = "";
    earlyTurn_.clear();
    earlyCompleted_.clear();
    pendingRun_.clear();
    held.swap(buffer_);
    bufferBytes_ = 0;
    noTurn = turn_.empty();
  }
  for (const auto& m : held) receiveLocked(m);
  if (!called && noTurn) {
    std::lock_guard lock(s.mu);
    if (s.state == "running") s.state = "idle";
  }
  return called;
}

void codexEngine::receive(const rpcMessage& m) {
  session& s = *session_;
  std::string ownership;
  {
    std::lock_guard lock(s.mu);
    ownership = s.ownershipMode;
  }
  if (ownership == "attached_subscription") {
    auto note = decodeNote(m.params);
    if (!note || note->threadID != thread()) return;
  }
  // This runs on the client's only reader, which must never wait for the
  // buffer to drain: the answer that drains it may be the next message on the
  // connection. So a buffer that is full is processed now, in order, and
  // holding starts again after it.
  std::lock_guard dispatch(dispatch_);
  std::vector<rpcMessage> early;
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    pending = !pendingRun_.empty();
    if (pending) {
      const size_t bytes = m.params.is_null() ? 0 : m.params.dump().size();
      if (buffer_.size() < kHeldMessages && bufferBytes_ + bytes <= kHeldBytes) {
        buffer_.push_back(m);
        bufferBytes_ += bytes;
        return;
      }
      early.swap(buffer_);
      bufferBytes_ = 0;
    }
  }
  for (const auto& held : early) receiveLocked(held, true);
  receiveLocked(m, pending);
}

void codexEngine::emitFor(Event e, const std::string& turn, const std::string& run) {
  e.TurnID = turn;
  e.RunID = run;
  session_->emit(std::move(e));
}

void codexEngine::receiveLocked(const rpcMessage& m, bool early) {
  session& s = *session_;
  const std::string thread = this->thread();
  auto note = decodeNote(m.params);
  if (!note || note->threadID != thread) return;
  const std::string& turn = note->turnID;
  std::string run;
  {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(turn); it != runs_.end()) {
      run = it->second;
    } else if (early && !turn.empty() && earlyTurn_.empty() && pendingRun_ != kAdmissionPending) {
      // The answer that names the turn is still to come; the first new turn
      // is the one the pending request started.
      earlyTurn_ = turn;
      runs_[turn] = pendingRun_;
      run = pendingRun_;
    }
    if (m.method == rpc::kTurnStarted) {
      runs_.try_emplace(turn, "");
      turn_ = turn;
      std::lock_guard sl(s.mu);
      s.state = "running";
    } else if (m.method == rpc::kTurnCompleted) {
      if (turn_ == turn || turn_.empty()) {
        turn_.clear();
        std::lock_guard sl(s.mu);
        s.state = "idle";
      }
      if (early) earlyCompleted_.insert(turn);
    }
  }
  if (m.id) {
    Event e;
    e.Type = "approval_required";
    e.State = "awaiting_native_approval";
    emitFor(e, turn, run);
    bool attached = false;
    {
      std::lock_guard lock(s.mu);
      attached = s.ownershipMode == "attached_subscription";
    }
    if (attached) return;
    spawnTask([this, thread, turn, m] { approval(thread, turn, m); });
    return;
  }
  Event e;
  if (m.method == rpc::kTurnStarted) {
    e.Type = "turn_started";
    e.State = "running";
    emitFor(e, turn, run);
  } else if (m.method == rpc::kAgentMessageDelta) {
    e.Type = "assistant_delta";
    e.Text = note->delta;
    e.MessageID = note->itemID;
    emitFor(e, turn, run);
  } else if (m.method == rpc::kItemStarted || m.method == rpc::kItemCompleted) {
    const bool completed = m.method == rpc::kItemCompleted;
    if (completed && note->itemType == "agentMessage") {
      Event msg;
      msg.Type = "assistant_message";
      msg.Text = note->itemText;
      msg.MessageID = note->item;
      msg.Final = true;
      emitFor(msg, turn, run);
    }
    if (auto kind = toolKind(note->itemType); !kind.empty()) {
      e.Type = completed ? "tool_end" : "tool_start";
      e.State = kind;
      e.MessageID = note->item;
      emitFor(e, turn, run);
    }
  } else if (m.method == rpc::kTurnCompleted) {
    e.Type = "turn_completed";
    e.State = note->turnStatus == "failed" || note->turnStatus == "interrupted" ? note->turnStatus
                                                                                : "idle";
    e.Final = true;
    emitFor(e, turn, run);
  }
}

void codexEngine::approval(const std::string& thread, const std::string& turn,
                           const rpcMessage& m) {
  session& s = *session_;
  const bool askable = m.method == rpc::kCommandApproval || m.method == rpc::kFileChangeApproval;
  const auto& ask = manager_->options().Approval;
  std::string decision = kDecline;
  if (askable && ask) {
    std::string reason, command;
    if (m.params.is_object()) {
      (void)textMember(m.params, "reason", reason);
      (void)textMember(m.params, "command", command);
    }
    std::string description = cleanText(reason + "\n" + command);
    if (description.size() > kApprovalDescriptionCap)
      description = cleanText(description.substr(0, kApprovalDescriptionCap));
    Binding b;
    {
      std::lock_guard lock(s.mu);
      b = s.binding;
    }
    if (s.check(s.ctx.context)) {
      auto asking = base::withTimeout(s.ctx.context, kCodexApprovalWait, base::Clock::real());
      std::string answer = ask(asking.context, b, {s.id, thread, turn, m.method, description});
      if (answer == kAllowOnce && s.check(s.ctx.context)) {
        std::lock_guard lock(mu_);
        if (turn_ == turn) decision = "accept";
      }
    }
  } else {
    std::string run;
    {
      std::lock_guard lock(mu_);
      if (auto it = runs_.find(turn); it != runs_.end()) run = it->second;
    }
    Event e;
    e.Type = "status";
    e.State = "native_approval_unavailable_declined";
    emitFor(e, turn, run);
  }
  nlohmann::json answer = {{"id", *m.id}};
  if (m.method == rpc::kPermissionsApproval) {
    answer["result"] = {{"permissions", nlohmann::json::object()}, {"scope", "turn"}};
  } else if (askable) {
    answer["result"] = {{"decision", decision}};
  } else {
    answer["error"] = {
        {"code", -32601},
        {"message",
         "User interaction is unavailable in this integration; use the native terminal"}};
  }
  if (auto c = client()) (void)c->send(answer);
}

// A thread joined in the person's own terminal has no MCP client of ours; it
// reaches the peer tools through the peers command, which it is told about.
bool codexEngine::offerPeerTools(const base::ContextPtr& ctx, rpcClient& client,
                                 const std::string& thread) {
  session& s = *session_;
  if (manager_->options().relay == nullptr) return false;
  auto command = manager_->peersCommand(s);
  if (!command) {
    logf(fmt::format("session {}: no peers command: {}", shortSession(s.id),
                     command.error().message()));
    return false;
  }
  std::string slug;
  {
    std::lock_guard lock(s.mu);
    slug = s.binding.AgentSlug;
  }
  return injectPeerInstructions(ctx, client, thread, peerInstructions(slug, *command)).has_value();
}

base::Status codexEngine::attach(const base::ContextPtr& ctx) {
  session& s = *session_;
  std::string nativeID, root, canonicalCwd;
  {
    std::lock_guard lock(s.mu);
    nativeID = s.nativeID;
    root = s.workspaceRoot;
    canonicalCwd = s.canonicalCwd;
  }
  auto dialed = manager_->dialShared(s.ctx.context, cliagents::kCodexProvider);
  if (!dialed) return base::fail(dialed.error());
  auto client = *dialed;
  {
    std::lock_guard lock(mu_);
    client_ = client;
  }
  auto bounded = base::withTimeout(ctx, kAttachWait, base::Clock::real());
  auto actx = bounded.context;
  if (auto ok = initializeRPC(actx, *client); !ok) return ok;
  // The thread's folder, resolved inside the workspace, must be the session's.
  auto sameFolder = [&](const std::string& folder) {
    auto resolved = canonicalWorkspaceChild(root, folder);
    return resolved && *resolved == canonicalCwd;
  };
  nlohmann::json read;
  if (auto ok = client->call(actx, rpc::kThreadRead,
                             {{"threadId", nativeID}, {"includeTurns", false}}, &read);
      !ok)
    return ok;
  auto t = readThreadResult(read);
  if (t.id != nativeID || !sameFolder(t.threadCwd)) return base::fail(kErrAuthorityEnded);
  std::string status = threadStatus(read);
  if (status.empty() || status == "notLoaded")
    return base::fail(
        "terminal_closed: that Codex terminal is no longer open; run Find sessions again");
  if (auto ok = s.check(ctx); !ok) return ok;
  {
    std::lock_guard lock(mu_);
    thread_ = nativeID;
    pendingRun_ = kAdmissionPending;
  }
  client->setReceive([this](const rpcMessage& m) { receive(m); });
  nlohmann::json resumed;
  if (auto ok = client->call(actx, rpc::kThreadResume,
                             {{"threadId", nativeID}, {"excludeTurns", true}}, &resumed);
      !ok)
    return ok;
  auto r = readThreadResult(resumed);
  if (r.id != nativeID || !sameFolder(r.threadCwd) || !sameFolder(r.cwd))
    return base::fail(kErrAuthorityEnded);
  if (auto st = threadStatus(resumed); !st.empty()) status = st;
  {
    std::lock_guard lock(mu_);
    mcp_ = std::make_shared<mcpServer>(*manager_, s);
  }
  const bool peer = offerPeerTools(actx, *client, nativeID);
  std::string state;
  {
    std::lock_guard lock(s.mu);
    s.state = status == "active" ? "running" : "idle";
    state = s.state;
    s.caps.Send = s.caps.Events = s.caps.NativePermissions = true;
    s.caps.VisibleTerminal = s.caps.Stop = false;
    s.caps.PeerMCP = peer;
  }
  {
    std::lock_guard dispatch(dispatch_);
    std::vector<rpcMessage> held;
    {
      std::lock_guard lock(mu_);
      pendingRun_.clear();
      held.swap(buffer_);
      bufferBytes_ = 0;
      earlyTurn_.clear();
      earlyCompleted_.clear();
    }
    for (const auto& m : held) receiveLocked(m);
  }
  Event started;
  started.Type = "started";
  started.State = state;
  s.emit(started);
  spawnTask([this, client, &s] {
    if (!client->waitClosed(*s.ctx.context) || s.ctx.context->done()) return;
    auto err = client->readError();
    logf(fmt::format(
        "session {}: shared Codex daemon connection closed ({}); joined terminal session ended",
        shortSession(s.id), err ? err->message() : "closed"));
    s.finish("exited");
  });
  return {};
}

base::Status codexEngine::Stop() {
  std::lock_guard stopping(stopMu_);
  std::shared_ptr<rpcClient> client;
  base::Process* proc = nullptr;
  std::shared_ptr<platform::CgroupLeaf> leaf;
  {
    std::lock_guard lock(mu_);
    client = client_;
    proc = process_.get();
    leaf = leaf_;
  }
  if (session_) session_->ctx.cancel();
  if (client) client->shutdown();
  base::Status result;
  if (proc) {
    processBound_.release();
    // The whole tree at once: the app-server's children (the MCP server, the
    // commands it runs) must not outlive the session it served.
    result = killTree(proc, leaf.get());
    exited_.waitUntil(*base::background(), std::chrono::steady_clock::time_point::max());
  }
  joinTasks();
  return result;
}

}  // namespace rizodiv::cli
