#include "rizodiv/cli/codex_rpc.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/private_file.h"
#include "base/websocket.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kRPCWriteWait = 5s;

base::Result<rpcMessage> decodeRPC(const std::string& text) {
  auto parsed = base::parseJson(text);
  if (!parsed) return base::fail(parsed.error());
  if (!parsed->is_object()) return base::fail("Codex sent a JSON-RPC message that is not an object");
  rpcMessage m;
  const auto& o = *parsed;
  if (auto it = o.find("id"); it != o.end()) m.id = *it;
  if (auto it = o.find("method"); it != o.end()) {
    if (!it->is_string() && !it->is_null())
      return base::fail("Codex sent a JSON-RPC method that is not text");
    if (it->is_string()) m.method = it->get<std::string>();
  }
  if (auto it = o.find("params"); it != o.end()) m.params = *it;
  if (auto it = o.find("result"); it != o.end()) m.result = *it;
  if (auto it = o.find("error"); it != o.end()) m.error = *it;
  return m;
}

}  // namespace

std::shared_ptr<rpcClient> rpcClient::make(std::unique_ptr<base::WebSocketConn> conn,
                                           Receive receive, std::function<void()> onClose) {
  std::shared_ptr<rpcClient> c(new rpcClient());
  c->conn_ = std::move(conn);
  c->conn_->setReadLimit(kRPCReadLimit);
  c->receive_ = std::move(receive);
  c->onClose_ = std::move(onClose);
  c->reader_ = std::thread([raw = c.get()] { raw->readLoop(); });
  return c;
}

rpcClient::~rpcClient() { shutdown(); }

void rpcClient::shutdown() {
  close();
  std::lock_guard lock(joinMu_);
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

void rpcClient::readLoop() {
  for (;;) {
    auto text = conn_->readMessage(base::TimePoint::max());
    base::Result<rpcMessage> msg =
        text ? decodeRPC(*text) : base::Result<rpcMessage>(base::fail(text.error()));
    if (!msg) {
      {
        std::lock_guard lock(mu_);
        readErr_ = msg.error();
      }
      close();
      return;
    }
    if (!msg->method.empty() || !msg->id) {
      Receive receive;
      {
        std::lock_guard lock(mu_);
        receive = receive_;
      }
      if (receive) receive(*msg);
      continue;
    }
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(msg->id->dump()); it != pending_.end() && !it->second) {
      it->second = std::move(*msg);
      changed_.notify_all();
    }
  }
}

void rpcClient::close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      changed_.notify_all();
    }
    conn_->closeTransport();
    if (onClose_) onClose_();
  });
}

bool rpcClient::closed() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::optional<base::Error> rpcClient::readError() const {
  std::lock_guard lock(mu_);
  return readErr_;
}

bool rpcClient::waitClosed(const base::Context& ctx) const {
  auto wake = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return done_ || ctx.done(); });
  return done_;
}

void rpcClient::setReceive(Receive receive) {
  std::lock_guard lock(mu_);
  receive_ = std::move(receive);
}

void rpcClient::setCallTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  callWait_ = timeout.count() > 0 ? timeout : std::chrono::milliseconds(kRPCCallWait);
}

base::Status rpcClient::send(const nlohmann::json& value) {
  std::lock_guard lock(sending_);
  return conn_->writeText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                          base::Clock::real().now() + kRPCWriteWait);
}

base::Status rpcClient::call(const base::ContextPtr& ctx, const std::string& method,
                             const nlohmann::json& params, nlohmann::json* result) {
  uint64_t id = 0;
  std::string key;
  std::chrono::milliseconds wait{};
  {
    std::lock_guard lock(mu_);
    id = ++next_;
    key = std::to_string(id);
    pending_.emplace(key, std::nullopt);
    wait = callWait_;
  }
  struct forget {
    rpcClient* c;
    std::string key;
    ~forget() {
      std::lock_guard lock(c->mu_);
      c->pending_.erase(key);
    }
  } cleanup{this, key};
  if (auto sent = send({{"id", id}, {"method", method}, {"params", params}}); !sent) return sent;
  auto bounded = base::withTimeout(ctx, wait, base::Clock::real());
  const base::ContextPtr& waiting = bounded.context;
  auto wake = waiting->onDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  rpcMessage response;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return pending_[key].has_value() || done_ || waiting->done(); });
    if (pending_[key]) {
      response = std::move(*pending_[key]);
    } else if (done_) {
      return base::fail("Codex app-server disconnected");
    } else if (!ctx->done()) {
      return base::fail(fmt::format("Codex did not answer {} within {:g} s", method,
                                    std::chrono::duration<double>(wait).count()));
    } else {
      return base::fail(ctx->err().value_or(base::kCanceled));
    }
  }
  if (response.error && !response.error->is_null())
    return base::fail(fmt::format("Codex refused {}; inspect the native terminal", method));
  if (result) *result = response.result;
  return {};
}

base::Status initializeRPC(const base::ContextPtr& ctx, rpcClient& client) {
  nlohmann::json params = {
      {"clientInfo", {{"name", "nimbrook_rizodiv"}, {"title", "Nimbrook Rizodiv"}, {"version", "1"}}},
      {"capabilities", {{"experimentalApi", true}}}};
  if (auto ok = client.call(ctx, "initialize", params); !ok) return ok;
  return client.send({{"method", "initialized"}, {"params", nlohmann::json::object()}});
}

base::Result<std::unique_ptr<base::WebSocketConn>> dialUnixWebSocket(
    const base::ContextPtr& ctx, const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return base::fail("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::fail(base::Error::fromErrno("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    return base::fail(base::Error::fromErrno("connect " + path, errno));
  int second = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (second < 0) return base::fail(base::Error::fromErrno("dup", errno));
  base::DialOptions options;
  options.timeout = timeout;
  options.cancel = ctx.get();
  return base::WebSocketConn::dialOver(fd.release(), second, "ws://localhost/", options);
}

}  // namespace rizodiv::cli
