// How fast "secret.http" relays a streamed answer: a 30 MB chunked body from a
// loopback HTTPS upstream, through the vault's call (key placed, TLS, the
// scrubber over every piece, the base64 chunk answers), each answer encoded and
// written as the lane does it (its id added, JSON, the lane writer on a real
// websocket connection) to an in-process Beast server playing the service, which
// reads every message and measures its data; the relay ends when the service has
// the end message. Next to it, a plain curl download of the same answer from the
// same upstream over the same kind of connection.
//
// The upstream is the Python test peer (testing/http_peer.py) with its own test
// authority; the key's host is mapped onto it, as the vault's tests do, and the
// address judge lets loopback through. The run is --rounds rounds (default 7);
// each round downloads once through the vault and once with curl, the two in
// turn first, and gives its own ratio, so a burst of load elsewhere on the
// machine moves one round rather than one side. The median round is the figure.
// Each round also gives the processor time the program's side used (the whole
// process less the service's thread), which a loaded machine moves less than
// the wall-clock ratio.
//
// The body is all "x" unless --text asks for English text, where the key's first
// letter comes up as often as in prose.
//
//   vault_relay_bench [--bytes N] [--rounds N] [--text 1]

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/testing/http_peer.h"
#include "base/testing/temp_dir.h"
#include "base/websocket.h"
#include "rizodiv/credentials.h"
#include "rizodiv/lane_socket.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/vault/vault.h"
#include "rizodiv/vault/vault_services.h"
#include "rizodiv/vault/vault_store.h"
#include "rizodiv/vault/vault_testing.h"
#include "rizodiv/vault/vault_upstream.h"

namespace {

using namespace rizodiv::vault;
using steady = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

const std::string kKey = "sk-live-4f9a8b7c6d5e4f3a2b1c0d9e";
// "&text=1" when the upstream answers English text instead of "x".
std::string bodyQuery;
const std::string kHost = "upstream.example.com";
const std::string kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

class memoryStore : public secretStore {
 public:
  base::Status Delete(std::string_view) override { return {}; }
  base::Result<std::string> Get(std::string_view, std::string_view, bool,
                                std::chrono::milliseconds) override {
    return kKey;
  }
  bool PresenceBuiltIn() const override { return false; }
  base::Status Put(std::string_view, std::string_view, bool) override { return {}; }
};

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of the calling thread (RUSAGE_THREAD) or process so far.
double cpuOf(int who) {
  rusage use{};
  ::getrusage(who, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// The service's side of one lane connection: reads every message, measures the
// chunks' data and notes when the end (or an error) arrived.
class ServiceSide {
 public:
  ServiceSide() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~ServiceSide() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const {
    return fmt::format("ws://127.0.0.1:{}/ws/device", acceptor_.local_endpoint().port());
  }
  // Waits for the end message or the connection's end.
  void join() { thread_.join(); }

  size_t decoded = 0;
  steady::time_point endedAt;
  double cpu = 0;  // the service thread's processor time
  std::string error;

 private:
  void serve() {
    const double cpu0 = cpuOf(RUSAGE_THREAD);
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(64 << 20);
    ws.accept();
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      buffer.clear();
      ws.read(buffer, ec);
      if (ec) break;
      // The service's own parse is not the program's cost: the data field is
      // found and measured, the end told by its type, without a JSON parser.
      const std::string_view message(static_cast<const char*>(buffer.data().data()),
                                     buffer.data().size());
      constexpr std::string_view kData = "\"data_b64\":\"";
      if (size_t at = message.find(kData); at != message.npos) {
        at += kData.size();
        const size_t end = message.find('"', at);
        if (end != message.npos) {
          const std::string_view data = message.substr(at, end - at);
          const size_t pad = data.ends_with("==") ? 2 : data.ends_with('=') ? 1 : 0;
          decoded += data.size() / 4 * 3 - pad;
        }
      }
      if (message.find("\"error\"") != message.npos) {
        if (error.empty()) error = std::string(message.substr(0, 300));
        break;
      }
      if (message.find("\"secret.http.end\"") != message.npos) break;
    }
    endedAt = steady::now();
    cpu = cpuOf(RUSAGE_THREAD) - cpu0;
    // The program's side reads nothing, so no closing handshake: the socket goes.
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct relayRun {
  double seconds = 0;
  double cpu = 0;  // seconds of processor time on the program's side
  size_t relayed = 0;
};

// One streamed call through the vault (the call relays on this thread), its
// answers written to a lane as the program writes them.
relayRun throughVault(vault& v, size_t bytes, int n) {
  secretHTTPRequest req;
  req.id = "bench-" + std::to_string(n);
  req.issuedAt = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  req.secretID = kID;
  req.requester.companyID = "co";
  req.serverOrigin = "https://service.example:443";
  req.method = "GET";
  req.url = fmt::format("https://{}/large?size={}&chunked=1{}", kHost, bytes, bodyQuery);
  req.stream = true;
  req.timeout = std::chrono::seconds(120);
  ServiceSide service;
  base::DialOptions dial;
  dial.timeout = std::chrono::seconds(10);
  auto conn = base::WebSocketConn::dial(service.url(), dial);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    std::exit(1);
  }
  auto writer = rizodiv::newWSWriter(rizodiv::newWebSocketLaneSocket(std::move(*conn)),
                                     std::chrono::seconds(10), base::Clock::real());
  auto ctx = base::background();
  const double cpuBefore = cpuOf(RUSAGE_SELF);
  const auto start = steady::now();
  serveSecretHTTP(
      v, ctx.get(),
      [&](nlohmann::json answer) {
        auto encoded = encodeSecretHTTPAnswer(std::move(answer), req.id);
        if (encoded) writer->sendControl(std::move(*encoded));
      },
      [&] { return writer->controlRoom(*ctx); }, req);
  service.join();
  const double took = seconds(service.endedAt - start);
  const double cpu = cpuOf(RUSAGE_SELF) - cpuBefore - service.cpu;
  writer->close();
  if (!service.error.empty()) std::fprintf(stderr, "vault answered: %s\n", service.error.c_str());
  return {took, cpu, service.decoded};
}

// The same answer with curl; seconds of the transfer itself (curl's own
// time_total, so its start-up is not counted).
double withCurl(const base::HttpPeer& peer, size_t bytes) {
  const std::string command = fmt::format(
      "curl -s -o /dev/null -w '%{{time_total}}' --cacert '{}' --connect-to {}:443:127.0.0.1:{} "
      "-H 'Authorization: Bearer {}' 'https://{}/large?size={}&chunked=1{}'",
      peer.caFile(), kHost, peer.port(), kKey, kHost, bytes, bodyQuery);
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return 0;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  ::pclose(out);
  return read ? std::atof(line) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = 30'000'000;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--text") == 0 && std::atoi(argv[i + 1]) != 0) bodyQuery = "&text=1";
  }
  auto started = base::HttpPeer::start();
  if (!started) {
    std::fprintf(stderr, "upstream: %s\n", started.error().message().c_str());
    return 1;
  }
  std::unique_ptr<base::HttpPeer> peer = std::move(*started);

  base::TempDir dir;
  auto index = vaultIndex::load(dir.join("vault.json")).value();
  index->sealWith(std::make_shared<memorySealKeys>());
  auto v = std::make_shared<vault>(index, std::make_shared<memoryStore>(), [] {
    return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  });
  v->upstream.judge = [](std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; };
  v->upstream.caFile = peer->caFile();
  v->upstream.connectTo = {kHost + ":443:127.0.0.1:" + std::to_string(peer->port())};
  vaultRecord r;
  r.SecretID = kID;
  r.Label = "Bench key";
  r.Origin = "https://service.example:443";
  r.Scope.CompanyID = "co";
  r.AllowedHosts = {kHost};
  r.Scheme = "bearer";
  if (!index->insert(r)) {
    std::fprintf(stderr, "could not add the record\n");
    return 1;
  }

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("streamed answer of %.0f MB, %d rounds\n", mb, rounds);
  std::vector<double> ratios;
  std::vector<double> cpuPerMB;
  for (int i = 0; i < rounds; ++i) {
    relayRun run;
    double c = 0;
    auto relay = [&] { run = throughVault(*v, bytes, i); };
    if (i % 2 == 0) {
      relay();
      c = withCurl(*peer, bytes);
    } else {
      c = withCurl(*peer, bytes);
      relay();
    }
    if (run.relayed != bytes)
      std::fprintf(stderr, "relayed %zu bytes, expected %zu\n", run.relayed, bytes);
    const double took = run.seconds;
    if (c <= 0 || took <= 0) {
      std::printf("  round %d: curl did not run\n", i + 1);
      continue;
    }
    ratios.push_back(c / took);
    cpuPerMB.push_back(run.cpu * 1e3 / mb);
    std::printf(
        "  round %d: relay %7.1f MB/s   curl %7.1f MB/s   relay / curl %.2fx   relay CPU %.2f "
        "ms/MB\n",
        i + 1, mb / took, mb / c, c / took, cpuPerMB.back());
  }
  if (ratios.empty()) return 1;
  std::sort(ratios.begin(), ratios.end());
  std::printf("  relay / curl, median of %zu rounds: %.2fx (lowest %.2fx, highest %.2fx)\n",
              ratios.size(), ratios[ratios.size() / 2], ratios.front(), ratios.back());
  std::sort(cpuPerMB.begin(), cpuPerMB.end());
  std::printf("  relay CPU, median: %.2f ms/MB\n", cpuPerMB[cpuPerMB.size() / 2]);
  return 0;
}
