#include "rizodiv/browser/static_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/testing/file_contents.h"
#include "base/testing/no_free_descriptor.h"
#include "base/testing/thread_count.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_gate.h"
#include "rizodiv/browser/loopback_get_testing.h"
#include "rizodiv/permissions/key_content.h"
#include "rizodiv/permissions/override_state.h"
#include "testing/app_fixture.h"
#include "testing/other_user.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Reply = loopback_testing::LoopbackReply;

Reply fetch(int port, const std::string& path, const std::string& host = "127.0.0.1") {
  return loopback_testing::loopbackGet(port, path, host);
}

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// The path part of a served address ("/<token>/...").
std::string pathOf(const std::string& url) { return url.substr(url.find('/', 7)); }

class StaticServerTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    shared_ = home + "/shared";
    put(shared_ + "/docs/a.html", "<p>page a</p>");
    put(shared_ + "/docs/b.txt", "text b");
    put(shared_ + "/docs/sub/c.txt", "deep c");
    put(shared_ + "/docs/.env", "SECRET=1");
    put(home + "/private/outside.txt", "not shared");
    fs::create_symlink(home + "/private/outside.txt", shared_ + "/docs/outlink.txt");
    fs::create_symlink(shared_ + "/docs/b.txt", shared_ + "/docs/inlink.txt");
    shareFolders({shared_});
  }
  void TearDown() override { closeStaticServers(); }
  staticServer start(const std::string& folder) {
    auto s = startStaticServer(
        folder, [this](const std::string& p) { return servable(*app_, p); },
        [this](std::string_view bytes) { return servableContent(*app_, bytes); });
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s.value_or(staticServer{});
  }
  std::string shared_;
};

// A request that arrives while the process has no descriptor to spare waits for one:
// the server does not stop serving over it.
TEST_F(StaticServerTest, RunningOutOfDescriptorsDoesNotEndTheServer) {
  auto s = start(shared_ + "/docs");
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    base::testing::NoFreeDescriptor none;
    ASSERT_TRUE(base::testing::connectTo(waiting, static_cast<uint16_t>(s.port)));
    std::this_thread::sleep_for(300ms);
  }
  ::close(waiting);
  EXPECT_EQ(fetch(s.port, "/" + s.token + "/b.txt").body, "text b");
}

// Connections that never send a request cost no thread each while they wait:
// a request beside a thousand of them is answered at once, and each is closed
// once its head is overdue.
TEST_F(StaticServerTest, SilentConnectionsHoldNoThreadEach) {
  base::testing::DescriptorRoom room(4096);
  const size_t count = std::min<size_t>(1000, (room.limit() - 300) / 2);
  ASSERT_GE(count, 400u) << "descriptor limit " << room.limit();
  auto s = start(shared_ + "/docs");
  ASSERT_EQ(fetch(s.port, "/" + s.token + "/b.txt").body, "text b");
  const size_t before = base::testing::threadCount();
  std::vector<int> silent;
  {
    base::testing::ThreadPeak peak;
    for (size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_TRUE(base::testing::connectTo(fd, static_cast<uint16_t>(s.port)));
      silent.push_back(fd);
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(s.port, "/" + s.token + "/b.txt").body, "text b");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(peak.peak(), before + 16) << count << " silent connections";
    std::cout << "threads: " << before << " before, at most " << peak.peak() << " with " << count
              << " silent connections\n";
  }
  // The head is due 15 s after the connection came.
  pollfd first{silent.front(), POLLIN, 0};
  EXPECT_EQ(::poll(&first, 1, 30000), 1);
  char byte;
  EXPECT_EQ(::recv(silent.front(), &byte, 1, MSG_DONTWAIT), 0);
  for (int fd : silent) ::close(fd);
}

// Another user of this computer who finds the port and the token gets nothing:
// the connection is closed unanswered, and the person is served as before.
TEST_F(StaticServerTest, AnotherUserIsNotServed) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto s = start(shared_ + "/docs");
  testing_peers::OtherUserPeer other(
      {"connect", std::to_string(s.port),
       "GET /" + s.token + "/b.txt HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n"});
  EXPECT_EQ(other.line(), "closed");
  EXPECT_EQ(fetch(s.port, "/" + s.token + "/b.txt").body, "text b");
}

TEST_F(StaticServerTest, ServesOnlyUnderItsTokenToLoopbackHostsAndOnlyServableFiles) {
  auto s = start(shared_ + "/docs");
  const std::string t = "/" + s.token;
  EXPECT_EQ(s.base(), "http://127.0.0.1:" + std::to_string(s.port) + t + "/");
  EXPECT_EQ(s.token.size(), 32u);
  struct Case {
    std::string path;
    std::string host;
    int status;
    std::string body;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {t + "/a.html", "127.0.0.1", 200, "<p>page a</p>"},
      {t + "/a.html", "localhost:" + std::to_string(s.port), 200, "<p>page a</p>"},
      {t + "/a.html", "[::1]:" + std::to_string(s.port), 200, "<p>page a</p>"},
      {t + "/a.html?x=1", "LOCALHOST", 200, "<p>page a</p>"},
      {t + "/sub/c.txt", "127.0.0.1", 200, "deep c"},
      {t + "/sub%2Fc.txt", "127.0.0.1", 200, "deep c"},
      {t + "/inlink.txt", "127.0.0.1", 200, "text b"},
      // Climbing is cleaned to the same name right under the served folder.
      {t + "/../../a.html", "127.0.0.1", 200, "<p>page a</p>"},
      {t + "/../../private/outside.txt", "127.0.0.1", 404, ""},
      {t + "/outlink.txt", "127.0.0.1", 404, ""},
      {t + "/.env", "127.0.0.1", 404, ""},
      {t + "/missing.txt", "127.0.0.1", 404, ""},
      // Without the token nothing is served, whatever the port.
      {"/a.html", "127.0.0.1", 404, ""},
      {"/" + std::string(32, '0') + "/a.html", "127.0.0.1", 404, ""},
      {t + "/a.html", "rebind.example", 403, "forbidden\n"},
      {t + "/a.html", "127.0.0.1.nip.io:" + std::to_string(s.port), 403, "forbidden\n"},
      {t + "/a.html", "", 403, "forbidden\n"},
      {t + "/sub", "127.0.0.1", 301, ""},
  };
  for (const auto& c : cases) {
    auto r = fetch(s.port, c.path, c.host);
    EXPECT_EQ(r.status, c.status) << c.path << " host " << c.host << "\n" << r.head;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  EXPECT_NE(fetch(s.port, t + "/a.html").head.find("Content-Type: text/html"), std::string::npos);

  // The listing names the servable entries only.
  auto listing = fetch(s.port, t + "/");
  EXPECT_EQ(listing.status, 200);
  for (const char* shown : {"a.html", "b.txt", "sub/", "inlink.txt"}) {
    EXPECT_NE(listing.body.find(std::string(">") + shown + "<"), std::string::npos) << shown;
  }
  for (const char* hidden : {".env", "outlink.txt"}) {
    EXPECT_EQ(listing.body.find(hidden), std::string::npos) << hidden << listing.body;
  }
}

TEST_F(StaticServerTest, AnswersByteRangesAndConditionalRequestsForCurl) {
  put(shared_ + "/docs/digits.txt", "0123456789");
  const struct timespec when[2] = {{1767323045, 0}, {1767323045, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (shared_ + "/docs/digits.txt").c_str(), when, 0), 0);
  auto s = start(shared_ + "/docs");
  const std::string url = s.base() + "digits.txt";
  const std::string at = "Fri, 02 Jan 2026 03:04:05 GMT";
  const std::string before = "Fri, 02 Jan 2026 03:04:04 GMT";
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
    std::string headLine;  // a header line the answer must carry, when not empty
  } cases[] = {
      {{}, 200, "0123456789", "Last-Modified: " + at},
      {{}, 200, "0123456789", "Accept-Ranges: bytes"},
      {{"Range: bytes=2-4"}, 206, "234", "Content-Range: bytes 2-4/10"},
      {{"Range: bytes=-3"}, 206, "789", "Content-Range: bytes 7-9/10"},
      {{"Range: bytes=7-"}, 206, "789", ""},
      {{"Range: bytes=8-100"}, 206, "89", "Content-Range: bytes 8-9/10"},
      {{"Range: bytes=20-30"}, 416, "", "Content-Range: bytes */10"},
      {{"Range: bytes=5-2"}, 416, "", ""},
      {{"Range: items=1-2"}, 416, "", ""},
      {{"Range: bytes=0-1,4-5"}, 200, "0123456789", ""},
      {{"If-Modified-Since: " + at}, 304, "", "Last-Modified: " + at},
      {{"If-Modified-Since: " + before}, 200, "0123456789", ""},
      {{"If-Modified-Since: not a date"}, 200, "0123456789", ""},
      {{"If-Unmodified-Since: " + before}, 412, "", ""},
      {{"If-Unmodified-Since: " + at}, 200, "0123456789", ""},
      {{"If-None-Match: *"}, 304, "", ""},
      {{"If-None-Match: \"abc\"", "If-Modified-Since: " + at}, 200, "0123456789", ""},
      {{"If-Match: \"abc\""}, 412, "", ""},
      {{"Range: bytes=0-0", "If-Range: " + at}, 206, "0", ""},
      {{"Range: bytes=0-0", "If-Range: " + before}, 200, "0123456789", ""},
      {{"Range: bytes=0-0", "If-Range: \"etag\""}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    base::SpawnOptions options;
    options.argv = {"curl", "-sS", "-i", "--max-time", "30"};
    for (const auto& h : c.headers) options.argv.insert(options.argv.end(), {"-H", h});
    options.argv.push_back(url);
    auto run = base::runCapture(options, "", 1 << 20, 1 << 16, 60s);
    ASSERT_TRUE(run) << run.error().message();
    const std::string& out = run->out;
    const size_t split = out.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << out << run->err;
    const std::string label = c.headers.empty() ? "plain" : c.headers.front();
    EXPECT_EQ(std::stoi(out.substr(9, 3)), c.status) << label << "\n" << out;
    if (c.status != 416) {
      EXPECT_EQ(out.substr(split + 4), c.body) << label;
    }
    if (!c.headLine.empty()) {
      EXPECT_NE(out.find(c.headLine + "\r\n"), std::string::npos) << label << "\n" << out;
    }
  }
}

// A private key is not served wherever it lies, unless the keys grant is open;
// what is served past its judged beginning arrives whole.
TEST_F(StaticServerTest, APrivateKeyIsServedOnlyUnderTheKeysGrant) {
  const std::string deploy = shared_ + "/docs/deploy";
  fs::create_directories(deploy);
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + deploy + "/deploy_key'").c_str()),
            0);
  std::string large;
  for (int i = 0; large.size() < (5 << 20) / 2; ++i) {
    large += "line " + std::to_string(i) + "\n";
  }
  put(deploy + "/large.txt", large);
  // A key after more than a window of text, and one that straddles the first
  // window's end.
  const std::string keyText = base::fileContents(deploy + "/deploy_key");
  std::string filler(3 << 20, 'x');
  for (size_t i = 99; i < filler.size(); i += 100) filler[i] = '\n';
  put(deploy + "/late.txt", filler + "\n" + keyText);
  put(deploy + "/straddle.txt", std::string(filler, 0, (1 << 20) - 100) + "\n" + keyText);
  auto s = start(shared_ + "/docs");
  const std::string t = "/" + s.token + "/deploy/";
  const std::string key = base::fileContents(deploy + "/deploy_key");

  auto refused = fetch(s.port, t + "deploy_key");
  EXPECT_EQ(refused.status, 403) << refused.head;
  EXPECT_EQ(refused.body.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(fetch(s.port, t + "deploy_key.pub").status, 200);
  EXPECT_EQ(fetch(s.port, t + "late.txt").status, 403);
  EXPECT_EQ(fetch(s.port, t + "straddle.txt").status, 403);
  auto whole = fetch(s.port, t + "large.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, large);

  app_->overrides->grant("ssh_keys", std::chrono::minutes(5));
  auto granted = fetch(s.port, t + "deploy_key");
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(granted.body, key);
}

TEST_F(StaticServerTest, ReusesAServerPerFolderAndKeepsAtMostEight) {
  auto first = start(shared_ + "/docs");
  EXPECT_EQ(start(shared_ + "/docs/").port, first.port);
  EXPECT_EQ(start(shared_ + "/docs").token, first.token);
  std::vector<staticServer> more;
  for (int i = 0; i < 8; ++i) {
    fs::create_directories(shared_ + "/f" + std::to_string(i));
    more.push_back(start(shared_ + "/f" + std::to_string(i)));
  }
  EXPECT_EQ(staticServerCount(), kMaxStaticServers);
  // The oldest went to make room.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = fetch(first.port, "/" + first.token + "/a.html").status == 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(fetch(more[0].port, "/" + more[0].token + "/").status, 200);

  auto refused = startStaticServer(shared_ + "/docs/a.html", {}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().hasErrno(EACCES)) << refused.error().message();
}

TEST_F(StaticServerTest, AFolderReplacedAfterStartIsNotServed) {
  auto s = start(shared_ + "/docs");
  fs::rename(shared_ + "/docs", shared_ + "/old-docs");
  put(shared_ + "/docs/a.html", "<p>impostor</p>");
  EXPECT_EQ(fetch(s.port, "/" + s.token + "/a.html").status, 404);
  auto again = start(shared_ + "/docs");
  EXPECT_NE(again.port, s.port);
  EXPECT_EQ(fetch(again.port, "/" + again.token + "/a.html").body, "<p>impostor</p>");
}

TEST_F(StaticServerTest, NavigationTargetsOfSharedFiles) {
  auto target = browserNavigateTarget(*app_, "file://" + shared_ + "/docs/sub/c.txt");
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_TRUE(target->starts_with("http://127.0.0.1:")) << *target;
  EXPECT_TRUE(target->ends_with("/docs/sub/c.txt")) << *target;
  const int port = std::stoi(target->substr(17));
  EXPECT_EQ(fetch(port, pathOf(*target)).body, "deep c");
  // Host and query play no part.
  EXPECT_EQ(browserNavigateTarget(*app_, "file://localhost" + shared_ + "/docs/sub/c.txt?x=1#y")
                .value_or(""),
            *target);
  auto outside = browserNavigateTarget(*app_, "file://" + home + "/private/outside.txt");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), home + "/private/outside.txt is outside the shared folders");
  EXPECT_EQ(browserNavigateTarget(*app_, "https://example.test/x").value_or(""),
            "https://example.test/x");
}

TEST_F(StaticServerTest, ReapsStagedFoldersOlderThanADay) {
  const std::string serve = nimbrookServeDir();
  EXPECT_EQ(serve, home + "/.nimbrook/serve");
  fs::create_directories(serve + "/old");
  fs::create_directories(serve + "/young");
  put(serve + "/old/index.html", "x");
  put(serve + "/plain.txt", "stays");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(serve + "/old", now - 25h);
  fs::last_write_time(serve + "/young", now - 23h);
  fs::last_write_time(serve + "/plain.txt", now - 100h);
  reapStagedContent();
  EXPECT_FALSE(fs::exists(serve + "/old"));
  EXPECT_TRUE(fs::exists(serve + "/young"));
  EXPECT_TRUE(fs::exists(serve + "/plain.txt"));
}

}  // namespace
}  // namespace rizodiv::browser
