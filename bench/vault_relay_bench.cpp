// How fast "secret.http" relays a streamed answer: a 30 MB chunked body from a
// loopback HTTPS upstream, through the vault's call (key placed, TLS, the
// scrubber over every piece, the base64 chunk answers), each answer encoded and
// written by the program's own lane road (its id added, JSON, the chunks in the
// batches the vault makes, the lane writer on a real websocket connection) to
// an in-process Beast server playing the service, which
// reads every message and measures its data; the relay ends when the service has
// the end message. Next to it, a plain curl download of the same answer from the
// same upstream over the same kind of connection.
//
// The upstream is a small HTTPS server in this process (OpenSSL on a plain
// socket, an authority and certificate of its own made at start) that sends the
// body from memory in 64 KiB chunks and closes the connection after it, so every
// download, the relay's and curl's, pays one handshake. Every thread of the
// bench, the upstream's and the service's included, runs on the cores the bench
// is given (`taskset -c 6,7`), where the scheduler places it: a peer moved to a
// core outside them would run where the measured side never competes for time.
// --peer-cores puts the upstream on the first of the cores named and the service
// on the second, which must be among those given. The key's host is mapped onto
// the upstream, as the vault's tests do, and the address judge lets loopback
// through.
//
// The run is --rounds rounds (default 7). One answer takes about a tenth of a
// second here, where a scheduler's tick or a burst of page faults is a share of
// the figure, and cannot be made longer (the vault streams at most 32 MiB in one
// answer); so each round downloads the answer several times over on each side,
// back to back, as many times as curl, the faster side, takes a second and a
// half for (three first downloads with curl say how many), and adds their times.
// Each round downloads through the vault and with curl, the two in turn first,
// and gives its own ratio, so a burst of load elsewhere on the machine moves one
// round rather than one side. The median round is the figure. A round where a
// relay brought less than every byte or ended in an error, or where curl failed,
// is in no figure, and the bench then fails.
// Each round also gives the processor time the program's side used (the whole
// process less the service's and the upstream's threads), which a loaded
// machine moves less than the wall-clock ratio, and the part of it the calling
// thread used: it reads the upstream, checks and encodes every piece, so it
// bounds the relay's pace.
//
// The body is all "x" unless --text asks for English text, where the key's first
// letter comes up as often as in prose.
//
//   vault_relay_bench [--bytes N] [--rounds N] [--text 1] [--peer-cores A,B|none]

#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/allocator.h"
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
// The upstream answers English text instead of "x".
bool proseBody = false;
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

// Minor page faults of the calling thread (RUSAGE_THREAD) or process so far.
long faultsOf(int who) {
  rusage use{};
  ::getrusage(who, &use);
  return use.ru_minflt;
}

// Processor time of the calling thread (RUSAGE_THREAD) or process so far.
double cpuOf(int who) {
  rusage use{};
  ::getrusage(who, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// The cores the test peers run on, among those the bench is given; empty: where
// the scheduler puts them within those.
std::vector<int> peerCores;

// Moves the calling thread to the n-th peer core (the last one when there are
// fewer), when there are any.
void toPeerCore(size_t n) {
  if (peerCores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(peerCores[std::min(n, peerCores.size() - 1)], &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Whether `core` is one of the cores the bench was given.
bool oneOfOurs(int core) {
  cpu_set_t ours;
  CPU_ZERO(&ours);
  if (::sched_getaffinity(0, sizeof ours, &ours) != 0) return false;
  return core >= 0 && core < CPU_SETSIZE && CPU_ISSET(core, &ours);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "upstream: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// A certificate for `name` with `key`, signed by `issuerKey` under `issuer`'s
// name (itself when null); an authority when `authority`.
X509* makeCertificate(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                      bool authority) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), authority ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer != nullptr ? issuer : cert));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  const std::string alt = std::string("DNS:") + name;
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, authority ? "critical,keyCertSign" : "critical,digitalSignature"},
      {NID_subject_alt_name, authority ? nullptr : alt.c_str()},
  };
  for (const auto& [nid, value] : extensions) {
    if (value == nullptr) continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) die("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) die("certificate signature");
  return cert;
}

// The HTTPS upstream: answers every request with a chunked body of the size its
// query's "size" asks for, from memory, and closes the connection after it.
class Upstream {
 public:
  Upstream(const std::string& dir, size_t bytes) {
    body_.resize(bytes, 'x');
    if (proseBody) {
      constexpr std::string_view prose =
          "The quick brown fox jumps over the lazy dog, and seven sleepy sheep keep "
          "still while a sudden storm sweeps past the silent hills. ";
      for (size_t i = 0; i < bytes; ++i) body_[i] = prose[i % prose.size()];
    }
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (caKey == nullptr || key == nullptr) die("key");
    X509* ca = makeCertificate("Bench authority", caKey, nullptr, caKey, true);
    X509* cert = makeCertificate(kHost.c_str(), key, ca, caKey, false);
    caFile_ = dir + "/ca.pem";
    FILE* out = std::fopen(caFile_.c_str(), "w");
    if (out == nullptr || PEM_write_X509(out, ca) == 0) die("authority file");
    std::fclose(out);
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr || SSL_CTX_use_certificate(tls_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(tls_, key) != 1) {
      die("TLS context");
    }
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      die("listen");
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] {
      toPeerCore(0);
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([this, fd] { serve(fd); }).detach();
      }
    }).detach();
  }

  int port() const { return port_; }
  const std::string& caFile() const { return caFile_; }
  // Processor time of the connections served so far, each counted once it closed.
  double cpu() const { return cpuMicros_.load() / 1e6; }

 private:
  void serve(int fd) {
    ::pthread_setname_np(::pthread_self(), "upstream");
    toPeerCore(0);
    const double cpu0 = cpuOf(RUSAGE_THREAD);
    SSL* ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) answer(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    cpuMicros_ += static_cast<int64_t>((cpuOf(RUSAGE_THREAD) - cpu0) * 1e6);
  }

  void answer(SSL* ssl) {
    std::string request;
    char in[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, in, sizeof in);
      if (n <= 0) return;
      request.append(in, static_cast<size_t>(n));
    }
    size_t size = 0;
    if (const size_t at = request.find("size="); at != std::string::npos) {
      size = std::min<size_t>(body_.size(), std::strtoull(request.c_str() + at + 5, nullptr, 10));
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) return;
    constexpr size_t kStep = 64 * 1024;
    std::string piece;
    for (size_t sent = 0; sent < size;) {
      const size_t n = std::min(kStep, size - sent);
      piece = fmt::format("{:x}\r\n", n);
      piece.append(body_, sent, n);
      piece += "\r\n";
      if (SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) <= 0) return;
      sent += n;
    }
    SSL_write(ssl, "0\r\n\r\n", 5);
  }

  std::string body_;
  std::string caFile_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int64_t> cpuMicros_{0};
};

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
    ::pthread_setname_np(::pthread_self(), "service");
    toPeerCore(1);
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
  double callCPU = 0;  // of which the calling thread's, which reads the upstream
  long faults = 0;      // minor page faults of the whole process meanwhile
  long callFaults = 0;  // of which the calling thread's
  size_t relayed = 0;
  std::string error;  // the answer's error, when it ended in one
};

// One streamed call through the vault (the call relays on this thread), its
// answers written to a lane as the program writes them.
relayRun throughVault(vault& v, const Upstream& upstream, size_t bytes, int n) {
  secretHTTPRequest req;
  req.id = "bench-" + std::to_string(n);
  req.issuedAt = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  req.secretID = kID;
  req.requester.companyID = "co";
  req.serverOrigin = "https://service.example:443";
  req.method = "GET";
  req.url = fmt::format("https://{}/large?size={}", kHost, bytes);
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
  const double upstreamBefore = upstream.cpu();
  const double callBefore = cpuOf(RUSAGE_THREAD);
  const long faultsBefore = faultsOf(RUSAGE_SELF);
  const long callFaultsBefore = faultsOf(RUSAGE_THREAD);
  const auto start = steady::now();
  relaySecretHTTP(v, ctx.get(), writer.get(),
                  [&](std::vector<std::string> messages, bool) {
                    writer->sendControls(std::move(messages));
                  },
                  req, req.id);
  const double callCPU = cpuOf(RUSAGE_THREAD) - callBefore;
  const long callFaults = faultsOf(RUSAGE_THREAD) - callFaultsBefore;
  service.join();
  const long faults = faultsOf(RUSAGE_SELF) - faultsBefore;
  const double took = seconds(service.endedAt - start);
  const double cpu =
      cpuOf(RUSAGE_SELF) - cpuBefore - service.cpu - (upstream.cpu() - upstreamBefore);
  writer->close();
  return {took, cpu, callCPU, faults, callFaults, service.decoded, service.error};
}

// `times` relays one after another, their figures added up; it stops at the
// first that ends in an error.
relayRun relays(vault& v, const Upstream& upstream, size_t bytes, int times) {
  static int calls = 0;  // every call needs an id of its own: the vault refuses a replay
  relayRun all;
  for (int i = 0; i < times && all.error.empty(); ++i) {
    const relayRun one = throughVault(v, upstream, bytes, calls++);
    all.seconds += one.seconds;
    all.cpu += one.cpu;
    all.callCPU += one.callCPU;
    all.faults += one.faults;
    all.callFaults += one.callFaults;
    all.relayed += one.relayed;
    all.error = one.error;
  }
  return all;
}

struct curlRun {
  double seconds = 0;  // of the transfers themselves (curl's own time_total, added up)
  double cpu = 0;      // processor time of the whole process (and its shell)
  std::string error;   // when a transfer failed or brought less than the answer
};

// Processor time of the ended children so far.
double childrenCPU() { return cpuOf(RUSAGE_CHILDREN); }

// The same answer `times` times over with one curl process, one transfer after
// another (each on a connection of its own, as the upstream closes every one);
// its start-up is not counted in the seconds.
curlRun withCurl(const Upstream& upstream, size_t bytes, int times) {
  std::string command = fmt::format(
      "curl -s -w '%{{http_code}} %{{size_download}} %{{time_total}}\\n' --cacert '{}' "
      "--connect-to {}:443:127.0.0.1:{} -H 'Authorization: Bearer {}'",
      upstream.caFile(), kHost, upstream.port(), kKey);
  for (int i = 0; i < times; ++i) {
    command += fmt::format(" -o /dev/null 'https://{}/large?size={}'", kHost, bytes);
  }
  curlRun run;
  const double cpu0 = childrenCPU();
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {0, 0, "cannot start curl"};
  char line[128];
  int done = 0;
  while (std::fgets(line, sizeof line, out) != nullptr) {
    int code = 0;
    unsigned long long size = 0;
    double seconds = 0;
    if (std::sscanf(line, "%d %llu %lf", &code, &size, &seconds) != 3 || code != 200 ||
        size != bytes) {
      if (run.error.empty()) {
        run.error = fmt::format("a transfer answered {} with {} bytes of {}", code, size, bytes);
      }
      continue;
    }
    run.seconds += seconds;
    ++done;
  }
  const int status = ::pclose(out);
  run.cpu = childrenCPU() - cpu0;
  if (run.error.empty() && (status != 0 || done != times)) {
    run.error = fmt::format("{} of {} transfers done, exit status {}", done, times,
                            WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return run;
}

}  // namespace

// The least time of a round's downloads on either side, and what curl's are
// sized for.
constexpr double kLeastRound = 1.0;
constexpr double kCurlRound = 1.5;

int main(int argc, char** argv) {
  base::tuneAllocator();  // as the program does at start
  size_t bytes = 30'000'000;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--text") == 0) proseBody = std::atoi(argv[i + 1]) != 0;
    if (std::strcmp(argv[i], "--peer-cores") == 0) {
      // "none": where the scheduler puts them.
      for (const char* at = argv[i + 1]; *at >= '0' && *at <= '9';) {
        char* end = nullptr;
        peerCores.push_back(static_cast<int>(std::strtol(at, &end, 10)));
        at = *end == ',' ? end + 1 : end;
      }
    }
  }
  for (int c : peerCores) {
    if (!oneOfOurs(c)) {
      std::fprintf(stderr, "vault_relay_bench: --peer-cores: core %d is not one the bench was "
                           "given\n", c);
      return 2;
    }
  }
  if (bytes == 0 || bytes > kMaxStreamAnswer) {
    std::fprintf(stderr, "vault_relay_bench: --bytes: from 1 to %zu, the most the vault streams "
                         "in one answer\n", kMaxStreamAnswer);
    return 2;
  }

  base::TempDir dir;
  const Upstream upstream(dir.path(), bytes);
  auto index = vaultIndex::load(dir.join("vault.json")).value();
  index->sealWith(std::make_shared<memorySealKeys>());
  auto v = std::make_shared<vault>(index, std::make_shared<memoryStore>(), [] {
    return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  });
  v->upstream.judge = [](std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; };
  v->upstream.caFile = upstream.caFile();
  v->upstream.connectTo = {kHost + ":443:127.0.0.1:" + std::to_string(upstream.port())};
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

  // How many downloads make a round: curl's time for three, the faster side's.
  int per = 1;
  {
    constexpr int kProbes = 3;
    const curlRun probe = withCurl(upstream, bytes, kProbes);
    if (!probe.error.empty() || probe.seconds <= 0) {
      std::fprintf(stderr, "vault_relay_bench: curl failed: %s\n", probe.error.c_str());
      return 1;
    }
    per = std::clamp(static_cast<int>(std::ceil(kCurlRound * kProbes / probe.seconds)), 1, 1000);
  }
  const double mb = static_cast<double>(bytes) * per / 1e6;
  std::string cores = peerCores.empty() ? std::string("where the scheduler puts them") : "";
  for (int c : peerCores) cores += (cores.empty() ? "core " : ", ") + std::to_string(c);
  std::printf("streamed answer of %.0f MB, %d times a round on each side (%.0f MB), %d rounds; "
              "every thread on the cores given, upstream and service %s\n",
              static_cast<double>(bytes) / 1e6, per, mb, rounds, cores.c_str());
  std::vector<double> ratios;
  std::vector<double> cpuRatios;
  std::vector<double> cpuPerMB;
  std::vector<double> callPerMB;
  bool failed = false;
  for (int i = 0; i < rounds; ++i) {
    relayRun run;
    curlRun curl;
    auto relay = [&] { run = relays(*v, upstream, bytes, per); };
    if (i % 2 == 0) {
      relay();
      curl = withCurl(upstream, bytes, per);
    } else {
      curl = withCurl(upstream, bytes, per);
      relay();
    }
    const double c = curl.seconds;
    // curl's processor time for an empty answer next to it: its start, its
    // loading and one handshake, left out of its time per MB.
    const double curlStart = withCurl(upstream, 0, 1).cpu;
    // A relay that ended early, or a failed curl, was quick at less than the
    // work: the round is in no figure.
    std::string wrong;
    if (!run.error.empty()) {
      wrong = fmt::format("the relay ended in an error: {:.300}", run.error);
    } else if (run.relayed != bytes * static_cast<size_t>(per)) {
      wrong = fmt::format("the relay brought {} bytes of {}", run.relayed,
                          bytes * static_cast<size_t>(per));
    } else if (!curl.error.empty() || c <= 0) {
      wrong = "curl failed: " + curl.error;
    }
    if (!wrong.empty()) {
      std::printf("  round %d: %s; in no figure\n", i + 1, wrong.c_str());
      failed = true;
      continue;
    }
    const double took = run.seconds;
    ratios.push_back(c / took);
    cpuPerMB.push_back(run.cpu * 1e3 / mb);
    callPerMB.push_back(run.callCPU * 1e3 / mb);
    const double curlPerMB = std::max(0.0, curl.cpu - curlStart) * 1e3 / mb;
    cpuRatios.push_back(curlPerMB / cpuPerMB.back());
    std::printf(
        "  round %d: relay %6.1f MB/s  curl %6.1f MB/s  relay / curl %.2fx   CPU: relay %.2f ms/MB "
        "(calling thread %.2f), curl %.2f, curl / relay %.2fx   page faults %ld (calling thread "
        "%ld)%s\n",
        i + 1, mb / took, mb / c, c / took, cpuPerMB.back(), callPerMB.back(), curlPerMB,
        cpuRatios.back(), run.faults, run.callFaults,
        std::min(c, took) < kLeastRound ? "   (a side took under a second: rough)" : "");
  }
  auto fail = [] {
    std::fflush(stdout);
    std::fprintf(stderr, "vault_relay_bench: a round failed (above): the figures are not for the "
                         "work they name\n");
    return 1;
  };
  if (ratios.empty()) return fail();
  std::sort(ratios.begin(), ratios.end());
  std::printf("  relay / curl, median of %zu rounds: %.2fx (lowest %.2fx, highest %.2fx)\n",
              ratios.size(), ratios[ratios.size() / 2], ratios.front(), ratios.back());
  std::sort(cpuPerMB.begin(), cpuPerMB.end());
  std::sort(callPerMB.begin(), callPerMB.end());
  std::sort(cpuRatios.begin(), cpuRatios.end());
  std::printf(
      "  relay CPU, median: %.2f ms/MB (calling thread %.2f); curl / relay in CPU per MB, median "
      "%.2fx\n",
      cpuPerMB[cpuPerMB.size() / 2], callPerMB[callPerMB.size() / 2],
      cpuRatios[cpuRatios.size() / 2]);
  return failed ? fail() : 0;
}
