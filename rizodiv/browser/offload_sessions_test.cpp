#include "rizodiv/browser/offload_sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/webhost/chromium_launch.h"
#include "testing/app_fixture.h"
#include "testing/log_capture.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

nlohmann::json requesterOf(const std::string& slug, const std::string& conversation) {
  return {{"kind", "agent"}, {"agent_slug", slug}, {"conversation_id", conversation}};
}

// Names ending in ".test" resolve to loopback and are allowed; every other name
// goes through the real rules with a small table of answers.
void useTestNames(offloadFilter& filter) {
  filter.classify = [](const base::ContextPtr&, const std::string& host) {
    if (host.ends_with(".test")) return offloadVerdict{true, ""};
    offloadFilter rules;
    rules.lookup = [](const base::ContextPtr&,
                      const std::string& name) -> base::Result<std::vector<IpAddress>> {
      if (name == "public.example") return std::vector{*IpAddress::parse("8.8.8.8")};
      if (name == "private.example") return std::vector{*IpAddress::parse("10.0.0.1")};
      return base::fail("no such host");
    };
    rules.interfaceAddrs = []() -> base::Result<std::vector<IpNetwork>> {
      return std::vector<IpNetwork>{};
    };
    return rules.classifyHost(base::background(), host).first;
  };
  filter.lookup = [](const base::ContextPtr&,
                     const std::string&) -> base::Result<std::vector<IpAddress>> {
    return std::vector{*IpAddress::parse("127.0.0.1")};
  };
}

// An offload tab that answers from a script of outcomes.
struct FakeTab : offloadTab {
  std::atomic<int> closed{0}, blanked{0};
  std::function<base::Result<offloadNav>(const std::string&)> onNavigate;
  std::function<base::Result<offloadText>(int64_t)> onRead;
  std::string page = "about:blank";
  void blank(const base::ContextPtr&) override {
    blanked++;
    page = "about:blank";
  }
  void close() override { closed++; }
  base::Result<offloadNav> navigate(const base::ContextPtr&, const std::string& url,
                                    bool) override {
    if (onNavigate) return onNavigate(url);
    page = url;
    return offloadNav{url, "Title of " + url, false};
  }
  base::Result<offloadText> readPage(const base::ContextPtr&, int64_t cap) override {
    if (onRead) return onRead(cap);
    std::string text = "héllo world";
    if (static_cast<int64_t>(text.size()) > cap) text.resize(static_cast<size_t>(cap));
    return offloadText{page, "T", text};
  }
};

struct PoolFixture {
  browserController controller;
  std::shared_ptr<offloadFilter> filter = controller.offload->filterFor(controller);
  base::ManualClock clock{base::TimePoint{} + 1000h};
  std::vector<std::shared_ptr<FakeTab>> opened;
  std::function<void(FakeTab&)> shape;

  PoolFixture() {
    useTestNames(*filter);
    auto& pool = *controller.offload;
    pool.clock = &clock;
    pool.open = [this](const std::shared_ptr<offloadFilter>&)
        -> base::Result<std::shared_ptr<offloadTab>> {
      auto tab = std::make_shared<FakeTab>();
      if (shape) shape(*tab);
      opened.push_back(tab);
      return tab;
    };
  }
  nlohmann::json run(const std::string& action, nlohmann::json cmd) {
    return runOffload(controller, action, cmd);
  }
  nlohmann::json navigate(const std::string& url, const std::string& conversation = "c1") {
    return run("local_browser_navigate", {{"url", url}, {"requester", requesterOf("a", conversation)}});
  }
};

TEST(OffloadLaneTest, RefusesBeforeOpeningAnyTab) {
  PoolFixture f;
  struct Case {
    nlohmann::json cmd;
    nlohmann::json want;
  };
  auto refusal = [](const std::string& code, const std::string& detail) {
    return nlohmann::json{{"ok", false}, {"error", code}, {"code", code}, {"detail", detail}};
  };
  const std::vector<Case> cases = {
      {{}, refusal("bad_request", "navigate requires url")},
      {{{"url", 7}}, refusal("bad_request", "navigate requires url")},
      {{{"url", "http://intranet/"}},
       refusal("url_not_allowed", "The offload lane opens public web pages only (single_label_host).")},
      {{{"url", "http://10.0.0.1/"}},
       refusal("url_not_allowed", "The offload lane opens public web pages only (ip_literal).")},
      {{{"url", "ftp://public.example/"}},
       refusal("url_not_allowed", "The offload lane opens public web pages only (scheme).")},
      {{{"url", "about:blank"}},
       refusal("url_not_allowed", "The offload lane opens public web pages only (scheme).")},
      {{{"url", "http://private.example/"}},
       refusal("url_not_allowed", "The offload lane opens public web pages only (private_address).")},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run("local_browser_navigate", c.cmd), c.want) << c.cmd;
  EXPECT_EQ(f.run("local_browser_read_page", {{"requester", requesterOf("a", "c1")}}),
            refusal("no_page", "No page is open in the offload lane for this conversation."));
  EXPECT_EQ(f.run("local_browser_screenshot", {}),
            refusal("offload_unsupported_action",
                    "local_browser_screenshot is not available in the offload lane."));
  EXPECT_TRUE(f.opened.empty());
}

TEST(OffloadLaneTest, KeepsOneTabPerConversationAndRefusesAFifth) {
  PoolFixture f;
  for (const char* c : {"c1", "c2", "c3", "c4"}) {
    EXPECT_EQ(f.navigate("https://public.example/" + std::string(c), c)["ok"], true);
  }
  EXPECT_EQ(f.navigate("https://public.example/again", "c1")["url"],
            "https://public.example/again");
  EXPECT_EQ(f.opened.size(), 4u);
  auto busy = f.navigate("https://public.example/", "c5");
  EXPECT_EQ(busy["code"], "offload_busy");
  EXPECT_EQ(busy["detail"], "Too many offloaded conversations are browsing on this computer.");
  EXPECT_EQ(f.opened.size(), 4u) << "no idle tab is evicted";

  // The same key reads what it opened; max_chars counts bytes.
  auto read = f.run("local_browser_read_page",
                    {{"requester", requesterOf("a", "c1")}, {"max_chars", 2.7}});
  EXPECT_EQ(read, (nlohmann::json{{"ok", true},
                                  {"url", "https://public.example/again"},
                                  {"title", "T"},
                                  {"text", "h\xc3"}}));
  EXPECT_EQ(f.run("local_browser_read_page", {{"requester", requesterOf("a", "c1")}, {"max_chars", 0.5}})["text"],
            "");

  // Idle tabs go after ten minutes, not before.
  f.clock.advance(9min);
  EXPECT_EQ(f.controller.offload->size(), 4u);
  f.clock.advance(2min);
  for (int i = 0; i < 200 && f.controller.offload->size() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.controller.offload->size(), 0u);
  for (auto& tab : f.opened) EXPECT_EQ(tab->closed.load(), 1);
  EXPECT_EQ(f.run("local_browser_read_page", {{"requester", requesterOf("a", "c1")}})["code"], "no_page");
}

TEST(OffloadLaneTest, FailedNavigationsBlankOrDropTheTab) {
  PoolFixture f;
  // A request refused while loading: blanked, kept.
  f.shape = [&](FakeTab& tab) {
    tab.onNavigate = [&](const std::string& url) -> base::Result<offloadNav> {
      if (url.ends_with("/redirect")) {
        f.filter->refused.fetch_add(1);
        return base::fail("navigation failed: net::ERR_BLOCKED_BY_CLIENT");
      }
      if (url.ends_with("/slow")) return base::fail("context deadline exceeded");
      if (url.ends_with("/broken")) return offloadNav{"chrome-error://chromewebdata/", "", false};
      if (url.ends_with("/away")) return offloadNav{"http://10.0.0.1/", "", false};
      if (url.ends_with("/file.zip")) return offloadNav{url, "", true};
      return offloadNav{url, "ok", false};
    };
  };
  auto redirected = f.navigate("https://public.example/redirect");
  EXPECT_EQ(redirected["code"], "url_not_allowed");
  EXPECT_EQ(redirected["detail"], "The page asked for an address the offload lane does not open.");
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.opened[0]->blanked.load(), 1);
  EXPECT_EQ(f.opened[0]->closed.load(), 0);

  EXPECT_EQ(f.navigate("https://public.example/broken")["code"], "navigate_failed");
  auto away = f.navigate("https://public.example/away");
  EXPECT_EQ(away["detail"], "The page ended up somewhere the offload lane does not open.");
  EXPECT_EQ(f.navigate("https://public.example/file.zip"),
            (nlohmann::json{{"ok", true}, {"download", true}, {"url", "https://public.example/file.zip"}}));
  EXPECT_EQ(f.opened.size(), 1u);

  auto slow = f.navigate("https://public.example/slow");
  EXPECT_EQ(slow["code"], "navigate_timeout");
  EXPECT_EQ(slow["detail"], "context deadline exceeded");
  EXPECT_EQ(f.opened[0]->closed.load(), 1) << "a plain failure closes the tab";
  EXPECT_EQ(f.navigate("https://public.example/")["ok"], true);
  EXPECT_EQ(f.opened.size(), 2u);

  f.controller.offload->closeAll();
  EXPECT_EQ(f.opened[1]->closed.load(), 1);
}

class OffloadEntryTest : public testing_peers::AppFixture {};

TEST_F(OffloadEntryTest, NoPromptCommandWithoutTheGrantClosesEveryOffloadTab) {
  App& app = *app_;
  {
    std::lock_guard lock(app.mu);
    app.browser = std::make_shared<browserController>();
    app.browser->app = &app;
  }
  auto tab = std::make_shared<FakeTab>();
  auto& pool = *app.browser->offload;
  useTestNames(*pool.filterFor(*app.browser));
  pool.open = [tab](const std::shared_ptr<offloadFilter>&)
      -> base::Result<std::shared_ptr<offloadTab>> { return tab; };
  app.overrides->grant("browser_control", clock_.now() + 1h, 3600);
  auto opened = executeBrowserInContext(app, base::background(),
                                        {{"action", "local_browser_navigate"},
                                         {"lane", "offload"},
                                         {"url", "https://public.example/"}});
  ASSERT_EQ(opened["ok"], true) << opened;
  EXPECT_EQ(pool.size(), 1u);
  // The grant ends; a no-prompt command is refused and takes the tab with it.
  app.overrides->revoke("browser_control");
  auto refused = executeBrowserInContext(
      app, base::background(), {{"action", "local_browser_read_page"}, {"no_prompt", true}});
  EXPECT_EQ(refused["code"], "grant_required_no_prompt");
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(tab->closed.load(), 1);
}

// --- In the agent's real browser ---

bool haveChromium() { return ::access(webhost::kChromiumBinary, X_OK) == 0; }

// A loopback web server with fixed answers per path.
class Site {
 public:
  explicit Site(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head += ch;
        const size_t sp = head.find(' ');
        const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        {
          std::lock_guard lock(mu_);
          paths_.push_back(path);
        }
        auto it = answers_.find(path);
        const std::string answer =
            it == answers_.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                 : it->second;
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        ::close(c);
      }
    });
  }
  ~Site() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  static std::string html(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  std::map<std::string, std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

class OffloadBrowserTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    if (!haveChromium()) GTEST_SKIP() << webhost::kChromiumBinary << " is not installed";
    AppFixture::SetUp();
    useOwnRuntimeFolder();
    {
      std::lock_guard lock(app_->mu);
      app_->browser = std::make_shared<browserController>();
      app_->browser->app = app_.get();
    }
    app_->browser->testHeadless = true;
    app_->browser->testProfileDir = home + "/test-profile";
    useTestNames(*app_->browser->offload->filterFor(*app_->browser));
    app_->overrides->grant("browser_control", clock_.now() + 1h, 3600);
  }
  void TearDown() override {
    if (app_) {
      app_->browser->Close();
      EXPECT_EQ(app_->browser->offload->proxy.refs(), 0);
    }
  }
  nlohmann::json run(nlohmann::json cmd) {
    cmd["lane"] = "offload";
    return executeBrowserInContext(*app_, base::background(), cmd);
  }
};

TEST_F(OffloadBrowserTest, OpensPagesOnlyThroughTheProxyWithoutWebRTC) {
  testing_peers::LogCapture log;
  Site site({
      {"/page.html",
       Site::html("<title>Offload page</title><body><p>rtc:<script>document.write("
                  "typeof RTCPeerConnection + '/' + typeof webkitRTCPeerConnection + '/' + "
                  "typeof RTCDataChannel)</script></p>"
                  "<img src='http://private.example/pixel.png'></body>")},
      {"/redirect", "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.1/\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n"},
  });
  // The site's name is one the system cannot resolve: only the proxy reaches it.
  const std::string base = "http://site.test:" + std::to_string(site.port());
  auto nav = run({{"action", "local_browser_navigate"},
                  {"url", base + "/page.html"},
                  {"requester", requesterOf("a", "c1")}});
  ASSERT_EQ(nav["ok"], true) << nav;
  EXPECT_EQ(nav["url"], base + "/page.html");
  EXPECT_EQ(nav["title"], "Offload page");

  auto read = run({{"action", "local_browser_read_page"}, {"requester", requesterOf("a", "c1")}});
  ASSERT_EQ(read["ok"], true) << read;
  EXPECT_NE(read["text"].get<std::string>().find("rtc:undefined/undefined/undefined"),
            std::string::npos)
      << read;
  // The agent's own tabs never saw the page.
  EXPECT_EQ(app_->browser->tabsOf("a"), std::vector<std::string>{});

  auto redirected = run({{"action", "local_browser_navigate"},
                         {"url", base + "/redirect"},
                         {"requester", requesterOf("a", "c1")}});
  EXPECT_EQ(redirected["code"], "url_not_allowed") << redirected;
  EXPECT_EQ(redirected["detail"], "The page asked for an address the offload lane does not open.");
  EXPECT_TRUE(log.contains("browser offload: refused a request (ip_literal)"));
  for (const auto& path : site.paths()) EXPECT_NE(path, "/pixel.png");
  EXPECT_EQ(app_->browser->offload->proxy.refs(), 1);
}

TEST_F(OffloadBrowserTest, WithoutInterceptionTheProxyStillRefuses) {
  testing_peers::LogCapture log;
  app_->browser->offload->noFetch = true;
  Site site({{"/page.html", Site::html("<title>t</title><img src='http://private.example/p.png'>"
                                       "<img src='http://127.0.0.1:18081/q.png'>")}});
  auto nav = run({{"action", "local_browser_navigate"},
                  {"url", "http://site.test:" + std::to_string(site.port()) + "/page.html"},
                  {"requester", requesterOf("b", "")}});
  ASSERT_EQ(nav["ok"], true) << nav;
  bool both = false;
  for (int i = 0; i < 200 && !both; ++i) {
    both = log.contains("browser offload: proxy refused a connection (private_address)") &&
           log.contains("browser offload: proxy refused a connection (ip_literal)");
    if (!both) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(both) << log.text();
}

}  // namespace
}  // namespace rizodiv::browser
