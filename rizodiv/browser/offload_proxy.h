// The loopback proxy that is the offload lane's only way out to the network.
// Offload browser contexts send plain HTTP to it in absolute form and open their
// HTTPS and WebSocket connections through it with CONNECT; it vets every
// destination with the offload filter and dials only the addresses the filter
// allowed, checking each against this computer's own networks right before.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/loopback_front.h"
#include "rizodiv/browser/offload_filter.h"

namespace rizodiv::browser {

// The error of a dial the filter or the own-network check refused.
const base::Error& offloadRefusedError();

// Dials `address` ("host:port") the only way the proxy may: through the filter's
// verdict, to the verdict's addresses, each checked against this computer's own
// networks first. A connected blocking descriptor the caller owns.
base::Result<int> dialChecked(offloadFilter& filter, const base::ContextPtr& ctx,
                              const std::string& address);

class offloadProxy : public std::enable_shared_from_this<offloadProxy> {
 public:
  // Listens on 127.0.0.1 with a port the system picks and serves on a task of
  // its own; the listening error otherwise.
  static base::Result<std::shared_ptr<offloadProxy>> start(std::shared_ptr<offloadFilter> filter);
  ~offloadProxy();

  // "http://127.0.0.1:<port>", the browser context's proxy server.
  std::string URL() const;
  int port() const { return port_; }
  // Closes the proxy for good: the listener, every client connection and every
  // tunnel end.
  void stop();

  // Requests and tunnels in progress at most.
  static constexpr int kSlots = 128;
  // Open client connections at most, idle ones included; more are closed as
  // they come.
  static constexpr size_t kMaxClients = 1024;
  // Limits; tests shorten them before traffic starts.
  base::Duration headerLimit = std::chrono::seconds(15);
  // A whole request, its body included, counted as its head: a client that
  // promises a body and stops sending it holds a slot no longer. Wider than the
  // head's, as the body goes out while it comes in (an upload) and the dial
  // comes first.
  base::Duration requestLimit = std::chrono::minutes(5);
  base::Duration tunnelIdle = std::chrono::minutes(5);
  // How long a finished upstream connection waits for the next request to its host.
  base::Duration upstreamIdle = std::chrono::seconds(30);
  // Idle upstream connections kept per host.
  static constexpr size_t kIdlePerHost = 2;
  // Idle upstream connections kept now, all hosts together (tests).
  size_t idleUpstreams();

  // Internal: one client connection whose head is in (`bytes`: all it sent so
  // far), on a task of its own.
  void serveConn(int fd, std::string bytes);

 private:
  offloadProxy(std::shared_ptr<offloadFilter> filter, int listenFd, int port);
  // What a client sent and the proxy has not used yet.
  struct clientBytes;
  // Serves one request of `fd` from `pending` and what follows it; true when the
  // connection stays open for the next one.
  bool serveRequest(int fd, clientBytes& pending);
  // Records an upstream descriptor that stop() must shut down; false once
  // stopped. The client connections are the front's.
  bool track(int fd);
  void untrack(int fd);
  // A kept connection to `hostPort` that is still open, or -1.
  int takeIdle(const std::string& hostPort);
  // Keeps `fd` for the next request to `hostPort`, or closes it.
  void putIdle(const std::string& hostPort, int fd);

  std::shared_ptr<offloadFilter> filter_;
  const int listenFd_;
  const int port_;
  std::atomic<int> slots_{kSlots};
  std::mutex mu_;  // guards conns_, idle_ and stopped_
  std::set<int> conns_;
  struct idleConn {
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  std::map<std::string, std::deque<idleConn>> idle_;
  bool stopped_ = false;
  base::CancelableContext life_;
  std::unique_ptr<platform::LoopbackFront> front_;
};

// Counts the offload tabs that hold the proxy: the first starts it, the last
// stops it.
class offloadProxyHolder {
 public:
  using Starter =
      std::function<base::Result<std::shared_ptr<offloadProxy>>(std::shared_ptr<offloadFilter>)>;
  // Unset: offloadProxy::start.
  Starter start;

  base::Result<std::shared_ptr<offloadProxy>> acquire(const std::shared_ptr<offloadFilter>& filter);
  void release();
  // Holds now (tests).
  int refs() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<offloadProxy> p_;
  int refs_ = 0;
};

}  // namespace rizodiv::browser
