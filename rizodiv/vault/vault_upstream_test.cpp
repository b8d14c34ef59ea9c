#include "rizodiv/vault/vault_upstream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <map>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/private_file.h"
#include "base/process.h"
#include "base/testing/file_contents.h"
#include "base/testing/http_peer.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/time_format.h"
#include "rizodiv/credentials.h"
#include "rizodiv/vault/vault.h"
#include "rizodiv/vault/vault_store.h"
#include "rizodiv/vault/vault_testing.h"
#include "testing/other_user.h"

extern char** environ;

// Every block this test program frees through operator delete can be searched
// for a watched key before it goes back: the key must never be among them.
namespace {
std::atomic<const std::string*> gWatchedKey{nullptr};
std::atomic<int> gFreedWithKey{0};

void watchFreed(void* p) noexcept {
  const std::string* key = gWatchedKey.load(std::memory_order_relaxed);
  if (key == nullptr || p == nullptr) return;
  const size_t n = malloc_usable_size(p);
  if (n >= key->size() && memmem(p, n, key->data(), key->size()) != nullptr) ++gFreedWithKey;
}
}  // namespace

// Both sides on malloc and free, so a sanitizer sees matching pairs; the compiler
// does not know operator new is replaced here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  watchFreed(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  watchFreed(p);
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace rizodiv::vault {
namespace {

using json = nlohmann::json;

const std::string kUpstreamKey = "sk-live-4f9a8b7c6d5e4f3a2b1c0d9e";
const std::string kHost = "upstream.example.com";

class memoryStore : public secretStore {
 public:
  base::Status Delete(std::string_view id) override {
    return keys.erase(std::string(id)) ? base::Status{} : base::fail(errNoSuchSecret());
  }
  base::Result<std::string> Get(std::string_view id, std::string_view, bool,
                                std::chrono::milliseconds) override {
    auto it = keys.find(std::string(id));
    if (it == keys.end()) return base::fail(errNoSuchSecret());
    return it->second;
  }
  bool PresenceBuiltIn() const override { return false; }
  base::Status Put(std::string_view id, std::string_view key, bool) override {
    keys[std::string(id)] = std::string(key);
    return {};
  }
  std::map<std::string, std::string> keys;
};

TEST(PlaceKeyTest, EachSchemePutsTheKeyInItsPlace) {
  const struct {
    std::string scheme, url, wantURL, header, wantHeader;
  } cases[] = {
      {"bearer", "https://h.example/p", "https://h.example/p", "Authorization", "Bearer a b&c"},
      {"basic", "https://h.example/p", "https://h.example/p", "Authorization",
       "Basic " + base::base64Encode("me:a b&c")},
      {"header:x-api-key", "https://h.example/p", "https://h.example/p", "X-Api-Key", "a b&c"},
      {"query:n", "https://h.example/p", "https://h.example/p?n=a+b%26c", "", ""},
      {"query:n", "https://h.example/p?a=1", "https://h.example/p?a=1&n=a+b%26c", "", ""},
      {"query:n", "https://h.example/p?n=old", "https://h.example/p?n=old&n=a+b%26c", "", ""},
  };
  for (const auto& c : cases) {
    vaultRecord rec;
    rec.Scheme = c.scheme;
    rec.Username = "me";
    std::string url = c.url;
    std::map<std::string, std::string> headers;
    EXPECT_FALSE(placeKey(url, headers, "a b&c", rec).has_value()) << c.scheme;
    EXPECT_EQ(url, c.wantURL) << c.scheme;
    if (!c.header.empty()) {
      EXPECT_EQ(headers[c.header], c.wantHeader) << c.scheme;
    }
  }
  vaultRecord odd;
  odd.Scheme = "digest";
  std::string url = "https://h.example/";
  std::map<std::string, std::string> headers;
  EXPECT_EQ(placeKey(url, headers, "k", odd), (vaultRefusal{"placement_refused", "unknown scheme digest"}));
}

// A GET of `url` with the test key, by an agent of the key's company.
secretHTTPRequest upstreamRequest(const std::string& commandID, base::TimePoint at,
                                  const std::string& secretID, const std::string& url,
                                  bool stream = false) {
  secretHTTPRequest req;
  req.id = commandID;
  req.issuedAt = at;
  req.secretID = secretID;
  req.requester.companyID = "co";
  req.serverOrigin = kServiceOrigin;
  req.method = "GET";
  req.url = url;
  req.stream = stream;
  req.timeout = std::chrono::seconds(60);
  return req;
}

class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = base::HttpPeer::start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    peer = std::move(*started);
    auto index = vaultIndex::load(dir.join("vault.json")).value();
    index->sealWith(seal);
    store->keys[id] = kUpstreamKey;
    v = std::make_shared<vault>(index, store, [this] { return clock; });
    // The key's host is this test's loopback server.
    v->upstream.judge = [](std::span<const uint8_t> ip) {
      return ip.size() == 4 && ip[0] == 127;
    };
    v->upstream.caFile = peer->caFile();
    v->upstream.connectTo = {kHost + ":443:127.0.0.1:" + std::to_string(peer->port())};
    vaultRecord r;
    r.SecretID = id;
    r.Label = "Upstream key";
    r.Origin = kServiceOrigin;
    r.Scope.CompanyID = "co";
    r.AllowedHosts = {kHost};
    r.Scheme = "bearer";
    ASSERT_TRUE(index->insert(r).has_value());
  }

  secretHTTPRequest request(const std::string& pathAndQuery, bool stream = false) {
    return upstreamRequest("cmd-" + std::to_string(++n), clock, id,
                           "https://" + kHost + pathAndQuery, stream);
  }

  // Runs a call; every answer it sent is in `sent`. With `chunkRoad` a
  // stream's data chunks come through the chunk reply, noted as the answer
  // they stand for.
  vaultAuditEntry run(const secretHTTPRequest& req, const std::function<bool()>& room = [] { return true; }) {
    sent.clear();
    auto ctx = base::background();
    vaultChunkReply chunk;
    if (chunkRoad) {
      chunk = [this](std::span<const vaultChunk> chunks) {
        for (const vaultChunk& c : chunks) {
          sent.push_back({{"type", "secret.http.chunk"},
                          {"seq", c.seq},
                          {"data_b64", base::base64Encode(c.data)}});
        }
      };
    }
    return serveSecretHTTP(
        *v, ctx.get(), [this](json a) { sent.push_back(std::move(a)); }, room, req, chunk);
  }

  // No answer carries the key in the clear.
  void expectNoKeyLeft() {
    for (const auto& a : sent) {
      EXPECT_EQ(a.dump().find(kUpstreamKey), std::string::npos) << a.dump().substr(0, 300);
      if (a.contains("body_b64")) {
        EXPECT_EQ(base::base64Decode(a["body_b64"].get<std::string>()).value().find(kUpstreamKey), std::string::npos);
      }
      if (a.contains("data_b64")) {
        EXPECT_EQ(base::base64Decode(a["data_b64"].get<std::string>()).value().find(kUpstreamKey), std::string::npos);
      }
    }
  }

  std::string body(size_t i = 0) { return base::base64Decode(sent.at(i)["body_b64"].get<std::string>()).value(); }

  base::TempDir dir;
  std::unique_ptr<base::HttpPeer> peer;
  std::shared_ptr<memorySealKeys> seal = std::make_shared<memorySealKeys>();
  std::shared_ptr<memoryStore> store = std::make_shared<memoryStore>();
  base::TimePoint clock = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::shared_ptr<vault> v;
  std::vector<json> sent;
  bool chunkRoad = false;
  int n = 0;
};

TEST_F(UpstreamTest, TheKeyEchoedBackIsReplacedAndTheAgentsHopHeadersNeverLeave) {
  auto req = request("/echo");
  req.headers = {{"range", "bytes=0-1"}, {"accept-encoding", "br"}, {"host", "evil.example"},
                 {"user-agent", "agent/1"}, {"x-trace", "t1"}};
  auto entry = run(req);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0]["ok"].get<bool>()) << sent[0].dump();
  EXPECT_EQ(sent[0]["status"], 200);
  EXPECT_GE(sent[0]["echo_redacted"].get<int>(), 1);
  EXPECT_EQ(entry.Outcome, "echo_redacted");
  expectNoKeyLeft();
  auto echoed = json::parse(body());
  std::map<std::string, std::string> got;
  for (const auto& h : echoed["headers"]) got[h[0].get<std::string>()] = h[1].get<std::string>();
  EXPECT_EQ(got["Authorization"], "Bearer [redacted]");
  EXPECT_EQ(got["User-Agent"], "agent/1");
  EXPECT_EQ(got["Accept-Encoding"], "gzip");
  EXPECT_EQ(got["X-Trace"], "t1");
  EXPECT_EQ(got.count("Range"), 0u);
  EXPECT_EQ(got["Host"], kHost);
}

TEST_F(UpstreamTest, WholeAnswersByShape) {
  const struct {
    std::string path;
    int status;          // 0: refused
    std::string code;    // refusal code
  } cases[] = {
      {"/shaped", 200, ""},
      {"/shaped?enc=gzip", 200, ""},
      {"/shaped?enc=identity", 200, ""},
      {"/shaped?enc=br", 0, "response_withheld"},
      {"/redirect?to=/elsewhere", 302, ""},
      {"/status/204", 204, ""},
      {"/large?size=8388608", 200, ""},
      {"/large?size=8388609", 0, "response_too_large"},
  };
  for (const auto& c : cases) {
    auto entry = run(request(c.path));
    ASSERT_EQ(sent.size(), 1u) << c.path;
    expectNoKeyLeft();
    if (c.status == 0) {
      EXPECT_FALSE(sent[0]["ok"].get<bool>()) << c.path;
      EXPECT_EQ(sent[0]["code"], c.code) << c.path;
      EXPECT_EQ(entry.Outcome, "refused:" + c.code) << c.path;
      continue;
    }
    ASSERT_TRUE(sent[0]["ok"].get<bool>()) << c.path << sent[0].dump().substr(0, 300);
    EXPECT_EQ(sent[0]["status"], c.status) << c.path;
    const auto& headers = sent[0]["headers"];
    for (const char* dropped : {"Set-Cookie", "Content-Length", "Content-Encoding", "Transfer-Encoding"}) {
      EXPECT_FALSE(headers.contains(dropped)) << c.path << " " << dropped;
    }
    if (c.path.starts_with("/shaped")) {
      EXPECT_EQ(body(), "Bearer [redacted] end") << c.path;
      EXPECT_EQ(headers["X-Echo"], "Bearer [redacted]") << c.path;
      EXPECT_EQ(sent[0]["echo_redacted"], 2) << c.path;
    }
    if (c.status == 302) {
      EXPECT_EQ(headers["Location"], "/elsewhere");
    }
    if (c.path == "/large?size=8388608") {
      EXPECT_EQ(body().size(), 8388608u);
      EXPECT_EQ(sent[0]["echo_redacted"], 0);
      EXPECT_EQ(entry.Outcome, "ok");
    }
  }
}

TEST_F(UpstreamTest, AStreamCatchesAKeySplitAcrossReadsAndNumbersItsChunks) {
  for (const auto& [enc, road] : {std::pair{"", false}, {"gzip", false}, {"", true}, {"gzip", true}}) {
    chunkRoad = road;
    auto entry = run(request(std::string("/shaped?chunked=1&pad=16380&enc=") + enc, true));
    ASSERT_GE(sent.size(), 3u) << enc;
    expectNoKeyLeft();
    std::string all;
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["type"], "secret.http.chunk");
      EXPECT_EQ(sent[i]["seq"], i);
      all += base::base64Decode(sent[i]["data_b64"].get<std::string>()).value();
    }
    EXPECT_EQ(sent[0]["status"], 200);
    EXPECT_EQ(all, std::string(16380, 'x') + "Bearer [redacted] end") << enc;
    EXPECT_EQ(sent.back()["type"], "secret.http.end");
    EXPECT_EQ(sent.back()["echo_redacted"], 2);
    EXPECT_EQ(entry.Outcome, "echo_redacted");
  }
}

TEST_F(UpstreamTest, AStreamStopsPastItsLimitAfterTheChunksAlreadySent) {
  for (size_t size : {kMaxStreamAnswer, kMaxStreamAnswer + 1}) {
    chunkRoad = size == kMaxStreamAnswer;
    auto entry = run(request("/large?chunked=1&size=" + std::to_string(size), true));
    ASSERT_GE(sent.size(), 2u);
    size_t relayed = 0;
    for (const auto& a : sent) {
      if (a["type"] == "secret.http.chunk") relayed += base::base64Decode(a["data_b64"].get<std::string>()).value().size();
    }
    if (size == kMaxStreamAnswer) {
      EXPECT_EQ(sent.back()["type"], "secret.http.end");
      EXPECT_EQ(relayed, size);
      EXPECT_EQ(entry.Outcome, "ok");
    } else {
      EXPECT_EQ(sent.back()["code"], "response_too_large");
      EXPECT_EQ(sent.back()["error"], "the stream is over 32 MiB");
      EXPECT_EQ(entry.Outcome, "refused:response_too_large");
    }
  }
}

TEST_F(UpstreamTest, AStreamsFirstChunkLeavesWhenTheHeadersArrive) {
  // The upstream sends its headers, then nothing for two minutes.
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<json> got;
  auto ctx = base::withCancel(base::background());
  std::thread call([&] {
    serveSecretHTTP(*v, ctx.context.get(),
                    [&](json a) {
                      std::lock_guard lock(mu);
                      got.push_back(std::move(a));
                      arrived.notify_all();
                    },
                    [] { return true; }, request("/headers_then_wait?seconds=120", true));
  });
  {
    std::unique_lock lock(mu);
    // Far below the upstream's wait, far above a loaded machine's delays.
    EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(60), [&] { return !got.empty(); }));
  }
  ctx.cancel();
  call.join();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0]["type"], "secret.http.chunk");
  EXPECT_EQ(got[0]["seq"], 0);
  EXPECT_EQ(got[0]["data_b64"], "");
  EXPECT_EQ(got[0]["status"], 200);
  EXPECT_EQ(got[0]["headers"]["X-Peer"], "waiting");
}

TEST_F(UpstreamTest, AStreamsChunksLeaveWhileTheUpstreamPauses) {
  // The upstream sends the start of its body, then nothing for a minute: the
  // chunks made of it go out without waiting for more.
  std::mutex mu;
  std::condition_variable arrived;
  size_t relayed = 0;
  auto ctx = base::withCancel(base::background());
  std::thread call([&] {
    serveSecretHTTP(
        *v, ctx.context.get(), [](json) {}, [] { return true; }, request("/stall_body", true),
        [&](std::span<const vaultChunk> chunks) {
          std::lock_guard lock(mu);
          for (const vaultChunk& c : chunks) relayed += c.data.size();
          arrived.notify_all();
        });
  });
  {
    std::unique_lock lock(mu);
    // Far below the upstream's wait, far above a loaded machine's delays.
    EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return relayed > 0; }));
  }
  ctx.cancel();
  call.join();
}

TEST_F(UpstreamTest, NoCopyOfTheKeyIsFreedUnwiped) {
  // The upstream's answer does not echo the key, so every copy of it in this
  // process is one the call made.
  for (const char* scheme : {"bearer", "basic", "header:x-api-key", "query:api_key"}) {
    ASSERT_TRUE(v->index->update(id, [&](vaultRecord& r) {
      r.Scheme = scheme;
      r.Username = "me";
    }).has_value());
    gFreedWithKey = 0;
    gWatchedKey = &kUpstreamKey;
    auto entry = run(request("/status/204"));
    gWatchedKey = nullptr;
    ASSERT_EQ(sent.size(), 1u) << scheme;
    EXPECT_EQ(sent[0]["status"], 204) << scheme << sent[0].dump();
    EXPECT_EQ(gFreedWithKey.load(), 0) << scheme;
  }
}

TEST_F(UpstreamTest, ALaneWithNoRoomGetsNothingMore) {
  auto entry = run(request("/shaped?chunked=1", true), [] { return false; });
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(entry.Outcome, "refused:connection_closed");
}

TEST_F(UpstreamTest, TheRealGuardNeverDialsThisComputerAndGivesTheUseBack) {
  ASSERT_TRUE(v->index->update(id, [](vaultRecord& r) { r.Limits.PerMinute = 1; }).has_value());
  v->upstream.judge = vaultPublicIP;
  for (int i = 0; i < 2; ++i) {
    auto entry = run(request("/echo"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["code"], "host_not_allowed") << sent[0].dump();
    EXPECT_EQ(sent[0]["error"], "the host resolves to an address that is never called");
  }
  // Both refused calls gave their use back, so the one use a minute is still free.
  v->upstream.judge = [](std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; };
  run(request("/echo"));
  EXPECT_TRUE(sent.at(0)["ok"].get<bool>()) << sent[0].dump();
  run(request("/echo"));
  EXPECT_EQ(sent.at(0)["code"], "rate_limited");
}

// A key's host that leads to this computer, where another user's program holds
// the port (the person's own server there being down), gets nothing: not the
// request with the key, not the TLS hello. Nobody's listener prints what it
// read before the connection closed.
TEST_F(UpstreamTest, NothingGoesToAnotherUsersListenerOnThisComputer) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testing_peers::OtherUserPeer other({"listen", "127.0.0.1", "0"});
  v->upstream.connectTo = {kHost + ":443:127.0.0.1:" + other.line()};
  auto entry = run(request("/echo"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["code"], "other_user_listens") << sent[0].dump();
  EXPECT_NE(sent[0]["error"].get<std::string>().find("another user holds the port"),
            std::string::npos)
      << sent[0].dump();
  EXPECT_EQ(other.line(), "got ");
}

// A listener of this computer whose queue is full drops every new connection
// attempt; the dial gives up at the upstream's connect time-out, as elsewhere,
// not after the kernel's own retries (about two minutes).
TEST_F(UpstreamTest, ADialToAFullListenerHereEndsAtTheConnectTimeout) {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
  // One connection waits in the queue, never taken: the queue is full.
  base::UniqueFd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  v->upstream.connectTo = {kHost + ":443:127.0.0.1:" + std::to_string(ntohs(at.sin_port))};
  const auto start = std::chrono::steady_clock::now();
  run(request("/echo"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].value("ok", false)) << sent[0].dump();
  EXPECT_LT(took, std::chrono::seconds(60)) << sent[0].dump();
}

TEST_F(UpstreamTest, AProxyInTheEnvironmentIsNeverUsed) {
  // A proxy that does not exist: using it would fail the call.
  base::setEnvForTest("https_proxy", "http://127.0.0.1:9");
  base::setEnvForTest("HTTPS_PROXY", "http://127.0.0.1:9");
  base::setEnvForTest("all_proxy", "http://127.0.0.1:9");
  run(request("/echo"));
  base::setEnvForTest("https_proxy", nullptr);
  base::setEnvForTest("HTTPS_PROXY", nullptr);
  base::setEnvForTest("all_proxy", nullptr);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["ok"].get<bool>()) << sent[0].dump();
}

// The upstream client as the program builds it (the real resolver, the real dial
// guard, the trust store the system's TLS reads), in a network and a file
// system view of their own: a public-looking address on the namespace's loopback
// device serves the key's host, /etc/hosts names it, and the trust store holds
// a local authority. Runs as a child started by the test below, under unshare.
constexpr char kNetnsChildEnv[] = "RIZODIV_VAULT_NETNS_CHILD";
constexpr char kPublicAddress[] = "1.2.3.4";
constexpr char kCABundle[] = "/etc/ssl/certs/ca-certificates.crt";

bool bindOver(const std::string& source, const char* target) {
  return ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

// The loopback device up, with the public address as an alias beside 127.0.0.1.
bool addPublicAddress() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  base::UniqueFd closer(fd);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) return false;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) return false;
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, kPublicAddress, &in->sin_addr);
  if (::ioctl(fd, SIOCSIFADDR, &alias) != 0) return false;
  alias.ifr_flags = IFF_UP;
  return ::ioctl(fd, SIOCSIFFLAGS, &alias) == 0;
}

TEST(VaultUpstreamNetnsChild, CallsThePublicHostAndRefusesLoopback) {
  if (std::getenv(kNetnsChildEnv) == nullptr) {
    GTEST_SKIP() << "runs only as the child of TheRealResolverGuardAndTrustStoreWorkTogether";
  }
  ASSERT_TRUE(addPublicAddress()) << std::strerror(errno);
  base::TempDir dir;
  base::writeFileContents(dir.join("hosts"), std::string(kPublicAddress) +
                                                 " upstream.example.com\n"
                                                 "127.0.0.1 loopback.example.com\n");
  ASSERT_TRUE(bindOver(dir.join("hosts"), "/etc/hosts")) << std::strerror(errno);
  auto started = base::HttpPeer::start(base::HttpPeer::Mode::kTls, kPublicAddress, 443);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto peer = std::move(*started);

  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  base::TimePoint clock = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  auto seal = std::make_shared<memorySealKeys>();
  auto store = std::make_shared<memoryStore>();
  store->keys[id] = kUpstreamKey;
  auto index = vaultIndex::load(dir.join("vault.json")).value();
  index->sealWith(seal);
  vaultRecord r;
  r.SecretID = id;
  r.Label = "Upstream key";
  r.Origin = kServiceOrigin;
  r.Scope.CompanyID = "co";
  r.AllowedHosts = {"upstream.example.com", "loopback.example.com"};
  r.Scheme = "bearer";
  ASSERT_TRUE(index->insert(r).has_value());
  int n = 0;
  // A vault of its own for each call, so no connection or TLS session is reused.
  auto call = [&](const std::string& host) {
    vault v(index, store, [&] { return clock; });
    const auto req = upstreamRequest("netns-" + std::to_string(++n), clock, id, "https://" + host + "/echo");
    std::vector<json> sent;
    serveSecretHTTP(v, base::background().get(), [&](json a) { sent.push_back(std::move(a)); },
                    [] { return true; }, req);
    EXPECT_EQ(sent.size(), 1u) << host;
    return sent.empty() ? json() : sent[0];
  };

  // The local authority in the trust store: the public host answers.
  ASSERT_TRUE(bindOver(peer->caFile(), kCABundle)) << std::strerror(errno);
  auto ok = call("upstream.example.com");
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["status"], 200) << ok.dump();
  // A name that resolves to this computer is never dialled.
  auto loopback = call("loopback.example.com");
  EXPECT_EQ(loopback["code"], "host_not_allowed") << loopback.dump();
  EXPECT_EQ(loopback["error"], "the host resolves to an address that is never called");

  // An authority that signed nothing the server shows: the call fails in TLS.
  ASSERT_EQ(::umount(kCABundle), 0);
  ASSERT_TRUE(bindOver(peer->otherCaFile(), kCABundle)) << std::strerror(errno);
  auto untrusted = call("upstream.example.com");
  EXPECT_EQ(untrusted["code"], "upstream_error") << untrusted.dump();
  EXPECT_EQ(untrusted.dump().find(kUpstreamKey), std::string::npos);
}

TEST(VaultUpstreamNetnsTest, TheRealResolverGuardAndTrustStoreWorkTogether) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  base::SpawnOptions o;
  o.argv = {"unshare", "--net", "--mount", "--propagation", "private"};
  // Another user gets the namespaces only inside a user namespace of its own.
  if (::geteuid() != 0) o.argv.push_back("--map-root-user");
  o.argv.insert(o.argv.end(),
                {exe, "--gtest_filter=VaultUpstreamNetnsChild.CallsThePublicHostAndRefusesLoopback"});
  std::vector<std::string> env = {std::string(kNetnsChildEnv) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  o.env = env;
  o.stdoutMode = base::StdioMode::kPipe;
  o.stderrMode = base::StdioMode::kPipe;
  auto r = base::runCapture(o, "", 1 << 20, 1 << 20, std::chrono::seconds(240));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  if (r->err.starts_with("unshare:")) GTEST_SKIP() << "no private namespaces here: " << r->err;
  EXPECT_TRUE(r->status.exited && r->status.code == 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out << r->err;
}

}  // namespace
}  // namespace rizodiv::vault
