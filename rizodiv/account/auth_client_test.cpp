#include "rizodiv/account/auth_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/testing/http_peer.h"
#include "rizodiv/account/website_events.h"
#include "testing/fake_tokens.h"

namespace rizodiv::account {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(JsonPostTest, PostsTheBodyAsJsonTextAndSetsNothingElse) {
  base::HttpRequest request =
      jsonPost("https://portal.example.org/api/login", {{"email", "a@b.c"}, {"note", "<&>"}});
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://portal.example.org/api/login");
  EXPECT_EQ(request.headers, (base::HttpHeaders{{"Content-Type", "application/json"}}));
  EXPECT_EQ(request.body, R"({"email":"a@b.c","note":"\u003c\u0026\u003e"})");
  const base::HttpRequest plain;
  EXPECT_EQ(request.timeout, plain.timeout);
  EXPECT_EQ(request.proxy, plain.proxy);
  EXPECT_EQ(request.cancel, nullptr);

  // A body JSON text cannot hold is sent as an empty object.
  EXPECT_EQ(jsonPost("https://x.example", {{"n", std::nan("")}}).body, "{}");
}

TEST(SameAuthOriginTest, FollowsOnlyWithinTheOrigin) {
  struct Case {
    const char* from;
    const char* to;
    bool same;
  } cases[] = {
      {"https://a.example/x", "https://a.example/y", true},
      {"https://a.example/x", "https://A.EXAMPLE/y", true},
      {"https://a.example/x", "https://a.example:443/y", true},
      {"http://a.example/x", "http://a.example:80/y", true},
      {"https://a.example:8443/x", "https://a.example:08443/y", true},
      {"https://a.example/x", "http://a.example/y", false},
      {"https://a.example/x", "https://b.example/y", false},
      {"https://a.example/x", "https://a.example:8443/y", false},
      {"https://a.example/x", "https://user:pw@a.example/y", false},
      {"https://a.example/x", "https://user@a.example/y", false},
      {"https://a.example/x", "https://a.example.evil/y", false},
      {"https://a.example/x", "not a url %zz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameAuthOrigin(c.from, c.to), c.same) << c.from << " -> " << c.to;
  }
}

class AuthClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = base::HttpPeer::start();
    ASSERT_TRUE(peer) << peer.error().message();
    peer_ = std::move(*peer);
  }
  base::HttpRequest request(const std::string& path) {
    base::HttpRequest r;
    r.url = peer_->url(path);
    r.caFile = peer_->caFile();
    return r;
  }
  std::unique_ptr<base::HttpPeer> peer_;
};

TEST_F(AuthClientTest, NineRedirectsAreFollowedATenthFails) {
  auto nine = nativeAuthDo(request("/chain/9"));
  ASSERT_TRUE(nine) << nine.error().message();
  EXPECT_EQ(nine->status, 200);

  auto ten = nativeAuthDo(request("/chain/10?token=sekrit"));
  ASSERT_FALSE(ten);
  EXPECT_THAT(ten.error().message(), HasSubstr("Get \""));
  EXPECT_THAT(ten.error().message(), HasSubstr(": too many authentication redirects"));
  EXPECT_THAT(ten.error().message(), Not(HasSubstr("sekrit")));
}

TEST_F(AuthClientTest, RedirectToAnotherOriginIsTheAnswer) {
  auto response =
      nativeAuthDo(request("/redirect?code=302&to=" + peer_->otherOriginUrl("/echo")));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->location, peer_->otherOriginUrl("/echo"));
}

TEST(WebsiteEventsAccountKeyTest, NamesTheAccountNotTheToken) {
  using testing_peers::unsignedToken;
  const std::string a1 = unsignedToken(R"({"sub":"u1","jti":"1"})");
  const std::string a2 = unsignedToken(R"({"sub":"u1","jti":"2"})");
  const std::string b = unsignedToken(R"({"sub":"u2"})");
  const std::string server = "https://nimbrook.ai";
  EXPECT_EQ(websiteEventsAccountKey(server, a1), websiteEventsAccountKey(server, a2));
  EXPECT_NE(websiteEventsAccountKey(server, a1), websiteEventsAccountKey(server, b));
  EXPECT_NE(websiteEventsAccountKey(server, a1),
            websiteEventsAccountKey("https://other.example", a1));
  // Without a subject the whole token names it.
  EXPECT_NE(websiteEventsAccountKey(server, "x.y.z"), websiteEventsAccountKey(server, "x.y.w"));
  // SHA-256 of "https://nimbrook.ai" NUL "u1", in lower-case hex.
  EXPECT_EQ(websiteEventsAccountKey(server, a1),
            "14bdd8ca3afcee889f31e5c26818f492c2f82e6bf114ca618e36d6ae97663ca6");
}

}  // namespace
}  // namespace rizodiv::account
