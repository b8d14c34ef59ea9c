#include "base/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/private_file.h"
#include "base/socket_owner.h"
#include "base/testing/http_peer.h"
#include "base/testing/scoped_env.h"
#include "testing/other_user.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = HttpPeer::start();
    ASSERT_TRUE(started) << started.error().message();
    peer_ = started->release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  static HttpRequest request(const std::string& path) {
    HttpRequest r;
    r.url = peer_->url(path);
    r.caFile = peer_->caFile();
    r.timeout = 20s;
    return r;
  }

  static HttpResponse mustDo(const HttpRequest& r) {
    auto response = httpDo(r);
    EXPECT_TRUE(response) << response.error().message();
    return response ? *response : HttpResponse{};
  }

  // The request as the echo endpoint saw it.
  static Json echoed(const HttpResponse& response) {
    EXPECT_EQ(response.status, 200) << response.body;
    Json echo = Json::parse(response.body, nullptr, false);
    if (!echo.is_object()) {
      ADD_FAILURE() << "not an echo: " << response.body;
      return Json::object({{"headers", Json::array()}});
    }
    return echo;
  }

  static std::vector<std::string> headerNames(const Json& echo) {
    std::vector<std::string> names;
    for (const auto& h : echo["headers"]) names.push_back(h[0]);
    return names;
  }

  static std::string headerValue(const Json& echo, const std::string& name) {
    for (const auto& h : echo["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "<absent>";
  }

  static HttpPeer* peer_;
};

HttpPeer* HttpClientTest::peer_ = nullptr;

// A loopback port with nothing listening on it.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A listener of this process on 127.0.0.1 at a free port; `port` gets the port.
// With `reuseAddress`, another program may bind the port once this listener and
// its connections are closed, while they wait out their close.
UniqueFd loopbackListener(int& port, bool reuseAddress = false) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (reuseAddress) {
    EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port = ntohs(addr.sin_port);
  return fd;
}

// Through httpDo, then through one kept client forwards and backwards, so a
// setting of one request (method, body, header, content type) cannot carry
// over into the next.
TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  struct Case {
    std::string method;
    std::string body;
    HttpHeaders headers;
    std::string wantContentType;  // "<absent>": none may be sent
  };
  const Case cases[] = {
      {"GET", "", {{"X-Trace", "abc"}}, "<absent>"},
      {"POST", R"({"a":1})", {{"Content-Type", "application/json"}}, "application/json"},
      {"POST", "raw bytes", {}, "<absent>"},
      {"POST", "", {}, "<absent>"},
      {"PUT", "new value", {{"X-Trace", "abc"}}, "<absent>"},
      {"PATCH", "patch", {}, "<absent>"},
      {"DELETE", "", {}, "<absent>"},
      {"OPTIONS", "", {}, "<absent>"},
  };
  HttpClient kept;
  std::vector<std::pair<const Case*, HttpClient*>> runs;
  for (const Case& c : cases) runs.emplace_back(&c, nullptr);
  for (const Case& c : cases) runs.emplace_back(&c, &kept);
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) runs.emplace_back(&*it, &kept);
  for (const auto& [at, client] : runs) {
    const Case& c = *at;
    SCOPED_TRACE(c.method + " " + c.body + (client ? " (kept client)" : ""));
    HttpRequest r = request("/echo?q=1");
    r.method = c.method;
    r.body = c.body;
    r.headers = c.headers;
    r.headers.emplace_back("X-Empty", "");
    auto response = client ? client->Do(r) : httpDo(r);
    ASSERT_TRUE(response) << response.error().message();
    Json echo = echoed(*response);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["target"], "/echo?q=1");
    EXPECT_EQ(echo["body"], c.body);
    EXPECT_EQ(headerValue(echo, "Content-Type"), c.wantContentType);
    EXPECT_EQ(headerValue(echo, "X-Empty"), "");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(headerValue(echo, name), value);
    EXPECT_THAT(headerNames(echo), Not(::testing::Contains("Expect")));
  }
}

TEST_F(HttpClientTest, LargeBodyIsSentWithoutWaitingForContinue) {
  HttpRequest r = request("/echo");
  r.method = "POST";
  r.body = std::string(3 << 20, 'b');
  Json echo = echoed(mustDo(r));
  EXPECT_EQ(echo["body"].get<std::string>().size(), r.body.size());
  EXPECT_EQ(headerValue(echo, "Expect"), "<absent>");
}

TEST_F(HttpClientTest, AnyStatusIsAResponseWithItsHeadersAndBody) {
  for (int code : {200, 204, 400, 404, 418, 500, 503}) {
    SCOPED_TRACE(code);
    HttpResponse response = mustDo(request("/status/" + std::to_string(code)));
    EXPECT_EQ(response.status, code);
    EXPECT_EQ(response.header("x-peer"), "status");
    EXPECT_EQ(response.body, code == 204 ? "" : "status " + std::to_string(code));
    EXPECT_EQ(response.effectiveURL, peer_->url("/status/" + std::to_string(code)));
    EXPECT_EQ(response.location, "");
  }
}

TEST_F(HttpClientTest, HeadReturnsHeadersWithoutBody) {
  HttpRequest r = request("/large?size=100000");
  r.method = "HEAD";
  r.maxResponseBytes = 10;  // the declared length of a HEAD answer is no body
  HttpResponse response = mustDo(r);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Length"), "100000");
  EXPECT_EQ(response.body, "");

  // A kept client's next request reads its body again.
  HttpClient kept;
  ASSERT_TRUE(kept.Do(r));
  auto get = kept.Do(request("/large?size=100"));
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->body, std::string(100, 'x'));
}

// A server that keeps connections open: a kept client still opens one per
// request and closes it after the answer.
TEST(HttpClientConnectionTest, AKeptClientOpensAConnectionPerRequest) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  std::atomic<int> accepted = 0;
  std::atomic<int> requests = 0;
  std::jthread server([&] {
    std::vector<std::jthread> conns;
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      ++accepted;
      conns.emplace_back([&, c] {
        // Answers every request on the connection and keeps it open until the client closes it.
        std::string in;
        char buf[4096];
        for (;;) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
          for (size_t end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
            in.erase(0, end + 4);
            ++requests;
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
          }
        }
        ::close(c);
      });
    }
  });
  HttpClient kept;
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  r.timeout = 20s;
  for (int i = 0; i < 3; ++i) {
    auto response = kept.Do(r);
    EXPECT_TRUE(response) << response.error().message();
    if (response) {
      EXPECT_EQ(response->body, "ok");
    }
  }
  EXPECT_EQ(requests.load(), 3);
  EXPECT_EQ(accepted.load(), 3);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// The number of the peer's connection that answered a call to /connection.
int connectionOf(const Result<HttpResponse>& response) {
  EXPECT_TRUE(response) << response.error().message();
  if (!response) return 0;
  EXPECT_EQ(response->status, 200) << response->body;
  Json answer = Json::parse(response->body, nullptr, false);
  return answer.is_object() ? answer.value("connection", 0) : 0;
}

TEST_F(HttpClientTest, OnlyAClientThatKeepsConnectionsSendsCallsOnOne) {
  HttpClient keeping(HttpConnections::kKept);
  HttpClient perRequest;
  struct Case {
    std::string name;
    std::function<Result<HttpResponse>(const HttpRequest&)> call;
    bool wantOne;
  };
  const Case cases[] = {
      {"keeping client", [&](const HttpRequest& r) { return keeping.Do(r); }, true},
      {"default client", [&](const HttpRequest& r) { return perRequest.Do(r); }, false},
      {"httpDo", [](const HttpRequest& r) { return httpDo(r); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int first = connectionOf(c.call(request("/connection")));
    HttpRequest post = request("/connection");
    post.method = "POST";
    post.body = "second";
    auto second = c.call(post);
    const int third = connectionOf(c.call(request("/connection")));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(Json::parse(second->body)["body"], "second");
    ASSERT_NE(first, 0);
    EXPECT_EQ(connectionOf(second) == first, c.wantOne);
    EXPECT_EQ(third == first, c.wantOne);
  }
}

// A kept connection goes only to a request of the same origin and the same
// trust: a request that trusts another authority is verified again and fails.
TEST_F(HttpClientTest, AKeptConnectionServesOnlyItsOriginAndTrust) {
  HttpClient keeping(HttpConnections::kKept);
  const int first = connectionOf(keeping.Do(request("/connection")));
  ASSERT_NE(first, 0);

  HttpRequest other = request("/connection");
  other.url = peer_->otherOriginUrl("/connection");
  EXPECT_NE(connectionOf(keeping.Do(other)), first);

  HttpRequest distrusting = request("/connection");
  distrusting.caFile = peer_->otherCaFile();
  auto refused = keeping.Do(distrusting);
  EXPECT_FALSE(refused) << "answered on connection " << connectionOf(refused);

  EXPECT_EQ(connectionOf(keeping.Do(request("/connection"))), first);
}

// The server closes the kept connection: right after its answer, or only when
// the next request has arrived on it (libcurl then sends that request again).
TEST_F(HttpClientTest, AKeptConnectionTheServerClosedDoesNotFailTheNextCall) {
  for (std::string query : {"close=1", "drop_next=1"}) {
    SCOPED_TRACE(query);
    HttpClient keeping(HttpConnections::kKept);
    const int first = connectionOf(keeping.Do(request("/connection?" + query)));
    ASSERT_NE(first, 0);
    HttpRequest post = request("/connection");
    post.method = "POST";
    post.body = "after the close";
    auto second = keeping.Do(post);
    const int secondConnection = connectionOf(second);
    ASSERT_TRUE(second);
    EXPECT_EQ(Json::parse(second->body)["body"], "after the close");
    EXPECT_NE(secondConnection, first);
    EXPECT_NE(secondConnection, 0);
    // The new connection is kept in turn.
    EXPECT_EQ(connectionOf(keeping.Do(request("/connection"))), secondConnection);
  }
}

// A call that ends early leaves its connection closed, and the client's next
// call is answered on a new one.
TEST_F(HttpClientTest, AKeptClientsCallStillEndsAtItsDeadlineOrContext) {
  HttpClient keeping(HttpConnections::kKept);
  struct Case {
    std::string name;
    Duration timeout;
    std::string wantCode;  // empty: the context ends the call
  };
  const Case cases[] = {
      {"deadline", 300ms, kHttpTimeoutCode},
      {"context", 20s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int first = connectionOf(keeping.Do(request("/connection")));
    ASSERT_NE(first, 0);
    auto [ctx, cancel] = withCancel(background());
    HttpRequest stall = request("/stall");
    stall.cancel = ctx.get();
    stall.timeout = c.timeout;
    std::jthread canceller;
    if (c.wantCode.empty()) {
      canceller = std::jthread([&cancel] {
        std::this_thread::sleep_for(100ms);
        cancel(Error("user left"));
      });
    }
    const auto start = std::chrono::steady_clock::now();
    auto stalled = keeping.Do(stall);
    ASSERT_FALSE(stalled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (c.wantCode.empty()) {
      EXPECT_TRUE(stalled.error().is(kCanceled)) << stalled.error().message();
    } else {
      EXPECT_EQ(stalled.error().code(), c.wantCode) << stalled.error().message();
    }
    const int after = connectionOf(keeping.Do(request("/connection")));
    EXPECT_NE(after, 0);
    EXPECT_NE(after, first);
  }
}

TEST_F(HttpClientTest, RedirectIsReturnedWithAbsoluteLocationByDefault) {
  HttpResponse response = mustDo(request("/chain/2"));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.location, peer_->url("/chain/1"));
  EXPECT_EQ(response.effectiveURL, peer_->url("/chain/2"));
}

TEST_F(HttpClientTest, FollowsRedirectsHopByHopAskingTheRuleEachTime) {
  std::vector<std::pair<std::string, std::string>> hops;
  HttpRequest r = request("/chain/3");
  r.redirects.rule = [&](const std::string& from, const std::string& to) -> Status {
    hops.emplace_back(from, to);
    return {};
  };
  HttpResponse response = mustDo(r);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "end of chain");
  EXPECT_EQ(response.effectiveURL, peer_->url("/chain/0"));
  EXPECT_EQ(response.location, "");
  const std::vector<std::pair<std::string, std::string>> want = {
      {peer_->url("/chain/3"), peer_->url("/chain/2")},
      {peer_->url("/chain/2"), peer_->url("/chain/1")},
      {peer_->url("/chain/1"), peer_->url("/chain/0")},
  };
  EXPECT_EQ(hops, want);
}

TEST_F(HttpClientTest, StopsAtTheHopLimit) {
  int asked = 0;
  HttpRequest r = request("/chain/5");
  r.redirects.rule = [&](const std::string&, const std::string&) -> Status {
    ++asked;
    return {};
  };
  r.redirects.maxHops = 2;
  auto response = httpDo(r);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code(), kHttpTooManyRedirectsCode);
  EXPECT_THAT(response.error().message(), HasSubstr("stopped after 2 redirects"));
  EXPECT_EQ(asked, 2);

  r.url = peer_->url("/chain/2");  // exactly the limit is allowed
  EXPECT_EQ(mustDo(r).status, 200);
}

TEST_F(HttpClientTest, RefusedHopFailsWithTheRulesError) {
  const Error notThere = Error::sentinel("leaves the service");
  HttpRequest r = request("/redirect?code=302&to=" + peer_->otherOriginUrl("/echo"));
  r.redirects.rule = [&](const std::string&, const std::string& to) -> Status {
    if (to.starts_with(peer_->url(""))) return {};
    return fail(notThere);
  };
  auto response = httpDo(r);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(notThere));
  EXPECT_THAT(response.error().message(), HasSubstr("refused: leaves the service"));
}

TEST_F(HttpClientTest, RuleMayTakeTheRedirectItselfAsTheAnswer) {
  int asked = 0;
  HttpRequest r = request("/chain/3");
  r.redirects.rule = [&](const std::string&, const std::string& to) -> Status {
    ++asked;
    if (to == peer_->url("/chain/1")) return fail(kRedirectNotFollowed);
    return {};
  };
  HttpResponse response = mustDo(r);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.effectiveURL, peer_->url("/chain/2"));
  EXPECT_EQ(response.location, peer_->url("/chain/1"));
  EXPECT_EQ(asked, 2);
}

TEST_F(HttpClientTest, RedirectStatusDecidesMethodAndBodyOfTheNextHop) {
  struct Case {
    int code;
    std::string wantMethod;
    std::string wantBody;
    std::string wantContentType;
  };
  const Case cases[] = {
      {301, "GET", "", "<absent>"},           {302, "GET", "", "<absent>"},
      {303, "GET", "", "<absent>"},           {307, "POST", "payload", "text/plain"},
      {308, "POST", "payload", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    HttpRequest r = request("/redirect?code=" + std::to_string(c.code) + "&to=/echo");
    r.method = "POST";
    r.body = "payload";
    r.headers = {{"Content-Type", "text/plain"}, {"X-Keep", "yes"}};
    r.redirects.rule = [](const std::string&, const std::string&) -> Status { return {}; };
    Json echo = echoed(mustDo(r));
    EXPECT_EQ(echo["method"], c.wantMethod);
    EXPECT_EQ(echo["body"], c.wantBody);
    EXPECT_EQ(headerValue(echo, "Content-Type"), c.wantContentType);
    EXPECT_EQ(headerValue(echo, "X-Keep"), "yes");
  }
}

TEST_F(HttpClientTest, CredentialsAreNotCarriedToAnotherOrigin) {
  struct Case {
    std::string name;
    std::string to;
    std::string wantAuthorization;
  };
  const Case cases[] = {
      {"same origin", peer_->url("/echo"), "Bearer secret"},
      {"other host", peer_->otherOriginUrl("/echo"), "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = request("/redirect?code=307&to=" + c.to);
    r.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Keep", "yes"}};
    r.redirects.rule = [](const std::string&, const std::string&) -> Status { return {}; };
    Json echo = echoed(mustDo(r));
    EXPECT_EQ(headerValue(echo, "Authorization"), c.wantAuthorization);
    EXPECT_EQ(headerValue(echo, "Cookie"), c.wantAuthorization == "<absent>" ? "<absent>" : "s=1");
    EXPECT_EQ(headerValue(echo, "X-Keep"), "yes");
  }
}

TEST_F(HttpClientTest, BodyOverTheCapFails) {
  struct Case {
    std::string name;
    std::string path;
    size_t cap;
    bool wantOk;
  };
  const Case cases[] = {
      {"declared length over", "/large?size=100001", 100000, false},
      {"streamed over", "/large?size=300000&chunked=1", 100000, false},
      {"declared length at the cap", "/large?size=100000", 100000, true},
      {"streamed at the cap", "/large?size=100000&chunked=1", 100000, true},
      {"any body over a zero cap", "/large?size=1&chunked=1", 0, false},
      {"empty body at a zero cap", "/large?size=0", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = request(c.path);
    r.maxResponseBytes = c.cap;
    auto response = httpDo(r);
    if (c.wantOk) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->body.size(), c.cap);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().code(), kHttpBodyTooLargeCode);
    }
  }
}

// A caller that reads only so far gets that much of a longer body, whatever
// length the answer declared.
TEST_F(HttpClientTest, ATruncatedBodyIsCutAtTheCap) {
  for (const char* path :
       {"/large?size=300000", "/large?size=300000&chunked=1", "/large?size=1000", "/status/404"}) {
    SCOPED_TRACE(path);
    HttpRequest r = request(path);
    r.maxResponseBytes = 1000;
    r.truncateBody = true;
    auto response = httpDo(r);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, std::string_view(path) == "/status/404" ? 404 : 200);
    if (std::string_view(path).starts_with("/large")) {
      EXPECT_EQ(response->body.size(), 1000u);
    }
  }
  // A kept client's next call is not confused by the body left unread.
  HttpClient kept(HttpConnections::kKept);
  HttpRequest cut = request("/large?size=300000");
  cut.maxResponseBytes = 1000;
  cut.truncateBody = true;
  ASSERT_TRUE(kept.Do(cut));
  auto next = kept.Do(request("/echo"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(echoed(*next)["method"], "GET");
}

// The headers reach their own sink once, before any of the body.
TEST_F(HttpClientTest, AStreamedBodyGoesToTheSinkWithItsStatusPastTheCap) {
  for (const char* path : {"/large?size=300000&chunked=1", "/large?size=300000"}) {
    SCOPED_TRACE(path);
    HttpRequest r = request(path);
    r.maxResponseBytes = 1000;
    size_t got = 0;
    std::set<int> statuses;
    std::vector<std::pair<int, std::string>> heard;  // status, declared length
    r.onHeaders = [&](int status, const HttpHeaders& headers) {
      EXPECT_EQ(got, 0u);
      HttpResponse view;
      view.headers = headers;
      heard.emplace_back(status, std::string(view.header("Content-Length")));
    };
    r.onBody = [&](int status, std::string_view piece) {
      statuses.insert(status);
      got += piece.size();
    };
    auto response = httpDo(r);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(got, 300000u);
    EXPECT_EQ(statuses, std::set<int>{200});
    const bool chunked = std::string_view(path).ends_with("chunked=1");
    EXPECT_EQ(heard, (std::vector<std::pair<int, std::string>>{{200, chunked ? "" : "300000"}}));
  }
}

// A request body handed out from `text` as the client asks for it, noting the
// largest piece asked for; it starts over only when `canRewind`.
struct PieceSource {
  std::string text;
  size_t at = 0;
  size_t largestAsk = 0;
  int rewinds = 0;

  HttpBodySource source(bool canRewind = false, int64_t length = -1) {
    HttpBodySource s;
    s.length = length < 0 ? static_cast<int64_t>(text.size()) : length;
    s.read = [this](char* buffer, size_t size) -> Result<size_t> {
      largestAsk = std::max(largestAsk, size);
      const size_t n = std::min(size, text.size() - at);
      std::memcpy(buffer, text.data() + at, n);
      at += n;
      return n;
    };
    if (canRewind) {
      s.rewind = [this]() -> Status {
        ++rewinds;
        at = 0;
        return {};
      };
    }
    return s;
  }
};

// Letters that do not repeat every 64 KiB.
std::string patternedText(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
  return out;
}

// Through httpDo, then through one kept client, whose next plain request must
// not carry anything of the streamed one over.
TEST_F(HttpClientTest, AStreamedRequestBodyGoesOutWholeWithItsExactLength) {
  HttpClient kept;
  for (HttpClient* client : {static_cast<HttpClient*>(nullptr), &kept}) {
    for (const char* method : {"PUT", "POST", "PATCH"}) {
      for (size_t size : {size_t{0}, size_t{10}, size_t{(3 << 20) + 5}}) {
        SCOPED_TRACE(fmt::format("{} {} bytes{}", method, size, client ? " (kept client)" : ""));
        PieceSource body{patternedText(size)};
        HttpRequest r = request("/echo");
        r.method = method;
        r.headers = {{"Content-Type", "application/octet-stream"}};
        r.bodySource = body.source();
        auto response = client ? client->Do(r) : httpDo(r);
        ASSERT_TRUE(response) << response.error().message();
        Json echo = echoed(*response);
        EXPECT_EQ(echo["method"], method);
        EXPECT_TRUE(echo["body"] == body.text);
        EXPECT_EQ(headerValue(echo, "Content-Length"), std::to_string(size));
        EXPECT_EQ(headerValue(echo, "Content-Type"), "application/octet-stream");
        EXPECT_EQ(headerValue(echo, "Transfer-Encoding"), "<absent>");
        EXPECT_EQ(headerValue(echo, "Expect"), "<absent>");
        EXPECT_LE(body.largestAsk, 65536u);
        if (client) {
          Json next = echoed(mustDo(request("/echo")));
          EXPECT_EQ(next["method"], "GET");
          EXPECT_EQ(next["body"], "");
          EXPECT_EQ(headerValue(next, "Content-Length"), "<absent>");
        }
      }
    }
  }
}

// A source that ends before its declared length, or fails, fails the call at
// once: the request never goes out whole, and the call does not wait for an
// answer to a body that will not come.
TEST_F(HttpClientTest, AShortOrFailingBodySourceFailsTheCall) {
  const Error broken = Error::sentinel("disk gone");
  struct Case {
    const char* what;
    std::function<HttpBodySource(PieceSource&)> source;
    std::string wantText;
  };
  const Case cases[] = {
      {"shorter than declared", [](PieceSource& p) { return p.source(false, 300000); },
       "request body ended after 200000 of its 300000 bytes"},
      {"failing",
       [&](PieceSource& p) {
         HttpBodySource s = p.source();
         s.read = [&p, &broken, read = s.read](char* buffer, size_t size) -> Result<size_t> {
           if (p.at >= 100000) return fail(broken);
           return read(buffer, size);
         };
         return s;
       },
       "request body: disk gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PieceSource body{patternedText(200000)};
    HttpRequest r = request("/echo");
    r.method = "PUT";
    r.bodySource = c.source(body);
    const auto start = std::chrono::steady_clock::now();
    auto response = httpDo(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(response) << response->body;
    EXPECT_THAT(response.error().message(), HasSubstr(c.wantText));
    EXPECT_NE(response.error().codeInChain(), kHttpTimeoutCode);
    if (std::string_view(c.what) == "failing") {
      EXPECT_TRUE(response.error().is(broken));
    }
  }
}

// A request that must go out again (a followed 307, a kept connection the
// server dropped on it) sends its streamed body again from the start when the
// source can start over, and otherwise fails rather than send part of it.
TEST_F(HttpClientTest, AStreamedBodyGoesOutAgainOnlyFromItsStart) {
  for (bool canRewind : {false, true}) {
    SCOPED_TRACE(canRewind ? "can start over" : "cannot start over");
    PieceSource redirected{patternedText(100000)};
    HttpRequest r = request("/redirect?code=307&to=/echo");
    r.method = "PUT";
    r.bodySource = redirected.source(canRewind);
    r.redirects.rule = [](const std::string&, const std::string&) -> Status { return {}; };
    auto response = httpDo(r);
    if (canRewind) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_TRUE(echoed(*response)["body"] == redirected.text);
      EXPECT_EQ(redirected.rewinds, 1);
    } else {
      ASSERT_FALSE(response);
      EXPECT_THAT(response.error().message(), HasSubstr("cannot be read again"));
    }

    HttpClient keeping(HttpConnections::kKept);
    const int first = connectionOf(keeping.Do(request("/connection?drop_next=1")));
    ASSERT_NE(first, 0);
    // Long enough that libcurl has read some of it when it finds the connection dead.
    PieceSource again{patternedText(1 << 20)};
    HttpRequest put = request("/connection");
    put.method = "PUT";
    put.bodySource = again.source(canRewind);
    auto second = keeping.Do(put);
    if (canRewind) {
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_TRUE(Json::parse(second->body)["body"] == again.text);
      EXPECT_NE(connectionOf(second), first);
    } else if (second) {
      // On a busy machine libcurl may find the connection closed before it read
      // any of the body: the request then goes out whole on a new one.
      EXPECT_TRUE(Json::parse(second->body)["body"] == again.text);
      EXPECT_NE(connectionOf(second), first);
    } else {
      EXPECT_THAT(second.error().message(), HasSubstr("cannot be sent again"));
      EXPECT_EQ(second.error().code(), kHttpClosedEarlyCode);
    }
  }
}

TEST_F(HttpClientTest, StalledServerTimesOut) {
  HttpRequest r = request("/stall");
  r.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto response = httpDo(r);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code(), kHttpTimeoutCode);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A caller that needs only the status and headers is not held up, nor failed,
// by a body that is large or slow to come.
TEST_F(HttpClientTest, HeadersOnlyEndsAtTheHeadersWhateverTheBody) {
  for (const char* path : {"/stall_body", "/large?size=40000000", "/large?size=40000000&chunked=1",
                           "/status/404"}) {
    SCOPED_TRACE(path);
    HttpRequest r = request(path);
    r.headersOnly = true;
    r.maxResponseBytes = 1000;
    auto response = httpDo(r);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, std::string_view(path) == "/status/404" ? 404 : 200);
    EXPECT_TRUE(response->body.empty());
    if (std::string_view(path) == "/stall_body") {
      EXPECT_EQ(response->header("X-Peer"), "stall_body");
    }
  }
  // A kept client's next call is not confused by the body left unread.
  HttpClient kept(HttpConnections::kKept);
  HttpRequest unread = request("/stall_body");
  unread.headersOnly = true;
  ASSERT_TRUE(kept.Do(unread));
  auto next = kept.Do(request("/echo"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(echoed(*next)["method"], "GET");
}

TEST_F(HttpClientTest, TimeoutCoversEveryRedirectHop) {
  HttpRequest r = request("/redirect?code=302&to=/stall");
  r.timeout = 300ms;
  r.redirects.rule = [](const std::string&, const std::string&) -> Status { return {}; };
  auto response = httpDo(r);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code(), kHttpTimeoutCode);
}

TEST_F(HttpClientTest, EndingTheContextAbortsATransferUnderWay) {
  auto [ctx, cancel] = withCancel(background());
  HttpRequest r = request("/stall");
  r.cancel = ctx.get();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel(Error("user left"));
  });
  const auto start = std::chrono::steady_clock::now();
  auto response = httpDo(r);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(kCanceled)) << response.error().message();
  EXPECT_THAT(response.error().message(), HasSubstr("context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpClientTest, EndedContextFailsBeforeConnecting) {
  ManualClock clock(TimePoint{});
  auto [ctx, cancel] = withTimeout(background(), 0s, clock);
  HttpRequest r = request("/echo");
  r.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/echo";
  r.cancel = ctx.get();
  auto response = httpDo(r);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(kDeadlineExceeded)) << response.error().message();
}

TEST_F(HttpClientTest, ServerIsVerifiedAgainstTheGivenAuthorityOnly) {
  struct Case {
    std::string name;
    std::string caFile;
    bool wantOk;
  };
  const Case cases[] = {
      {"its authority", peer_->caFile(), true},
      {"an unrelated authority", peer_->otherCaFile(), false},
      {"the system store", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = request("/status/200");
    r.caFile = c.caFile;
    auto response = httpDo(r);
    EXPECT_EQ(response.has_value(), c.wantOk) << (response ? "" : response.error().message());
  }
}

TEST_F(HttpClientTest, TrustsTheFileNamedBySslCertFileWhenNoneIsGiven) {
  ScopedEnv env("SSL_CERT_FILE", peer_->caFile());
  EXPECT_EQ(mustDo(request("/status/200")).status, 200);
  HttpRequest r = request("/status/200");
  r.caFile = peer_->otherCaFile();  // a file given by the caller still wins
  EXPECT_FALSE(httpDo(r));
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  HttpRequest r = request("");
  r.url = "file:///etc/hostname";
  EXPECT_FALSE(httpDo(r));

  r = request("/redirect?code=302&to=file:///etc/hostname");
  r.redirects.rule = [](const std::string&, const std::string&) -> Status { return {}; };
  auto response = httpDo(r);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), HasSubstr("file:///etc/hostname"));
}

TEST_F(HttpClientTest, RejectsHeadersAndMethodsThatWouldSplitTheRequest) {
  HttpRequest r = request("/echo");
  r.headers = {{"X-Token", "secret\r\nX-Injected: 1"}};
  auto response = httpDo(r);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), Not(HasSubstr("secret")));

  r = request("/echo");
  r.headers = {{"X-Bad Name", "v"}};
  EXPECT_FALSE(httpDo(r));

  r = request("/echo");
  r.method = "GET /other HTTP/1.1\r\n";
  EXPECT_FALSE(httpDo(r));
}

TEST_F(HttpClientTest, ConnectionErrorKeepsCurlsTextWithoutSecrets) {
  HttpRequest r = request("");
  r.url =
      "http://user:hunter2@127.0.0.1:" + std::to_string(closedPort()) + "/x?token=s3cret&keep=1";
  auto response = httpDo(r);
  ASSERT_FALSE(response);
  const std::string& message = response.error().message();
  EXPECT_THAT(message, HasSubstr("connect"));
  EXPECT_THAT(message, HasSubstr("token=REDACTED&keep=1"));
  EXPECT_THAT(message, Not(HasSubstr("s3cret")));
  EXPECT_THAT(message, Not(HasSubstr("hunter2")));
}

// Another user's program on a port of this computer (the person's own server
// there being down) gets nothing of a request: not its line, not its headers,
// not the TLS hello that would name the host; through a kept client too, on
// either loopback, by name, and on this computer's own network address (a
// listener on every address). Nobody's listener prints what it read before the
// connection closed.
TEST(HttpClientOtherUserTest, SendsNothingToAnotherUsersListenerOnThisComputer) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  HttpClient kept(HttpConnections::kKept);
  struct Place {
    std::string listen;
    std::vector<std::string> hosts;
  };
  std::vector<Place> places = {{"127.0.0.1", {"127.0.0.1", "localhost"}},
                               {"::1", {"[::1]", "localhost"}}};
  if (auto own = testing_peers::networkAddressOfThisComputer()) {
    places.push_back({"0.0.0.0", {*own}});
  } else {
    std::cerr << "this computer has no network address but loopback: that case is not tried\n";
  }
  for (const Place& place : places) {
    testing_peers::OtherUserPeer other({"listen", place.listen, "0"});
    const std::string port = other.line();
    for (const std::string& host : place.hosts) {
      for (const std::string scheme : {"http", "https"}) {
        for (bool throughClient : {false, true}) {
          const std::string url = scheme + "://" + host + ":" + port + "/secret?token=s3cret";
          SCOPED_TRACE(url + (throughClient ? " kept client" : " httpDo"));
          HttpRequest r;
          r.method = "POST";
          r.url = url;
          r.headers = {{"Authorization", "Bearer abc"}};
          r.body = "payload";
          r.timeout = 20s;
          auto response = throughClient ? kept.Do(r) : httpDo(r);
          ASSERT_FALSE(response) << response->body;
          EXPECT_EQ(response.error().code(), kOtherUserListensCode) << response.error().message();
          EXPECT_THAT(response.error().message(), HasSubstr("another user holds the port"));
          EXPECT_THAT(response.error().message(), Not(HasSubstr("s3cret")));
          EXPECT_EQ(other.line(), "got ");
        }
      }
    }
  }
}

// A kept client holds a connection to the person's own server on a port; the
// server ends and another user's program takes the port. The next request to
// the same origin does not go out on the old connection nor on one to the new
// listener: that one is refused as it is made, and the program reads nothing.
TEST(HttpClientOtherUserTest, AKeptConnectionsPortTakenByAnotherUserGetsNothing) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  int listenPort = 0;
  UniqueFd listener = loopbackListener(listenPort, /*reuseAddress=*/true);
  const std::string port = std::to_string(listenPort);
  UniqueFd served;
  std::jthread server([&] {
    // Answers one request and leaves the connection open for the next.
    served = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(served.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)::send(served.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  HttpClient kept(HttpConnections::kKept);
  HttpRequest r;
  r.url = "http://127.0.0.1:" + port + "/secret?token=s3cret";
  r.headers = {{"Authorization", "Bearer abc"}};
  r.timeout = 20s;
  auto first = kept.Do(r);
  ::shutdown(listener.get(), SHUT_RDWR);  // ends a wait for a call that never came
  server.join();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->body, "ok");
  served.reset();
  listener.reset();

  testing_peers::OtherUserPeer other({"listen", "127.0.0.1", port});
  ASSERT_EQ(other.line(), port);
  auto second = kept.Do(r);
  ASSERT_FALSE(second) << second->body;
  EXPECT_EQ(second.error().code(), kOtherUserListensCode) << second.error().message();
  EXPECT_EQ(other.line(), "got ");
}

// Stands in for a libcurl that does not know the option `refusedOption`: this
// test program's own curl_easy_setopt, which the client's calls reach before
// the library's, refuses that one and hands every other to the library.
std::atomic<int> refusedOption{-1};

}  // namespace
}  // namespace base

#undef curl_easy_setopt
extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  // Every option's value is one word (a long, a pointer or a curl_off_t).
  va_list args;
  va_start(args, option);
  void* value = va_arg(args, void*);
  va_end(args);
  if (option == base::refusedOption.load()) return CURLE_UNKNOWN_OPTION;
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto library = reinterpret_cast<Setopt>(::dlsym(RTLD_NEXT, "curl_easy_setopt"));
  return library(handle, option, value);
}

namespace base {
namespace {

// Without the hook that judges a connection before the request goes out, no
// request goes out: the call fails and the listener reads nothing.
TEST(HttpClientOwnerCheckTest, ALibcurlWithoutTheCheckBeforeSendingSendsNothing) {
  int port = 0;
  UniqueFd listener = loopbackListener(port);
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/secret";
  r.headers = {{"Authorization", "Bearer abc"}};
  r.timeout = 20s;
  for (CURLoption option : {CURLOPT_OPENSOCKETFUNCTION, CURLOPT_OPENSOCKETDATA,
                            CURLOPT_SOCKOPTFUNCTION, CURLOPT_SOCKOPTDATA}) {
    refusedOption = option;
    auto response = httpDo(r);
    refusedOption = -1;
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message(), HasSubstr("cannot check a connection"));
  }
  pollfd p{listener.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "a connection was made";
}

TEST(RedactUrlSecretsTest, ReplacesTokenValuesAndCredentials) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"https://h/p?token=abc", "https://h/p?token=REDACTED"},
      {"https://h/p?a=1&token=abc&b=2", "https://h/p?a=1&token=REDACTED&b=2"},
      {"https://h/p?access_token=abc#frag", "https://h/p?access_token=REDACTED#frag"},
      {"https://h/p?Token=abc&TOKEN=def", "https://h/p?Token=REDACTED&TOKEN=REDACTED"},
      {"GET \"https://h/p?token=a:b\": refused", "GET \"https://h/p?token=REDACTED\": refused"},
      {"https://h/p?token=", "https://h/p?token=REDACTED"},
      {"https://u:pw@h/p", "https://REDACTED@h/p"},
      {"https://u:p@w@h:8/p?x=@", "https://REDACTED@h:8/p?x=@"},
      {"from http://a:b@x to http://c@y/", "from http://REDACTED@x to http://REDACTED@y/"},
      {"https://h/p?tokens=1&x=2", "https://h/p?tokens=1&x=2"},
      {"no url here", "no url here"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactUrlSecrets(c.in), c.want) << c.in;
}

TEST(HttpClientProxyTest, UsesTheEnvironmentsProxyOnlyWhenAsked) {
  auto peer = HttpPeer::start(HttpPeer::Mode::kPlain);
  ASSERT_TRUE(peer) << peer.error().message();
  ScopedEnv proxy("http_proxy", (*peer)->url(""));
  ScopedEnv noProxy("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  struct Case {
    ProxyMode mode;
    std::string wantTarget;
  };
  const Case cases[] = {
      {ProxyMode::kNone, "/echo"},
      {ProxyMode::kFromEnvironment, "http://proxied.invalid/echo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantTarget);
    HttpRequest r;
    // Unresolvable: only a proxy can answer for it.
    r.url = c.mode == ProxyMode::kNone ? (*peer)->url("/echo") : "http://proxied.invalid/echo";
    r.proxy = c.mode;
    r.timeout = 20s;
    auto response = httpDo(r);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(Json::parse(response->body)["target"], c.wantTarget);
  }
}

TEST_F(HttpClientTest, CallsOnManyThreadsAtOnceStayApart) {
  constexpr int kThreads = 8;
  HttpClient shared;
  HttpClient keeping(HttpConnections::kKept);
  for (HttpClient* client :
       {static_cast<HttpClient*>(nullptr), &shared, &shared, &keeping, &keeping}) {
    std::vector<std::string> bodies(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          HttpRequest r = request("/echo");
          r.method = "POST";
          r.body = "caller " + std::to_string(i);
          auto response = client ? client->Do(r) : httpDo(r);
          if (response) bodies[i] = Json::parse(response->body)["body"];
        });
      }
    }
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(bodies[i], "caller " + std::to_string(i));
  }
}

}  // namespace
}  // namespace base
