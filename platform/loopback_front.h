// The one front of the program's loopback servers: their listener, the accept,
// the check that the other end is the person's own program, the cap of open
// connections and the set of them, and the time limits of a request. Another
// user of this computer reaches the loopback interface too; a connection of
// theirs is closed as soon as it is accepted.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace platform {

// A listening TCP socket on a loopback address.
struct LoopbackListener {
  int fd = -1;  // the caller's to close
  int port = 0;
};
// Listens on `address` ("127.0.0.1", or "::1", which then takes IPv6 only) at
// `port` (0: one the system picks). The error names the address as
// "listen tcp 127.0.0.1:0: <reason>" ("[::1]" for IPv6).
base::Result<LoopbackListener> listenOnLoopback(int backlog, std::string_view address = "127.0.0.1",
                                                int port = 0);

// Sends all of `data` on a blocking socket; false when the peer went away.
bool sendAll(int fd, std::string_view data);

// The rule every loopback server of the program applies to a connection it has
// just accepted on `fd`, holding `open` connections of at most `cap`: true when
// it serves it, its other end being one of the person's own programs and room
// being left under the cap. Otherwise the server closes it at once (another user
// of this computer reaches the loopback interface too).
bool servesLoopbackConnection(int fd, size_t open, size_t cap);

// One plain-text answer after which the connection closes; `extraHeaders` are
// whole header lines, each ending with CR LF.
void answerPlain(int fd, int status, std::string_view reason, std::string_view body,
                 std::string_view extraHeaders = {});

// One thread accepts a server's connections and holds each one while it waits
// for a request head, so a silent or slow connection costs a descriptor and
// never a thread. A connection is handed to the server once its bytes hold a
// whole head (or more than `maxHead` bytes, for the server to refuse); the
// server serves it on a thread of its choosing, and then closes it through the
// front or gives it back to wait for its next request.
//
// A request is bounded in time as a whole, not only its head: from the accept
// (or the first byte of a later request) the server has `requestLimit` to read
// the rest of it (its body, a handshake) and say so with requestRead(); a
// connection still short of that at the limit is shut down, which ends any read
// or write the server is blocked in. What follows the request (an answer, a
// stream, a tunnel) has no limit of the front's.
class LoopbackFront {
 public:
  struct Handlers {
    // The connection's head is in; `bytes` holds all it sent so far (the head
    // and whatever followed it). Runs on the front's thread: it must not block.
    std::function<void(int fd, std::string bytes)> ready;
    // Optional: a connection of the person's just taken in, before anything is
    // read (settings of the socket, for one). On the front's thread.
    std::function<void(int fd)> accepted;
    // Whether `bytes` (all a waiting connection sent so far) are enough to hand
    // it over: a whole head, or bytes no head can begin with, which the server
    // answers at once. Unset: a whole head (an empty line ends them).
    std::function<bool(const std::string& bytes)> headDone;
    // How long a head may take: from the accept for the first one, from its
    // first byte for the next ones. Read at each use; unset: 15 seconds.
    std::function<base::Duration()> headLimit;
    // How long the whole request may take, counted from the same moment as its
    // head. Read at each use; unset: the head's limit.
    std::function<base::Duration()> requestLimit;
  };

  // Serves `listenFd` (which the caller keeps and closes) once start() is
  // called, with at most `maxOpen` connections open at once (waiting or being
  // served); more are closed as they come.
  LoopbackFront(std::string name, int listenFd, size_t maxHead, size_t maxOpen, Handlers handlers);
  // stop(), and waits for the thread unless called on it.
  ~LoopbackFront();
  LoopbackFront(const LoopbackFront&) = delete;
  LoopbackFront& operator=(const LoopbackFront&) = delete;

  // Starts the thread; the error when it cannot.
  base::Status start();
  // The server has read all of the request on `fd`: its time limit ends.
  void requestRead(int fd);
  // Waits for the next head on `fd`, of which `bytes` were read already
  // (handed on at once when they hold a whole head). Without bytes there is no
  // time limit until the first one arrives. After stop() the connection is
  // closed instead.
  void waitAgain(int fd, std::string bytes);
  // The server is done with `fd`, a connection the front handed it: closed, and
  // no longer counted.
  void close(int fd);
  // Accepts no more, closes every waiting connection and shuts down every one
  // being served (whose server still closes it).
  void stop();
  // After stop(): until every connection is closed.
  void waitClosed();
  // Connections waiting for a head now (tests).
  size_t waiting() const;
  // Connections open now, waiting or being served.
  size_t open() const;

 private:
  struct state;
  std::shared_ptr<state> state_;
  std::thread thread_;
};

}  // namespace platform
