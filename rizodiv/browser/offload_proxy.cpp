#include "rizodiv/browser/offload_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "internal/deployment/url.h"
#include "platform/loopback_front.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using steady = std::chrono::steady_clock;

constexpr base::Duration kDialLimit = 15s;
constexpr base::Duration kConnectLimit = 10s;
constexpr size_t kHeaderBytes = 1 << 20;
// How much of a waiting head is checked for bytes no request can hold.
constexpr size_t kHeadProbe = 8192;
constexpr size_t kRelayChunk = 256 * 1024;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// Removed from forwarded requests and their responses.
constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection", "Proxy-Authenticate",
                                          "Proxy-Authorization", "Keep-Alive", "Te",
                                          "Trailer", "Transfer-Encoding", "Upgrade"};

const base::Error kBadPort = base::Error::sentinel("offload: bad port");

int msUntil(steady::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
}

// A blocking socket as a stream the HTTP reader and writer can use. Reads wait
// at most until `deadline` when one is set.
class fdStream {
 public:
  explicit fdStream(int fd) : fd_(fd) {}
  std::optional<steady::time_point> deadline;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (deadline) {
        pollfd p{fd_, POLLIN, 0};
        int n;
        do {
          n = ::poll(&p, 1, msUntil(*deadline));
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
          ec = asio::error::timed_out;
          return 0;
        }
      }
      ssize_t n;
      do {
        n = ::recv(fd_, b.data(), b.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n == 0) ec = asio::error::eof;
      if (n < 0) ec = boost::system::error_code(errno, boost::system::system_category());
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      ssize_t n;
      do {
        n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      return static_cast<size_t>(n);
    }
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};


// One of the proxy's own plain-text answers; the connection closes after it.
void answer(int fd, int status, std::string_view reason, std::string_view word) {
  platform::answerPlain(fd, status, reason, std::string(word) + "\n");
}

void answerRefused(int fd, const base::Error& err) {
  if (err.is(offloadRefusedError())) {
    answer(fd, 403, "Forbidden", "refused");
  } else {
    answer(fd, 502, "Bad Gateway", "refused");
  }
}

template <class Fields>
void dropHopByHop(Fields& fields) {
  for (std::string_view name : kHopByHop) fields.erase(beast::string_view(name.data(), name.size()));
}

// When a connection last moved a byte either way, for the idle limit of tunnels.
struct activity {
  std::atomic<int64_t> at{steady::now().time_since_epoch().count()};
  void touch() { at.store(steady::now().time_since_epoch().count()); }
  steady::time_point last() const { return steady::time_point(steady::duration(at.load())); }
};

// Copies `from` to `to` until either ends or both stood idle for `idle`; then
// shuts `to` down, which ends the relay the other way too.
void relay(int from, activity& fromSeen, int to, activity& toSeen, base::Duration idle) {
  std::string buf(kRelayChunk, '\0');
  const auto idleSpan = std::chrono::duration_cast<steady::duration>(idle);
  auto waitFor = [&](int fd, short events, activity& seen) {
    for (;;) {
      const auto deadline = seen.last() + idleSpan;
      if (steady::now() >= deadline) return false;
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, msUntil(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n > 0) return true;
    }
  };
  // Each side is tried first and waited for only when it has nothing ready,
  // so a busy tunnel costs one call per direction and chunk.
  for (;;) {
    const ssize_t n = ::recv(from, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(from, POLLIN, fromSeen)) break;
      continue;
    }
    if (n <= 0) break;
    fromSeen.touch();
    std::string_view rest(buf.data(), static_cast<size_t>(n));
    bool ok = true;
    while (ok && !rest.empty()) {
      const ssize_t w = ::send(to, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ok = waitFor(to, POLLOUT, toSeen);
        continue;
      }
      if (w <= 0) ok = false;
      else {
        rest.remove_prefix(static_cast<size_t>(w));
        toSeen.touch();
      }
    }
    if (!ok) break;
  }
  ::shutdown(to, SHUT_RDWR);
}

enum class copyEnd { done, readFailed, writeFailed };

// Writes the message whose head `parser` has read, then its body as it arrives
// from `in`, to `out`.
template <bool isRequest>
copyEnd copyMessage(fdStream& in, beast::flat_buffer& buffer,
                    http::parser<isRequest, http::buffer_body>& parser, fdStream& out) {
  auto& msg = parser.get();
  http::serializer<isRequest, http::buffer_body> sr(msg);
  std::string chunk(kRelayChunk, '\0');
  boost::system::error_code ec;
  do {
    if (!parser.is_done()) {
      msg.body().data = chunk.data();
      msg.body().size = chunk.size();
      http::read(in, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      // A body that runs until the connection closes ends with it.
      if (ec == http::error::end_of_stream || ec == asio::error::eof) ec = {};
      if (ec) return copyEnd::readFailed;
      msg.body().size = chunk.size() - msg.body().size;
      msg.body().data = chunk.data();
      msg.body().more = !parser.is_done();
    } else {
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
    }
    http::write(out, sr, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return copyEnd::writeFailed;
  } while (!parser.is_done() && !sr.is_done());
  return copyEnd::done;
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(address.substr(1, close - 1)),
                     std::string(address.substr(close + 2))};
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = address.substr(0, colon);
  // An unbracketed IPv6 literal has colons of its own.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace

const base::Error& offloadRefusedError() {
  static const base::Error err = base::Error::sentinel("offload: address not allowed");
  return err;
}

base::Result<int> dialChecked(offloadFilter& filter, const base::ContextPtr& ctx,
                              const std::string& address) {
  auto split = splitHostPort(address);
  if (!split) return base::fail("address " + address + ": missing port in address");
  auto [host, portText] = *split;
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 1 || port > 65535) {
    return base::fail(kBadPort);
  }
  if (host.ends_with('.')) host.pop_back();
  host = base::asciiLower(host);
  for (unsigned char c : host) {
    if (c >= 0x80 || c < 0x21) return base::fail(offloadRefusedError());
  }
  auto refuse = [&](const std::string& reason) {
    filter.refused.fetch_add(1);
    base::logf("browser offload: proxy refused a connection (%s)", reason);
    return base::fail(offloadRefusedError());
  };
  base::CancelableContext limited =
      base::withTimeout(ctx, offloadFilter::kCheckLimit, base::Clock::real());
  auto [verdict, ips] = filter.hostInfo(limited.context, host);
  limited.cancel();
  if (!verdict.Allow) return refuse(verdict.Reason);
  if (ips.empty()) return refuse("dns_failed");
  std::optional<base::Error> last;
  for (const IpAddress& ip : ips) {
    if (filter.dialChecksOwnNetwork()) {
      if (std::string reason = filter.ownNetwork(ip); !reason.empty()) return refuse(reason);
    }
    base::CancelableContext attempt = base::withTimeout(ctx, kConnectLimit, base::Clock::real());
    auto fd = connectAddress(attempt.context, ip, port);
    attempt.cancel();
    if (fd) return *fd;
    last = fd.error();
    if (ctx->done()) break;
  }
  return base::fail(last.value_or(base::Error("dial " + address + ": no address")));
}

// --- The proxy ---

offloadProxy::offloadProxy(std::shared_ptr<offloadFilter> filter, int listenFd, int port)
    : filter_(std::move(filter)),
      listenFd_(listenFd),
      port_(port),
      life_(base::withCancel(base::background())) {}

offloadProxy::~offloadProxy() {
  stop();
  front_.reset();
  ::close(listenFd_);
}

base::Result<std::shared_ptr<offloadProxy>> offloadProxy::start(
    std::shared_ptr<offloadFilter> filter) {
  auto listener = platform::listenOnLoopback(128);
  if (!listener) return base::fail(listener.error());
  const int fd = listener->fd;
  std::shared_ptr<offloadProxy> proxy(new offloadProxy(std::move(filter), fd, listener->port));
  // Connections wait for their heads on the front's one thread; only a request
  // in progress holds a thread of its own.
  std::weak_ptr<offloadProxy> weak = proxy;
  platform::LoopbackFront::Handlers handlers;
  handlers.ready = [weak](int client, std::string bytes) {
    auto self = weak.lock();
    if (!self) {
      // The proxy is going: the front closes what is left with it.
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    base::spawnTask("offload proxy connection",
                    [self = std::move(self), client, bytes = std::move(bytes)]() mutable {
                      self->serveConn(client, std::move(bytes));
                    });
  };
  // Bytes that cannot begin a request are handed over at once, to be answered
  // 400 as they would be by a thread reading them; a head's first few
  // kilobytes are enough to tell.
  handlers.headDone = [](const std::string& bytes) {
    if (bytes.find("\r\n\r\n") != std::string::npos) return true;
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderBytes);
    boost::system::error_code ec;
    (void)parser.put(asio::buffer(bytes.data(), std::min<size_t>(bytes.size(), kHeadProbe)), ec);
    return ec && ec != http::error::need_more;
  };
  handlers.headLimit = [weak] {
    auto self = weak.lock();
    return self ? self->headerLimit : base::Duration(std::chrono::seconds(15));
  };
  handlers.requestLimit = [weak] {
    auto self = weak.lock();
    return self ? self->requestLimit : base::Duration(std::chrono::seconds(15));
  };
  proxy->front_ = std::make_unique<platform::LoopbackFront>("offload proxy", fd, kHeaderBytes,
                                                            kMaxClients, std::move(handlers));
  if (auto started = proxy->front_->start(); !started) return base::fail(started.error());
  return proxy;
}

std::string offloadProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void offloadProxy::stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (front_) front_->stop();
  ::shutdown(listenFd_, SHUT_RDWR);
  life_.cancel();
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  for (auto& [host, kept] : idle_) {
    for (const auto& c : kept) ::close(c.fd);
  }
  idle_.clear();
}

size_t offloadProxy::idleUpstreams() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [host, kept] : idle_) n += kept.size();
  return n;
}

int offloadProxy::takeIdle(const std::string& hostPort) {
  std::vector<int> stale;
  int found = -1;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(hostPort);
    if (stopped_ || it == idle_.end()) return -1;
    const auto now = steady::now();
    auto& kept = it->second;
    while (!kept.empty() && found < 0) {
      idleConn c = kept.back();  // the most recently used first
      kept.pop_back();
      // Anything readable on an idle connection is its end or bytes nobody asked for.
      pollfd p{c.fd, POLLIN, 0};
      const bool expired = now - c.since >= upstreamIdle;
      if (expired || ::poll(&p, 1, 0) != 0) {
        stale.push_back(c.fd);
        continue;
      }
      found = c.fd;
      conns_.insert(found);
    }
    if (kept.empty()) idle_.erase(it);
  }
  for (int fd : stale) ::close(fd);
  return found;
}

void offloadProxy::putIdle(const std::string& hostPort, int fd) {
  std::vector<int> drop;
  {
    std::lock_guard lock(mu_);
    conns_.erase(fd);
    if (stopped_) {
      drop.push_back(fd);
    } else {
      const auto now = steady::now();
      auto& kept = idle_[hostPort];
      std::erase_if(kept, [&](const idleConn& c) {
        if (now - c.since < upstreamIdle) return false;
        drop.push_back(c.fd);
        return true;
      });
      kept.push_back({fd, now});
      while (kept.size() > kIdlePerHost) {
        drop.push_back(kept.front().fd);
        kept.pop_front();
      }
    }
  }
  for (int c : drop) ::close(c);
}

bool offloadProxy::track(int fd) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  conns_.insert(fd);
  return true;
}

void offloadProxy::untrack(int fd) {
  std::lock_guard lock(mu_);
  conns_.erase(fd);
}

struct offloadProxy::clientBytes {
  beast::flat_buffer buffer;
};

bool offloadProxy::serveRequest(int client, clientBytes& pending) {
  beast::flat_buffer& buffer = pending.buffer;
  struct untracker {
    offloadProxy* p;
    int fd;
    ~untracker() {
      if (fd >= 0) p->untrack(fd);
    }
  };
  fdStream in(client);
  {
    in.deadline = steady::now() + std::chrono::duration_cast<steady::duration>(headerLimit);
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderBytes);
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    boost::system::error_code ec;
    http::read_header(in, buffer, parser, ec);
    in.deadline.reset();
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return false;
    if (ec == http::error::header_limit) {
      answer(client, 431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
      return false;
    }
    if (ec) {
      if (ec != asio::error::timed_out && ec.category() != boost::system::system_category()) {
        answer(client, 400, "Bad Request", "400 Bad Request");
      }
      return false;
    }

    if (slots_.fetch_sub(1) <= 0) {
      slots_.fetch_add(1);
      answer(client, 503, "Service Unavailable", "busy");
      return false;
    }
    struct slotRelease {
      std::atomic<int>& s;
      ~slotRelease() { s.fetch_add(1); }
    } held{slots_};

    auto& req = parser.get();
    if (req.method() == http::verb::connect) {
      // A tunnel has no body: what follows its head is the tunnel's.
      front_->requestRead(client);
      // Limits only the dial; the tunnel then lives as long as it is used.
      base::CancelableContext dialCtx = base::withTimeout(life_.context, kDialLimit, base::Clock::real());
      auto upstream = dialChecked(*filter_, dialCtx.context, std::string(req.target()));
      dialCtx.cancel();
      if (!upstream) {
        answerRefused(client, upstream.error());
        return false;
      }
      base::UniqueFd upGuard(*upstream);
      if (!track(*upstream)) return false;
      untracker upTracked{this, *upstream};
      if (!platform::sendAll(client, kEstablished)) return false;
      // What the client sent right behind its head goes first.
      if (buffer.size() > 0) {
        const auto data = buffer.data();
        if (!platform::sendAll(*upstream,
                     std::string_view(static_cast<const char*>(data.data()), data.size()))) {
          return false;
        }
        buffer.consume(buffer.size());
      }
      activity clientSeen, upSeen;
      std::thread back([&] { relay(*upstream, upSeen, client, clientSeen, tunnelIdle); });
      relay(client, clientSeen, *upstream, upSeen, tunnelIdle);
      back.join();
      return false;
    }

    // A plain request: it must name an http URL with a host.
    auto url = deployment::parseURL(std::string_view(req.target().data(), req.target().size()));
    if (!url || url->scheme != "http" || url->hostname.empty()) {
      answer(client, 400, "Bad Request", "absolute http URL required");
      return false;
    }
    if (!req[http::field::upgrade].empty()) {
      answer(client, 501, "Not Implemented", "upgrade not supported");
      return false;
    }
    const bool chunked = parser.chunked();
    const bool keepAlive = req.keep_alive();
    dropHopByHop(req);
    req.erase("X-Forwarded-For");
    req.erase("Via");
    std::string hostPort = url->hostname.find(':') != std::string::npos
                               ? "[" + url->hostname + "]"
                               : url->hostname;
    hostPort += ":" + (url->port.empty() ? std::string("80") : url->port);
    std::string target = url->escapedPath();
    if (target.empty()) target = "/";
    if (!url->rawQuery.empty() || url->forceQuery) target += "?" + url->rawQuery;
    req.target(target);
    if (chunked) req.chunked(true);
    // Upstream connections are kept for the next request to the same host.
    req.version(11);
    req.keep_alive(true);
    // A request without a body may go again on a fresh connection when a kept
    // one turns out to have been closed by its server meanwhile.
    const bool noBody = parser.is_done();

    base::UniqueFd upGuard;
    untracker upTracked{this, -1};
    beast::flat_buffer upBuffer;
    std::optional<http::response_parser<http::buffer_body>> answerParser;
    for (int attempt = 0;; ++attempt) {
      if (upTracked.fd >= 0) untrack(std::exchange(upTracked.fd, -1));
      upGuard.reset(attempt == 0 ? takeIdle(hostPort) : -1);
      const bool reused = upGuard.valid();
      if (!reused) {
        auto upstream = dialChecked(*filter_, life_.context, hostPort);
        if (!upstream) {
          answerRefused(client, upstream.error());
          return false;
        }
        upGuard.reset(*upstream);
        if (!track(upGuard.get())) return false;
      }
      upTracked.fd = upGuard.get();
      const bool again = reused && noBody;

      // The request and its body, as they arrive.
      fdStream up(upGuard.get());
      switch (copyMessage(in, buffer, parser, up)) {
        case copyEnd::readFailed:
          return false;
        case copyEnd::writeFailed:
          if (again) continue;
          answer(client, 502, "Bad Gateway", "refused");
          return false;
        case copyEnd::done:
          front_->requestRead(client);
          break;
      }

      // The answer, as it arrives.
      upBuffer.clear();
      auto& fresh = answerParser.emplace();
      fresh.header_limit(kHeaderBytes);
      fresh.body_limit(std::numeric_limits<uint64_t>::max());
      if (req.method() == http::verb::head) fresh.skip(true);
      http::read_header(up, upBuffer, fresh, ec);
      if (!ec) break;
      if (again && upBuffer.size() == 0) continue;
      answer(client, 502, "Bad Gateway", "refused");
      return false;
    }
    fdStream up(upGuard.get());
    auto& rp = *answerParser;
    auto& res = rp.get();
    const bool resChunked = rp.chunked();
    const bool sized = rp.content_length().has_value();
    const bool upstreamKept = res.keep_alive();
    dropHopByHop(res);
    const unsigned status = res.result_int();
    const bool bodyless = req.method() == http::verb::head || status == 204 || status == 304 ||
                          (status >= 100 && status < 200);
    if (!bodyless && (resChunked || !sized)) res.chunked(true);
    res.keep_alive(keepAlive);
    fdStream out(client);
    if (copyMessage(up, upBuffer, rp, out) != copyEnd::done) return false;
    // Reusable when the answer ended by its own framing and nothing followed it.
    if (upstreamKept && (bodyless || sized || resChunked) && upBuffer.size() == 0) {
      upTracked.fd = -1;  // the pool owns it now, and another request may take it
      putIdle(hostPort, upGuard.release());
    }
    return keepAlive;
  }
}

void offloadProxy::serveConn(int client, std::string bytes) {
  clientBytes pending;
  beast::flat_buffer& buffer = pending.buffer;
  if (!bytes.empty()) {
    auto room = buffer.prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    buffer.commit(bytes.size());
  }
  if (serveRequest(client, pending)) {
    // A kept-alive connection waits for its next request on the front, quiet as
    // long as it likes, with whatever it already sent.
    const auto rest = buffer.data();
    front_->waitAgain(client, std::string(static_cast<const char*>(rest.data()), rest.size()));
    return;
  }
  front_->close(client);
}

// --- Holder ---

base::Result<std::shared_ptr<offloadProxy>> offloadProxyHolder::acquire(
    const std::shared_ptr<offloadFilter>& filter) {
  std::lock_guard lock(mu_);
  if (!p_) {
    auto started = start ? start(filter) : offloadProxy::start(filter);
    if (!started) return base::fail(started.error());
    p_ = *started;
  }
  ++refs_;
  return p_;
}

void offloadProxyHolder::release() {
  std::lock_guard lock(mu_);
  if (refs_ > 0) --refs_;
  if (refs_ == 0 && p_) {
    p_->stop();
    p_.reset();
  }
}

int offloadProxyHolder::refs() const {
  std::lock_guard lock(mu_);
  return refs_;
}

}  // namespace rizodiv::browser
