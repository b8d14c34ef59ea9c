// What the CLI agent bridge relies on outside programs and its own helper
// children to offer: program names and arguments, files, endpoints and the
// messages on its private channel. Every side that speaks one of these uses the
// names from here, so a change shows up in one place.
#pragma once

#include <cstddef>

namespace cliagents {

// --- The providers' command-line programs ---
inline constexpr char kCodexProvider[] = "codex_cli";
inline constexpr char kClaudeProvider[] = "claude_cli";
inline constexpr char kCodexProgram[] = "codex";
inline constexpr char kClaudeProgram[] = "claude";
// The one argument of a version probe; the output holds the version.
inline constexpr char kVersionFlag[] = "--version";

// Codex: its private app-server on a Unix socket, with this program as its MCP
// server "nimbrook" (the two -c options carry the command and the argument list
// as JSON).
inline constexpr char kCodexConfigFlag[] = "-c";
inline constexpr char kCodexMCPCommandOption[] = "mcp_servers.nimbrook.command=";
inline constexpr char kCodexMCPArgsOption[] = "mcp_servers.nimbrook.args=";
inline constexpr char kCodexAppServer[] = "app-server";
inline constexpr char kCodexListen[] = "--listen";
inline constexpr char kUnixScheme[] = "unix://";
inline constexpr char kCodexWebSocketURL[] = "ws://localhost/";
// "codex app-server proxy" relays the person's shared daemon over stdio; these
// texts on its standard error mean the daemon is not running.
inline constexpr char kCodexProxy[] = "proxy";
inline constexpr const char* kCodexDaemonDownTexts[] = {"failed to connect to socket",
                                                       "os error 2", "os error 61"};
// The terminal client: codex --remote unix://<socket> resume <thread id>.
inline constexpr char kCodexRemote[] = "--remote";
inline constexpr char kCodexResume[] = "resume";

// Codex app-server JSON-RPC over the WebSocket.
namespace codexrpc {
inline constexpr char kInitialize[] = "initialize";
inline constexpr char kInitialized[] = "initialized";
inline constexpr char kThreadStart[] = "thread/start";
inline constexpr char kThreadNameSet[] = "thread/name/set";
inline constexpr char kThreadResume[] = "thread/resume";
inline constexpr char kThreadRead[] = "thread/read";
inline constexpr char kThreadList[] = "thread/list";
inline constexpr char kThreadLoadedList[] = "thread/loaded/list";
inline constexpr char kTurnStart[] = "turn/start";
inline constexpr char kTurnInterrupt[] = "turn/interrupt";
inline constexpr char kThreadInjectItems[] = "thread/inject_items";
inline constexpr char kTurnStarted[] = "turn/started";
inline constexpr char kTurnCompleted[] = "turn/completed";
inline constexpr char kItemStarted[] = "item/started";
inline constexpr char kItemCompleted[] = "item/completed";
inline constexpr char kAgentMessageDelta[] = "item/agentMessage/delta";
inline constexpr char kCommandApproval[] = "item/commandExecution/requestApproval";
inline constexpr char kFileChangeApproval[] = "item/fileChange/requestApproval";
inline constexpr char kPermissionsApproval[] = "item/permissions/requestApproval";
// Members of a thread record.
inline constexpr const char* kThreadFields[] = {"id",        "cwd",       "name",   "source",
                                                "parentThreadId", "ephemeral", "updatedAt",
                                                "status"};
}  // namespace codexrpc

// --- The helper child modes of this program's own executable ---
inline constexpr char kModeTerminal[] = "--cli-agent-terminal";
inline constexpr char kModeMCP[] = "--cli-agent-mcp";
inline constexpr char kModeHook[] = "--cli-agent-hook";
inline constexpr char kModePeers[] = "--cli-agent-peers";
inline constexpr char kModePrefix[] = "--cli-agent-";
// The kinds a child names in its hello ("--cli-agent-" taken off the mode; the
// peers command speaks as "mcp").
inline constexpr char kKindTerminal[] = "terminal";
inline constexpr char kKindMCP[] = "mcp";
inline constexpr char kKindHook[] = "hook";

// --- Files of the bridge (runtime folder and session folders, all 0700) ---
inline constexpr char kControlSocket[] = "control.sock";
inline constexpr char kHelperDescriptor[] = "helper.json";
inline constexpr char kCommandFile[] = "Nimbrook.command";
// The peers command of a session: this program in the peers mode with the
// session's descriptor, as one path a Codex thread can be told to run.
inline constexpr char kPeersCommandFile[] = "nimbrook-peers";
// A Codex client of the session's thread, opened in a terminal for the person.
inline constexpr char kShowCommandFile[] = "Show.command";
inline constexpr char kMCPConfigFile[] = "mcp.json";
inline constexpr char kHooksFile[] = "hooks.json";
inline constexpr char kCodexSocket[] = "codex.sock";
inline constexpr char kPluginFolder[] = "nimbrook-plugin";
inline constexpr char kPluginManifestFolder[] = ".claude-plugin";
inline constexpr char kPluginManifest[] = "plugin.json";
inline constexpr char kSkillName[] = "nimbrook-roundhouse";
inline constexpr char kSkillFile[] = "SKILL.md";
// A control socket path longer than this does not fit every platform's
// sockaddr_un.
inline constexpr size_t kMaxSocketPath = 100;

// --- The private channel: one compact JSON value per line ---
inline constexpr size_t kFrameStartBuffer = 4096;
inline constexpr size_t kMaxFrameLine = size_t{2} << 20;
// Descriptor and hello keys.
inline constexpr char kKeySocket[] = "socket";
inline constexpr char kKeySessionID[] = "session_id";
inline constexpr char kKeyNonce[] = "nonce";
inline constexpr char kKeyKind[] = "kind";
inline constexpr size_t kNonceLength = 64;
inline constexpr size_t kMaxDescriptorBytes = 4096;
// Terminal plan keys and control lines.
inline constexpr char kPlanExecutable[] = "executable";
inline constexpr char kPlanArgs[] = "args";
inline constexpr char kPlanCwd[] = "cwd";
inline constexpr char kTerminalReady[] = "terminal_ready";
inline constexpr char kTerminalExit[] = "terminal_exit";
inline constexpr char kTerminalStop[] = "stop";
// A hook child waits this long for the program's answer; hook input is capped.
inline constexpr size_t kMaxHookInput = size_t{1} << 20;

// --- MCP as this program serves it ---
inline constexpr char kMCPProtocolVersion[] = "2024-11-05";
inline constexpr char kMCPServerName[] = "nimbrook";
inline constexpr char kMCPServerVersion[] = "1.0.0";
inline constexpr int kMCPRefusalCode = -32000;
inline constexpr char kMCPRefusal[] = "Scoped Nimbrook tool refused";
inline constexpr char kToolChannelAck[] = "nimbrook_channel_ack";
inline constexpr char kToolListPeers[] = "roundhouse_list_peers";
inline constexpr char kToolSendMessage[] = "roundhouse_send_message";
inline constexpr char kChannelNotification[] = "notifications/claude/channel";
inline constexpr char kChannelProbeKind[] = "channel_probe";
// The label hashed into the package digest the person consents to.
inline constexpr char kChannelProtocolLabel[] = "nimbrook-cli-mcp-channel-v1";
inline constexpr size_t kMaxPeerArgument = 131072;

// --- The relay of the service (paths on the cloud origin) ---
inline constexpr char kRelayPeerPath[] = "/api/local-cli/peer";
inline constexpr char kRelaySessionEventsPath[] = "/api/local-cli/session-events";
inline constexpr char kDeviceConnectionsPath[] = "/api/device/local-cli/connections";

}  // namespace cliagents
