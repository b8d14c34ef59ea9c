#include "base/websocket.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>

#include <unistd.h>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/random.h"
#include "base/socket_owner.h"
#include "base/strings.h"

namespace base {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
template <class Next>
class GatherStream;
using PlainWs = websocket::stream<GatherStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<GatherStream<ssl::stream<beast::tcp_stream>>>;

// A byte stream made of two descriptors that are already open: one read, one
// written (a socket given twice, or a child's two pipes).
class FdDuplex {
 public:
  using executor_type = asio::any_io_executor;
  FdDuplex(asio::io_context& io, int readFd, int writeFd) : in_(io, readFd), out_(io, writeFd) {}
  executor_type get_executor() { return in_.get_executor(); }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return in_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return out_.async_write_some(buffers, std::forward<Handler>(handler));
  }
  void close() {
    beast::error_code ignored;
    in_.close(ignored);
    out_.close(ignored);
  }

 private:
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
};

// What the websocket stream does to its transport after a close or a timeout: end it.
void beast_close_socket(FdDuplex& stream) { stream.close(); }
[[maybe_unused]] void teardown(beast::role_type, FdDuplex& stream, beast::error_code& ec) {
  stream.close();
  ec = {};
}
template <class Handler>
void async_teardown(beast::role_type, FdDuplex& stream, Handler&& handler) {
  stream.close();
  asio::post(stream.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { h(beast::error_code{}); });
}

// A layer between the websocket stream and its transport that the outbox
// writes whole frames into. The outbox frames and masks a run of small messages
// itself, straight into the bytes held here, and sends them with one write: a
// burst of small messages then costs one system call (and, on loopback, one
// wake-up of the reader) instead of one per message, and each message's bytes
// are copied once. Beast writes its own frames (pings, pongs, close replies and
// messages too large to hold) through the same layer; each of its writes goes
// out whole, after what is held or in flight, so a pong Beast answers while the
// outbox sends always lands between two frames, never inside one. I/O thread
// only.
template <class Next>
class GatherStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using Sent = asio::any_completion_handler<void(beast::error_code, size_t)>;
  using Flushed = asio::any_completion_handler<void(beast::error_code)>;

  template <class... Args>
  explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const Buffers& b) { writeSome(b, std::move(handler)); }, token,
        buffers);
  }

  // Appends `n` bytes that `fill` writes (given where they start) to what is
  // held; flush sends them.
  template <class Fill>
  void hold(size_t n, Fill fill) {
    fill(held_.grow(n));
  }
  // Sends everything held; `done` gets the outcome of the write that carried
  // the last of it, or the first failure of any write.
  void flush(Flushed done) {
    if (held_.empty() && !sending_) {
      // What was held may have gone out with a waiting writer's bytes.
      asio::post(get_executor(),
                 [d = std::move(done), ec = failed_]() mutable { std::move(d)(ec); });
      return;
    }
    (held_.empty() ? carried_ : flushers_).push_back(std::move(done));
    pump();
  }

 private:
  template <class Buffers, class Handler>
  void writeSome(const Buffers& buffers, Handler handler) {
    const size_t n = asio::buffer_size(buffers);
    if (!sending_ && held_.empty()) {
      sending_ = true;
      // Whole, so that nothing the outbox holds meanwhile can land inside it.
      asio::async_write(
          next_, buffers,
          [this, h = std::move(handler)](beast::error_code ec, size_t written) mutable {
            sending_ = false;
            if (ec && !failed_) failed_ = ec;
            // A flush asked for while this write was in flight, with nothing
            // held, waited for this write.
            std::vector<Flushed> carried = std::move(carried_);
            carried_.clear();
            std::move(h)(ec, written);
            for (Flushed& f : carried) std::move(f)(failed_);
            pump();
          });
      return;
    }
    asio::buffer_copy(asio::buffer(held_.grow(n), n), buffers);
    // Behind bytes held or in flight: reported once it is on the wire.
    waiting_.push_back({Sent(std::move(handler)), n});
    pump();
  }

  // Sends what is held unless a write is in flight or nobody waits for it yet
  // (the outbox may still be holding a run of frames).
  void pump() {
    if (sending_ || held_.empty()) return;
    if (waiting_.empty() && flushers_.empty()) return;
    sending_ = true;
    sendingBuf_.swap(held_);
    held_.clear();
    std::vector<Waiting> waiting = std::move(waiting_);
    waiting_.clear();
    carried_ = std::move(flushers_);
    flushers_.clear();
    asio::async_write(next_, asio::buffer(sendingBuf_.data(), sendingBuf_.size()),
                      [this, waiting = std::move(waiting)](beast::error_code ec, size_t) mutable {
                        sending_ = false;
                        if (ec && !failed_) failed_ = ec;
                        std::vector<Flushed> carried = std::move(carried_);
                        carried_.clear();
                        for (Waiting& w : waiting) std::move(w.sent)(ec, ec ? 0 : w.bytes);
                        for (Flushed& f : carried) std::move(f)(failed_);
                        pump();
                      });
  }

  struct Waiting {
    Sent sent;
    size_t bytes = 0;
  };

  // Bytes that are written right after they are added, so growing them
  // leaves the new room as it is instead of zeroing it first.
  class Bytes {
   public:
    // Room for `n` more bytes at the end.
    char* grow(size_t n) {
      if (size_ + n > capacity_) {
        const size_t capacity = std::max(size_ + n, capacity_ * 2);
        auto data = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
      }
      char* at = data_.get() + size_;
      size_ += n;
      return at;
    }
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    void swap(Bytes& other) noexcept {
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
      std::swap(capacity_, other.capacity_);
    }

   private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };

  Next next_;
  bool sending_ = false;  // a write of next_ is in flight
  // The first failed write: what was held may have gone with it, so every
  // later flush reports it.
  beast::error_code failed_;
  Bytes held_;                     // not yet handed to next_
  Bytes sendingBuf_;               // in flight
  std::vector<Waiting> waiting_;   // writers whose bytes are in held_
  std::vector<Flushed> flushers_;  // flushes waiting for held_
  std::vector<Flushed> carried_;   // flushes waiting for the write in flight
};

// Teardown goes to the layer beneath once what is held went out, so a close
// reply Beast wrote is not lost.
template <class Next, class Handler>
void async_teardown(beast::role_type role, GatherStream<Next>& stream, Handler&& handler) {
  stream.flush([role, &stream, h = std::forward<Handler>(handler)](beast::error_code) mutable {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}
template <class Next>
[[maybe_unused]] void teardown(beast::role_type role, GatherStream<Next>& stream,
                               beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

using FdWs = websocket::stream<GatherStream<FdDuplex>>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kDefaultReadLimit = size_t{16} << 20;
// Messages read ahead of the reader: while fewer than these wait, the I/O
// thread reads on, so a burst costs the reader no hop per message; past them
// the socket's own buffers hold the rest back from the peer.
constexpr size_t kAheadMessages = 64;
constexpr size_t kAheadBytes = size_t{1} << 20;
// Messages up to this size are framed and masked by the outbox itself, into
// the bytes the stream holds, and a run of them goes out in one write once
// about kGatherHeldBytes are held or the outbox is empty. Larger messages go
// to Beast, which masks them through its own 64 KiB buffer, so what is held
// stays small however large a message is.
constexpr size_t kGatherFrameBytes = size_t{64} << 10;
constexpr size_t kGatherHeldBytes = size_t{256} << 10;
// Mask keys are drawn from the system's secure source this many at a time.
constexpr size_t kMaskKeysPerDraw = 1024;

// The header of a final, masked frame from a client carrying `n` bytes:
// opcode, the length in its shortest form, then the mask key.
constexpr size_t clientFrameHeaderSize(size_t n) {
  return (n < 126 ? 2 : n <= 0xffff ? 4 : 10) + 4;
}

void putClientFrameHeader(char* out, bool binary, size_t n, const unsigned char key[4]) {
  auto* p = reinterpret_cast<unsigned char*>(out);
  *p++ = 0x80 | (binary ? 0x2 : 0x1);
  if (n < 126) {
    *p++ = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xffff) {
    *p++ = 0x80 | 126;
    for (int shift = 8; shift >= 0; shift -= 8) *p++ = static_cast<unsigned char>(n >> shift);
  } else {
    *p++ = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<unsigned char>(n >> shift);
  }
  std::memcpy(p, key, 4);
}

// Copies `n` bytes from `in` to `out`, each XORed with the key byte of its
// position modulo 4: eight bytes at a time, which the compiler widens further.
void maskCopy(char* out, const char* in, size_t n, const unsigned char key[4]) {
  unsigned char twice[8];
  std::memcpy(twice, key, 4);
  std::memcpy(twice + 4, key, 4);
  uint64_t word = 0;
  std::memcpy(&word, twice, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = 0;
    std::memcpy(&v, in + i, 8);
    v ^= word;
    std::memcpy(out + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(static_cast<unsigned char>(in[i]) ^ key[i % 4]);
}

// A proxy's answer to CONNECT is a status line and a few headers; anything
// longer is not a proxy we can talk to.
constexpr size_t kProxyResponseHeadLimit = size_t{16} << 10;
// How much of a refusing proxy's status line an error repeats.
constexpr size_t kProxyStatusLineShown = 200;

bool isSpaceOrControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

// Characters that may not appear in a host: they would end or split the request
// line and headers the host is written into (CONNECT, Host).
bool isBadHostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u >= 0x7f || std::strchr("\"<>\\^`{|}[]/?#@", c) != nullptr;
}

// Splits "host[:port]" or "[v6][:port]"; the host comes without brackets.
Status splitHostPort(std::string_view authority, std::string_view& host, std::string_view& port) {
  host = authority;
  port = {};
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad IPv6 host");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("bad host");
      port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("missing host");
  if (std::ranges::any_of(host, isBadHostChar)) return fail("bad host");
  return {};
}

std::optional<unsigned> parsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// "host:port" as request lines and Host headers carry it (IPv6 in brackets).
std::string hostAndPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

struct ParsedURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;  // as the Host header carries it
  std::string target;      // path and query
};

Result<ParsedURL> parseURL(std::string_view url) {
  ParsedURL out;
  size_t rest = 0;
  if (url.starts_with("ws://")) {
    rest = 5;
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    rest = 6;
  } else {
    return fail("unsupported scheme (want ws or wss)");
  }
  const size_t pathAt = url.find_first_of("/?", rest);
  const std::string_view authority =
      url.substr(rest, pathAt == std::string_view::npos ? std::string_view::npos : pathAt - rest);
  out.target = pathAt == std::string_view::npos ? "/" : std::string(url.substr(pathAt));
  if (out.target.front() == '?') out.target.insert(0, "/");
  if (const size_t hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  if (authority.find('@') != std::string_view::npos)
    return fail("credentials in URL not supported");
  if (std::ranges::any_of(url, isSpaceOrControl)) {
    return fail("URL contains spaces or control characters");
  }
  std::string_view hostPart;
  std::string_view portPart;
  if (auto split = splitHostPort(authority, hostPart, portPart); !split) return fail(split.error());
  if (!portPart.empty() && !parsePort(portPart)) return fail("bad port");
  out.host = std::string(hostPart);
  out.port = portPart.empty() ? (out.tls ? "443" : "80") : std::string(portPart);
  out.hostHeader = std::string(authority);
  return out;
}

// Where a dial through a proxy first connects, and what it tells the proxy.
struct ProxyTarget {
  std::string host;  // without brackets
  std::string port;
  std::string shown;          // "host:port", for errors: never the credentials
  std::string authorization;  // the Proxy-Authorization value; empty without user info
};

// Reads a proxy value "[http://][user:password@]host[:port][/]". Errors never
// repeat the value, which may hold a password.
Result<ProxyTarget> parseProxy(std::string_view value) {
  std::string_view rest = value;
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = asciiLower(rest.substr(0, sep));
    const bool plainScheme = !scheme.empty() && std::ranges::all_of(scheme, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (!plainScheme) return fail("bad proxy URL");
    if (scheme != "http") {
      return fail(fmt::format("proxy scheme \"{}\" not supported (want http)", scheme));
    }
    rest.remove_prefix(sep + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  ProxyTarget out;
  std::string_view hostPort = authority;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    hostPort = authority.substr(at + 1);
    const size_t colon = userInfo.find(':');
    auto user = percentDecode(userInfo.substr(0, colon));
    auto password = percentDecode(colon == std::string_view::npos ? std::string_view()
                                                                  : userInfo.substr(colon + 1));
    if (!user || !password) return fail("bad percent-encoding in proxy credentials");
    out.authorization = "Basic " + base64Encode(*user + ":" + *password);
  }
  std::string_view host;
  std::string_view port;
  if (auto split = splitHostPort(hostPort, host, port); !split) {
    return fail(fmt::format("bad proxy URL: {}", split.error().message()));
  }
  if (!port.empty() && !parsePort(port)) return fail("bad proxy URL: bad port");
  out.host = std::string(host);
  out.port = port.empty() ? "80" : std::string(port);
  out.shown = hostAndPort(out.host, out.port);
  return out;
}

std::optional<asio::ip::address> ipAddress(const std::string& host) {
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

std::string_view withoutTrailingDot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

// True when an entry of the no_proxy list covers host:port.
bool noProxyCovers(std::string_view list, const std::string& urlHost, const std::string& urlPort) {
  const std::string host = asciiLower(withoutTrailingDot(urlHost));
  const auto hostAddress = ipAddress(host);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = trimSpace(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string_view entryHost = entry;
    std::optional<std::string_view> entryPort;
    if (entry.starts_with('[')) {
      const size_t close = entry.find(']');
      if (close == std::string_view::npos) continue;
      entryHost = entry.substr(1, close - 1);
      const std::string_view after = entry.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') continue;
        entryPort = after.substr(1);
      }
    } else if (std::ranges::count(entry, ':') == 1) {
      const size_t colon = entry.find(':');
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }  // more colons: an IPv6 address without brackets, so without a port
    if (entryPort && parsePort(*entryPort) != parsePort(urlPort)) continue;
    if (entryHost.starts_with('.')) entryHost.remove_prefix(1);
    const std::string wanted = asciiLower(withoutTrailingDot(entryHost));
    if (wanted.empty()) continue;
    const auto wantedAddress = ipAddress(wanted);
    if (hostAddress || wantedAddress) {
      if (hostAddress == wantedAddress) return true;
      continue;
    }
    if (host == wanted || (host.size() > wanted.size() && host.ends_with(wanted) &&
                           host[host.size() - wanted.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// The first of the two variables that is set and not empty.
std::optional<std::string> firstSet(const EnvLookup& lookup, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    auto value = lookup(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::string> proxyFor(const ParsedURL& url, const EnvLookup& lookup) {
  auto proxy = url.tls ? firstSet(lookup, "https_proxy", "HTTPS_PROXY")
                       : firstSet(lookup, "http_proxy", "HTTP_PROXY");
  if (!proxy) return std::nullopt;
  if (auto noProxy = firstSet(lookup, "no_proxy", "NO_PROXY");
      noProxy && noProxyCovers(*noProxy, url.host, url.port)) {
    return std::nullopt;
  }
  return proxy;
}

std::optional<std::string> readEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The status of an HTTP status line ("HTTP/1.1 200 Connection established").
std::optional<int> statusOf(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  const std::string_view digits = line.substr(space + 1, 3);
  if (line.size() > space + 4 && line[space + 4] != ' ') return std::nullopt;
  int status = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc() || end != digits.data() + digits.size() || status < 100) {
    return std::nullopt;
  }
  return status;
}

// Text from the network made safe to show: printable ASCII only, capped.
std::string printable(std::string_view text, size_t cap) {
  std::string out;
  for (char c : text.substr(0, cap)) {
    const auto u = static_cast<unsigned char>(c);
    out += u >= 0x20 && u < 0x7f ? c : '?';
  }
  if (text.size() > cap) out += "...";
  return out;
}

// One frame waiting in, or being written from, the connection's outbox.
struct OutFrame {
  enum class Kind { text, binary, ping };
  Kind kind = Kind::text;
  // The frame's bytes: `owned` when `owns`, else a waiting caller's own buffer.
  bool owns = false;
  std::string owned;
  std::string_view view;
  // Each frame must be written within this of its own start; max: the caller's
  // own deadline timer covers it.
  Duration eachWait = Duration::max();
  std::shared_ptr<WebSocketConn::PendingWrite::State> group;
};

bool isIPLiteral(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// Outside the anonymous namespace, as the pending write's state (a type of the
// header) is one.
namespace websocket_internal {

// One blocking call's rendezvous with its operation on the I/O thread.
struct Waiter {
  std::mutex mu;  // guards every member below
  std::condition_variable cv;
  bool done = false;
  bool timedOut = false;
  beast::error_code ec;
  std::string data;
  bool binary = false;
  std::optional<CloseInfo> close;
  // Called once, outside the lock, when the operation ends failed or timed out.
  std::function<void()> onFailure;

  // Only the first call counts. The caller keeps the waiter alive through the
  // call, so the wake-up comes after the lock is let go: a woken waiter then
  // finds it free instead of sleeping again on it.
  void finish(beast::error_code e) {
    std::function<void()> failed;
    {
      std::lock_guard lock(mu);
      if (done) return;
      ec = e;
      done = true;
      if (e || timedOut) failed = std::move(onFailure);
    }
    cv.notify_all();
    if (failed) failed();
  }
  // Sets onFailure, or calls `hook` at once when the operation already failed.
  void watchFailure(std::function<void()> hook) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        onFailure = std::move(hook);
        return;
      }
      if (!ec && !timedOut) return;
    }
    hook();
  }
  bool finished() {
    std::lock_guard lock(mu);
    return done;
  }
  // True when the operation was still running, which the caller then ends.
  bool markTimedOut() {
    std::lock_guard lock(mu);
    if (done) return false;
    timedOut = true;
    return true;
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

}  // namespace websocket_internal

using websocket_internal::Waiter;

// The frames of one call: done once all are written, or at the first failure.
struct WebSocketConn::PendingWrite::State : Waiter {
  explicit State(std::string_view what) : what(what) {}

  const std::string_view what;  // "write" or "ping", for the error text
  size_t remaining = 0;         // under the connection's outMu

  Status result() {
    wait();
    std::lock_guard lock(mu);
    if (timedOut) {
      return fail(
          Error(fmt::format("websocket {}: deadline exceeded", what), kWebSocketTimeoutCode));
    }
    if (ec) return fail(fmt::format("websocket {}: {}", what, ec.message()));
    return {};
  }
};

// Everything that touches the streams, the resolver or the read buffer runs on
// the I/O thread; the I/O thread is joined before any of it is destroyed, so
// handlers posted there may use `this`.
struct WebSocketConn::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Clock& clock) : clock(clock), work(io.get_executor()) {}
  ~Impl() { shutdown(); }

  void start() {
    thread = std::thread([this] { io.run(); });
  }

  void shutdown() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mu);
      readTimer.cancel();
    }
    closeTransport();
    work.reset();
    // Lets the close run; pending handlers are then dropped by stop().
    asio::post(io, [this] { io.stop(); });
    thread.join();
    failOutbox();
  }

  template <class F>
  void withStream(F&& f) {
    if (plain) {
      f(*plain);
    } else if (tls) {
      f(*tls);
    } else if (fds) {
      f(*fds);
    }
  }

  // I/O thread.
  void closeNow() {
    resolver.cancel();
    withStream([](auto& ws) {
      if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, FdWs>) {
        beast::get_lowest_layer(ws).close();
      } else {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      }
    });
  }

  void closeTransport() {
    asio::post(io, [this] { closeNow(); });
  }

  // I/O thread. Ends the dial for `why` unless it already ended.
  void abortDial(Error why) {
    if (!abortReason) abortReason = std::move(why);
    closeNow();
  }

  // Asks the proxy on `stream` for a tunnel to the URL's host and port. Sets
  // dialError when the proxy does not open one.
  asio::awaitable<void> openTunnel(beast::tcp_stream& stream, const ParsedURL& url,
                                   const ProxyTarget& proxy) {
    const std::string authority = hostAndPort(url.host, url.port);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!proxy.authorization.empty()) {
      request += fmt::format("Proxy-Authorization: {}\r\n", proxy.authorization);
    }
    request += "\r\n";
    auto [writeErr, written] = co_await asio::async_write(stream, asio::buffer(request), kAwait);
    if (abortReason) co_return;
    if (writeErr) {
      dialError = Error(fmt::format("proxy {}: send CONNECT: {}", proxy.shown, writeErr.message()));
      co_return;
    }
    std::string head;
    auto [readErr, headSize] = co_await asio::async_read_until(
        stream, asio::dynamic_buffer(head, kProxyResponseHeadLimit), "\r\n\r\n", kAwait);
    if (abortReason) co_return;
    if (readErr == asio::error::not_found) {
      dialError = Error(fmt::format("proxy {}: response head longer than {} bytes", proxy.shown,
                                    kProxyResponseHeadLimit));
      co_return;
    }
    if (readErr) {
      dialError =
          Error(fmt::format("proxy {}: read CONNECT response: {}", proxy.shown, readErr.message()));
      co_return;
    }
    const std::string_view statusLine = std::string_view(head).substr(0, head.find("\r\n"));
    const std::optional<int> status = statusOf(statusLine);
    if (!status) {
      dialError = Error(fmt::format("proxy {}: malformed response: {}", proxy.shown,
                                    printable(statusLine, kProxyStatusLineShown)));
      co_return;
    }
    if (*status < 200 || *status > 299) {
      dialError = Error(fmt::format("proxy {} refused the tunnel: {}", proxy.shown,
                                    printable(statusLine, kProxyStatusLineShown)),
                        kWebSocketProxyRefusedCode);
      co_return;
    }
    // Nothing may follow a 2xx answer to CONNECT until we speak first (TLS
    // and the upgrade both start with the client); bytes here would be lost.
    if (headSize != head.size()) {
      dialError = Error(fmt::format("proxy {}: unexpected data after its response", proxy.shown));
    }
  }

  template <class Ws>
  asio::awaitable<void> runDial(Ws& ws, ParsedURL url,
                                std::vector<std::pair<std::string, std::string>> headers,
                                std::optional<ProxyTarget> proxy) {
    // With a proxy, TCP goes to the proxy; everything after the tunnel still
    // speaks to (and verifies) the URL's host.
    const std::string& tcpHost = proxy ? proxy->host : url.host;
    const std::string& tcpPort = proxy ? proxy->port : url.port;
    const std::string via = proxy ? fmt::format("proxy {}: ", proxy->shown) : "";
    auto [resolveErr, endpoints] = co_await resolver.async_resolve(tcpHost, tcpPort, kAwait);
    if (abortReason) co_return;
    if (resolveErr) {
      dialError = Error(fmt::format("{}resolve {}: {}", via, tcpHost, resolveErr.message()));
      co_return;
    }
    auto [connectErr, endpoint] =
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, kAwait);
    if (abortReason) co_return;
    if (connectErr) {
      dialError = Error(fmt::format("{}connect: {}", via, connectErr.message()));
      co_return;
    }
    // Nothing goes out (not the proxy's CONNECT, not TLS's first message) to
    // another user's listener on this computer.
    if (auto allowed = checkDialedSocket(beast::get_lowest_layer(ws).socket().native_handle());
        !allowed) {
      dialError = Error::wrap(fmt::format("{}connect: {}", via, allowed.error().message()),
                              allowed.error())
                      .withCode(kOtherUserListensCode);
      co_return;
    }
    // Messages are whole and small; holding one back for the peer's delayed ACK
    // would add tens of milliseconds to every command and reply.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    if (proxy) {
      co_await openTunnel(beast::get_lowest_layer(ws), url, *proxy);
      if (abortReason || dialError) co_return;
    }
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& stream = ws.next_layer().next_layer();
      if (!isIPLiteral(url.host) &&
          SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()) != 1) {
        dialError = Error("tls: cannot set server name");
        co_return;
      }
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(url.host));
      auto [tlsErr] = co_await stream.async_handshake(ssl::stream_base::client, kAwait);
      if (abortReason) co_return;
      if (tlsErr) {
        dialError = Error(fmt::format("tls handshake: {}", tlsErr.message()));
        co_return;
      }
    }
    co_await upgrade(ws, url, std::move(headers));
  }

  // The websocket upgrade on a stream that is connected, and the stream's options.
  template <class Ws>
  asio::awaitable<void> upgrade(Ws& ws, const ParsedURL& url,
                                std::vector<std::pair<std::string, std::string>> headers) {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    auto [upgradeErr] = co_await ws.async_handshake(res, url.hostHeader, url.target, kAwait);
    if (abortReason) co_return;
    if (upgradeErr == websocket::error::upgrade_declined) {
      const int status = res.result_int();
      std::string body = res.body();
      // The body stays out of the text (callers quote as much of it as they
      // choose); dialRefusal gives it back from the cause.
      dialError = Error::wrap(fmt::format("upgrade refused: HTTP {}", status), Error(body))
                      .withCode(fmt::format("{}{}", kWebSocketRefusedCodePrefix, status));
      co_return;
    }
    if (upgradeErr) {
      dialError = Error(fmt::format("upgrade: {}", upgradeErr.message()));
      co_return;
    }
    ws.auto_fragment(false);
    // A client masks what it sends in this buffer; the default 4 KiB cuts a
    // large message into many small socket writes.
    ws.write_buffer_bytes(64 * 1024);
    ws.read_message_max(kDefaultReadLimit);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::function<void()> handler;
      {
        std::lock_guard lock(mu);
        handler = pongHandler;
      }
      if (handler) handler();
    });
  }

  // Arms the timer of the read in progress for readDeadline. Caller holds mu.
  void armReadTimerLocked() {
    readTimer.cancel();
    const uint64_t gen = ++readGen;
    if (readDeadline == TimePoint::max()) return;
    readTimer = clock.schedule(readDeadline, [weak = weak_from_this(), gen] {
      if (auto self = weak.lock()) self->onReadTimer(gen);
    });
  }

  void onReadTimer(uint64_t gen) {
    {
      std::lock_guard lock(mu);
      if (!reading || gen != readGen) return;
      if (clock.now() < readDeadline) {  // moved later meanwhile
        armReadTimerLocked();
        return;
      }
      readTimedOut = true;
    }
    closeTransport();
  }

  using Group = PendingWrite::State;

  // Queues `frames` behind what the outbox holds and starts the I/O thread on
  // them when it is idle; when an earlier write failed, `group` fails at once.
  void enqueue(std::vector<OutFrame> frames, const std::shared_ptr<Group>& group) {
    bool start = false;
    {
      std::lock_guard lock(outMu);
      if (outBroken) {
        group->finish(*outBroken);
        return;
      }
      group->remaining = frames.size();
      for (OutFrame& f : frames) out.push_back(std::move(f));
      if (!outRunning) {
        outRunning = true;
        start = true;
      }
    }
    if (start) {
      asio::post(io, [this] { withStream([&](auto& ws) { writeFront(ws); }); });
    }
  }

  // Queues one frame of a caller that waits for it until `deadline`; a frame
  // still queued or being written then is ended by closing the transport.
  Status writeOne(std::string_view what, OutFrame::Kind kind, std::string_view data,
                  TimePoint deadline) {
    auto group = std::make_shared<Group>(what);
    TimerHandle timer;
    if (deadline != TimePoint::max()) {
      timer = clock.schedule(deadline, [group, weak = weak_from_this()] {
        if (!group->markTimedOut()) return;
        if (auto self = weak.lock()) self->closeTransport();
      });
    }
    std::vector<OutFrame> frames(1);
    frames[0].kind = kind;
    frames[0].view = data;
    frames[0].group = group;
    enqueue(std::move(frames), group);
    // Also after a timeout the frame's end is awaited, so `data` outlives it.
    Status result = group->result();
    timer.cancel();
    return result;
  }

  // I/O thread, while outRunning: writes from the front of the outbox until it
  // is empty. A run of small messages is framed and masked straight into the
  // stream's held bytes and sent in one write when the run ends (the outbox
  // empties, a ping or a large message comes, or enough is held); its frames
  // count as written only once that write is done. Pings and large messages
  // are Beast's to write, one at a time.
  template <class Ws>
  void writeFront(Ws& ws) {
    std::vector<OutFrame> run;
    OutFrame* f = nullptr;
    {
      std::lock_guard lock(outMu);
      if (out.empty()) {
        outRunning = false;
        outTimer.cancel();
        outTimerArmed = false;
        return;
      }
      if (framedHere(out.front())) {
        for (size_t bytes = 0; !out.empty() && framedHere(out.front()) && bytes < kGatherHeldBytes;
             out.pop_front()) {
          bytes += frameBytes(out.front());
          run.push_back(std::move(out.front()));
        }
      } else {
        // A deque keeps its elements in place while others are appended.
        f = &out.front();
        if (f->eachWait != Duration::max()) {
          outDeadline = saturatingAdd(clock.now(), f->eachWait);
          outGroup = f->group;
          if (!outTimerArmed) armOutTimerLocked();
        }
      }
    }
    if (!run.empty()) {
      writeRun(ws, std::move(run));
      return;
    }
    auto done = [this, &ws](beast::error_code ec, size_t = 0) { frameWritten(ws, ec); };
    if (f->kind == OutFrame::Kind::ping) {
      ws.async_ping({}, done);
      return;
    }
    ws.binary(f->kind == OutFrame::Kind::binary);
    const std::string_view bytes = f->owns ? std::string_view(f->owned) : f->view;
    ws.async_write(asio::buffer(bytes.data(), bytes.size()), done);
  }

  static size_t frameBytes(const OutFrame& f) { return f.owns ? f.owned.size() : f.view.size(); }
  static bool framedHere(const OutFrame& f) {
    return f.kind != OutFrame::Kind::ping && frameBytes(f) <= kGatherFrameBytes;
  }

  // I/O thread: `count` fresh mask keys at maskKeys[maskKeyAt], or false when
  // the secure source fails.
  bool drawMaskKeys(size_t count) {
    if (maskKeys.size() - maskKeyAt >= count * 4) return true;
    auto drawn = secureRandomBytes(std::max(count, kMaskKeysPerDraw) * 4);
    if (!drawn) return false;
    maskKeys = std::move(*drawn);
    maskKeyAt = 0;
    return true;
  }

  // I/O thread: frames `run` into the stream's held bytes and sends them.
  template <class Ws>
  void writeRun(Ws& ws, std::vector<OutFrame> run) {
    auto& gather = ws.next_layer();
    beast::error_code ec;
    if (!ws.is_open()) {
      ec = websocket::error::closed;
    } else if (!drawMaskKeys(run.size())) {
      ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
    } else {
      for (const OutFrame& frame : run) {
        const std::string_view bytes = frame.owns ? std::string_view(frame.owned) : frame.view;
        const auto* key = reinterpret_cast<const unsigned char*>(maskKeys.data() + maskKeyAt);
        maskKeyAt += 4;
        const size_t header = clientFrameHeaderSize(bytes.size());
        gather.hold(header + bytes.size(), [&](char* p) {
          putClientFrameHeader(p, frame.kind == OutFrame::Kind::binary, bytes.size(), key);
          maskCopy(p + header, bytes.data(), bytes.size(), key);
        });
      }
    }
    std::vector<std::shared_ptr<Group>> ended;
    {
      std::lock_guard lock(outMu);
      for (OutFrame& frame : run) {
        if (frame.eachWait != Duration::max()) {
          gatheredWait = frame.eachWait;
          gatheredGroup = frame.group;
        }
        gathered.push_back(std::move(frame.group));
      }
      if (ec) {
        failAllLocked(ec, nullptr, ended);
      } else {
        // The run goes out now: its deadline is the last frame's.
        outGroup = gatheredWait != Duration::max() ? gatheredGroup : nullptr;
        if (outGroup) {
          outDeadline = saturatingAdd(clock.now(), gatheredWait);
          if (!outTimerArmed) armOutTimerLocked();
        }
      }
    }
    if (ec) {
      for (const auto& group : ended) group->finish(ec);
      writeFront(ws);
      return;
    }
    gather.flush([this, &ws](beast::error_code ec) { gatheredWritten(ws, ec); });
  }

  // I/O thread: the write Beast made of the first frame ended.
  template <class Ws>
  void frameWritten(Ws& ws, beast::error_code ec) {
    std::vector<std::shared_ptr<Group>> ended;
    {
      std::lock_guard lock(outMu);
      std::shared_ptr<Group> group = std::move(out.front().group);
      out.pop_front();
      outGroup.reset();
      if (ec) {
        failAllLocked(ec, std::move(group), ended);
      } else if (group && --group->remaining == 0) {
        ended.push_back(std::move(group));
      }
    }
    for (const auto& group : ended) group->finish(ec);
    writeFront(ws);
  }

  // I/O thread: the write carrying the gathered frames ended.
  template <class Ws>
  void gatheredWritten(Ws& ws, beast::error_code ec) {
    std::vector<std::shared_ptr<Group>> ended;
    {
      std::lock_guard lock(outMu);
      outGroup.reset();
      std::vector<std::shared_ptr<Group>> carried;
      carried.swap(gathered);
      gatheredGroup.reset();
      gatheredWait = Duration::max();
      if (ec) {
        for (auto& group : carried) ended.push_back(std::move(group));
        failAllLocked(ec, nullptr, ended);
      } else {
        for (auto& group : carried) {
          if (--group->remaining == 0) ended.push_back(std::move(group));
        }
      }
    }
    for (const auto& group : ended) group->finish(ec);
    writeFront(ws);
  }

  // The stream is in no state to write on: `failed`, everything gathered and
  // everything queued end with `ec`, and so does every later frame. Caller
  // holds outMu.
  void failAllLocked(beast::error_code ec, std::shared_ptr<Group> failed,
                     std::vector<std::shared_ptr<Group>>& ended) {
    outBroken = ec;
    if (failed) ended.push_back(std::move(failed));
    for (auto& group : gathered) ended.push_back(std::move(group));
    gathered.clear();
    gatheredGroup.reset();
    gatheredWait = Duration::max();
    for (OutFrame& f : out) ended.push_back(std::move(f.group));
    out.clear();
  }

  // One timer serves the outbox: when it fires while a later frame than the
  // one it was set for is being written, it moves to that frame's deadline.
  // Caller holds outMu.
  void armOutTimerLocked() {
    outTimerArmed = true;
    outTimer = clock.schedule(outDeadline, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->onOutTimer();
    });
  }

  void onOutTimer() {
    {
      std::lock_guard lock(outMu);
      outTimerArmed = false;
      if (!outGroup) return;
      if (clock.now() < outDeadline) {
        armOutTimerLocked();
        return;
      }
      if (!outGroup->markTimedOut()) return;
    }
    closeTransport();
  }

  // After the I/O thread has stopped: what it never wrote fails.
  void failOutbox() {
    std::vector<std::shared_ptr<Group>> ended;
    {
      std::lock_guard lock(outMu);
      failAllLocked(asio::error::operation_aborted, nullptr, ended);
      outTimer.cancel();
    }
    for (const auto& group : ended) group->finish(asio::error::operation_aborted);
  }

  Clock& clock;

  // I/O side. `io` is declared first so that it outlives what was made on it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  ssl::context tlsContext{ssl::context::tls_client};
  tcp::resolver resolver{io};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  std::unique_ptr<FdWs> fds;
  beast::flat_buffer readBuffer;     // I/O thread only
  std::optional<Error> abortReason;  // I/O thread only, during the dial
  std::optional<Error> dialError;    // I/O thread, read by the dialer after it completes

  std::mutex readMu;  // one reader at a time; before mu

  // The outbox: every write and ping goes out from it, in order, one at a time.
  std::mutex outMu;  // guards every member below; before a group's mu
  std::deque<OutFrame> out;
  bool outRunning = false;  // the I/O thread is writing from the outbox
  std::optional<beast::error_code> outBroken;
  // The frame being written when it has a deadline of its own, and that deadline.
  std::shared_ptr<PendingWrite::State> outGroup;
  TimePoint outDeadline = TimePoint::max();
  bool outTimerArmed = false;
  TimerHandle outTimer;
  // Frames gathered under the stream and not yet sent, one group entry per
  // frame, and the wait of the last of them that has one (its group beside it).
  std::vector<std::shared_ptr<PendingWrite::State>> gathered;
  Duration gatheredWait = Duration::max();
  std::shared_ptr<PendingWrite::State> gatheredGroup;
  // Mask keys drawn and not yet used, from maskKeyAt on; I/O thread only.
  std::string maskKeys;
  size_t maskKeyAt = 0;

  mutable std::mutex mu;  // guards every member below; innermost, never held across I/O
  TimePoint readDeadline = TimePoint::max();
  bool reading = false;
  bool readTimedOut = false;
  uint64_t readGen = 0;
  TimerHandle readTimer;
  std::optional<Error> readFailure;
  std::optional<CloseInfo> closeInfo;
  std::function<void()> pongHandler;
  // Messages the I/O thread read before a reader asked for them, oldest first,
  // and their bytes; the I/O thread reads on while there are few, so a reader
  // finds the next message waiting instead of asking the I/O thread for it.
  struct AheadMessage {
    std::string data;
    bool binary = false;
  };
  std::deque<AheadMessage> ahead;
  size_t aheadBytes = 0;
  bool aheadRunning = false;  // a read is in progress on the I/O thread
  // How the reads ended, once one failed: after the messages before it.
  std::optional<beast::error_code> aheadEnd;
  std::optional<CloseInfo> aheadClose;
  std::condition_variable aheadArrived;

  // I/O thread: reads the next message into `ahead`; reads on while fewer
  // than kAheadMessages and kAheadBytes wait there.
  template <class Ws>
  void readAhead(Ws& ws) {
    ws.async_read(readBuffer, [this, &ws](beast::error_code ec, size_t) {
      bool more = false;
      {
        std::lock_guard lock(mu);
        if (!ec) {
          ahead.push_back({beast::buffers_to_string(readBuffer.data()), ws.got_binary()});
          aheadBytes += ahead.back().data.size();
          more = ahead.size() < kAheadMessages && aheadBytes < kAheadBytes;
        } else {
          aheadEnd = ec;
          if (ec == websocket::error::closed ||
              ws.reason().code != websocket::close_code::none) {
            // The peer's close frame arrived; a failure while answering it or
            // tearing the connection down afterwards does not undo that.
            aheadClose = CloseInfo{static_cast<uint16_t>(ws.reason().code),
                                   std::string(ws.reason().reason.data(), ws.reason().reason.size())};
          }
        }
        aheadRunning = more;
      }
      readBuffer.consume(readBuffer.size());
      aheadArrived.notify_one();
      if (more) readAhead(ws);
    });
  }
  // Starts reading ahead unless a read runs or the reads ended. Caller holds
  // mu; true when the caller must post startReadAhead after letting it go.
  bool wantReadAheadLocked() {
    if (aheadRunning || aheadEnd || ahead.size() > kAheadMessages / 2) return false;
    aheadRunning = true;
    return true;
  }
  void startReadAhead() {
    asio::post(io, [this] { withStream([&](auto& ws) { readAhead(ws); }); });
  }
};

std::optional<std::string> proxyForURL(const std::string& url, const EnvLookup& lookup) {
  auto parsed = parseURL(url);
  if (!parsed) return std::nullopt;
  return proxyFor(*parsed, lookup);
}

std::optional<DialRefusal> dialRefusal(const Error& err) {
  // The refusal is the innermost error carrying the code; its cause is the body.
  constexpr std::string_view kPrefix = kWebSocketRefusedCodePrefix;
  const Error* refusal = nullptr;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code().starts_with(kPrefix) && e->cause() != nullptr) refusal = e;
  }
  if (refusal == nullptr) return std::nullopt;
  const std::string& code = refusal->code();
  int status = 0;
  auto [end, ec] = std::from_chars(code.data() + kPrefix.size(), code.data() + code.size(), status);
  if (ec != std::errc() || end != code.data() + code.size()) return std::nullopt;
  return DialRefusal{status, refusal->cause()->message()};
}

namespace {
template <class WrapErr, class MakeDial>
Result<std::shared_ptr<WebSocketConn::Impl>> runDialOn(std::shared_ptr<WebSocketConn::Impl> impl,
                                                       const DialOptions& options,
                                                       const WrapErr& wrapErr, MakeDial makeDial);
}  // namespace

Result<std::unique_ptr<WebSocketConn>> WebSocketConn::dial(const std::string& url,
                                                           const DialOptions& options) {
  const std::string shown = redactUrlSecrets(url);
  auto wrapErr = [&](const Error& cause) {
    Error out = Error::wrap(
        redactUrlSecrets(fmt::format("websocket dial {}: {}", shown, cause.message())), cause);
    // The cause's code stays visible on the error callers hold.
    return cause.code().empty() ? out : std::move(out).withCode(cause.code());
  };
  auto parsed = parseURL(url);
  if (!parsed) return fail(wrapErr(parsed.error()));
  std::optional<ProxyTarget> proxy;
  if (options.proxyFromEnvironment) {
    if (auto value = proxyFor(*parsed, readEnvironment)) {
      auto target = parseProxy(*value);
      if (!target) return fail(wrapErr(target.error()));
      proxy = std::move(*target);
    }
  }

  Clock& clock = options.clock != nullptr ? *options.clock : Clock::real();
  auto impl = std::make_shared<Impl>(clock);
  if (parsed->tls) {
    beast::error_code ec;
    if (options.caFile.empty()) {
      impl->tlsContext.set_default_verify_paths(ec);
    } else {
      impl->tlsContext.load_verify_file(options.caFile, ec);
    }
    if (ec) return fail(wrapErr(Error(fmt::format("load CA: {}", ec.message()))));
    impl->tls = std::make_unique<TlsWs>(impl->io, impl->tlsContext);
  } else {
    impl->plain = std::make_unique<PlainWs>(impl->io);
  }
  auto dialed = runDialOn(std::move(impl), options, wrapErr,
                          [parsed = *parsed, headers = options.headers,
                           proxy = std::move(proxy)](Impl* raw, auto& ws) {
                            if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, FdWs>) {
                              return raw->upgrade(ws, parsed, headers);
                            } else {
                              return raw->runDial(ws, parsed, headers, proxy);
                            }
                          });
  if (!dialed) return fail(dialed.error());
  return std::unique_ptr<WebSocketConn>(new WebSocketConn(std::move(*dialed)));
}

namespace {

// Runs the dial that `makeDial` makes on the stream of `impl` and waits for it
// within the options' timeout and cancel.
template <class WrapErr, class MakeDial>
Result<std::shared_ptr<WebSocketConn::Impl>> runDialOn(std::shared_ptr<WebSocketConn::Impl> impl,
                                                       const DialOptions& options,
                                                       const WrapErr& wrapErr, MakeDial makeDial) {
  using Impl = WebSocketConn::Impl;
  Clock& clock = impl->clock;
  impl->start();

  auto waiter = std::make_shared<Waiter>();
  Impl* raw = impl.get();
  asio::post(impl->io, [raw, waiter, makeDial = std::move(makeDial)] {
    raw->withStream([&](auto& ws) {
      asio::co_spawn(raw->io, makeDial(raw, ws), [raw, waiter](std::exception_ptr failure) {
        if (failure && !raw->dialError) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            raw->dialError = Error(e.what());
          }
        }
        waiter->finish({});
      });
    });
  });

  // The timer and the cancel hook only post to the I/O thread, so releasing
  // them below never waits on anything slow.
  std::weak_ptr<Impl> weak = impl;
  auto abortWith = [weak](Error why) {
    if (auto self = weak.lock()) {
      Impl* target = self.get();
      asio::post(self->io,
                 [target, why = std::move(why)]() mutable { target->abortDial(std::move(why)); });
    }
  };
  TimerHandle timer;
  if (options.timeout > Duration::zero()) {
    timer = clock.scheduleAfter(
        options.timeout, [abortWith] { abortWith(Error("timed out", kWebSocketTimeoutCode)); });
  }
  DoneRegistration cancelHook;
  if (options.cancel != nullptr) {
    const Context* ctx = options.cancel;
    cancelHook = ctx->onDone([abortWith, ctx] {
      abortWith(
          Error::wrap(ctx->err().value_or(kCanceled).message(), ctx->err().value_or(kCanceled))
              .withCode(kWebSocketCanceledCode));
    });
  }
  waiter->wait();
  timer.cancel();
  cancelHook.release();
  // The dial's outcome was written on the I/O thread before the waiter was
  // released; nothing touches it there any more.
  if (impl->abortReason) return fail(wrapErr(*impl->abortReason));
  if (impl->dialError) return fail(wrapErr(*impl->dialError));
  return impl;
}

}  // namespace

Result<std::unique_ptr<WebSocketConn>> WebSocketConn::dialOver(int readFd, int writeFd,
                                                               const std::string& url,
                                                               const DialOptions& options) {
  auto wrapErr = [&](const Error& cause) {
    Error out = Error::wrap(fmt::format("websocket handshake: {}", cause.message()), cause);
    return cause.code().empty() ? out : std::move(out).withCode(cause.code());
  };
  auto parsed = parseURL(url);
  if (!parsed || parsed->tls) {
    ::close(readFd);
    if (writeFd != readFd) ::close(writeFd);
    return fail(wrapErr(parsed ? Error("a stream dial takes a ws:// address") : parsed.error()));
  }
  Clock& clock = options.clock != nullptr ? *options.clock : Clock::real();
  auto impl = std::make_shared<Impl>(clock);
  impl->fds = std::make_unique<FdWs>(impl->io, readFd, writeFd);
  auto dialed = runDialOn(std::move(impl), options, wrapErr,
                          [parsed = *parsed, headers = options.headers](Impl* raw, auto& ws) {
                            return raw->upgrade(ws, parsed, headers);
                          });
  if (!dialed) return fail(dialed.error());
  return std::unique_ptr<WebSocketConn>(new WebSocketConn(std::move(*dialed)));
}

WebSocketConn::WebSocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConn::~WebSocketConn() { impl_->shutdown(); }

Result<std::string> WebSocketConn::readMessage(TimePoint deadline, bool* binary) {
  Impl& d = *impl_;
  std::lock_guard readLock(d.readMu);
  std::unique_lock lock(d.mu);
  if (d.readFailure) return fail(*d.readFailure);
  if (d.ahead.empty() && !d.aheadEnd) {
    d.readDeadline = deadline;
    d.reading = true;
    d.readTimedOut = false;
    d.armReadTimerLocked();
    if (d.wantReadAheadLocked()) {
      lock.unlock();
      d.startReadAhead();
      lock.lock();
    }
    d.aheadArrived.wait(lock, [&] { return !d.ahead.empty() || d.aheadEnd.has_value(); });
    d.reading = false;
    d.readTimer.cancel();
    ++d.readGen;
  }
  if (!d.ahead.empty()) {
    Impl::AheadMessage message = std::move(d.ahead.front());
    d.ahead.pop_front();
    d.aheadBytes -= message.data.size();
    const bool start = d.wantReadAheadLocked();
    lock.unlock();
    if (start) d.startReadAhead();
    if (binary != nullptr) *binary = message.binary;
    return std::move(message.data);
  }
  const beast::error_code ec = *d.aheadEnd;
  Error err(fmt::format("websocket read: {}", ec.message()));
  // A failure of the connection itself keeps its errno, so callers can tell a network
  // drop from the peer's closing.
  if (ec.category() == boost::system::system_category()) {
    err = Error::wrap(err.message(), Error::fromErrno("websocket read", ec.value()));
  }
  if (d.readTimedOut) {
    err = Error("websocket read: deadline exceeded", kWebSocketTimeoutCode);
  } else if (ec == websocket::error::message_too_big) {
    err = Error("websocket read: message too big", kWebSocketMessageTooBigCode);
  } else if (d.aheadClose) {
    d.closeInfo = d.aheadClose;
    err = Error(
        fmt::format("websocket: closed by peer: {} {}", d.aheadClose->code, d.aheadClose->reason),
        kWebSocketClosedCode);
  }
  d.readFailure = err;
  lock.unlock();
  // A failed read leaves the stream in no state to continue.
  d.closeTransport();
  return fail(std::move(err));
}

void WebSocketConn::setReadDeadline(TimePoint deadline) {
  std::lock_guard lock(impl_->mu);
  impl_->readDeadline = deadline;
  if (impl_->reading) impl_->armReadTimerLocked();
}

void WebSocketConn::setReadLimit(size_t bytes) {
  Impl* raw = impl_.get();
  asio::post(raw->io,
             [raw, bytes] { raw->withStream([&](auto& ws) { ws.read_message_max(bytes); }); });
}

Status WebSocketConn::writeText(std::string_view data, TimePoint deadline) {
  return impl_->writeOne("write", OutFrame::Kind::text, data, deadline);
}

Status WebSocketConn::writeBinary(std::string_view data, TimePoint deadline) {
  return impl_->writeOne("write", OutFrame::Kind::binary, data, deadline);
}

Status WebSocketConn::writeTexts(std::span<const std::string> messages, Duration eachWait) {
  if (messages.empty()) return {};
  auto group = std::make_shared<PendingWrite::State>("write");
  std::vector<OutFrame> frames(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    frames[i].view = messages[i];
    frames[i].eachWait = eachWait;
    frames[i].group = group;
  }
  impl_->enqueue(std::move(frames), group);
  // The caller waits until the batch ends (also after a timeout, which closes
  // the transport), so `messages` outlive every write.
  return group->result();
}

WebSocketConn::PendingWrite WebSocketConn::queueWrites(std::vector<std::string> messages,
                                                       bool binary, Duration eachWait) {
  if (messages.empty()) return {};
  auto group = std::make_shared<PendingWrite::State>("write");
  std::vector<OutFrame> frames(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    frames[i].kind = binary ? OutFrame::Kind::binary : OutFrame::Kind::text;
    frames[i].owns = true;
    frames[i].owned = std::move(messages[i]);
    frames[i].eachWait = eachWait;
    frames[i].group = group;
  }
  impl_->enqueue(std::move(frames), group);
  return PendingWrite(std::move(group));
}

WebSocketConn::PendingWrite WebSocketConn::queueWrite(std::span<const std::string_view> frames,
                                                      bool binary, Duration eachWait) {
  if (frames.empty()) return {};
  auto group = std::make_shared<PendingWrite::State>("write");
  std::vector<OutFrame> queued(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    queued[i].kind = binary ? OutFrame::Kind::binary : OutFrame::Kind::text;
    queued[i].view = frames[i];
    queued[i].eachWait = eachWait;
    queued[i].group = group;
  }
  impl_->enqueue(std::move(queued), group);
  return PendingWrite(std::move(group));
}

Status WebSocketConn::PendingWrite::wait() { return state_ ? state_->result() : Status{}; }

bool WebSocketConn::PendingWrite::finished() const { return !state_ || state_->finished(); }

void WebSocketConn::PendingWrite::onFailure(std::function<void()> hook) {
  if (state_ && hook) state_->watchFailure(std::move(hook));
}

Status WebSocketConn::ping(TimePoint deadline) {
  return impl_->writeOne("ping", OutFrame::Kind::ping, {}, deadline);
}

void WebSocketConn::setPongHandler(std::function<void()> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->pongHandler = std::move(handler);
}

void WebSocketConn::closeTransport() { impl_->closeTransport(); }

std::optional<CloseInfo> WebSocketConn::closeInfo() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closeInfo;
}

}  // namespace base
