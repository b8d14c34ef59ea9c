// How fast the egress lane relays many TCP streams over one connection, next to
// OpenSSH's dynamic forwarding doing the same: bytes per second from TCP targets
// to the far side, over one stream and over 64 at once, with each stream's own
// rate so that a starved stream shows.
//
// A loopback source server writes the same number of bytes to every connection
// and hangs up. Lane: an in-process Beast websocket server on 127.0.0.1 plays the
// service over TLS, as the program dials it (wss://, a certificate of an authority
// made for the run, which the dial is told to trust): it opens the streams (all at
// once) and counts the data frames until every stream has sent its close frame.
// The program's side is serveEgress on a real base::WebSocketConn, with a resolver
// that names the source and a judgement that lets loopback through. Peer: Debian's
// sshd, run as this user with a configuration, host key and client key the bench
// makes, and `ssh -N -D` to it; one SOCKS5 client per stream asks it for the same
// source and reads until the end. ssh runs twice: with its own default cipher, and
// with the AEAD cipher of the same kind as the suite the lane's TLS negotiated
// (AES-GCM of the same key size), since both then encrypt every byte alike. The
// three take turns, the order rotated each round.
//
//   egress_lane_bench [--bytes TOTAL] [--streams N] [--rounds R] [--lane-only 1] [--plain 1]
//   (defaults 268435456, N = 1 and 64, 3 rounds; --plain runs the lane as plain ws://,
//   which no real connection does; see bench/README.md)

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/process.h"
#include "base/task_runner.h"
#include "base/testing/temp_dir.h"
#include "base/testing/ws_peer.h"
#include "base/websocket.h"
#include "platform/loopback_front.h"
#include "rizodiv/egress_lane.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Writes `perConnection` bytes to every connection, then closes it.
class Source {
 public:
  explicit Source(size_t perConnection) : perConnection_(perConnection) {
    const platform::LoopbackListener listener = platform::listenOnLoopback(256).value();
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

// One relay of all streams: the whole time, and each stream's time from the
// start to its end.
struct Run {
  double seconds = 0;
  std::vector<double> streamSeconds;
  size_t bytes = 0;
};

std::string frame(uint8_t kind, uint32_t id, const std::string& data) {
  return rizodiv::encodeEgressFrame({kind, id, data}).value();
}

// Opens the streams on the service's side of the lane and counts what arrives
// until every stream has closed.
template <class Ws>
void relayAll(Ws& ws, int streams, int sourcePort, Run& run) {
  beast::flat_buffer buffer;
  ws.read(buffer);  // the hello
  run.streamSeconds.assign(static_cast<size_t>(streams), 0);
  const auto start = steady::now();
  ws.binary(true);
  for (int id = 1; id <= streams; ++id) {
    ws.write(asio::buffer(frame(rizodiv::kEgressOpen, static_cast<uint32_t>(id),
                                "source.bench\n" + std::to_string(sourcePort))));
  }
  int closed = 0;
  while (closed < streams) {
    buffer.clear();
    ws.read(buffer);
    const auto* p = static_cast<const unsigned char*>(buffer.data().data());
    if (buffer.size() < rizodiv::kEgressHeaderSize) continue;
    if (p[0] == rizodiv::kEgressData) run.bytes += buffer.size() - rizodiv::kEgressHeaderSize;
    if (p[0] == rizodiv::kEgressClose || p[0] == rizodiv::kEgressRefused) {
      const uint32_t id = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) |
                          uint32_t{p[4]};
      if (id >= 1 && id <= static_cast<uint32_t>(streams)) {
        run.streamSeconds[id - 1] = std::chrono::duration<double>(steady::now() - start).count();
      }
      ++closed;
    }
  }
  run.seconds = std::chrono::duration<double>(steady::now() - start).count();
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
}

// One relay through the lane, over TLS unless `plain`; `cipher` gets the TLS suite
// the two sides agreed on.
Run throughLane(int streams, size_t perStream, bool plain, std::string* cipher = nullptr) {
  Source source(perStream);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  const std::string url = fmt::format("{}://127.0.0.1:{}/ws/device-egress", plain ? "ws" : "wss",
                                      acceptor.local_endpoint().port());
  const base::TestCA& ca = base::TestCA::get();

  auto lane = base::withCancel(base::background());
  std::thread program([&] {
    base::DialOptions options;
    options.caFile = ca.caFile();
    auto conn = base::WebSocketConn::dial(url, options);
    if (!conn) {
      fmt::print(stderr, "dial {}: {}\n", url, conn.error().message());
      std::abort();
    }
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
  Run run;
  if (plain) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(1 << 20);
    ws.accept();
    relayAll(ws, streams, source.port(), run);
  } else {
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain_file(ca.certFile());
    tls.use_private_key_file(ca.keyFile(), ssl::context::pem);
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), tls);
    ws.next_layer().handshake(ssl::stream_base::server);
    if (cipher != nullptr) {
      *cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ws.next_layer().native_handle()));
    }
    ws.read_message_max(1 << 20);
    ws.accept();
    relayAll(ws, streams, source.port(), run);
  }
  lane.cancel();
  program.join();
  (void)base::waitForSpawnedTasks(10s);
  return run;
}

// ssh's cipher of the same kind as a TLS 1.3 suite: the same AEAD and key size.
std::string sshCipherLike(const std::string& suite) {
  if (suite == "TLS_AES_256_GCM_SHA384") return "aes256-gcm@openssh.com";
  if (suite == "TLS_AES_128_GCM_SHA256") return "aes128-gcm@openssh.com";
  if (suite == "TLS_CHACHA20_POLY1305_SHA256") return "chacha20-poly1305@openssh.com";
  fmt::print(stderr, "no ssh cipher of the kind of {}\n", suite);
  std::exit(1);
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A free port of 127.0.0.1 (free when asked; the peers bind it a moment later).
int freePort() {
  const platform::LoopbackListener l = platform::listenOnLoopback(256).value();
  ::close(l.fd);
  return l.port;
}

void runOrDie(std::vector<std::string> argv) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.stderrMode = base::StdioMode::kPipe;
  auto r = base::runCapture(o, "", 1 << 16, 1 << 16, 30s);
  if (!r || r->status.exitCodeLikeShell() != 0) {
    fmt::print(stderr, "{} failed: {}\n", o.argv[0], r ? r->err : r.error().message());
    std::exit(1);
  }
}

// sshd on a loopback port with keys and a configuration of its own, and an
// `ssh -N -D` client of it: the SOCKS5 port of the client is socksPort().
class SshForward {
 public:
  explicit SshForward(const std::string& cipher) {
    const std::string& d = dir_.path();
    runOrDie({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/host"});
    runOrDie({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/client"});
    std::filesystem::copy_file(d + "/client.pub", d + "/authorized_keys");
    // Run as root, sshd wants the folder its unprivileged part chroots into,
    // which Debian's service makes at boot.
    if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
    const int sshPort = freePort();
    std::ofstream(d + "/sshd_config") << fmt::format(
        "ListenAddress 127.0.0.1\nPort {}\nHostKey {}/host\nPidFile none\n"
        "AuthorizedKeysFile {}/authorized_keys\nUsePAM no\nStrictModes no\n"
        "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nLogLevel ERROR\n",
        sshPort, d, d);
    std::ofstream(d + "/known_hosts") << fmt::format("[127.0.0.1]:{} {}", sshPort,
                                                     readFile(d + "/host.pub"));
    base::SpawnOptions server;
    server.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"};
    // (sshd -e would also report the bench's own probes of its port.)
    server.stderrMode = base::StdioMode::kNull;
    server.killOnParentDeath = true;
    sshd_ = start(server);
    waitUntil(sshPort, "sshd");

    socksPort_ = freePort();
    const char* user = ::getenv("USER");
    base::SpawnOptions client;
    client.argv = {"ssh", "-F", "/dev/null", "-N", "-i", d + "/client", "-p",
                   std::to_string(sshPort), "-D", fmt::format("127.0.0.1:{}", socksPort_), "-o",
                   "UserKnownHostsFile=" + d + "/known_hosts", "-o", "BatchMode=yes", "-o",
                   "ExitOnForwardFailure=yes"};
    if (!cipher.empty()) client.argv.insert(client.argv.end(), {"-c", cipher});
    client.argv.push_back(fmt::format("{}@127.0.0.1", user != nullptr && *user ? user : "root"));
    client.stderrMode = base::StdioMode::kInherit;
    client.killOnParentDeath = true;
    ssh_ = start(client);
    waitUntil(socksPort_, "ssh -D");
  }
  ~SshForward() {
    for (auto* p : {&ssh_, &sshd_}) {
      if (*p) {
        (void)(*p)->kill(SIGTERM);
        (void)(*p)->waitFor(10s);
      }
    }
  }
  int socksPort() const { return socksPort_; }

 private:
  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::optional<base::Process> start(const base::SpawnOptions& o) {
    auto p = base::Process::spawn(o);
    if (!p) {
      fmt::print(stderr, "{}: {}\n", o.argv[0], p.error().message());
      std::exit(1);
    }
    return std::move(*p);
  }
  static void waitUntil(int port, const char* what) {
    for (auto until = steady::now() + 20s; !accepting(port); std::this_thread::sleep_for(20ms)) {
      if (steady::now() > until) {
        fmt::print(stderr, "{} does not listen on {}\n", what, port);
        std::exit(1);
      }
    }
  }

  base::TempDir dir_;
  std::optional<base::Process> sshd_, ssh_;
  int socksPort_ = 0;
};

bool sendAll(int fd, const void* data, size_t n) {
  return ::send(fd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}
bool recvAll(int fd, void* data, size_t n) {
  return ::recv(fd, data, n, MSG_WAITALL) == static_cast<ssize_t>(n);
}

// The same streams through ssh's SOCKS port: one reading thread per stream, as
// the service reads every stream from the one lane.
Run throughSsh(const SshForward& ssh, int streams, size_t perStream) {
  Source source(perStream);
  Run run;
  run.streamSeconds.assign(static_cast<size_t>(streams), 0);
  std::atomic<size_t> bytes{0};
  const auto start = steady::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i) {
    readers.emplace_back([&, i] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(ssh.socksPort()));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
      const unsigned char hello[] = {5, 1, 0};
      unsigned char answer[10];
      const uint16_t port = htons(static_cast<uint16_t>(source.port()));
      unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 0};
      std::memcpy(request + 8, &port, 2);
      if (!sendAll(fd, hello, sizeof hello) || !recvAll(fd, answer, 2) || answer[1] != 0 ||
          !sendAll(fd, request, sizeof request) || !recvAll(fd, answer, 10) || answer[1] != 0) {
        fmt::print(stderr, "SOCKS request of stream {} refused\n", i + 1);
        std::abort();
      }
      std::string buf(rizodiv::kEgressReadChunk, '\0');
      size_t got = 0;
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      run.streamSeconds[static_cast<size_t>(i)] =
          std::chrono::duration<double>(steady::now() - start).count();
      bytes += got;
      ::close(fd);
    });
  }
  for (auto& r : readers) r.join();
  run.seconds = std::chrono::duration<double>(steady::now() - start).count();
  run.bytes = bytes;
  return run;
}

// "total MB/s (slowest stream-fastest stream MB/s)".
std::string describe(const Run& run, size_t perStream) {
  const auto [lo, hi] = std::minmax_element(run.streamSeconds.begin(), run.streamSeconds.end());
  const double mb = static_cast<double>(perStream) / 1e6;
  return fmt::format("{:8.1f} ({:7.2f}-{:7.2f})", static_cast<double>(run.bytes) / run.seconds / 1e6,
                     mb / *hi, mb / std::max(*lo, 1e-9));
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = 256u << 20;
  std::vector<int> counts = {1, 64};
  int rounds = 3;
  bool laneOnly = false;
  bool plain = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) total = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--streams") == 0) counts = {std::atoi(argv[i + 1])};
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--lane-only") == 0) laneOnly = std::atoi(argv[i + 1]) != 0;
    if (std::strcmp(argv[i], "--plain") == 0) plain = std::atoi(argv[i + 1]) != 0;
  }
  // A short relay first, to learn the suite the lane's TLS agrees on.
  std::string suite = "none (plain ws://)";
  (void)throughLane(1, 1 << 20, plain, plain ? nullptr : &suite);
  std::optional<SshForward> sshDefault, sshLike;
  std::string likeCipher = "-";
  if (!laneOnly) {
    sshDefault.emplace("");
    if (!plain) {
      likeCipher = sshCipherLike(suite);
      sshLike.emplace(likeCipher);
    }
  }
  fmt::print("MB/s in all, and (slowest stream-fastest stream) each; lane TLS suite: {}; "
             "ssh: its default cipher, and {}\n", suite, likeCipher);
  fmt::print("{:>7} {:>5}  {:>27}  {:>27}  {:>27}  {:>7} {:>7}\n", "streams", "round", "lane",
             "ssh default", "ssh " + likeCipher, "ratio d", "ratio s");
  auto rate = [](const Run& r) { return static_cast<double>(r.bytes) / r.seconds; };
  bool shortfall = false;
  for (int streams : counts) {
    const size_t perStream = total / static_cast<size_t>(streams);
    const size_t expected = perStream * static_cast<size_t>(streams);
    std::vector<double> toDefault, toLike;
    for (int round = 1; round <= rounds; ++round) {
      Run lane, def, like;
      // Turns: the one that goes first rotates every round.
      std::vector<std::function<void()>> turns = {
          [&] { lane = throughLane(streams, perStream, plain); },
          [&] { if (sshDefault) def = throughSsh(*sshDefault, streams, perStream); },
          [&] { if (sshLike) like = throughSsh(*sshLike, streams, perStream); }};
      std::rotate(turns.begin(), turns.begin() + (round - 1) % 3, turns.end());
      for (auto& turn : turns) turn();
      // A relay that fell short was fast at less than the work: its round is in
      // no ratio, and the run fails, whichever side it was.
      const std::pair<const Run*, std::string> ran[] = {
          {&lane, "the lane"}, {sshDefault ? &def : nullptr, "ssh default"},
          {sshLike ? &like : nullptr, "ssh " + likeCipher}};
      bool fellShort = false;
      for (const auto& [r, name] : ran) {
        if (r && r->bytes != expected) {
          fmt::print(stderr, "{} streams, round {}: {} relayed {} bytes, expected {}\n", streams,
                     round, name, r->bytes, expected);
          fellShort = true;
        }
      }
      const double rd = sshDefault ? rate(lane) / rate(def) : 0;
      const double rs = sshLike ? rate(lane) / rate(like) : 0;
      fmt::print("{:>7} {:>5}  {:>27}  {:>27}  {:>27}  {:>7.2f} {:>7.2f}{}\n", streams, round,
                 describe(lane, perStream), sshDefault ? describe(def, perStream) : "-",
                 sshLike ? describe(like, perStream) : "-", rd, rs,
                 fellShort ? "  short: in no ratio" : "");
      if (fellShort) {
        shortfall = true;
        continue;
      }
      toDefault.push_back(rd);
      toLike.push_back(rs);
    }
    if (toDefault.empty()) continue;
    for (auto* ratios : {&toDefault, &toLike}) std::sort(ratios->begin(), ratios->end());
    fmt::print("{:>7} median ratio to ssh's default {:.2f} (lowest {:.2f}, highest {:.2f}); "
               "to ssh {} {:.2f} (lowest {:.2f}, highest {:.2f})\n",
               streams, toDefault[toDefault.size() / 2], toDefault.front(), toDefault.back(),
               likeCipher, toLike[toLike.size() / 2], toLike.front(), toLike.back());
  }
  if (shortfall) {
    std::fflush(stdout);
    fmt::print(stderr, "egress_lane_bench: a relay fell short of its bytes (above): the figures "
                       "are not for the work they name\n");
    return 1;
  }
  return 0;
}
