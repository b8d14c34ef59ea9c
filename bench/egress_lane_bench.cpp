// How fast the egress lane relays: bytes per second from TCP targets through the
// program to the service, over one stream and over 64 at once.
//
// A loopback source server writes the same number of bytes to every connection
// and hangs up. An in-process Beast websocket server on 127.0.0.1 plays the
// service: it opens the streams (all at once) and counts the data frames until
// every stream has sent its close frame. The program's side is serveEgress on a
// real base::WebSocketConn, with a resolver that names the source and a
// judgement that lets loopback through. The baseline is a direct loopback TCP
// copy of the same bytes from the same server, by one reading thread per stream.
//
//   egress_lane_bench [--bytes TOTAL] [--streams N] [--lane-only 1]
//   (defaults 268435456, N = 1 and 64, the direct copy too; see bench/README.md)

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bench/loopback_listener.h"
#include "base/context.h"
#include "base/task_runner.h"
#include "base/websocket.h"
#include "rizodiv/egress_lane.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Writes `perConnection` bytes to every connection, then closes it.
class Source {
 public:
  explicit Source(size_t perConnection) : perConnection_(perConnection) {
    const bench::loopbackListener listener = bench::listenOnLoopback();
    fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        workers_.emplace_back([this, c] {
          const std::string chunk(64 * 1024, 'x');
          size_t left = perConnection_;
          while (left > 0) {
            const ssize_t n = ::send(c, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= static_cast<size_t>(n);
          }
          ::close(c);
        });
      }
    });
  }
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  const size_t perConnection_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // acceptor thread only, until joined
};

std::string frame(uint8_t kind, uint32_t id, const std::string& data) {
  return rizodiv::encodeEgressFrame({kind, id, data}).value();
}

// Relays `streams` streams of `perStream` bytes through the lane; seconds taken.
double throughLane(int streams, size_t perStream) {
  Source source(perStream);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  const std::string url =
      fmt::format("ws://127.0.0.1:{}/ws/device-egress", acceptor.local_endpoint().port());

  auto lane = base::withCancel(base::background());
  std::thread program([&] {
    auto conn = base::WebSocketConn::dial(url, base::DialOptions{});
    if (!conn) std::abort();
    rizodiv::egressDialer dialer;
    dialer.lookup = [](const base::ContextPtr&, const std::string&) {
      return base::Result<std::vector<rizodiv::IpAddress>>(
          std::vector{*rizodiv::IpAddress::parse("127.0.0.1")});
    };
    dialer.allowed = [](const rizodiv::IpAddress&) { return true; };
    std::shared_ptr<base::WebSocketConn> shared(std::move(*conn));
    (void)rizodiv::serveEgress(lane.context, shared, dialer, base::Clock::real());
  });

  tcp::socket socket(io);
  acceptor.accept(socket);
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.read_message_max(1 << 20);
  ws.accept();
  beast::flat_buffer buffer;
  ws.read(buffer);  // the hello
  buffer.clear();

  const auto start = steady::now();
  ws.binary(true);
  for (int id = 1; id <= streams; ++id) {
    ws.write(asio::buffer(frame(rizodiv::kEgressOpen, static_cast<uint32_t>(id),
                                "source.bench\n" + std::to_string(source.port()))));
  }
  size_t bytes = 0;
  int closed = 0;
  while (closed < streams) {
    buffer.clear();
    ws.read(buffer);
    const auto* p = static_cast<const unsigned char*>(buffer.data().data());
    if (buffer.size() < rizodiv::kEgressHeaderSize) continue;
    if (p[0] == rizodiv::kEgressData) bytes += buffer.size() - rizodiv::kEgressHeaderSize;
    if (p[0] == rizodiv::kEgressClose || p[0] == rizodiv::kEgressRefused) ++closed;
  }
  const double seconds = std::chrono::duration<double>(steady::now() - start).count();
  if (bytes != perStream * static_cast<size_t>(streams)) {
    fmt::print(stderr, "relayed {} bytes, expected {}\n", bytes, perStream * streams);
  }
  lane.cancel();
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  program.join();
  (void)base::waitForSpawnedTasks(10s);
  return seconds;
}

// Copies the same bytes straight from the source; seconds taken.
double direct(int streams, size_t perStream) {
  Source source(perStream);
  const auto start = steady::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i) {
    readers.emplace_back([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(source.port()));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
      std::string buf(rizodiv::kEgressReadChunk, '\0');
      std::string sink;
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        sink.assign(buf.data(), static_cast<size_t>(n));  // a copy, as the lane makes one
      }
      ::close(fd);
    });
  }
  for (auto& r : readers) r.join();
  return std::chrono::duration<double>(steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = 256u << 20;
  std::vector<int> counts = {1, 64};
  bool laneOnly = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) total = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--streams") == 0) counts = {std::atoi(argv[i + 1])};
    if (std::strcmp(argv[i], "--lane-only") == 0) laneOnly = std::atoi(argv[i + 1]) != 0;
  }
  fmt::print("{:>8} {:>14} {:>14} {:>8}\n", "streams", "lane MB/s", "direct MB/s", "ratio");
  for (int streams : counts) {
    const size_t perStream = total / static_cast<size_t>(streams);
    const double bytes = static_cast<double>(perStream) * streams;
    const double lane = bytes / throughLane(streams, perStream) / 1e6;
    const double copy = laneOnly ? 0 : bytes / direct(streams, perStream) / 1e6;
    fmt::print("{:>8} {:>14.1f} {:>14.1f} {:>8.2f}\n", streams, lane, copy,
               copy > 0 ? lane / copy : 0);
  }
  return 0;
}
