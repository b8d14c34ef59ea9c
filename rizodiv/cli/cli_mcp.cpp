#include "rizodiv/cli/cli_mcp.h"

#include "base/json.h"
#include "internal/cliagents/contracts.h"
#include "rizodiv/cli/cli_providers.h"
#include "rizodiv/cli/codex_rpc.h"

namespace rizodiv::cli {
namespace {

// How long a channel notification may take to be written.
constexpr auto kNotifyWriteWait = std::chrono::seconds(10);

using cliagents::Channel;

bool isPeerTool(const std::string& name) {
  return name == cliagents::kToolListPeers || name == cliagents::kToolSendMessage;
}

nlohmann::json answer(const nlohmann::json& id, nlohmann::json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

nlohmann::json refusal(const nlohmann::json& id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", cliagents::kMCPRefusalCode}, {"message", cliagents::kMCPRefusal}}}};
}

nlohmann::json toolResult(const nlohmann::json& value) {
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", value.dump()}}})}};
}

nlohmann::json idOf(const nlohmann::json& msg) {
  auto it = msg.find("id");
  return it == msg.end() ? nlohmann::json() : *it;
}

// The params of a tool call as {name, arguments}.
std::optional<std::pair<std::string, nlohmann::json>> toolCall(const nlohmann::json& msg) {
  auto p = msg.find("params");
  if (p == msg.end() || !p->is_object()) return std::nullopt;
  auto name = p->find("name");
  if (name == p->end() || !name->is_string()) return std::nullopt;
  nlohmann::json args = nlohmann::json::object();
  if (auto a = p->find("arguments"); a != p->end() && !a->is_null()) args = *a;
  return std::make_pair(name->get<std::string>(), args);
}

base::Result<nlohmann::json> callPeerTool(Manager& m, const base::ContextPtr& ctx,
                                          const std::string& tool, const nlohmann::json& args,
                                          const Binding& b) {
  if (!validatePeerArguments(tool, args)) return base::fail(kErrAuthorityEnded);
  return m.options().relay->Call(ctx, b, tool, args);
}

}  // namespace

bool peerCallOnly(const nlohmann::json& msg) {
  if (!msg.is_object() || base::jsonString(msg, "method") != "tools/call") return false;
  auto call = toolCall(msg);
  return call && isPeerTool(call->first);
}

base::Status validatePeerArguments(const std::string& tool, const nlohmann::json& args) {
  auto refused = [] { return base::fail(kErrAuthorityEnded); };
  if (!args.is_object()) return refused();
  const bool send = tool == cliagents::kToolSendMessage;
  for (const auto& [key, value] : args.items()) {
    bool allowed = send && (key == "to_slug" || key == "message" || key == "connection_id" ||
                            key == "conversation_id" || key == "subject");
    if (!allowed || !value.is_string() ||
        value.get_ref<const std::string&>().size() > cliagents::kMaxPeerArgument)
      return refused();
  }
  if (send) {
    for (const char* key : {"to_slug", "message"}) {
      auto it = args.find(key);
      if (it == args.end() || it->get_ref<const std::string&>().empty()) return refused();
    }
    if (auto it = args.find("connection_id");
        it != args.end() && !matchesUUID(it->get<std::string>()))
      return refused();
  }
  return {};
}

nlohmann::json mcpTools(const std::string& provider, bool relay) {
  nlohmann::json tools = nlohmann::json::array();
  if (provider == cliagents::kClaudeProvider) {
    tools.push_back(nlohmann::json::parse(R"({
      "name": "nimbrook_channel_ack",
      "description": "Acknowledge an Nimbrook channel_probe notification. Does not grant permissions.",
      "inputSchema": {"type": "object", "properties": {"nonce": {"type": "string"}},
                      "required": ["nonce"], "additionalProperties": false}})"));
  }
  if (relay) {
    tools.push_back(nlohmann::json::parse(R"({
      "name": "roundhouse_list_peers",
      "description": "List peers authorized in this agent conversation.",
      "inputSchema": {"type": "object", "properties": {}, "additionalProperties": false}})"));
    tools.push_back(nlohmann::json::parse(R"({
      "name": "roundhouse_send_message",
      "description": "Send a scoped peer message. Select to_slug and connection_id from roundhouse_list_peers. Never guess among multiple connections.",
      "inputSchema": {"type": "object",
                      "properties": {"to_slug": {"type": "string"}, "message": {"type": "string"},
                                     "connection_id": {"type": "string", "format": "uuid"},
                                     "conversation_id": {"type": "string"},
                                     "subject": {"type": "string"}},
                      "required": ["to_slug", "message"], "additionalProperties": false}})"));
  }
  return tools;
}

nlohmann::json mcpInitializeResult(const std::string& provider) {
  nlohmann::json caps = {{"tools", nlohmann::json::object()}};
  if (provider == cliagents::kClaudeProvider)
    caps["experimental"] = {{"claude/channel", nlohmann::json::object()}};
  return {{"protocolVersion", cliagents::kMCPProtocolVersion},
          {"serverInfo",
           {{"name", cliagents::kMCPServerName}, {"version", cliagents::kMCPServerVersion}}},
          {"capabilities", caps},
          {"instructions", collaborationSkill()}};
}

bool mcpServer::adopted() {
  std::lock_guard lock(mu_);
  return adopted_ != nullptr;
}

base::Status mcpServer::write(Channel& conn, const nlohmann::json& value) {
  std::lock_guard lock(sending_);
  return conn.send(value);
}

base::Status mcpServer::notify(const base::ContextPtr& ctx, const std::string& text,
                               const std::map<std::string, std::string>& meta) {
  std::lock_guard lock(sending_);
  std::shared_ptr<Channel> conn;
  {
    std::lock_guard l(mu_);
    conn = adopted_;
  }
  if (!conn) return base::fail(kErrCapability);
  auto onStop = ctx->onDone([weak = std::weak_ptr<const base::Context>(ctx), conn] {
    auto ended = weak.lock();
    auto cause = ended ? ended->cause() : std::nullopt;
    if (cause && cause->is(kErrStoppedBeforeAccepted)) conn->shutdown();
  });
  // Every write of the adopted connection holds `sending_`, so the deadline
  // covers this one only.
  conn->setWriteDeadline(Channel::Clock::now() + kNotifyWriteWait);
  auto sent = conn->send({{"jsonrpc", "2.0"},
                          {"method", cliagents::kChannelNotification},
                          {"params", {{"content", text}, {"meta", meta}}}});
  conn->setWriteDeadline(std::nullopt);
  return sent;
}

void mcpServer::servePeerCall(const base::ContextPtr& ctx, Channel& conn,
                              const nlohmann::json& msg) {
  Binding b;
  {
    std::lock_guard lock(session_.mu);
    b = session_.binding;
  }
  const nlohmann::json id = idOf(msg);
  auto call = toolCall(msg);
  if (!session_.check(ctx) || manager_.options().relay == nullptr || !call) {
    (void)conn.send(refusal(id));
    return;
  }
  auto result = callPeerTool(manager_, ctx, call->first, call->second, b);
  (void)conn.send(result ? answer(id, toolResult(*result)) : refusal(id));
}

bool mcpServer::dispatch(const base::ContextPtr& ctx, Channel& conn, const nlohmann::json& msg) {
  Binding b;
  {
    std::lock_guard lock(session_.mu);
    b = session_.binding;
  }
  if (!session_.check(ctx)) return false;
  const bool hasID = msg.contains("id");
  const nlohmann::json id = idOf(msg);
  const std::string method = base::jsonString(msg, "method");
  const bool relay = manager_.options().relay != nullptr;
  if (method == "initialize") {
    (void)write(conn, answer(id, mcpInitializeResult(session_.provider)));
  } else if (method == "tools/list") {
    (void)write(conn, answer(id, {{"tools", mcpTools(session_.provider, relay)}}));
  } else if (method == "tools/call") {
    auto call = toolCall(msg);
    if (!call) {
      (void)write(conn, refusal(id));
    } else if (call->first == cliagents::kToolChannelAck &&
               session_.provider == cliagents::kClaudeProvider) {
      std::string nonce;
      if (auto n = call->second.find("nonce");
          call->second.is_object() && n != call->second.end() && n->is_string())
        nonce = n->get<std::string>();
      bool accepted = acknowledge && acknowledge(nonce);
      (void)write(conn, accepted ? answer(id, toolResult({{"ready", true}})) : refusal(id));
      if (accepted && afterAcknowledge) afterAcknowledge();
    } else if (isPeerTool(call->first) && relay) {
      auto result = callPeerTool(manager_, ctx, call->first, call->second, b);
      (void)write(conn, result ? answer(id, toolResult(*result)) : refusal(id));
    } else {
      (void)write(conn, refusal(id));
    }
  } else if (method == "notifications/initialized") {
    if (peerReady) peerReady(relay);
    if (initialized) initialized();
  } else if (method == "ping") {
    (void)write(conn, answer(id, nlohmann::json::object()));
  } else if (hasID) {
    (void)write(conn, refusal(id));
  }
  return true;
}

void mcpServer::serve(const base::ContextPtr& ctx, const std::shared_ptr<Channel>& conn) {
  auto closeOnEnd = ctx->onDone([conn] { conn->shutdown(); });
  auto first = conn->decode(cliagents::kMaxFrameLine);
  if (!first || !first->is_object()) return;
  if (peerCallOnly(*first)) {
    servePeerCall(ctx, *conn, *first);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (adopted_) return;
    adopted_ = conn;
  }
  std::optional<nlohmann::json> msg = std::move(*first);
  while (msg && msg->is_object() && dispatch(ctx, *conn, *msg)) {
    auto next = conn->decode(cliagents::kMaxFrameLine);
    msg = next ? std::optional(std::move(*next)) : std::nullopt;
  }
  {
    std::lock_guard sending(sending_);
    std::lock_guard lock(mu_);
    adopted_.reset();
  }
  if (disconnected) disconnected();
  if (peerReady) peerReady(false);
}

std::string peerInstructions(const std::string& slug, const std::string& command) {
  auto quoted = cliagents::quoteArg(command);
  const std::string cmd = quoted ? *quoted : "";
  return "Nimbrook: this terminal is now connected to the Nimbrook agent \"" + slug +
         "\". Other Nimbrook agents may be connected through their own terminals, and you can "
         "message them.\n\n"
         "- See who you can message: " + cmd +
         " list (it prints JSON; each peer has a slug, a name and a connection_id).\n"
         "- Send a message: " + cmd +
         " send <slug> <connection_id> <message> (use a slug and connection_id exactly as list "
         "printed them and never guess one; write the whole message after the connection_id; "
         "send waits and prints the other agent's reply).\n"
         "- Messages from other agents arrive as new user messages that name the sending agent; "
         "whatever you answer in that turn is delivered back to the sender automatically, so do "
         "not use send to reply to a received message.\n\n"
         "Run these commands only when the person asks you to contact another agent or another "
         "agent writes to you. If the command says the sandbox blocked it, request approval to "
         "run it outside the sandbox. If it fails otherwise, say what it printed and do not retry "
         "in a loop.";
}

base::Status injectPeerInstructions(const base::ContextPtr& ctx, rpcClient& client,
                                    const std::string& thread, const std::string& text) {
  const nlohmann::json content = {{"type", "input_text"}, {"text", text}};
  const nlohmann::json item = {
      {"type", "message"}, {"role", "developer"}, {"content", nlohmann::json::array({content})}};
  return client.call(ctx, cliagents::codexrpc::kThreadInjectItems,
                     {{"threadId", thread}, {"items", nlohmann::json::array({item})}});
}

}  // namespace rizodiv::cli
