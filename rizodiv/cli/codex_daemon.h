// The person's own shared Codex daemon, reached through the Codex program's
// proxy subcommand: the proxy relays the daemon over its standard streams, the
// websocket handshake and the JSON-RPC client run over those, and a failed
// handshake is reported by code.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rizodiv/cli/codex_rpc.h"

namespace rizodiv::cli {

class Manager;

inline constexpr char kCodexDaemonUnavailable[] =
    "codex_daemon_unavailable: Codex's shared session service is not running; open a terminal "
    "with plain `codex` (0.162.1 or newer) and try again";

// Keeps the beginning of what is written: at most 4096 bytes; every write
// counts as whole.
class boundedText {
 public:
  size_t write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The error of a failed handshake with the proxy, from what the proxy wrote to
// its standard error.
base::Error codexProxyFailure(const std::string& stderrText, const base::Error& handshake);

// A JSON-RPC client to the shared daemon through a proxy started from
// `program`; the proxy lives as long as `ctx` and the client.
base::Result<std::shared_ptr<rpcClient>> dialCodexProxy(const base::ContextPtr& ctx,
                                                        const std::string& program);
// The manager's way to the shared daemon of `provider` ("codex_cli" only).
base::Result<std::shared_ptr<rpcClient>> sharedCodex(const base::ContextPtr& ctx, Manager& m,
                                                     const std::string& provider);

}  // namespace rizodiv::cli
