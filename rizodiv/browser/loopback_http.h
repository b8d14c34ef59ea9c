// Small pieces the program's own loopback HTTP servers share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace rizodiv::browser {

// A TCP listener on 127.0.0.1 at a port the system picks.
struct loopbackListener {
  int fd = -1;  // the caller's to close
  int port = 0;
};
// The error names the address as "listen tcp 127.0.0.1:0: <reason>".
base::Result<loopbackListener> listenOnLoopback(int backlog);

// Sends all of `data` on a blocking socket; false when the peer went away.
bool sendAll(int fd, std::string_view data);

// One plain-text answer after which the connection closes; `extraHeaders` are
// whole header lines, each ending with CR LF.
void answerPlain(int fd, int status, std::string_view reason, std::string_view body,
                 std::string_view extraHeaders = {});

// The front of a loopback HTTP server: one thread accepts its connections and
// holds each one while it waits for a request head, so a silent or slow
// connection costs a descriptor and never a thread. A connection is handed to
// the server once its bytes hold a whole head (or more than `maxHead` bytes, for
// the server to refuse); the server serves it on a thread of its choosing and
// may give it back to wait for its next request. Connections from another
// user's programs are closed as soon as they are accepted. The thread ends with
// stop() or when the listener is shut down.
class loopbackFront {
 public:
  struct Handlers {
    // A connection of the person's just accepted; false closes it at once (the
    // server's cap of open connections, for one).
    std::function<bool(int fd)> accepted;
    // The connection's head is in; `bytes` holds all it sent so far (the head
    // and whatever followed it). Runs on the front's thread: it must not block.
    std::function<void(int fd, std::string bytes)> ready;
    // A waiting connection that ended, ran out of time, or was still waiting
    // when the front stopped; the handler closes it. Also on the front's thread.
    std::function<void(int fd)> gone;
    // Whether `bytes` (all a waiting connection sent so far) are enough to hand
    // it over: a whole head, or bytes no head can begin with, which the server
    // answers at once. Unset: a whole head (an empty line ends them).
    std::function<bool(const std::string& bytes)> headDone;
    // How long a head may take: from the accept for the first one, from its
    // first byte for the next ones. Read at each use.
    std::function<base::Duration()> headLimit;
  };

  // Serves `listenFd` (which the caller keeps and closes) once start() is called.
  loopbackFront(std::string name, int listenFd, size_t maxHead, Handlers handlers);
  // stop(), and waits for the thread unless called on it.
  ~loopbackFront();
  loopbackFront(const loopbackFront&) = delete;
  loopbackFront& operator=(const loopbackFront&) = delete;

  // Starts the thread; the error when it cannot.
  base::Status start();
  // Waits for the next head on `fd`, of which `bytes` were read already
  // (handed on at once when they hold a whole head). Without bytes there is no
  // time limit until the first one arrives. After stop() the connection is gone.
  void waitAgain(int fd, std::string bytes);
  // Accepts no more and lets go of every waiting connection.
  void stop();
  // Connections waiting for a head now (tests).
  size_t waiting() const;

 private:
  struct state;
  std::shared_ptr<state> state_;
  std::thread thread_;
};

}  // namespace rizodiv::browser
