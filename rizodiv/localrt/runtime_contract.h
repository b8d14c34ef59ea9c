// What the program relies on the local runtime of the service to offer: its
// installation files, data-home files, control API, portal and database names.
// The supervisor, the sync and the local services use the names from here.
#pragma once

namespace rizodiv::localrt {

// Environment variables that point the program elsewhere.
inline constexpr char kRuntimeEnv[] = "NIMBROOK_LOCAL_RUNTIME";
inline constexpr char kHomeEnv[] = "NIMBROOK_LOCAL_HOME";

// Installation: the runtime folder and the signed bundle.
inline constexpr char kRuntimeFile[] = "runtime.json";
inline constexpr int kRuntimeFormat = 1;
inline constexpr char kManifestFile[] = "manifest.json";
inline constexpr char kManifestSignatureFile[] = "manifest.sig";

// Data home.
inline constexpr char kPortsFile[] = "ports.json";
inline constexpr char kPortsControl[] = "control";
inline constexpr char kPortsPG[] = "pg";
inline constexpr char kSecretsFile[] = "secrets.json";
inline constexpr char kControlTokenKey[] = "CONTROL_TOKEN";
inline constexpr char kLogsFolder[] = "logs";
// The PostgreSQL socket lives in this folder as ".s.PGSQL." + the pg port.
inline constexpr char kSocketFolder[] = "run";
inline constexpr char kPGSocketPrefix[] = ".s.PGSQL.";
inline constexpr char kTenantsFolder[] = "tenants";
inline constexpr char kUserDataFolder[] = "_user_data";

// Control API on 127.0.0.1 at the control port, bearer CONTROL_TOKEN; error
// answers carry "error".
inline constexpr char kControlStatus[] = "/v1/status";
inline constexpr char kControlShutdown[] = "/v1/shutdown";
inline constexpr char kControlPower[] = "/v1/power";
inline constexpr char kControlSession[] = "/v1/session";
inline constexpr char kControlSessionRevoke[] = "/v1/session/revoke";
inline constexpr char kControlDeviceToken[] = "/v1/device-token";
inline constexpr char kControlSignals[] = "/v1/signals";
inline constexpr char kControlErrorKey[] = "error";

// Local portal: POST kPortalAgentsPrefix + slug + kPortalAgentStartSuffix with a
// portal session token.
inline constexpr char kPortalAgentsPrefix[] = "/api/agents/";
inline constexpr char kPortalAgentStartSuffix[] = "/start";

// Database names the sync and the audience queries use.
inline constexpr char kSyncApplyFunction[] = "sync_apply";
inline constexpr char kSyncLocalSinceFunction[] = "sync_local_since";
inline constexpr char kSyncChannel[] = "nimbrook_sync";
inline constexpr char kAgentsTable[] = "agents";
inline constexpr char kAgentConversationsTable[] = "agent_conversations";

}  // namespace rizodiv::localrt
