// How much the lane writer costs over writing to the websocket directly. One
// in-process sink on loopback receives three runs of the same messages: control
// messages through the writer, keyed frames through the writer, and a bare Beast
// client writing synchronously. Each message starts with its sequence number and
// the time it was handed over, so the sink can tell how long it took to arrive.
//
//   lane_writer_bench [--messages N] [--size BYTES] [--keys K]

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_runner.h"
#include "base/websocket.h"
#include "rizodiv/lane_socket.h"
#include "rizodiv/lane_writer.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Producer and sink share the process, so one monotonic clock stamps both ends;
// wall time could step between them.
int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "<sequence, 16 hex> <handed over at, 16 hex> ": fixed width, and plain ASCII so
// the message stays valid text for the sink's UTF-8 check.
constexpr size_t kHeaderSize = 34;
constexpr char kHexDigits[] = "0123456789abcdef";

void putHex(char* out, uint64_t value) {
  for (int i = 15; i >= 0; --i) {
    out[i] = kHexDigits[value & 0xf];
    value >>= 4;
  }
}

// Overwrites the header at the start of `message` (at least kHeaderSize long).
void stampHeader(std::string& message, uint64_t seq, int64_t handedOverNs) {
  putHex(message.data(), seq);
  message[16] = ' ';
  putHex(message.data() + 17, static_cast<uint64_t>(handedOverNs));
  message[33] = ' ';
}

bool parseHeader(std::string_view message, uint64_t& seq, int64_t& handedOverNs) {
  if (message.size() < kHeaderSize) return false;
  uint64_t at = 0;
  auto a = std::from_chars(message.data(), message.data() + 16, seq, 16);
  auto b = std::from_chars(message.data() + 17, message.data() + 33, at, 16);
  if (a.ec != std::errc() || b.ec != std::errc()) return false;
  handedOverNs = static_cast<int64_t>(at);
  return true;
}

// A message of `size` bytes whose header is filled in per send.
std::string messageTemplate(size_t size) {
  std::string m(size, 'x');
  stampHeader(m, 0, 0);
  return m;
}

struct Arrival {
  uint64_t seq = 0;
  int64_t handedOverNs = 0;
  int64_t receivedNs = 0;
  size_t bytes = 0;
};

// The websocket server every run writes to: plain ws on 127.0.0.1, one reader
// thread per connection doing nothing but read, stamp and record.
class Sink {
 public:
  Sink() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.listen();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~Sink() {
    stopping_ = true;
    // A connection of our own wakes the blocked accept.
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(acceptor_.local_endpoint());
    } catch (const std::exception&) {
    }
    acceptThread_.join();
    for (auto& t : readers_) t.join();
  }

  std::string url() const {
    return fmt::format("ws://127.0.0.1:{}/bench", acceptor_.local_endpoint().port());
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Forgets what arrived so far. From now on the sink counts the arrivals whose
  // sequence number is at least `tailFrom`, for waitForTail.
  void reset(uint64_t tailFrom) {
    std::lock_guard lock(mu_);
    arrivals_.clear();
    tailFrom_ = tailFrom;
    tailSeen_ = 0;
    readerEnded_ = false;
  }

  // True once `count` tail messages have arrived; false after `realTimeout`.
  bool waitForTail(size_t count, std::chrono::milliseconds realTimeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, realTimeout, [&] { return tailSeen_ >= count; });
  }

  // True once the connection that was being read has ended.
  bool waitForReaderEnd(std::chrono::milliseconds realTimeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, realTimeout, [&] { return readerEnded_; });
  }

  std::vector<Arrival> arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      // A failed accept leaves the run waiting for arrivals; it times out and says so.
      if (stopping_ || ec) return;
      readers_.emplace_back([this, s = std::move(socket)]() mutable { read(std::move(s)); });
    }
  }

  void read(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(kMaxMessage);
    beast::error_code ec;
    ws.accept(ec);
    beast::flat_buffer buffer;
    while (!ec) {
      ws.read(buffer, ec);
      if (ec) break;
      const int64_t now = monotonicNs();
      const auto data = buffer.cdata();
      std::string_view message(static_cast<const char*>(data.data()), data.size());
      Arrival a;
      a.receivedNs = now;
      a.bytes = message.size();
      if (parseHeader(message, a.seq, a.handedOverNs)) {
        std::lock_guard lock(mu_);
        arrivals_.push_back(a);
        if (a.seq >= tailFrom_) ++tailSeen_;
      }
      buffer.consume(buffer.size());
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      readerEnded_ = true;
    }
    changed_.notify_all();
  }

  static constexpr size_t kMaxMessage = size_t{64} << 20;

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::vector<std::thread> readers_;  // touched only by the accept thread and ~Sink

  // Guards what the reader records and the waits on it.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
  uint64_t tailFrom_ = 0;
  size_t tailSeen_ = 0;
  bool readerEnded_ = false;
};

struct Figures {
  std::string name;
  size_t sent = 0;
  size_t delivered = 0;
  double seconds = 0;
  double perSecond = 0;
  double megabytesPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
};

// Nearest-rank percentile of sorted values.
int64_t percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

// Throughput runs from the first hand-over to the last arrival.
Figures summarize(std::string name, size_t sent, int64_t startNs,
                  const std::vector<Arrival>& arrivals) {
  Figures f;
  f.name = std::move(name);
  f.sent = sent;
  f.delivered = arrivals.size();
  std::vector<int64_t> latencies;
  latencies.reserve(arrivals.size());
  int64_t endNs = startNs;
  size_t bytes = 0;
  for (const auto& a : arrivals) {
    latencies.push_back(a.receivedNs - a.handedOverNs);
    endNs = std::max(endNs, a.receivedNs);
    bytes += a.bytes;
  }
  std::sort(latencies.begin(), latencies.end());
  f.seconds = static_cast<double>(endNs - startNs) / 1e9;
  if (f.seconds > 0) {
    f.perSecond = static_cast<double>(f.delivered) / f.seconds;
    f.megabytesPerSecond = static_cast<double>(bytes) / 1e6 / f.seconds;
  }
  f.p50us = static_cast<double>(percentile(latencies, 0.50)) / 1e3;
  f.p99us = static_cast<double>(percentile(latencies, 0.99)) / 1e3;
  return f;
}

struct Options {
  size_t messages = 100'000;
  size_t size = 1024;
  size_t keys = 16;
};

constexpr auto kDeliveryTimeout = std::chrono::milliseconds(60'000);

// The program's own websocket connection to the sink; a failure is printed.
std::unique_ptr<base::WebSocketConn> dialSink(Sink& sink) {
  base::DialOptions dial;
  dial.timeout = 10s;
  auto conn = base::WebSocketConn::dial(sink.url(), dial);
  if (!conn) {
    fmt::print(stderr, "dial {}: {}\n", sink.url(), conn.error().message());
    return nullptr;
  }
  return std::move(*conn);
}

std::optional<std::shared_ptr<rizodiv::wsWriter>> openWriter(Sink& sink) {
  std::shared_ptr<base::WebSocketConn> shared = dialSink(sink);
  if (!shared) return std::nullopt;
  return rizodiv::newWSWriter(rizodiv::newWebSocketLaneSocket(std::move(shared)), 10s,
                              base::Clock::real());
}

// Closes the writer and waits until the sink has seen the connection end, so the
// next run starts on a quiet machine.
bool finishWriter(Sink& sink, rizodiv::wsWriter& writer) {
  writer.close();
  return sink.waitForReaderEnd(10'000ms) && base::waitForSpawnedTasks(10s);
}

// Streams every message through sendControl, asking controlRoom first as a
// producer of many results does.
std::optional<Figures> runWriterControl(Sink& sink, const Options& o) {
  sink.reset(0);
  auto writer = openWriter(sink);
  if (!writer) return std::nullopt;
  const auto ctx = base::background();
  const std::string tmpl = messageTemplate(o.size);
  const int64_t start = monotonicNs();
  for (size_t i = 0; i < o.messages; ++i) {
    if (!(*writer)->controlRoom(*ctx)) {
      fmt::print(stderr, "writer closed after {} control messages\n", i);
      return std::nullopt;
    }
    std::string m = tmpl;
    stampHeader(m, i, monotonicNs());
    (*writer)->sendControl(std::move(m));
  }
  if (!sink.waitForTail(o.messages, kDeliveryTimeout)) {
    fmt::print(stderr, "control messages: only {} of {} arrived\n", sink.arrivals().size(),
               o.messages);
    return std::nullopt;
  }
  auto figures = summarize("writer, control", o.messages, start, sink.arrivals());
  if (!finishWriter(sink, **writer)) fmt::print(stderr, "writer did not shut down in time\n");
  return figures;
}

// Sends every message as the newest frame of key (seq mod keys). Frames left
// behind by a newer one for the same key never go out; the newest of each key
// always does, which is how the run knows it is complete.
std::optional<Figures> runWriterFrames(Sink& sink, const Options& o) {
  const size_t lastPerKey = std::min(o.keys, o.messages);
  sink.reset(o.messages - lastPerKey);
  auto writer = openWriter(sink);
  if (!writer) return std::nullopt;
  std::vector<std::string> keys;
  for (size_t k = 0; k < o.keys; ++k) keys.push_back(fmt::format("tile-{}", k));
  const std::string tmpl = messageTemplate(o.size);
  const int64_t start = monotonicNs();
  for (size_t i = 0; i < o.messages; ++i) {
    std::string m = tmpl;
    stampHeader(m, i, monotonicNs());
    (*writer)->sendFrame(keys[i % o.keys], std::move(m));
  }
  if (!sink.waitForTail(lastPerKey, kDeliveryTimeout)) {
    fmt::print(stderr, "keyed frames: the newest frame of some key never arrived\n");
    return std::nullopt;
  }
  auto figures = summarize("writer, keyed frames", o.messages, start, sink.arrivals());
  if (!finishWriter(sink, **writer)) fmt::print(stderr, "writer did not shut down in time\n");
  return figures;
}

// The program's websocket connection written directly, one message at a time,
// without the writer's queues and task: tells the writer's own cost apart from
// that of the connection underneath it.
std::optional<Figures> runConnectionLoop(Sink& sink, const Options& o) {
  sink.reset(0);
  auto conn = dialSink(sink);
  if (!conn) return std::nullopt;
  base::Clock& clock = base::Clock::real();
  std::string message = messageTemplate(o.size);
  const int64_t start = monotonicNs();
  for (size_t i = 0; i < o.messages; ++i) {
    stampHeader(message, i, monotonicNs());
    if (auto written = conn->writeText(message, clock.now() + 10s); !written) {
      fmt::print(stderr, "connection loop: write {}: {}\n", i, written.error().message());
      return std::nullopt;
    }
  }
  if (!sink.waitForTail(o.messages, kDeliveryTimeout)) {
    fmt::print(stderr, "connection loop: only {} of {} arrived\n", sink.arrivals().size(),
               o.messages);
    return std::nullopt;
  }
  conn->closeTransport();
  sink.waitForReaderEnd(10'000ms);
  return summarize("connection loop", o.messages, start, sink.arrivals());
}

// The floor: one thread writing text frames synchronously with plain Beast.
std::optional<Figures> runBareBeast(Sink& sink, const Options& o) {
  sink.reset(0);
  std::string message = messageTemplate(o.size);
  int64_t start = 0;
  try {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), sink.port()));
    ws.handshake(fmt::format("127.0.0.1:{}", sink.port()), "/bench");
    ws.text(true);
    // Whole messages as single frames, as the program's own connection sends them.
    ws.auto_fragment(false);
    start = monotonicNs();
    for (size_t i = 0; i < o.messages; ++i) {
      stampHeader(message, i, monotonicNs());
      ws.write(asio::buffer(message));
    }
    if (!sink.waitForTail(o.messages, kDeliveryTimeout)) {
      fmt::print(stderr, "bare beast: only {} of {} arrived\n", sink.arrivals().size(), o.messages);
      return std::nullopt;
    }
    ws.close(websocket::close_code::normal);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bare beast: {}\n", e.what());
    return std::nullopt;
  }
  sink.waitForReaderEnd(10'000ms);
  return summarize("bare beast loop", o.messages, start, sink.arrivals());
}

bool parseSize(std::string_view text, size_t& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

constexpr char kUsage[] =
    "usage: lane_writer_bench [--messages N] [--size BYTES] [--keys K]\n"
    "  --messages N   messages per run (default 100000)\n"
    "  --size BYTES   bytes per message, header included (default 1024)\n"
    "  --keys K       keys the frame run spreads over (default 16)\n";

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    size_t* target = nullptr;
    if (arg == "--messages") {
      target = &o.messages;
    } else if (arg == "--size") {
      target = &o.size;
    } else if (arg == "--keys") {
      target = &o.keys;
    } else {
      return std::nullopt;
    }
    if (i + 1 >= argc || !parseSize(argv[++i], *target)) return std::nullopt;
  }
  if (o.messages == 0 || o.keys == 0) return std::nullopt;
  // The header must fit; past the keyed-frame limit the writer drops frames.
  if (o.size < kHeaderSize || o.size > rizodiv::kMaxKeyedFrameBytes) return std::nullopt;
  return o;
}

void printTable(const Options& o, const std::vector<Figures>& rows) {
  fmt::print("{} messages of {} bytes; frames over {} keys\n\n", o.messages, o.size, o.keys);
  fmt::print("{:<22} {:>9} {:>10} {:>8} {:>12} {:>9} {:>10} {:>10}\n", "run", "sent", "delivered",
             "seconds", "delivered/s", "MB/s", "p50 us", "p99 us");
  for (const auto& r : rows) {
    fmt::print("{:<22} {:>9} {:>10} {:>8.3f} {:>12.0f} {:>9.1f} {:>10.1f} {:>10.1f}\n", r.name,
               r.sent, r.delivered, r.seconds, r.perSecond, r.megabytesPerSecond, r.p50us, r.p99us);
  }
}

void printRatio(const Figures& writer, const Figures& baseline) {
  const double rate = baseline.perSecond > 0 ? writer.perSecond / baseline.perSecond : 0;
  const double bytes = baseline.megabytesPerSecond > 0
                           ? writer.megabytesPerSecond / baseline.megabytesPerSecond
                           : 0;
  const double p99 = baseline.p99us > 0 ? writer.p99us / baseline.p99us : 0;
  fmt::print("{:<22} messages/s x{:.3f}   MB/s x{:.3f}   p99 x{:.2f}\n",
             writer.name + " / baseline", rate, bytes, p99);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseArgs(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  Sink sink;
  auto control = runWriterControl(sink, *options);
  auto frames = runWriterFrames(sink, *options);
  auto connection = runConnectionLoop(sink, *options);
  auto baseline = runBareBeast(sink, *options);
  if (!control || !frames || !connection || !baseline) return 1;

  printTable(*options, {*control, *frames, *connection, *baseline});
  fmt::print("\n");
  printRatio(*control, *baseline);
  printRatio(*frames, *baseline);
  printRatio(*connection, *baseline);
  return 0;
}
