// A websocket client connection (ws:// and wss://) with blocking calls that
// each take a deadline, for tasks that read, write and ping the same connection
// from different threads.
//
// Threading: each connection owns one small I/O thread that runs every network
// operation; the public calls hand their operation to it and sleep until it
// completes (no polling). Deadlines are timers on the connection's Clock; a
// deadline that passes closes the transport, which ends the operation, so a
// connection whose read, write or ping timed out is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

// Error codes of websocket failures that callers tell apart.
inline constexpr char kWebSocketTimeoutCode[] = "timeout";
inline constexpr char kWebSocketCanceledCode[] = "canceled";
inline constexpr char kWebSocketMessageTooBigCode[] = "message_too_big";
// A close frame from the peer ended the connection; closeInfo() has its code.
inline constexpr char kWebSocketClosedCode[] = "closed";
// A refused upgrade carries "http_<status>" (e.g. "http_401"); see dialRefusal.
inline constexpr char kWebSocketRefusedCodePrefix[] = "http_";
// The HTTP proxy answered the tunnel request with another status than 2xx.
inline constexpr char kWebSocketProxyRefusedCode[] = "proxy_refused";

struct DialOptions {
  // For connecting, TLS and the upgrade together; zero or less: none.
  Duration timeout = std::chrono::seconds(30);
  // Added to the upgrade request.
  std::vector<std::pair<std::string, std::string>> headers;
  // PEM file of the certificate authorities to trust; empty: the system's.
  std::string caFile;
  // When given and it ends, the dial stops and fails wrapping the context's err().
  const Context* cancel = nullptr;
  // Times every deadline of the dial and of the connection; null: Clock::real().
  // Must outlive the connection.
  Clock* clock = nullptr;
  // Reach the server through the HTTP proxy the environment names, as
  // command-line tools do (see proxyForURL). The proxy tunnels with CONNECT;
  // TLS and the upgrade then run end to end with the server, exactly as on a
  // direct connection. The timeout and `cancel` cover the proxy steps too.
  bool proxyFromEnvironment = false;
};

// One environment variable's value; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The proxy a dial to `url` takes when proxyFromEnvironment is set, as read
// through `lookup`: https_proxy (else HTTPS_PROXY) for wss://, http_proxy
// (else HTTP_PROXY) for ws://, unless no_proxy (else NO_PROXY) covers the
// host. Empty values count as unset. no_proxy is a comma-separated list: "*"
// covers every host; an entry covers the host itself and its subdomains (a
// leading "." means the same); IP addresses only match exactly; an entry with
// ":port" covers only that port. Loopback hosts are not exempt. nullopt also
// when `url` is not a ws or wss URL. The value comes back as found; dial
// rejects one it cannot use.
std::optional<std::string> proxyForURL(const std::string& url, const EnvLookup& lookup);

// What a server that answered the upgrade with another status than 101 said.
struct DialRefusal {
  int status = 0;
  std::string body;
};

// The refusal inside an error from WebSocketConn::dial, or nothing when the
// dial failed otherwise. The error's code is "http_<status>"; its cause holds
// the body exactly as received.
std::optional<DialRefusal> dialRefusal(const Error& err);

// The close frame the peer sent.
struct CloseInfo {
  uint16_t code = 0;
  std::string reason;
};

class WebSocketConn {
 public:
  // Connects to `url` and upgrades. TLS peers are always verified. Error texts
  // never carry "token=" values or proxy credentials.
  static Result<std::unique_ptr<WebSocketConn>> dial(const std::string& url,
                                                     const DialOptions& options);
  // Upgrades over a byte stream that is already open: reads from `readFd` and
  // writes to `writeFd` (a connected Unix socket given twice, or the two pipes
  // of a child's standard streams). Both descriptors are taken over, also on
  // failure. `url` ("ws://host/path") gives only the Host header and the
  // target; no network is opened. The options' timeout, cancel and clock apply.
  static Result<std::unique_ptr<WebSocketConn>> dialOver(int readFd, int writeFd,
                                                         const std::string& url,
                                                         const DialOptions& options);

  // Closes the transport and stops the I/O thread. No other call may be running.
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // The next whole message, text or binary. One reader at a time. Fails with
  // kWebSocketTimeoutCode when the read deadline passes first; the deadline
  // starts as `deadline` and setReadDeadline may move it while the read waits.
  // After a failure every later read fails the same way. When `binary` is
  // given, it says whether the message came as a binary one. Once a read was
  // asked for, the I/O thread reads on ahead of the reader while fewer than 64
  // messages and 1 MiB wait, so a burst reaches the reader without a hop per
  // message; a message already waiting is answered whatever the deadline.
  Result<std::string> readMessage(TimePoint deadline, bool* binary = nullptr);
  // Moves the deadline of the read in progress (and of the next one until it
  // sets its own); any thread.
  void setReadDeadline(TimePoint deadline);
  // The largest incoming message; a larger one fails the read with
  // kWebSocketMessageTooBigCode and ends the connection. Default 1 MiB.
  void setReadLimit(size_t bytes);

  // Each writes one frame. Writes from any threads are serialised, so a ping
  // never lands inside a data frame.
  Status writeText(std::string_view data, TimePoint deadline);
  Status writeBinary(std::string_view data, TimePoint deadline);
  // Writes each of `messages` as one text frame, in order, in one hand-over to
  // the I/O thread: the caller sleeps once for the whole batch instead of once
  // per message. Each frame must finish within `eachWait` of its own start, as
  // if it were written by its own writeText; one that does not closes the
  // transport. Stops at the first failure.
  Status writeTexts(std::span<const std::string> messages, Duration eachWait);

  // Frames handed over without waiting for them to go out. wait() blocks until
  // every one of them is written, or one failed; an empty one has nothing to
  // wait for.
  class PendingWrite {
   public:
    PendingWrite() = default;
    Status wait();
    // True once wait() would return without blocking.
    bool finished() const;
    // Calls `hook` once if a frame of these fails or passes its deadline: on
    // the connection's I/O thread, or at once when one already has. Lets a
    // caller that does not wait hear of a failure; it must be short.
    void onFailure(std::function<void()> hook);
    struct State;

   private:
    friend class WebSocketConn;
    explicit PendingWrite(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  // Queues each of `messages` as one frame (binary or text) behind every frame
  // queued or being written, and returns at once; the I/O thread writes them
  // back to back. Each frame must finish within `eachWait` of its own start;
  // one that does not closes the transport. Once a write failed, every frame
  // queued with or after it fails too.
  PendingWrite queueWrites(std::vector<std::string> messages, bool binary, Duration eachWait);
  // As queueWrites for frames whose bytes stay the caller's: they must stay
  // valid and unchanged until wait() has returned, which the caller must call.
  PendingWrite queueWrite(std::span<const std::string_view> frames, bool binary,
                          Duration eachWait);
  Status ping(TimePoint deadline);
  // Called on the I/O thread for each pong that arrives while a read is in
  // progress (control frames are only seen by a read). Must be short.
  void setPongHandler(std::function<void()> handler);

  // Closes the network connection underneath, so a blocked read or write fails
  // at once. Any thread, any number of times.
  void closeTransport();

  // The peer's close frame, once a read has seen one.
  std::optional<CloseInfo> closeInfo() const;

  struct Impl;

 private:
  explicit WebSocketConn(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace base
