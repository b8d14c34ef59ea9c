#include "base/devtools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace base {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The browser's end of a pipe connection, driven by the test: it reads what the
// client sent and writes what the test wants the browser to say.
class FakeBrowser {
 public:
  // Returns the client's transport.
  std::unique_ptr<PipeTransport> connect(size_t maxMessage = PipeTransport::kDefaultMaxMessage) {
    int toBrowser[2], fromBrowser[2];
    EXPECT_EQ(::pipe2(toBrowser, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromBrowser, O_CLOEXEC), 0);
    in_ = UniqueFd(toBrowser[0]);
    out_ = UniqueFd(fromBrowser[1]);
    return std::make_unique<PipeTransport>(UniqueFd(toBrowser[1]), UniqueFd(fromBrowser[0]),
                                           maxMessage);
  }

  // The next message the client sent.
  Json read() {
    std::string text;
    char c;
    while (::read(in_.get(), &c, 1) == 1) {
      if (c == '\0') return Json::parse(text);
      text.push_back(c);
    }
    return Json();
  }
  void writeRaw(std::string_view bytes) {
    ASSERT_EQ(::write(out_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void write(const Json& message) { writeRaw(message.dump() + std::string(1, '\0')); }
  void hangUp() { out_.reset(); }

 private:
  UniqueFd in_;
  UniqueFd out_;
};

TEST(DevToolsClientTest, SendsFlattenedSessionCommandsAndReturnsTheResult) {
  FakeBrowser browser;
  auto client = DevToolsClient::start(browser.connect());
  auto answer = std::async(std::launch::async, [&] {
    return client->call("Runtime.evaluate", {{"expression", "1+1"}}, "S1");
  });
  Json sent = browser.read();
  EXPECT_EQ(sent["method"], "Runtime.evaluate");
  EXPECT_EQ(sent["sessionId"], "S1");
  EXPECT_EQ(sent["params"]["expression"], "1+1");
  browser.write({{"id", sent["id"]}, {"sessionId", "S1"}, {"result", {{"value", 2}}}});
  auto r = answer.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["value"], 2);
}

TEST(DevToolsClientTest, BrowserErrorsAreTypedProtocolErrorsWithTheirCode) {
  FakeBrowser browser;
  auto client = DevToolsClient::start(browser.connect());
  auto answer = std::async(std::launch::async, [&] { return client->call("Target.attach"); });
  Json sent = browser.read();
  EXPECT_FALSE(sent.contains("sessionId"));
  browser.write({{"id", sent["id"]}, {"error", {{"code", -32602}, {"message", "No target"}}}});
  auto r = answer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kDevToolsProtocolError));
  EXPECT_FALSE(r.error().is(kDevToolsClosed));
  EXPECT_EQ(r.error().message(), "Target.attach: No target (-32602)");
}

TEST(DevToolsClientTest, ACommandWithoutAnswerEndsAtItsDeadlineOnTheInjectedClock) {
  ManualClock clock(TimePoint{});
  FakeBrowser browser;
  auto client = DevToolsClient::start(browser.connect(), clock);
  auto answer = std::async(std::launch::async, [&] {
    return client->call("Page.navigate", {{"url", "http://x.localhost/"}}, "", 5s);
  });
  browser.read();
  ASSERT_TRUE(clock.waitForTimers(1, 5s));
  clock.advance(4s);
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  auto r = answer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kDevToolsTimeout));
  // The late answer is dropped, and the connection goes on.
  browser.write({{"id", 1}, {"result", Json::object()}});
  auto next = std::async(std::launch::async, [&] { return client->call("Browser.getVersion"); });
  Json sent = browser.read();
  browser.write({{"id", sent["id"]}, {"result", {{"product", "Chrome"}}}});
  ASSERT_TRUE(next.get().has_value());
}

TEST(DevToolsClientTest, ABlockedHandlerHoldsUpOnlyItsOwnSession) {
  FakeBrowser browser;
  auto client = DevToolsClient::start(browser.connect());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> seen;
  client->on("Page.loadEventFired", "A", [&](const Json& p, const std::string& s) {
    released.wait();
    std::lock_guard lock(mu);
    seen.push_back(s + p["n"].dump());
  });
  std::promise<void> bSeen;
  int bCount = 0;
  client->on("", "B", [&](const Json& p, const std::string& s) {
    std::lock_guard lock(mu);
    seen.push_back(s + p["n"].dump());
    if (++bCount == 2) bSeen.set_value();
  });
  browser.write({{"method", "Page.loadEventFired"}, {"sessionId", "A"}, {"params", {{"n", 1}}}});
  browser.write({{"method", "Page.loadEventFired"}, {"sessionId", "A"}, {"params", {{"n", 2}}}});
  browser.write({{"method", "Page.frameNavigated"}, {"sessionId", "B"}, {"params", {{"n", 3}}}});
  browser.write({{"method", "Page.loadEventFired"}, {"sessionId", "B"}, {"params", {{"n", 4}}}});
  // Session B's events and a command's answer arrive while A's handler is stuck.
  ASSERT_EQ(bSeen.get_future().wait_for(5s), std::future_status::ready);
  auto answer = std::async(std::launch::async, [&] { return client->call("Browser.getVersion"); });
  Json sent = browser.read();
  browser.write({{"id", sent["id"]}, {"result", Json::object()}});
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  release.set_value();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() == 4) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"B3", "B4", "A1", "A2"}));
}

TEST(DevToolsClientTest, AsyncAnswersFollowTheEventsThatCameBeforeThem) {
  FakeBrowser browser;
  auto client = DevToolsClient::start(browser.connect());
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> done;
  client->on("Runtime.consoleAPICalled", "S", [&](const Json&, const std::string&) {
    std::lock_guard lock(mu);
    order.push_back("event");
  });
  client->callAsync("Runtime.evaluate", Json::object(), "S", [&](Result<Json> r) {
    std::lock_guard lock(mu);
    order.push_back(r ? "answer" : "error");
    done.set_value();
  });
  Json sent = browser.read();
  browser.write({{"method", "Runtime.consoleAPICalled"}, {"sessionId", "S"}, {"params", {}}});
  browser.write({{"id", sent["id"]}, {"sessionId", "S"}, {"result", Json::object()}});
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"event", "answer"}));
}

// A burst of commands leaves their memory freed in pieces the allocator keeps;
// it goes back once the browser has answered everything and nothing was sent for
// a quiet second, whether the burst came as one backlog or one command at a time
// (the window host delivers to the page one evaluation at a time). A few
// commands never cost a trim, and a busy browser is never trimmed under.
TEST(DevToolsClientTest, MemoryGoesBackOnceTheBrowserIsQuietAfterABurst) {
  static std::atomic<int> returned{0};
  auto* const real = internal::gReturnFreedMemory.exchange(+[] { ++returned; });
  struct Restore {
    void (*fn)();
    ~Restore() { internal::gReturnFreedMemory = fn; }
  } restore{real};
  constexpr size_t kBurst = DevToolsClient::kCallsWorthReturning;
  constexpr auto kQuiet = DevToolsClient::kQuietBeforeReturning;

  // `inFlight` commands are sent before the browser answers them.
  auto burst = [](FakeBrowser& browser, DevToolsClient& client, size_t commands, size_t inFlight) {
    for (size_t sent = 0; sent < commands;) {
      std::vector<Json> ids;
      std::promise<void> last;
      for (size_t i = 0; i < inFlight && sent < commands; ++i, ++sent) {
        DevToolsClient::ReplyHandler done;
        if (i + 1 == inFlight || sent + 1 == commands) done = [&](Result<Json>) { last.set_value(); };
        client.callAsync("Runtime.evaluate", {{"expression", "1"}}, "S", done);
        ids.push_back(browser.read()["id"]);
      }
      for (const Json& id : ids) browser.write({{"id", id}, {"sessionId", "S"}, {"result", {}}});
      ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
    }
  };
  struct Case {
    const char* name;
    size_t commands;
    size_t inFlight;
    int returns;
  } cases[] = {{"a few (with the one below, one short of a burst)", kBurst - 2, 1, 0},
               {"a backlog", 3 * kBurst, 3 * kBurst, 1},
               {"one at a time", kBurst, 1, 1}};
  for (const Case& c : cases) {
    FakeBrowser browser;
    ManualClock clock(TimePoint{} + std::chrono::hours(1));
    auto client = DevToolsClient::start(browser.connect(), clock);
    returned = 0;
    burst(browser, *client, c.commands, c.inFlight);
    clock.advance(kQuiet / 2);
    EXPECT_EQ(returned.load(), 0) << c.name << ": not quiet long enough yet";
    // One more command before the quiet second is over puts the return off.
    burst(browser, *client, 1, 1);
    clock.advance(kQuiet - std::chrono::milliseconds(1));
    EXPECT_EQ(returned.load(), 0) << c.name;
    clock.advance(std::chrono::milliseconds(2));
    EXPECT_EQ(returned.load(), c.returns) << c.name;
    // Once back, the memory is not given back again without a new burst.
    clock.advance(10 * kQuiet);
    EXPECT_EQ(returned.load(), c.returns) << c.name;
  }
}

TEST(DevToolsClientTest, BrowserGoneEndsPendingCommandsAndLaterOnesAndTellsOnce) {
  FakeBrowser browser;
  auto client = DevToolsClient::start(browser.connect());
  std::promise<std::string> closedWith;
  client->onClosed([&](const Error& e) { closedWith.set_value(e.message()); });
  auto answer = std::async(std::launch::async, [&] { return client->call("Browser.getVersion"); });
  browser.read();
  browser.hangUp();
  auto r = answer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kDevToolsClosed));
  auto f = closedWith.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(f.get().find("closed"), std::string::npos);
  EXPECT_TRUE(client->closed());
  auto later = client->call("Browser.getVersion");
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().is(kDevToolsClosed));
}

TEST(PipeTransportTest, SplitsAndJoinsMessagesAcrossReads) {
  FakeBrowser browser;
  auto transport = browser.connect();
  browser.writeRaw(std::string("{\"a\":1}\0{\"b\"", 12));
  auto first = transport->receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "{\"a\":1}");
  browser.writeRaw(std::string(":2}\0", 4));
  auto second = transport->receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "{\"b\":2}");
}

TEST(PipeTransportTest, RefusesAMessageOverTheLimit) {
  FakeBrowser browser;
  auto transport = browser.connect(/*maxMessage=*/16);
  browser.writeRaw(std::string(40, 'x'));
  auto r = transport->receive();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kDevToolsClosed));
}

TEST(PipeTransportTest, CloseWakesABlockedReceive) {
  FakeBrowser browser;
  auto transport = browser.connect();
  auto r = std::async(std::launch::async, [&] { return transport->receive(); });
  EXPECT_EQ(r.wait_for(50ms), std::future_status::timeout);
  transport->close();
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(r.get().has_value());
}

// A browser that has ended closed its end of the pipe: a command written to it
// fails, and the program (whose SIGPIPE is left at its default) lives on.
TEST(PipeTransportTest, WritingToABrowserThatHasGoneFailsAndKillsNothing) {
  int toBrowser[2], fromBrowser[2];
  ASSERT_EQ(::pipe2(toBrowser, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromBrowser, O_CLOEXEC), 0);
  ::close(toBrowser[0]);
  ::close(fromBrowser[1]);
  PipeTransport transport{UniqueFd(toBrowser[1]), UniqueFd(fromBrowser[0])};
  auto sent = transport.send("{\"id\":1}");
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().is(kDevToolsClosed));
}

}  // namespace
}  // namespace base
