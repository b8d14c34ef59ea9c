#include "rizodiv/cli/cli_mcp.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "internal/cliagents/contracts.h"
#include "internal/cliagents/helper.h"
#include "rizodiv/cli/cli_helper.h"
#include "rizodiv/cli/cli_providers.h"
#include "rizodiv/cli/cli_test_engine.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

const std::string kMCPBinary = RIZODIV_BINARY;
constexpr char kConnection[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1F0";

// An engine whose session serves MCP.
class mcpEngine : public fakeEngine {
 public:
  base::Status Start(const base::ContextPtr& ctx, session& s, const std::string& m) override {
    server = std::make_unique<mcpServer>(*s.manager, s);
    server->acknowledge = [this](const std::string& nonce) { return nonce == "right"; };
    server->initialized = [this] { ++initializedCalls; };
    return fakeEngine::Start(ctx, s, m);
  }
  void serveMCP(const base::ContextPtr& ctx,
                const std::shared_ptr<cliagents::Channel>& conn) override {
    server->serve(ctx, conn);
  }
  std::unique_ptr<mcpServer> server;
  std::atomic<int> initializedCalls{0};
};

class RecordingRelay : public Relay {
 public:
  base::Result<json> Call(const base::ContextPtr&, const Binding& b, const std::string& tool,
                          const json& arguments) override {
    std::lock_guard lock(mu);
    calls.push_back({tool, arguments});
    slug = b.AgentSlug;
    if (fail) return base::fail("relay refused \x01 secret detail");
    return json{{"peers", json::array({{{"slug", "bo"}, {"connection_id", kConnection}}})}};
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> calls;
  std::string slug;
  bool fail = false;
};

// The real "--cli-agent-mcp" child, spoken to over its standard streams.
class MCPChild {
 public:
  explicit MCPChild(const std::string& descriptor) {
    base::SpawnOptions opts;
    opts.argv = {kMCPBinary, "--cli-agent-mcp", descriptor};
    opts.stdinMode = opts.stdoutMode = base::StdioMode::kPipe;
    auto p = base::Process::spawn(opts);
    EXPECT_TRUE(p);
    proc = std::make_unique<base::Process>(std::move(*p));
  }
  void sendRaw(const std::string& line) {
    ASSERT_TRUE(base::writeAll(proc->stdinFd().get(), line));
  }
  void send(const json& j) { sendRaw(j.dump() + "\n"); }
  // The next line, or nullopt at the end of output or after `wait`.
  std::optional<json> read(std::chrono::milliseconds wait = 20s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (size_t nl = buf.find('\n'); nl != std::string::npos) {
        auto line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{proc->stdoutFd().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(proc->stdoutFd().get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  json call(int id, const std::string& method, json params = json::object()) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    auto r = read();
    EXPECT_TRUE(r) << method;
    return r ? *r : json();
  }
  std::optional<base::ExitStatus> exited(std::chrono::milliseconds wait = 20s) {
    return proc->waitFor(wait);
  }
  std::unique_ptr<base::Process> proc;
  std::string buf;
};

class MCPTest : public ::testing::Test {
 protected:
  void start(const std::string& provider, bool withRelay = true) {
    workspace = fs::canonical(dir_.path()).string();
    Options o;
    o.Authorize = [](const base::ContextPtr&, const Binding&) -> base::Status { return {}; };
    o.ResolveWorkspace = [this](const base::ContextPtr&, const Binding&,
                                const std::string&) -> base::Result<std::string> {
      return workspace;
    };
    o.RuntimeRoot = runtime_.path();
    o.HelperExecutable = kMCPBinary;
    if (withRelay) o.relay = &relay;
    o.Engines = [this](const std::string&) -> base::Result<std::shared_ptr<engine>> {
      eng = std::make_shared<mcpEngine>();
      return std::shared_ptr<engine>(eng);
    };
    manager = *Manager::New(base::background(), o);
    StartRequest req;
    req.binding = testBinding();
    req.Provider = provider;
    req.WorkspaceID = "ws";
    req.RequestID = "r1";
    req.Message = "hello";
    auto out = manager->Start(base::background(), req);
    ASSERT_FALSE(out.error) << out.error->message();
    s = manager->find(out.view.SessionID);
    descriptor = *manager->descriptor(*s);
  }
  void TearDown() override {
    if (manager) manager->Close();
  }
  base::CaptureResult peers(const std::vector<std::string>& args, const std::string& input = "") {
    base::SpawnOptions opts;
    opts.argv = {kMCPBinary, "--cli-agent-peers"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    auto r = base::runCapture(opts, input, 1 << 20, 1 << 20, std::chrono::milliseconds(60s));
    EXPECT_TRUE(r);
    return r ? *r : base::CaptureResult{};
  }
  static json refusal(int id) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"error", {{"code", -32000}, {"message", "Scoped Nimbrook tool refused"}}}};
  }

  base::TempDir dir_, runtime_;
  std::string workspace, descriptor;
  RecordingRelay relay;
  std::shared_ptr<mcpEngine> eng;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<session> s;
};

TEST_F(MCPTest, ClaudeSessionHandshakeAndTools) {
  start("claude_cli");
  MCPChild child(descriptor);
  auto init = child.call(1, "initialize", {{"protocolVersion", "2024-11-05"}});
  EXPECT_EQ(init["result"], mcpInitializeResult("claude_cli"));
  EXPECT_EQ(init["result"]["capabilities"]["experimental"], json({{"claude/channel", json::object()}}));
  EXPECT_EQ(init["result"]["instructions"], collaborationSkill());
  child.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  auto tools = child.call(2, "tools/list");
  std::vector<std::string> names;
  for (const auto& t : tools["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"nimbrook_channel_ack", "roundhouse_list_peers",
                                             "roundhouse_send_message"}));
  EXPECT_EQ(eng->initializedCalls.load(), 1);

  EXPECT_EQ(child.call(3, "tools/call", {{"name", "nimbrook_channel_ack"},
                                         {"arguments", {{"nonce", "wrong"}}}}),
            refusal(3));
  auto ack = child.call(4, "tools/call",
                        {{"name", "nimbrook_channel_ack"}, {"arguments", {{"nonce", "right"}}}});
  EXPECT_EQ(ack["result"]["content"][0]["text"], R"({"ready":true})");

  auto listed = child.call(5, "tools/call", {{"name", "roundhouse_list_peers"}, {"arguments", json::object()}});
  EXPECT_EQ(json::parse(listed["result"]["content"][0]["text"].get<std::string>())["peers"][0]["slug"],
            "bo");
  EXPECT_EQ(relay.slug, "ada");

  // The channel reaches the CLI as a notification, escaped for the line.
  ASSERT_TRUE(eng->server->notify(base::background(), "<b>hi</b> & bye", {{"conversation_id", "conv"}, {"run_id", "run-1"}}));
  auto note = child.read();
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, json({{"jsonrpc", "2.0"},
                         {"method", "notifications/claude/channel"},
                         {"params", {{"content", "<b>hi</b> & bye"},
                                     {"meta", {{"conversation_id", "conv"}, {"run_id", "run-1"}}}}}}));

  EXPECT_EQ(child.call(6, "ping"), json({{"jsonrpc", "2.0"}, {"id", 6}, {"result", json::object()}}));
  // An unknown notification is ignored; an unknown request refused.
  child.send({{"jsonrpc", "2.0"}, {"method", "notifications/unknown"}});
  EXPECT_EQ(child.call(7, "resources/list"), refusal(7));
  EXPECT_EQ(child.call(8, "tools/call", {{"name", "shell"}, {"arguments", json::object()}}), refusal(8));
  EXPECT_EQ(child.call(9, "tools/call", json::array()), refusal(9));
  // A string id comes back as it was sent.
  child.send({{"jsonrpc", "2.0"}, {"id", "abc"}, {"method", "ping"}});
  EXPECT_EQ((*child.read())["id"], "abc");
  child.proc->closeStdin();
  auto exit = child.exited();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

TEST_F(MCPTest, PeerArgumentsAreCheckedBeforeTheRelay) {
  start("claude_cli");
  MCPChild child(descriptor);
  child.call(1, "initialize");
  struct Case {
    const char* tool;
    json args;
    bool passes;
  };
  const Case cases[] = {
      {"roundhouse_list_peers", json::object(), true},
      {"roundhouse_list_peers", {{"x", "1"}}, false},
      {"roundhouse_send_message", {{"to_slug", "bo"}, {"message", "hi"}}, true},
      {"roundhouse_send_message",
       {{"to_slug", "bo"}, {"message", "hi"}, {"connection_id", kConnection},
        {"conversation_id", "t"}, {"subject", "s"}},
       true},
      {"roundhouse_send_message", {{"to_slug", "bo"}, {"message", "hi"}, {"extra", "x"}}, false},
      {"roundhouse_send_message", {{"to_slug", "bo"}, {"message", ""}}, false},
      {"roundhouse_send_message", {{"to_slug", "bo"}}, false},
      {"roundhouse_send_message", {{"to_slug", 5}, {"message", "hi"}}, false},
      {"roundhouse_send_message", {{"to_slug", "bo"}, {"message", "hi"}, {"connection_id", "c-1"}},
       false},
      {"roundhouse_send_message", {{"to_slug", "bo"}, {"message", std::string(131073, 'm')}},
       false},
      {"roundhouse_send_message", {{"to_slug", "bo"}, {"message", std::string(131072, 'm')}},
       true},
      {"roundhouse_send_message", json::array(), false},
  };
  int id = 10;
  for (const auto& c : cases) {
    size_t before = relay.calls.size();
    auto r = child.call(++id, "tools/call", {{"name", c.tool}, {"arguments", c.args}});
    EXPECT_EQ(r.contains("result"), c.passes) << c.args.dump().substr(0, 80);
    EXPECT_EQ(relay.calls.size(), before + (c.passes ? 1 : 0));
    if (c.passes) {
      EXPECT_EQ(relay.calls.back().second, c.args);
    }
  }
  relay.fail = true;
  EXPECT_EQ(child.call(99, "tools/call", {{"name", "roundhouse_list_peers"}, {"arguments", json::object()}}),
            refusal(99));
}

TEST_F(MCPTest, CodexSessionWithoutRelayOffersNoTools) {
  start("codex_cli", false);
  MCPChild child(descriptor);
  auto init = child.call(1, "initialize");
  EXPECT_FALSE(init["result"]["capabilities"].contains("experimental"));
  EXPECT_EQ(init["result"]["instructions"], collaborationSkill());
  EXPECT_EQ(child.call(2, "tools/list")["result"]["tools"], json::array());
  EXPECT_EQ(child.call(3, "tools/call", {{"name", "nimbrook_channel_ack"}, {"arguments", {{"nonce", "right"}}}}),
            refusal(3));
}

TEST_F(MCPTest, BadLinesEndTheConnectionAndTheNextOneIsServed) {
  start("claude_cli");
  for (std::string bad : {std::string("{not json\n"), std::string("\n"),
                          std::string(size_t{2} << 20 | 1, ' ') + "\n", std::string("[1,2]\n")}) {
    MCPChild child(descriptor);
    child.call(1, "initialize");
    child.sendRaw(bad);
    // Either the child drops the line or the program closes the connection:
    // the child ends, nothing more is answered.
    auto exit = child.exited();
    if (!exit) {
      child.proc->closeStdin();
      exit = child.exited();
    }
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
  }
  MCPChild again(descriptor);
  EXPECT_TRUE(again.call(1, "ping").contains("result"));
}

TEST_F(MCPTest, SecondConnectionIsClosedButAPeerCallIsAnswered) {
  start("claude_cli");
  MCPChild first(descriptor);
  first.call(1, "initialize");
  MCPChild second(descriptor);
  second.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}});
  EXPECT_FALSE(second.read(5s));
  auto listed = peers({descriptor, "list"});
  EXPECT_EQ(listed.status.code, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out)["peers"][0]["connection_id"], kConnection);
  // The adopted connection is still served.
  EXPECT_TRUE(first.call(2, "ping").contains("result"));
}

TEST_F(MCPTest, PeersCommandFormsAndFailures) {
  start("claude_cli");
  const std::string usage =
      "usage: nimbrook-peers list | nimbrook-peers send <slug> <connection_id> <message>\n";
  auto sent = peers({descriptor, "send", "bo", kConnection, "hello", "there"});
  EXPECT_EQ(sent.status.code, 0) << sent.err;
  EXPECT_EQ(relay.calls.back().second,
            json({{"to_slug", "bo"}, {"connection_id", kConnection}, {"message", "hello there"}}));
  auto fromStdin = peers({descriptor, "send", "bo", kConnection, "-"}, "line one\nline two");
  EXPECT_EQ(fromStdin.status.code, 0);
  EXPECT_EQ(relay.calls.back().second["message"], "line one\nline two");
  size_t calls = relay.calls.size();

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{}, "", 2, usage},
      {{descriptor}, "", 2, usage},
      {{descriptor, "list", "extra"}, "", 2, usage},
      {{descriptor, "send", "bo", kConnection}, "", 2, usage},
      {{descriptor, "shout"}, "", 2, usage},
      {{descriptor, "send", "bo", kConnection, "-"}, std::string(131073, 'x'), 2,
       "nimbrook-peers: message too long\n"},
      {{runtime_.path() + "/none.json", "list"}, "", 1,
       "nimbrook-peers: this terminal is no longer connected to Nimbrook\n"},
  };
  for (const auto& c : cases) {
    auto r = peers(c.args, c.input);
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(relay.calls.size(), calls);

  relay.fail = true;
  auto refused = peers({descriptor, "list"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.err, "nimbrook-peers: Scoped Nimbrook tool refused\n");

  manager->Close();
  auto gone = peers({descriptor, "list"});
  EXPECT_EQ(gone.status.code, 1);
  EXPECT_EQ(gone.err, "nimbrook-peers: Nimbrook Rizodiv is not reachable; is it running?\n");
}

TEST_F(MCPTest, OfficialClientCompletesTheHandshakeAndCallsTools) {
  start("claude_cli");
  base::SpawnOptions opts;
  opts.argv = {"node", std::string(RIZODIV_SOURCE_DIR) + "/testing/mcp_client.mjs", kMCPBinary,
               descriptor};
  auto r = base::runCapture(opts, "", 1 << 20, 1 << 20, std::chrono::milliseconds(120s));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status.code, 0) << r->err;
  auto out = json::parse(r->out);
  EXPECT_EQ(out["server"], json({{"name", "nimbrook"}, {"version", "1.0.0"}}));
  EXPECT_TRUE(out["capabilities"]["experimental"].contains("claude/channel"));
  EXPECT_EQ(out["instructions"], collaborationSkill());
  EXPECT_EQ(out["tools"], json({"nimbrook_channel_ack", "roundhouse_list_peers",
                                "roundhouse_send_message"}));
  EXPECT_EQ(json::parse(out["peers"]["content"][0]["text"].get<std::string>())["peers"][0]["slug"],
            "bo");
  EXPECT_EQ(out["refusal"]["code"], -32000);
  EXPECT_NE(out["refusal"]["message"].get<std::string>().find("Scoped Nimbrook tool refused"),
            std::string::npos);
  EXPECT_EQ(out["pinged"], true);
  EXPECT_EQ(eng->initializedCalls.load(), 1);
}

TEST(PeerInstructionsTest, NameTheAgentAndTheQuotedCommand) {
  auto text = peerInstructions("ada", "/opt/it's/peers");
  EXPECT_TRUE(text.starts_with("Nimbrook: this terminal is now connected to the Nimbrook agent "
                               "\"ada\". "));
  EXPECT_NE(text.find("- See who you can message: '/opt/it'\"'\"'s/peers' list"), std::string::npos);
  EXPECT_NE(text.find("- Send a message: '/opt/it'\"'\"'s/peers' send <slug> <connection_id> "),
            std::string::npos);
  EXPECT_NE(peerInstructions("ada", "bad\npath").find("message:  list"), std::string::npos);
}

TEST(HelperDialFailureTest, SandboxRefusalsAreNamed) {
  EXPECT_NE(cliagents::helperDialFailure(base::Error::fromErrno("dial", EACCES)).find("sandbox"),
            std::string::npos);
  EXPECT_NE(cliagents::helperDialFailure(base::Error::fromErrno("dial", EPERM)).find("sandbox"),
            std::string::npos);
  EXPECT_EQ(cliagents::helperDialFailure(base::Error::fromErrno("dial", ENOENT)),
            "nimbrook-peers: Nimbrook Rizodiv is not reachable; is it running?");
}

}  // namespace
}  // namespace rizodiv::cli

namespace rizodiv::cli {
namespace {

TEST(FrameTest, EscapesMarkupCharactersAndEndsWithALineFeed) {
  EXPECT_EQ(cliagents::encodeFrame({{"a", "<&>"}}), "{\"a\":\"\\u003c\\u0026\\u003e\"}\n");
}

}  // namespace
}  // namespace rizodiv::cli
