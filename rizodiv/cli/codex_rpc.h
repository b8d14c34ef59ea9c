// The JSON-RPC client that every conversation with Codex goes through: one
// request and its response at a time per call, any number of calls at once,
// and a receive function for the notifications and requests of the peer. The
// messages travel as websocket text messages, over a private app-server's
// Unix socket or over the shared daemon's proxy.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace base {
class WebSocketConn;
}

namespace rizodiv::cli {

// One message read from Codex. Members that were absent stay empty (`id` and
// `error` nullopt, `params` and `result` null).
struct rpcMessage {
  std::optional<nlohmann::json> id;
  std::string method;
  nlohmann::json params;
  nlohmann::json result;
  std::optional<nlohmann::json> error;
};

inline constexpr size_t kRPCReadLimit = size_t{4} << 20;
// How long one call waits for Codex's answer unless told otherwise. Codex
// answers a request as soon as it has taken it up (a turn's progress comes
// later, as notifications), so a call still unanswered after a minute is one
// that Codex will not answer: it fails rather than hold up what waits for it.
inline constexpr std::chrono::seconds kRPCCallWait{60};

class rpcClient {
 public:
  using Receive = std::function<void(const rpcMessage&)>;

  // Reads with a limit of 4 MiB per message on a task of its own. `onClose`
  // runs once when the client closes, after the connection was closed (it
  // ends what carries the connection, such as a proxy process).
  static std::shared_ptr<rpcClient> make(std::unique_ptr<base::WebSocketConn> conn,
                                         Receive receive, std::function<void()> onClose = {});
  ~rpcClient();
  rpcClient(const rpcClient&) = delete;
  rpcClient& operator=(const rpcClient&) = delete;

  // One request and its response; with `result`, the response's "result" is
  // decoded into it. Fails when `ctx` ends or when no answer came within the
  // call time-out.
  base::Status call(const base::ContextPtr& ctx, const std::string& method,
                    const nlohmann::json& params, nlohmann::json* result = nullptr);
  // Writes one message within 5 s.
  base::Status send(const nlohmann::json& value);
  void close();
  // Closes and waits until the read task has ended (no receive runs after it),
  // unless called from the read task itself.
  void shutdown();
  void setReceive(Receive receive);
  // How long each later call waits for its answer; zero or less: kRPCCallWait.
  void setCallTimeout(std::chrono::milliseconds timeout);
  bool closed() const;
  // The error that ended the read task, once it ended.
  std::optional<base::Error> readError() const;
  // True once closed; false when `ctx` ended first.
  bool waitClosed(const base::Context& ctx) const;

 private:
  rpcClient() = default;
  void readLoop();

  std::unique_ptr<base::WebSocketConn> conn_;
  std::function<void()> onClose_;
  mutable std::mutex mu_;  // guards every member below
  mutable std::condition_variable changed_;
  uint64_t next_ = 0;
  std::map<std::string, std::optional<rpcMessage>> pending_;
  Receive receive_;
  std::chrono::milliseconds callWait_{kRPCCallWait};
  bool done_ = false;
  std::optional<base::Error> readErr_;
  std::mutex sending_;
  std::once_flag once_;
  std::mutex joinMu_;
  std::thread reader_;
};

// "initialize" and then the "initialized" notification.
base::Status initializeRPC(const base::ContextPtr& ctx, rpcClient& client);

// A websocket to "ws://localhost/" over a connection to the Unix socket at
// `path`, upgraded within `timeout`.
base::Result<std::unique_ptr<base::WebSocketConn>> dialUnixWebSocket(
    const base::ContextPtr& ctx, const std::string& path, std::chrono::milliseconds timeout);

}  // namespace rizodiv::cli
