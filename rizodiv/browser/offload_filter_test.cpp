#include "rizodiv/browser/offload_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "testing/log_capture.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

// A filter whose names resolve from a table and whose computer has the
// interface network 93.184.0.0/24 and the public address 151.101.1.1.
struct FilterFixture {
  base::ManualClock clock{base::TimePoint{} + 1000h};
  offloadFilter filter{clock};
  std::map<std::string, std::vector<std::string>> names = {
      {"example.com", {"8.8.8.8"}},
      {"both.example", {"8.8.8.8", "2606:4700::1"}},
      {"mixed.example", {"8.8.8.8", "10.0.0.1"}},
      {"mixed-reversed.example", {"10.0.0.1", "8.8.8.8"}},
      {"sixto4-private.example", {"2002:a00:1::1"}},
      {"sixto4-public.example", {"2002:808:808::1"}},
      {"nat64-public.example", {"64:ff9b::808:808"}},
      {"nat64-private.example", {"64:ff9b::c0a8:101"}},
      {"local-use.example", {"64:ff9b:1::808:808"}},
      {"mapped-loopback.example", {"::ffff:127.0.0.1"}},
      {"lan-neighbour.example", {"93.184.0.77"}},
      {"wan.example", {"151.101.1.1"}},
  };
  std::map<std::string, int> asked;

  FilterFixture() {
    filter.lookup = [this](const base::ContextPtr&,
                           const std::string& host) -> base::Result<std::vector<IpAddress>> {
      ++asked[host];
      auto it = names.find(host);
      if (it == names.end()) return base::fail("lookup " + host + ": no such host");
      std::vector<IpAddress> ips;
      for (const auto& text : it->second) ips.push_back(*IpAddress::parse(text));
      return ips;
    };
    filter.interfaceAddrs = []() -> base::Result<std::vector<IpNetwork>> {
      return std::vector<IpNetwork>{*IpNetwork::parse("93.184.0.10/24")};
    };
    filter.observed = [] { return std::string(" 151.101.1.1\n"); };
    filter.blocked = [](const std::string& url) {
      return url.starts_with("https://portal.nimbrook.test");
    };
  }
};

TEST(OffloadFilterTest, JudgesURLsByTheRulesInOrder) {
  struct Case {
    std::string url;
    bool topLevel;
    std::string reason;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"https://example.com/path?q=1", true, ""},
      {"http://both.example/", true, ""},
      {"", true, "bad_url"},
      {"https://example.com/" + std::string(8193 - 20, 'a'), true, "bad_url"},
      {"https://example.com/a b", true, "bad_url"},
      {"https://example.com/a\tb", true, "bad_url"},
      {"https://example.com\\@10.0.0.1/", true, "bad_url"},
      {"https://example.com/\x7f", true, "bad_url"},
      {"ftp://example.com/", true, "scheme"},
      {"about:blank", true, "scheme"},
      {"data:text/html,hi", true, "scheme"},
      {"data:text/html,hi", false, ""},
      {"blob:https://example.com/1234", false, ""},
      {"about:blank", false, ""},
      {"wss://example.com/socket", false, ""},
      {"wss://example.com/socket", true, "scheme"},
      {"file:///etc/passwd", false, "scheme"},
      {"https://portal.nimbrook.test/home", true, "own_interface"},
      {"https://user@example.com/", true, "credentials_in_url"},
      {"https://:@example.com/", true, "credentials_in_url"},
      {"https://ex\xc3\xa4mple.com/", true, "non_ascii_host"},
      {"http://[2606:4700::1]/", true, "ip_literal"},
      {"http://8.8.8.8/", true, "ip_literal"},
      {"http://10.0.0.1/", true, "ip_literal"},
      {"http://0x7f000001/", true, "numeric_host"},
      {"http://0x/", true, "numeric_host"},
      {"http://host.123/", true, "numeric_host"},
      {"http://intranet/", true, "single_label_host"},
      {"http://local/", true, "single_label_host"},
      {"http://printer.home.arpa/", true, "private_suffix"},
      {"http://app.localhost/", true, "private_suffix"},
      {"http://nas.lan/", true, "private_suffix"},
      {"http://missing.example/", true, "dns_failed"},
      {"http://mixed.example/", true, "private_address"},
      {"http://mixed-reversed.example/", true, "private_address"},
      {"http://sixto4-private.example/", true, "private_address"},
      {"http://sixto4-public.example/", true, ""},
      {"http://nat64-public.example/", true, ""},
      {"http://nat64-private.example/", true, "private_address"},
      {"http://local-use.example/", true, "private_address"},
      {"http://mapped-loopback.example/", true, "private_address"},
      {"http://lan-neighbour.example/", true, "own_network"},
      {"http://wan.example/", true, "own_wan_address"},
  };
  FilterFixture f;
  for (const auto& c : cases) {
    auto [allowed, reason] = f.filter.check(base::background(), c.url, c.topLevel);
    EXPECT_EQ(allowed, c.reason.empty()) << c.url;
    EXPECT_EQ(reason, c.reason) << c.url;
  }
  // Names refused before resolution were never looked up.
  EXPECT_EQ(f.asked.count("printer.home.arpa"), 0u);
  EXPECT_EQ(f.asked.count("intranet"), 0u);
}

TEST(OffloadFilterTest, CachesVerdictsPerHostForHalfAMinuteRefusalsIncluded) {
  FilterFixture f;
  EXPECT_TRUE(f.filter.check(base::background(), "https://EXAMPLE.com./a", true).first);
  EXPECT_TRUE(f.filter.check(base::background(), "https://example.com/b", true).first);
  EXPECT_EQ(f.asked["example.com"], 1);

  EXPECT_EQ(f.filter.check(base::background(), "https://late.example/", true).second,
            "dns_failed");
  // The name appears; the refusal still stands until its half minute is over.
  f.names["late.example"] = {"8.8.4.4"};
  f.clock.advance(29s);
  EXPECT_EQ(f.filter.check(base::background(), "https://late.example/", true).second,
            "dns_failed");
  f.clock.advance(2s);
  EXPECT_TRUE(f.filter.check(base::background(), "https://late.example/", true).first);
  EXPECT_EQ(f.asked["late.example"], 2);

  auto [verdict, ips] = f.filter.hostInfo(base::background(), "example.com");
  EXPECT_TRUE(verdict.Allow);
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[0].toString(), "8.8.8.8");
}

TEST(OffloadFilterTest, ObservedAddressAndUnreadableInterfaces) {
  {
    FilterFixture f;
    f.filter.observed = [] { return std::string(); };
    EXPECT_TRUE(f.filter.check(base::background(), "http://wan.example/", true).first);
  }
  {
    FilterFixture f;
    f.filter.interfaceAddrs = []() -> base::Result<std::vector<IpNetwork>> {
      return base::fail("getifaddrs: no memory");
    };
    EXPECT_EQ(f.filter.check(base::background(), "http://example.com/", true).second,
              "interfaces_unknown");
  }
}

TEST(OffloadFilterTest, ReplacedVerdictStillNeedsAddresses) {
  FilterFixture f;
  f.filter.classify = [](const base::ContextPtr&, const std::string& host) {
    return offloadVerdict{host != "blocked.example", host == "blocked.example" ? "scheme" : ""};
  };
  auto [v1, ips1] = f.filter.hostInfo(base::background(), "127.0.0.1");
  EXPECT_TRUE(v1.Allow);
  ASSERT_EQ(ips1.size(), 1u);
  auto [v2, ips2] = f.filter.hostInfo(base::background(), "missing.example");
  EXPECT_FALSE(v2.Allow);
  EXPECT_EQ(v2.Reason, "dns_failed");
  EXPECT_EQ(f.filter.hostInfo(base::background(), "blocked.example").first.Reason, "scheme");
}

TEST(OffloadFilterTest, ASlowResolverRefusesWithinTheCheckLimit) {
  offloadFilter filter;  // real clock: the limit is real time
  filter.lookup = [](const base::ContextPtr& ctx,
                     const std::string&) -> base::Result<std::vector<IpAddress>> {
    ctx->wait();
    return base::fail(*ctx->err());
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(filter.check(base::background(), "https://slow.example/", true).second, "dns_failed");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 60s);
}

struct RecordingControl : offloadFetchControl {
  std::vector<std::string> continued, failed;
  base::Status Continue(const std::string& id) override {
    continued.push_back(id);
    return {};
  }
  base::Status Fail(const std::string& id) override {
    failed.push_back(id);
    return base::fail("tab gone");  // ignored by the filter
  }
};

TEST(OffloadFilterTest, AnswersPausedRequestsAndCountsRefusals) {
  FilterFixture f;
  testing_peers::LogCapture log;
  RecordingControl control;
  auto paused = [](const std::string& id, const std::string& url) {
    return nlohmann::json{{"requestId", id}, {"request", {{"url", url}}}};
  };
  f.filter.handlePaused(base::background(), paused("1", "https://example.com/app.js"), control);
  f.filter.handlePaused(base::background(), paused("2", "http://10.0.0.1/admin"), control);
  f.filter.handlePaused(base::background(), paused("3", "data:image/png;base64,AA=="), control);
  // A response pauses after its request passed: continued whatever its host.
  auto response = paused("4", "http://10.0.0.1/admin");
  response["responseStatusCode"] = 200;
  f.filter.handlePaused(base::background(), response, control);
  f.filter.handlePaused(base::background(), {{"requestId", "5"}}, control);

  EXPECT_EQ(control.continued, (std::vector<std::string>{"1", "3", "4"}));
  EXPECT_EQ(control.failed, (std::vector<std::string>{"2"}));
  EXPECT_EQ(f.filter.refused.load(), 1);
  EXPECT_TRUE(log.contains("browser offload: refused a request (ip_literal)"));
}

}  // namespace
}  // namespace rizodiv::browser
