#include "rizodiv/screen/loopback_screen.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "rizodiv/account/browser_login.h"
#include "platform/loopback_front.h"

namespace rizodiv::screen {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr char kRoute[] = "/ws/device-screen";
constexpr int kHeaderSeconds = 5;
constexpr size_t kReadLimit = 64u << 20;
// A request head longer than this is not the stream's.
constexpr size_t kMaxHead = 8192;


// Compares in time that depends on the length only.
bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void answer(tcp::socket& s, http::status status, const std::string& body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = body;
  res.prepare_payload();
  beast::error_code ec;
  http::write(s, res, ec);
}

}  // namespace

struct loopbackScreenServer::Impl : std::enable_shared_from_this<Impl> {
  // Gives the served sockets their type; never run, as every operation blocks.
  asio::io_context io;
  base::UniqueFd listener;
  std::string token;
  std::string host;  // "127.0.0.1:<port>"
  hooks h;
  std::atomic<bool> stopping{false};
  // Accepts, holds connections until their request heads are in and bounds
  // each request; set once at start.
  std::unique_ptr<platform::LoopbackFront> front;

  // Serves the connection `fd` whose request head is in `bytes`. The socket
  // works on a copy of the descriptor: the websocket closes its socket by itself
  // (after a close handshake, for one), and `fd` stays open for the front to
  // reach the connection until it is served. The request, the handshake and
  // the stream's hello are all bounded by the front's time for a request: a
  // head that promises a body and then stays silent ends there.
  void serve(int fd, const std::string& bytes) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    beast::error_code ec;
    tcp::socket s(io);
    s.assign(tcp::v4(), copy, ec);
    if (ec) {
      ::close(copy);
      return;
    }
    beast::flat_buffer buf;
    buf.commit(asio::buffer_copy(buf.prepare(bytes.size()), asio::buffer(bytes)));
    http::request<http::empty_body> req;
    // The head is in already, so this reads nothing more.
    http::read(s, buf, req, ec);
    if (ec) return;
    std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    if (target.substr(0, q) != kRoute) return answer(s, http::status::not_found, "not found");
    auto values = account::firstQueryValues(q == std::string_view::npos ? "" : target.substr(q + 1));
    const std::string given = values.count("token") ? values["token"] : "";
    const std::string hostHeader(req[http::field::host]);
    // The host check keeps out a page whose name was made to resolve to 127.0.0.1.
    if (!sameSecret(given, token) || hostHeader != host) {
      return answer(s, http::status::forbidden, "forbidden");
    }
    if (!req[http::field::origin].empty()) return answer(s, http::status::forbidden, "forbidden");

    websocket::stream<tcp::socket&> ws(s);
    ws.read_message_max(kReadLimit);
    ws.accept(req, ec);  // answers a request that is no handshake with an HTTP error
    if (ec) return;
    ws.text(true);
    auto read = [&]() -> std::optional<nlohmann::json> {
      beast::flat_buffer in;
      ws.read(in, ec);
      if (ec) return std::nullopt;
      return nlohmann::json::parse(beast::buffers_to_string(in.data()), nullptr, false);
    };
    auto write = [&](const nlohmann::json& m) {
      ws.write(asio::buffer(m.dump()), ec);
      return !ec;
    };

    // The stream says hello at once.
    auto hello = read();
    front->requestRead(fd);
    if (!hello || !hello->is_object() || base::jsonString(*hello, "type") != "screen.hello") return;
    const std::string id = base::jsonString(*hello, "stream_id");
    if (!h.current(id)) {
      websocket::close_reason unknown;
      unknown.code = 4004;
      unknown.reason = "unknown_stream";
      ws.close(unknown, ec);
      return;
    }
    if (!write({{"type", "screen.ready"}})) return;
    for (;;) {
      auto m = read();
      if (!m || stopping) break;
      if (!m->is_object() || base::jsonString(*m, "type") != "screen.frame") continue;
      if (!h.current(id)) {
        write({{"type", "screen.stop"}});
        break;
      }
      if (auto envelope = frameEnvelope(*m)) h.emit(*envelope);
      nlohmann::json ack = {{"type", "screen.ack"}, {"seq", m->contains("seq") ? (*m)["seq"] : nullptr}};
      if (!write(ack)) break;
    }
    if (!stopping && h.current(id)) h.ended();
    beast::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

base::Result<std::unique_ptr<loopbackScreenServer>> loopbackScreenServer::start(hooks h) {
  auto impl = std::make_shared<Impl>();
  auto listening = platform::listenOnLoopback(64);
  if (!listening) return base::fail(listening.error());
  impl->listener = base::UniqueFd(listening->fd);
  auto secret = base::secureRandomBytes(32);
  if (!secret) return base::fail(secret.error());
  impl->token = base::hexLower(*secret);
  impl->host = "127.0.0.1:" + std::to_string(listening->port);
  impl->h = std::move(h);

  // Connections wait for their heads on the front's one thread, so a silent or
  // slow one costs a descriptor and never a thread; a whole head is served on a
  // task of its own.
  std::weak_ptr<Impl> weak = impl;
  platform::LoopbackFront::Handlers handlers;
  handlers.ready = [weak](int fd, std::string bytes) {
    auto self = weak.lock();
    if (!self) {
      // The server is going: the front closes what is left with it.
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    base::spawnTask("loopback screen connection", [self, fd, bytes = std::move(bytes)] {
      self->serve(fd, bytes);
      self->front->close(fd);
    });
  };
  handlers.headLimit = [] { return base::Duration(std::chrono::seconds(kHeaderSeconds)); };
  impl->front = std::make_unique<platform::LoopbackFront>(
      "loopback screen", impl->listener.get(), kMaxHead, kMaxConnections, std::move(handlers));
  if (auto started = impl->front->start(); !started) return base::fail(started.error());
  return std::unique_ptr<loopbackScreenServer>(new loopbackScreenServer(impl));
}

loopbackScreenServer::~loopbackScreenServer() {
  impl_->stopping = true;
  // Accepts no more, lets go of every connection still waiting for its head
  // and shuts the served ones down, which wakes every blocked read.
  impl_->front->stop();
  // The hooks belong to the owner, which outlives this call only.
  impl_->front->waitClosed();
}

std::string loopbackScreenServer::laneURL() const {
  return "ws://" + impl_->host + "/ws/device?token=" + base::queryEscape(impl_->token);
}

std::optional<std::string> frameEnvelope(const nlohmann::json& frame) {
  auto data = frame.find("data");
  if (data == frame.end() || !data->is_string() || data->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  auto field = [&](const char* key) { return frame.contains(key) ? frame[key] : nlohmann::json(); };
  nlohmann::json tile = field("tile");
  if (!tile.is_object()) tile = {{"x", 0}, {"y", 0}, {"w", field("logical_w")}, {"h", field("logical_h")}};
  nlohmann::json view = field("view");
  if (!view.is_object()) view = {{"mode", "display"}, {"display_id", field("display_id")}};
  const nlohmann::json meta = {
      {"deviceWidth", tile.contains("w") ? tile["w"] : field("logical_w")},
      {"deviceHeight", tile.contains("h") ? tile["h"] : field("logical_h")},
      {"width", field("width")},
      {"height", field("height")}};
  const nlohmann::json envelope = {{"type", "frame"},     {"data", *data}, {"display_id", field("display_id")},
                                   {"tile", tile},        {"view", view},  {"metadata", meta}};
  try {
    return envelope.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace rizodiv::screen
