#include "rizodiv/screen/protected_url.h"

#include <gtest/gtest.h>

namespace rizodiv::screen {
namespace {

TEST(ProtectedPortalURLTest, KnowsTheProgramsOwnAddresses) {
  const portalFacts facts{"rizodiv.localhost", "nimbrook.example", {"Edge.Nimbrook.Test."},
                          "https://api.service.test:8443", "http://127.0.0.1:5173"};
  const struct {
    std::string url;
    bool isProtected;
  } cases[] = {
      {"http://rizodiv.localhost/index.html", true},
      {"HTTPS://Sub.Rizodiv.Localhost.:9/x", true},
      {"http://notrizodiv.localhost/", false},
      {"http://localhost/", false},
      {"https://nimbrook.example/", true},
      {"https://portal.nimbrook.example./x", true},
      {"https://notnimbrook.example/", false},
      {"https://edge.nimbrook.test/", true},
      {"https://API.service.test/other", true},
      {"http://127.0.0.1:5173/settings", true},
      {"http://localhost:5173/", true},
      {"http://127.0.0.1:5174/", false},
      {"http://127.0.0.1/", false},
      // Other spellings of this computer and of the port reach the same portal.
      {"http://127.1:5173/", true},
      {"http://2130706433:5173/", true},
      {"http://0x7f.0.0.1:5173/", true},
      {"http://0177.0.0.1:5173/", true},
      {"http://127.0.0.1:05173/", true},
      {"http://[::1]:5173/", true},
      {"http://[0:0:0:0:0:0:0:1]:5173/", true},
      {"http://[::ffff:127.0.0.1]:5173/", true},
      {"http://[::ffff:7f00:1]:5173/", true},
      {"http://0.0.0.0:5173/", true},
      {"http://[::]:5173/", true},
      {"http://portal.localhost:5173/", true},
      {"http://10.0.0.1:5173/", false},
      {"http://[::ffff:10.0.0.1]:5173/", false},
      {"https://example.com/", false},
      {"::not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protectedPortalURLWith(c.url, facts), c.isProtected) << c.url;
  }
}

// A server on this computer is the service under every loopback name of its port,
// and nothing else on this computer is.
TEST(ProtectedPortalURLTest, AServerOnThisComputerIsItsPortUnderEveryLoopbackName) {
  const struct {
    std::string server, url;
    bool isProtected;
  } cases[] = {
      {"http://localhost:8080", "http://localhost:8080/app", true},
      {"http://localhost:8080", "http://127.0.0.1:8080/", true},
      {"http://localhost:8080", "http://127.1:8080/", true},
      {"http://localhost:8080", "http://0.0.0.0:8080/", true},
      {"http://localhost:8080", "http://[::1]:8080/", true},
      {"http://localhost:8080", "ws://127.0.0.1:8080/ws", true},
      {"http://localhost:8080", "http://127.0.0.1:41234/tok/a.html", false},
      {"http://localhost:8080", "http://localhost/", false},
      {"http://127.0.0.1:8080", "http://localhost:8080/", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:41234/tok/a.html", false},
      {"http://127.0.0.1:8080", "http://10.0.0.1:8080/", false},
      {"http://localhost", "http://127.0.0.1:80/", true},
      {"http://localhost", "http://127.0.0.1:8080/", false},
      // A server elsewhere is its host on any port, as before.
      {"https://api.service.test:8443", "https://api.service.test/", true},
      {"https://api.service.test:8443", "http://127.0.0.1:8443/", false},
  };
  for (const auto& c : cases) {
    portalFacts facts;
    facts.serverURL = c.server;
    EXPECT_EQ(protectedPortalURLWith(c.url, facts), c.isProtected) << c.server << " " << c.url;
  }
}

TEST(ProtectedPortalURLTest, DefaultPortsAndMissingFacts) {
  portalFacts facts;
  facts.localPortal = "http://localhost";
  EXPECT_TRUE(protectedPortalURLWith("http://127.0.0.1:80/", facts));
  EXPECT_FALSE(protectedPortalURLWith("https://127.0.0.1/", facts));
  // Nothing known: nothing is protected.
  EXPECT_FALSE(protectedPortalURLWith("http://127.0.0.1/", portalFacts{}));
}

TEST(CanonicalHostTest, ReadsHostsAsABrowserDoes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Example.COM.", "example.com"}, {"127.1", "127.0.0.1"},       {"2130706433", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},         {"[::FFFF:127.0.0.1]", "::ffff:127.0.0.1"},
      {"256.1.1.1", "256.1.1.1"},      {"1.2.3.4.5", "1.2.3.4.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHost(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace rizodiv::screen
