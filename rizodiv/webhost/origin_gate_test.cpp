#include "rizodiv/webhost/origin_gate.h"

#include <gtest/gtest.h>

namespace rizodiv::webhost {
namespace {

struct GateCase {
  const char* base;
  const char* candidate;
  bool allowed;
};

class BindingOriginAllowedTest : public testing::TestWithParam<GateCase> {};

TEST_P(BindingOriginAllowedTest, DecidesBySchemeAndHostWithPort) {
  const GateCase& c = GetParam();
  EXPECT_EQ(bindingOriginAllowed(c.base, c.candidate), c.allowed) << c.candidate;
}

constexpr char kStart[] = "http://rizodiv.localhost/";

INSTANTIATE_TEST_SUITE_P(
    Cases, BindingOriginAllowedTest,
    testing::Values(GateCase{kStart, "http://rizodiv.localhost/", true},
                    GateCase{kStart, "http://rizodiv.localhost/frame.html?x=1#top", true},
                    GateCase{kStart, "HTTP://RIZODIV.LocalHost/", true},
                    GateCase{kStart, "http://rizodiv.localhost:8080/", false},
                    GateCase{kStart, "https://rizodiv.localhost/", false},
                    GateCase{kStart, "http://user@rizodiv.localhost/", false},
                    GateCase{kStart, "http://@rizodiv.localhost/", false},
                    GateCase{kStart, "http://rizodiv.localhost@evil.example/", false},
                    GateCase{kStart, "http://rizodiv.localhost.evil.example/", false},
                    GateCase{kStart, "http://evil.example/?http://rizodiv.localhost/", false},
                    GateCase{kStart, "about:blank", false}, GateCase{kStart, "about:srcdoc", false},
                    GateCase{kStart, "data:text/html,<p>hi</p>", false},
                    GateCase{kStart, "blob:http://rizodiv.localhost/0b9c", false},
                    GateCase{kStart, "javascript://rizodiv.localhost/%0aalert(1)", false},
                    GateCase{kStart, "http:///path", false}, GateCase{kStart, "", false},
                    GateCase{kStart, "rizodiv.localhost", false},
                    // The base itself must be a web origin with a host.
                    GateCase{"file:///index.html", "file:///index.html", false},
                    GateCase{"about:blank", "about:blank", false},
                    GateCase{"http://127.0.0.1:34115/", "http://127.0.0.1:34115/x", true},
                    GateCase{"http://127.0.0.1:34115/", "http://127.0.0.1/x", false}));

TEST(TrustedBridgeCallTest, NeedsBothTheTopDocumentAndTheCallingFrame) {
  const std::string app = "http://rizodiv.localhost/";
  const std::string portal = "https://portal.example/";
  EXPECT_TRUE(trustedBridgeCall(kStart, app, app + "frame.html"));
  EXPECT_FALSE(trustedBridgeCall(kStart, app, portal));
  EXPECT_FALSE(trustedBridgeCall(kStart, portal, app));
  EXPECT_FALSE(trustedBridgeCall(kStart, "", app));
  EXPECT_FALSE(trustedBridgeCall(kStart, app, ""));
}

TEST(OriginOfTest, GivesTheLowerCasedWebOriginOrNothing) {
  EXPECT_EQ(originOf("HTTPS://Portal.Example:8443/a?b"), "https://portal.example:8443");
  EXPECT_EQ(originOf("http://rizodiv.localhost"), "http://rizodiv.localhost");
  EXPECT_EQ(originOf("data:text/html,x"), "");
  EXPECT_EQ(originOf("http://u@host/"), "");
  EXPECT_EQ(originOf("ftp://host/"), "");
}

}  // namespace
}  // namespace rizodiv::webhost
