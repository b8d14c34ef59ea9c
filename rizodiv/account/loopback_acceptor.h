// Opening a listener on a loopback address for the program's sign-in receivers,
// and keeping its accept loop going. Included only by the .cpp files that
// already work with Asio.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/accept_pause.h"
#include "base/error.h"

namespace rizodiv::account {

// Opens, binds and listens `acceptor` on `endpoint` (an IPv6 one takes IPv6 only);
// the error names the address as "listen tcp <address>:<port>: <reason>".
base::Status listenLoopback(boost::asio::ip::tcp::acceptor& acceptor,
                            const boost::asio::ip::tcp::endpoint& endpoint);

// How a receiver's asynchronous accept loop carries on after an accept failed.
// A receiver that stopped accepting would leave the person's page waiting for a
// sign-in that can never complete, so only an unusable listener (closed, shut
// down) ends the loop. The waits of a shortage run on a timer of the receiver's
// own I/O thread, which keeps serving the connections it already has meanwhile.
// Used on that thread only.
class AcceptRetry {
 public:
  explicit AcceptRetry(boost::asio::io_context& io) : timer_(io) {}

  // After an accept failed with `ec`: calls `again` (which starts the next
  // accept) at once, or after the pause a shortage of descriptors or memory
  // asks for; does nothing when the listener is unusable.
  void failed(const boost::system::error_code& ec, std::function<void()> again);
  // After an accept that worked.
  void accepted() { pause_.accepted(); }
  // The listener closes: a pause under way ends without another try.
  void cancel() { timer_.cancel(); }

 private:
  base::AcceptPause pause_;
  boost::asio::steady_timer timer_;
};

// What a receiver's accept loop does with the connections it accepts.
struct LoopbackAccepting {
  // Open connections at most; more are closed as they come.
  size_t cap = 0;
  // The connections open now.
  std::function<size_t()> open;
  // The receiver is closing: the loop ends, and what it just accepted is closed.
  std::function<bool()> closing;
  // A connection of the person's own programs, within the cap.
  std::function<void(boost::asio::ip::tcp::socket)> take;
};

// Accepts on `acceptor` until the receiver closes or the listener is unusable.
// Only the person's own programs are served: another user's connection is
// closed at once, as is one past the cap. On the acceptor's I/O thread.
void acceptLoopback(boost::asio::ip::tcp::acceptor& acceptor, AcceptRetry& retry,
                    std::shared_ptr<const LoopbackAccepting> how);

// acceptLoopback for a receiver that keeps its open connections in `conns` and
// says it is closing in `closing` (both members of `self`, which the loop holds
// while the listener is open): each connection taken becomes a Conn made on
// `io`, joins `conns` and is handed to `start`.
template <class Receiver, class Conn>
void acceptInto(std::shared_ptr<Receiver> self, boost::asio::ip::tcp::acceptor& acceptor,
                AcceptRetry& retry, size_t cap, std::set<std::shared_ptr<Conn>>& conns,
                const bool& closing, boost::asio::io_context& io,
                std::function<void(const std::shared_ptr<Conn>&)> start) {
  auto how = std::make_shared<LoopbackAccepting>();
  how->cap = cap;
  how->open = [self, &conns] { return conns.size(); };
  how->closing = [self, &closing] { return closing; };
  how->take = [self, &conns, &io, start = std::move(start)](boost::asio::ip::tcp::socket socket) {
    auto c = std::make_shared<Conn>(io);
    c->socket = std::move(socket);
    conns.insert(c);
    start(c);
  };
  acceptLoopback(acceptor, retry, std::move(how));
}

}  // namespace rizodiv::account
