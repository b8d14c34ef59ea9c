#include "rizodiv/browser/offload_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing/no_free_descriptor.h"
#include "base/testing/thread_count.h"
#include "testing/log_capture.h"
#include "testing/other_user.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

int listenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 256), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

void sendText(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads until `want` bytes arrived, the peer closed, or 20 s passed.
std::string readSome(int fd, size_t want, std::chrono::milliseconds limit = 20s) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer closes `fd` within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// A loopback server that runs `serve` for every connection on a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = listenLoopback(&port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepted_.fetch_add(1);
        std::lock_guard lock(mu_);
        clients_.push_back(c);
        threads_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
};

void echo(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    sendText(fd, std::string(buf, static_cast<size_t>(n)));
  }
  ::shutdown(fd, SHUT_WR);
}

// Answers one request with the head it received as the body, plus headers a
// proxy must not pass on.
void origin(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  sendText(fd,
           "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nProxy-Authenticate: Basic\r\n"
           "Keep-Alive: timeout=5\r\nX-Origin: yes\r\nContent-Length: " +
               std::to_string(head.size()) + "\r\n\r\n" + head);
  ::shutdown(fd, SHUT_WR);
}

// Answers one request with the body it received (Content-Length framing).
void bodyEcho(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  const size_t at = head.find("Content-Length: ");
  const size_t want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  const std::string body = readSome(fd, want);
  sendText(fd, "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
  ::shutdown(fd, SHUT_WR);
}

// Names ending in ".test" are allowed and resolve to loopback; everything else
// goes through the real rules with a table resolver.
std::shared_ptr<offloadFilter> loopbackFilter() {
  auto filter = std::make_shared<offloadFilter>();
  filter->classify = [](const base::ContextPtr&, const std::string& host) {
    if (host.ends_with(".test")) return offloadVerdict{true, ""};
    offloadFilter rules;
    rules.lookup = [](const base::ContextPtr&,
                      const std::string& name) -> base::Result<std::vector<IpAddress>> {
      if (name == "private.example") return std::vector{*IpAddress::parse("10.0.0.1")};
      if (name == "mixed.example") {
        return std::vector{*IpAddress::parse("8.8.8.8"), *IpAddress::parse("192.168.1.1")};
      }
      return base::fail("no such host");
    };
    rules.interfaceAddrs = []() -> base::Result<std::vector<IpNetwork>> {
      return std::vector<IpNetwork>{};
    };
    return rules.classifyHost(base::background(), host).first;
  };
  filter->lookup = [](const base::ContextPtr&,
                      const std::string&) -> base::Result<std::vector<IpAddress>> {
    return std::vector{*IpAddress::parse("127.0.0.1")};
  };
  return filter;
}

struct ProxyFixture {
  std::shared_ptr<offloadFilter> filter = loopbackFilter();
  std::shared_ptr<offloadProxy> proxy;
  ProxyFixture() {
    auto started = offloadProxy::start(filter);
    EXPECT_TRUE(started) << started.error().message();
    proxy = *started;
  }
  ~ProxyFixture() { proxy->stop(); }
  int client() const { return connectLoopback(proxy->port()); }
};

std::string statusAndBody(const std::string& response) {
  const size_t eol = response.find("\r\n");
  const size_t body = response.find("\r\n\r\n");
  if (eol == std::string::npos || body == std::string::npos) return response;
  return response.substr(0, eol) + " | " + response.substr(body + 4);
}

TEST(OffloadProxyTest, TunnelsToAnAllowedTargetWithTheExactAnswerAndEarlyBytesFirst) {
  LoopbackServer echoServer(echo);
  ProxyFixture f;
  EXPECT_EQ(f.proxy->URL(), "http://127.0.0.1:" + std::to_string(f.proxy->port()));
  const int c = f.client();
  // Bytes right behind the head arrive before anything else.
  sendText(c, "CONNECT echo.test:" + std::to_string(echoServer.port()) +
                  " HTTP/1.1\r\nHost: echo.test\r\n\r\nearly");
  const std::string established = readSome(c, 39);
  EXPECT_EQ(established, "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(established.size(), 39u);
  EXPECT_EQ(readSome(c, 5), "early");

  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::thread writer([&] { sendText(c, big); });
  EXPECT_EQ(readSome(c, big.size()), big);
  writer.join();
  // The client's end of stream ends the tunnel both ways.
  ::shutdown(c, SHUT_WR);
  EXPECT_TRUE(closedWithin(c, 20s));
  ::close(c);
  EXPECT_EQ(f.filter->refused.load(), 0);
}

// A client that arrives while the process has no descriptor to spare waits for one:
// the proxy neither spins on its listener nor gives it up.
TEST(OffloadProxyTest, RunningOutOfDescriptorsNeitherSpinsNorEndsTheProxy) {
  ProxyFixture f;
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::chrono::nanoseconds used;
  {
    base::testing::NoFreeDescriptor none;
    ASSERT_TRUE(base::testing::connectTo(c, static_cast<uint16_t>(f.proxy->port())));
    const auto before = base::testing::processCpuTime();
    std::this_thread::sleep_for(2s);
    used = base::testing::processCpuTime() - before;
  }
  // Trying again at once would take a core's share of those two seconds.
  EXPECT_LT(used, 150ms);
  ::close(c);
  // (The waiting one may have been taken and dropped when a descriptor freed up for
  // a moment; what counts is that the proxy still serves.)
  // (The upstream starts only now: its own plain accept loop would end on the shortage.)
  LoopbackServer echoServer(echo);
  c = f.client();
  sendText(c, "CONNECT echo.test:" + std::to_string(echoServer.port()) +
                  " HTTP/1.1\r\nHost: echo.test\r\n\r\nlate");
  EXPECT_EQ(readSome(c, 39), "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(readSome(c, 4), "late");
  ::close(c);
}

TEST(OffloadProxyTest, RefusesBadTargetsAndRequestsWithTheirAnswers) {
  LoopbackServer echoServer(echo);
  int closedPort = 0;
  ::close(listenLoopback(&closedPort));
  ProxyFixture f;
  testing_peers::LogCapture log;
  struct Case {
    std::string name;
    std::string request;
    std::string answer;  // status line | body
    int counted;
  };
  const std::string echoPort = std::to_string(echoServer.port());
  const std::vector<Case> cases = {
      {"private name", "CONNECT private.example:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 403 Forbidden | refused\n", 1},
      {"public then private answer",
       "CONNECT mixed.example:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 403 Forbidden | refused\n", 1},
      {"address literal", "CONNECT 127.0.0.1:" + echoPort + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 403 Forbidden | refused\n", 1},
      {"no server listening",
       "CONNECT closed.test:" + std::to_string(closedPort) + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway | refused\n", 0},
      {"port 0", "CONNECT echo.test:0 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway | refused\n", 0},
      {"port too large", "CONNECT echo.test:65536 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway | refused\n", 0},
      {"port not a number", "CONNECT echo.test:https HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway | refused\n", 0},
      {"no port", "CONNECT echo.test HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway | refused\n", 0},
      {"high byte in host", "CONNECT \xc3\xa9.test:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 403 Forbidden | refused\n", 0},
      {"https in absolute form", "GET https://echo.test/ HTTP/1.1\r\nHost: echo.test\r\n\r\n",
       "HTTP/1.1 400 Bad Request | absolute http URL required\n", 0},
      {"path without host", "GET /index.html HTTP/1.1\r\nHost: echo.test\r\n\r\n",
       "HTTP/1.1 400 Bad Request | absolute http URL required\n", 0},
      {"upgrade", "GET http://echo.test:" + echoPort +
                      "/ HTTP/1.1\r\nHost: echo.test\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\n\r\n",
       "HTTP/1.1 501 Not Implemented | upgrade not supported\n", 0},
      {"malformed request line", "CONNECT\r\n\r\n", "HTTP/1.1 400 Bad Request | 400 Bad Request\n",
       0},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
       "HTTP/1.1 400 Bad Request | 400 Bad Request\n", 0},
      {"header flood",
       "CONNECT echo.test:" + echoPort + " HTTP/1.1\r\nX-Flood: " + std::string(2 << 20, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large | 431 Request Header Fields Too Large\n", 0},
  };
  for (const auto& c : cases) {
    const int64_t before = f.filter->refused.load();
    const int fd = f.client();
    std::thread writer([&] { sendText(fd, c.request); });
    EXPECT_EQ(statusAndBody(readSome(fd, 1 << 16)), c.answer) << c.name;
    writer.join();
    ::close(fd);
    EXPECT_EQ(f.filter->refused.load() - before, c.counted) << c.name;
  }
  EXPECT_EQ(echoServer.accepted(), 0) << "nothing may reach the target";
  EXPECT_TRUE(log.contains("browser offload: proxy refused a connection (private_address)"));
  EXPECT_TRUE(log.contains("browser offload: proxy refused a connection (ip_literal)"));
}

// Polls `done` for up to 30 s of real time.
bool soon(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Answers every request on its connection, keeping it open; with `close` it says
// so and closes after the first. Each answer waits until `need` requests of the
// current round arrived, so a round's requests are in flight together.
struct keptOrigin {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int need = 1;
  bool close = false;

  void round(int n) {
    std::lock_guard lock(mu);
    arrived = 0;
    need = n;
  }
  void serve(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
      }
      pending.erase(0, end + 4);
      bool closing;
      {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return arrived >= need; });
        closing = close;
      }
      sendText(fd, std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") +
                       (closing ? "Connection: close\r\n" : "") + "\r\nok");
      if (closing) {
        ::shutdown(fd, SHUT_WR);
        return;
      }
    }
  }
};

// A Python client: "seq:N" sends N requests one after another on one connection,
// "par:N" sends N at once on N connections. Prints each status.
std::string pythonClient(int proxyPort, const std::string& url, const std::vector<std::string>& plan) {
  static const char* script = R"PY(
import http.client, sys, threading
port, url = int(sys.argv[1]), sys.argv[2]
def one(conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", url)
    r = c.getresponse()
    r.read()
    if conn is None:
        c.close()
    return r.status
out = []
for step in sys.argv[3:]:
    kind, n = step.split(":")
    n = int(n)
    if kind == "seq":
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        out += [one(c) for _ in range(n)]
        c.close()
    else:
        res = [0] * n
        def run(i):
            res[i] = one()
        ts = [threading.Thread(target=run, args=(i,)) for i in range(n)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        out += res
print(" ".join(map(str, out)))
)PY";
  base::SpawnOptions options;
  options.argv = {"/usr/bin/python3", "-c", script, std::to_string(proxyPort), url};
  options.argv.insert(options.argv.end(), plan.begin(), plan.end());
  auto run = base::runCapture(options, "", 1 << 20, 1 << 16, 120s);
  if (!run) return "spawn failed: " + run.error().message();
  return run->out + run->err;
}

TEST(OffloadProxyTest, KeepsTwoIdleUpstreamConnectionsPerHostForAPythonClient) {
  keptOrigin kept;
  LoopbackServer originServer([&](int fd) { kept.serve(fd); });
  ProxyFixture f;
  const std::string url = "http://origin.test:" + std::to_string(originServer.port()) + "/p";

  // One after another, from one client connection and from fresh ones: one
  // upstream connection serves them all.
  // The pool takes a connection back just after its answer went out.
  auto idle = [&](size_t n) { return soon([&] { return f.proxy->idleUpstreams() == n; }); };
  EXPECT_EQ(pythonClient(f.proxy->port(), url, {"seq:3"}), "200 200 200\n");
  ASSERT_TRUE(idle(1));
  EXPECT_EQ(pythonClient(f.proxy->port(), url, {"seq:1"}), "200\n");
  ASSERT_TRUE(idle(1));
  EXPECT_EQ(originServer.accepted(), 1);

  // Three at once need three; afterwards two stay, so the next three need one more.
  kept.round(3);
  EXPECT_EQ(pythonClient(f.proxy->port(), url, {"par:3"}), "200 200 200\n");
  EXPECT_EQ(originServer.accepted(), 3);
  ASSERT_TRUE(idle(2));
  kept.round(3);
  EXPECT_EQ(pythonClient(f.proxy->port(), url, {"par:3"}), "200 200 200\n");
  EXPECT_EQ(originServer.accepted(), 4);
}

TEST(OffloadProxyTest, DropsUpstreamConnectionsThatIdledTooLongOrWereClosed) {
  keptOrigin kept;
  LoopbackServer originServer([&](int fd) { kept.serve(fd); });
  ProxyFixture f;
  f.proxy->upstreamIdle = 300ms;
  const std::string url = "http://origin.test:" + std::to_string(originServer.port()) + "/p";
  EXPECT_EQ(pythonClient(f.proxy->port(), url, {"seq:1"}), "200\n");
  ASSERT_TRUE(soon([&] { return f.proxy->idleUpstreams() == 1; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pythonClient(f.proxy->port(), url, {"seq:1"}), "200\n");
  EXPECT_EQ(originServer.accepted(), 2);

  // A server that says it closes is never asked again on that connection; one
  // that closes without saying so is found closed and replaced.
  ProxyFixture g;
  kept.close = true;
  EXPECT_EQ(pythonClient(g.proxy->port(), url, {"seq:2"}), "200 200\n");
  EXPECT_EQ(originServer.accepted(), 4);
  LoopbackServer silentCloser(origin);
  const std::string closer = "http://origin.test:" + std::to_string(silentCloser.port()) + "/q";
  EXPECT_EQ(pythonClient(g.proxy->port(), closer, {"seq:3"}), "200 200 200\n");
  EXPECT_EQ(silentCloser.accepted(), 3);
}

TEST(OffloadProxyTest, ForwardsPlainRequestsWithoutHopByHopHeadersForCurl) {
  LoopbackServer originServer(origin);
  ProxyFixture f;
  base::SpawnOptions options;
  options.argv = {"curl", "-sS", "-i", "--max-time", "30",
                  "-x", f.proxy->URL(),
                  "-H", "Proxy-Authorization: Basic c2VjcmV0",
                  "-H", "Keep-Alive: 300",
                  "-H", "X-Forwarded-For: 10.1.2.3",
                  "-H", "Via: 1.1 somewhere",
                  "-H", "X-Kept: 1",
                  "http://origin.test:" + std::to_string(originServer.port()) + "/a/b?c=d"};
  auto run = base::runCapture(options, "", 1 << 20, 1 << 16, 60s);
  ASSERT_TRUE(run) << run.error().message();
  const std::string& out = run->out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out << run->err;
  EXPECT_NE(out.find("X-Origin: yes"), std::string::npos) << out;
  EXPECT_EQ(out.find("Proxy-Authenticate"), std::string::npos) << out;
  // The body is the head the origin received.
  EXPECT_NE(out.find("GET /a/b?c=d HTTP/1.1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Kept: 1"), std::string::npos) << out;
  for (const char* gone : {"Proxy-Authorization", "Keep-Alive: 300", "X-Forwarded-For", "Via:",
                           "Proxy-Connection"}) {
    const size_t bodyStart = out.find("\r\n\r\n");
    EXPECT_EQ(out.find(gone, bodyStart), std::string::npos) << gone << "\n" << out;
  }
}

TEST(OffloadProxyTest, ForwardsARequestBodyAndItsAnswer) {
  LoopbackServer server(bodyEcho);
  ProxyFixture f;
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  base::SpawnOptions options;
  options.argv = {"curl", "-sS", "--max-time", "30", "-x", f.proxy->URL(), "--data-binary", "@-",
                  "-w", "|%{http_code}",
                  "http://upload.test:" + std::to_string(server.port()) + "/upload"};
  auto run = base::runCapture(options, body, 1 << 20, 1 << 16, 60s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->out, body + "|201") << run->err;
}

TEST(OffloadProxyTest, CurlTunnelsThroughConnect) {
  LoopbackServer originServer(origin);
  ProxyFixture f;
  base::SpawnOptions options;
  options.argv = {"curl", "-sS", "--max-time", "30", "-p", "-x", f.proxy->URL(),
                  "http://origin.test:" + std::to_string(originServer.port()) + "/tunnelled"};
  auto run = base::runCapture(options, "", 1 << 20, 1 << 16, 60s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_NE(run->out.find("GET /tunnelled HTTP/1.1"), std::string::npos)
      << run->out << run->err;
}

// The proxy relays for the person's browser only: another user of this
// computer gets no answer to a plain request or a CONNECT, let alone a relay,
// and the person's next tunnel works.
TEST(OffloadProxyTest, AnotherUserGetsNoRelay) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  LoopbackServer echoServer(echo);
  ProxyFixture f;
  const std::string target = "echo.test:" + std::to_string(echoServer.port());
  for (const std::string& request :
       {"GET http://" + target + "/x HTTP/1.1\\r\\nHost: " + target + "\\r\\n\\r\\n",
        "CONNECT " + target + " HTTP/1.1\\r\\nHost: " + target + "\\r\\n\\r\\n"}) {
    SCOPED_TRACE(request);
    testing_peers::OtherUserPeer other({"connect", std::to_string(f.proxy->port()), request});
    EXPECT_EQ(other.line(), "closed");
  }
  EXPECT_EQ(echoServer.accepted(), 0);
  const int c = f.client();
  sendText(c, "CONNECT " + target + " HTTP/1.1\r\nHost: echo.test\r\n\r\nmine");
  EXPECT_EQ(readSome(c, 39), "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(readSome(c, 4), "mine");
  ::close(c);
}

TEST(OffloadProxyTest, TheRequestBeyondTheSlotsIsBusyAtOnce) {
  LoopbackServer echoServer(echo);
  ProxyFixture f;
  std::vector<int> tunnels;
  const std::string connect =
      "CONNECT echo.test:" + std::to_string(echoServer.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < offloadProxy::kSlots; ++i) {
    const int fd = f.client();
    sendText(fd, connect);
    ASSERT_EQ(readSome(fd, 39).size(), 39u) << i;
    tunnels.push_back(fd);
  }
  const int extra = f.client();
  sendText(extra, connect);
  EXPECT_EQ(statusAndBody(readSome(extra, 1 << 16)), "HTTP/1.1 503 Service Unavailable | busy\n");
  ::close(extra);
  // A freed slot serves the next tunnel.
  ::close(tunnels.back());
  tunnels.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    const int fd = f.client();
    sendText(fd, connect);
    served = readSome(fd, 39).starts_with("HTTP/1.1 200");
    if (served) tunnels.push_back(fd);
    else {
      ::close(fd);
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(served);
  for (int fd : tunnels) ::close(fd);
}

TEST(OffloadProxyTest, QuietTunnelsEndAndBusyOnesStay) {
  LoopbackServer echoServer(echo);
  ProxyFixture f;
  f.proxy->tunnelIdle = 1500ms;
  const std::string connect =
      "CONNECT echo.test:" + std::to_string(echoServer.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const int quiet = f.client();
  const int busy = f.client();
  for (int fd : {quiet, busy}) {
    sendText(fd, connect);
    ASSERT_EQ(readSome(fd, 39).size(), 39u);
  }
  // The busy tunnel moves a byte every 300 ms for three idle spans.
  for (int i = 0; i < 15; ++i) {
    sendText(busy, "x");
    ASSERT_EQ(readSome(busy, 1), "x") << i;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(closedWithin(quiet, 20s));
  sendText(busy, "y");
  EXPECT_EQ(readSome(busy, 1), "y");
  ::close(quiet);
  ::close(busy);
}

TEST(OffloadProxyTest, AHeadThatDoesNotArriveInTimeClosesTheConnection) {
  LoopbackServer echoServer(echo);
  ProxyFixture f;
  f.proxy->headerLimit = 1s;
  const int fd = f.client();
  sendText(fd, "CONNECT echo.test:" + std::to_string(echoServer.port()) + " HTTP/1.1\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedWithin(fd, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  ::close(fd);
  EXPECT_EQ(echoServer.accepted(), 0);
}

// A request is bounded as a whole: one whose body stops coming ends at the
// request's limit and gives its slot back, as a head that stops does.
TEST(OffloadProxyTest, ARequestWhoseBodyStopsComingEndsAtTheRequestLimit) {
  LoopbackServer server(bodyEcho);
  ProxyFixture f;
  f.proxy->requestLimit = 2s;
  const std::string target = "http://upload.test:" + std::to_string(server.port()) + "/upload";
  for (const std::string framing : {"Content-Length: 1000000\r\n\r\nsome", "Transfer-Encoding: chunked\r\n\r\n"}) {
    const int fd = f.client();
    sendText(fd, "POST " + target + " HTTP/1.1\r\nHost: upload.test\r\n" + framing);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedWithin(fd, 20s)) << framing;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms) << framing;
    ::close(fd);
  }
}

// Connections that never send a head cost no thread each while they wait, a
// tunnel beside them works, and each is closed once the header limit passed.
TEST(OffloadProxyTest, SilentConnectionsHoldNoThreadAndEndAtTheHeaderLimit) {
  base::testing::DescriptorRoom room(4096);
  const size_t count = std::min<size_t>(800, (room.limit() - 300) / 2);
  ASSERT_GE(count, 400u) << "descriptor limit " << room.limit();
  LoopbackServer echoServer(echo);
  ProxyFixture f;
  f.proxy->headerLimit = 3s;
  const size_t before = base::testing::threadCount();
  std::vector<int> silent;
  {
    base::testing::ThreadPeak peak;
    for (size_t i = 0; i < count; ++i) silent.push_back(f.client());
    const int c = f.client();
    sendText(c, "CONNECT echo.test:" + std::to_string(echoServer.port()) +
                    " HTTP/1.1\r\nHost: echo.test\r\n\r\nbeside");
    EXPECT_EQ(readSome(c, 39), "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(readSome(c, 6), "beside");
    ::close(c);
    std::this_thread::sleep_for(300ms);
    // The sampler, the tunnel's two relays and the echo server's threads.
    EXPECT_LT(peak.peak(), before + 24) << count << " silent connections";
    std::cout << "threads: " << before << " before, at most " << peak.peak() << " with " << count
              << " silent connections\n";
  }
  for (int fd : silent) {
    const bool closed = closedWithin(fd, 20s);
    EXPECT_TRUE(closed);
    if (!closed) break;
  }
  for (int fd : silent) ::close(fd);
}

TEST(OffloadProxyTest, TheHolderStopsTheProxyWithTheLastHoldAndTunnelsEnd) {
  LoopbackServer echoServer(echo);
  auto filter = loopbackFilter();
  offloadProxyHolder holder;
  auto first = holder.acquire(filter);
  ASSERT_TRUE(first);
  auto second = holder.acquire(filter);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(holder.refs(), 2);

  const int fd = connectLoopback((*first)->port());
  sendText(fd, "CONNECT echo.test:" + std::to_string(echoServer.port()) +
                   " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(readSome(fd, 39).size(), 39u);
  holder.release();
  sendText(fd, "still");
  EXPECT_EQ(readSome(fd, 5), "still");
  holder.release();
  EXPECT_TRUE(closedWithin(fd, 20s));
  ::close(fd);
  holder.release();  // never below zero
  EXPECT_EQ(holder.refs(), 0);

  auto third = holder.acquire(filter);
  ASSERT_TRUE(third);
  EXPECT_NE(third->get(), first->get());
  holder.release();

  offloadProxyHolder failing;
  failing.start = [](std::shared_ptr<offloadFilter>)
      -> base::Result<std::shared_ptr<offloadProxy>> { return base::fail("no port left"); };
  EXPECT_FALSE(failing.acquire(filter));
  EXPECT_EQ(failing.refs(), 0);
}

}  // namespace
}  // namespace rizodiv::browser
