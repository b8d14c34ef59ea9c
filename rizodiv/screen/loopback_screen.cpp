#include "rizodiv/screen/loopback_screen.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <set>

#include "base/accept_pause.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "rizodiv/account/browser_login.h"
#include "rizodiv/account/loopback_acceptor.h"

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

// A receive time limit on the socket, so a blocking read gives up; zero lifts it.
void setReadTimeout(tcp::socket& s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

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
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string token;
  std::string host;  // "127.0.0.1:<port>"
  hooks h;
  std::atomic<bool> stopping{false};
  std::mutex mu;  // guards open_ and acceptDone
  std::set<int> open_;  // the connections being served
  bool acceptDone = false;
  std::condition_variable changed;

  void acceptLoop() {
    base::AcceptPause pause;
    for (;;) {
      tcp::socket s(io);
      beast::error_code ec;
      acceptor.accept(s, ec);
      if (stopping) break;
      if (ec) {
        if (!pause.rideOut(ec.value())) break;
        continue;
      }
      pause.accepted();
      // The websocket closes its socket by itself (after a close handshake, for
      // one), so the end of the server reaches the connection through a
      // descriptor of its own that stays open until the connection is served.
      const int keep = ::dup(s.native_handle());
      if (keep < 0) continue;
      auto conn = std::make_shared<tcp::socket>(std::move(s));
      {
        std::lock_guard lock(mu);
        open_.insert(keep);
      }
      base::spawnTask("loopback screen connection", [self = shared_from_this(), conn, keep] {
        self->serve(*conn);
        std::lock_guard lock(self->mu);
        self->open_.erase(keep);
        ::close(keep);
        self->changed.notify_all();
      });
    }
    std::lock_guard lock(mu);
    acceptDone = true;
    changed.notify_all();
  }

  void serve(tcp::socket& s) {
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    beast::error_code ec;
    setReadTimeout(s, kHeaderSeconds);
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
    setReadTimeout(s, 0);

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

    auto hello = read();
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
  auto listening = account::listenLoopback(
      impl->acceptor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  if (!listening) return base::fail(listening.error());
  auto secret = base::secureRandomBytes(32);
  if (!secret) return base::fail(secret.error());
  impl->token = base::hexLower(*secret);
  impl->host = "127.0.0.1:" + std::to_string(impl->acceptor.local_endpoint().port());
  impl->h = std::move(h);
  base::spawnTask("loopback screen server", [impl] { impl->acceptLoop(); });
  return std::unique_ptr<loopbackScreenServer>(new loopbackScreenServer(impl));
}

loopbackScreenServer::~loopbackScreenServer() {
  impl_->stopping = true;
  // Shutting the sockets down wakes the blocked accept and every blocked read.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->acceptDone; });
  for (int fd : impl_->open_) ::shutdown(fd, SHUT_RDWR);
  // The hooks belong to the owner, which outlives this call only.
  impl_->changed.wait(lock, [&] { return impl_->open_.empty(); });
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
