#include "rizodiv/account/claude_oauth.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing/no_free_descriptor.h"

namespace rizodiv::account {
namespace {

using namespace std::chrono_literals;

struct reply {
  int status = 0;
  std::string head, body;
  bool refused = false;  // nothing listened
};

// curl plays the person's browser.
reply fetch(const std::string& url, const std::vector<std::string>& extra = {}) {
  base::SpawnOptions options;
  options.argv = {"curl", "-sS", "-g", "-i", "--max-time", "30"};
  options.argv.insert(options.argv.end(), extra.begin(), extra.end());
  options.argv.push_back(url);
  auto run = base::runCapture(options, "", 1 << 20, 1 << 16, 60s);
  reply r;
  if (!run) return r;
  if (run->err.find("onnect") != std::string::npos) r.refused = true;
  const std::string& out = run->out;
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = out.substr(0, end);
  r.body = out.substr(end + 4);
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

std::string callback(int port, const std::string& query, const std::string& host = "127.0.0.1") {
  return "http://" + host + ":" + std::to_string(port) + "/callback" + query;
}

class ClaudeOAuthTest : public ::testing::Test {
 protected:
  std::shared_ptr<claudeOAuthListener> start(const std::string& lang = "en",
                                             std::chrono::milliseconds limit = kClaudeOAuthTimeLimit) {
    auto made = startClaudeOAuth(lang, limit, [this] { ++raised_; });
    EXPECT_TRUE(made) << made.error().message();
    started_.push_back(*made);
    return *made;
  }
  void TearDown() override {
    for (auto& l : started_) l->finish({}, true);
  }
  std::atomic<int> raised_{0};
  std::vector<std::shared_ptr<claudeOAuthListener>> started_;
};

TEST_F(ClaudeOAuthTest, OnlyTheArmedCallbackFinishesAndOnlyOnce) {
  auto l = start();
  const int port = l->port();
  auto waited = std::async(std::launch::async, [&] { return ClaudeOAuthWait(port); });

  // Nothing of these finishes the authorization.
  reply early = fetch(callback(port, "?state=s1&code=c0"));
  EXPECT_EQ(early.status, 400);
  EXPECT_NE(early.body.find("This is not the authorization Nimbrook is waiting for"), std::string::npos);
  reply post = fetch(callback(port, "?state=s1&code=c0"), {"-X", "POST"});
  EXPECT_EQ(post.status, 405);
  EXPECT_NE(post.head.find("Allow: GET"), std::string::npos) << post.head;
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(port) + "/other?state=s1&code=c0").status, 404);

  ASSERT_TRUE(ClaudeOAuthArm(port, "s1"));
  for (const char* query : {"?state=s2&code=c0", "?state=s&code=c0", "?state=s11&code=c0", "?code=c0",
                            "?state=s1", "?state=s1&code=&error="}) {
    reply r = fetch(callback(port, query));
    EXPECT_EQ(r.status, 400) << query;
  }
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(raised_, 0);

  reply good = fetch(callback(port, "?state=s1&code=the-code&state=other"));
  EXPECT_EQ(good.status, 200);
  EXPECT_NE(good.body.find("Claude authorization received"), std::string::npos);
  EXPECT_NE(good.body.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(good.head.find("Cache-Control: no-store"), std::string::npos) << good.head;
  EXPECT_NE(good.head.find("Referrer-Policy: no-referrer"), std::string::npos) << good.head;
  EXPECT_EQ(raised_, 1);
  auto got = waited.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (claudeOAuthResult{{"code", "the-code"}, {"state", "s1"}}));

  // A finished authorization answers a late wait but takes no second code, and
  // its listener closes within the grace.
  EXPECT_EQ(*ClaudeOAuthWait(port), *got);
  EXPECT_FALSE(ClaudeOAuthArm(port, "s1"));
  for (int i = 0; i < 100; ++i) {
    reply late = fetch(callback(port, "?state=s1&code=again"));
    if (late.status == 0) break;
    EXPECT_EQ(late.status, 400);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(fetch(callback(port, "?state=s1&code=again")).status, 0) << "the listener must close";
}

TEST_F(ClaudeOAuthTest, RefusalsAndCodesAreHandedBackAsTheProviderSentThem) {
  const std::string long300(300, 'e');
  struct {
    std::string query;
    int status;
    const char* page;
    claudeOAuthResult want;
  } cases[] = {
      {"&error=access_denied", 200, "Claude authorization was not given", {{"error", "access_denied"}}},
      {"&error=access_denied&code=c", 200, "Claude authorization received", {{"code", "c"}, {"state", "st"}}},
      {"&error=" + long300, 200, "Claude authorization was not given", {{"error", std::string(200, 'e')}}},
  };
  for (const auto& c : cases) {
    auto l = start();
    ASSERT_TRUE(l->arm("st"));
    reply r = fetch(callback(l->port(), "?state=st" + c.query));
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_NE(r.body.find(c.page), std::string::npos) << c.query;
    auto got = l->wait();
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(*got, c.want) << c.query;
  }
  EXPECT_EQ(raised_, 1) << "only a received code raises the window";
}

TEST_F(ClaudeOAuthTest, ANewListenCancelsTheOldOneWhichStopsAnswering) {
  auto first = start();
  const int oldPort = first->port();
  ASSERT_TRUE(ClaudeOAuthArm(oldPort, "a"));
  auto waited = std::async(std::launch::async, [&] { return first->wait(); });
  auto second = start();
  ASSERT_NE(second->port(), oldPort);

  auto got = waited.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kClaudeOAuthCancelled);
  auto arm = ClaudeOAuthArm(oldPort, "a");
  ASSERT_FALSE(arm);
  EXPECT_EQ(arm.error().message(), kClaudeOAuthNotCurrent);
  EXPECT_FALSE(ClaudeOAuthWait(oldPort));
  ClaudeOAuthCancel(oldPort);  // not current: nothing happens to the new one
  EXPECT_TRUE(ClaudeOAuthArm(second->port(), "b"));
  auto armEmpty = second->arm("");
  ASSERT_FALSE(armEmpty);
  EXPECT_EQ(armEmpty.error().message(), "empty state");

  reply old;
  for (int i = 0; i < 100; ++i) {
    old = fetch(callback(oldPort, "?state=a&code=c"));
    if (old.status == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(old.status, 0) << "the replaced listener must close";

  ClaudeOAuthCancel(second->port());
  auto cancelled = ClaudeOAuthWait(second->port());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), kClaudeOAuthCancelled);
}

TEST_F(ClaudeOAuthTest, TheTimeLimitFinishesWithTimeout) {
  auto l = start("en", 300ms);
  auto got = l->wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (claudeOAuthResult{{"error", "timeout"}}));
}

TEST_F(ClaudeOAuthTest, ThePageSpeaksRomanianOnlyForRo) {
  for (const auto& [lang, title, htmlLang] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"RO", "Aceasta nu este autorizarea pe care o așteaptă Nimbrook", "ro"},
           {"ro", "Aceasta nu este autorizarea pe care o așteaptă Nimbrook", "ro"},
           {"de", "This is not the authorization Nimbrook is waiting for", "en"}}) {
    auto l = start(lang);
    reply r = fetch(callback(l->port(), "?state=x&code=y"));
    EXPECT_EQ(r.status, 400) << lang;
    EXPECT_NE(r.body.find(title), std::string::npos) << lang << r.body;
    EXPECT_NE(r.body.find("<html lang=\"" + htmlLang + "\">"), std::string::npos) << lang;
  }
}

// A connection that comes in while the program has no descriptor to spare waits
// for one: the listener is not given up while the authorization still waits.
TEST_F(ClaudeOAuthTest, RunningOutOfDescriptorsDoesNotEndTheListener) {
  auto l = start();
  const int port = l->port();
  ASSERT_TRUE(ClaudeOAuthArm(port, "s1"));
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    base::testing::NoFreeDescriptor none;
    ASSERT_TRUE(base::testing::connectTo(waiting, static_cast<uint16_t>(port)));
    std::this_thread::sleep_for(300ms);
  }
  ::close(waiting);
  reply good = fetch(callback(port, "?state=s1&code=the-code"));
  ASSERT_EQ(good.status, 200);
  auto got = ClaudeOAuthWait(port);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (claudeOAuthResult{{"code", "the-code"}, {"state", "s1"}}));
}

TEST_F(ClaudeOAuthTest, TheIPv6LoopbackAnswersOnTheSamePortWhenItOpens) {
  auto l = start();
  if (!l->onIPv6()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(l->arm("six"));
  reply r = fetch(callback(l->port(), "?state=six&code=v6", "[::1]"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(l->wait()->at("code"), "v6");
}

}  // namespace
}  // namespace rizodiv::account
