#include "rizodiv/vault/vault_hosts.h"

#include <gtest/gtest.h>

namespace rizodiv::vault {
namespace {

TEST(VaultAllowedEntryTest, WildcardsCoverOneLabelOverARealName) {
  const struct {
    const char* entry;
    const char* normal;
    bool valid;
  } cases[] = {
      {" API.Example.com. ", "api.example.com", true},
      {"*.example.com", "*.example.com", true},
      {"co.uk", "co.uk", true},
      {"*.co.uk", "*.co.uk", false},
      {"*.com", "*.com", false},
      {"*.*.example.com", "*.*.example.com", false},
      {"*", "*", false},
      {"localhost", "localhost", false},
      {"bücher.example", "bücher.example", false},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", true},
      {"1.2.3.4", "1.2.3.4", false},
      {"host.123", "host.123", false},
      {"-bad.example.com", "-bad.example.com", false},
  };
  for (const auto& c : cases) {
    auto [normal, valid] = vaultAllowedEntry(c.entry);
    EXPECT_EQ(normal, c.normal) << c.entry;
    EXPECT_EQ(valid, c.valid) << c.entry;
  }
}

TEST(CheckHostTest, OnlyHttpsOnTheStandardPortToAnAllowedNamedHost) {
  vaultRecord rec;
  rec.AllowedHosts = {"api.example.com", "*.svc.example.net", "xn--bcher-kva.example"};
  rec.PathDenylist = {"/admin/*", "api/keys/"};
  const std::string longHost = std::string(96, 'a') + ".com";
  const struct {
    std::string url;
    const char* msg;  // empty: allowed
  } cases[] = {
      {"https://api.example.com/v1", ""},
      {"HTTPS://API.EXAMPLE.COM/v1", ""},
      {"https://api.example.com:443/v1", ""},
      {"https://api.example.com./v1", ""},
      {"http://api.example.com/v1", "only an https URL to one of the key's hosts"},
      {"https://user:pw@api.example.com/v1", "only an https URL to one of the key's hosts"},
      {"https:///v1", "only an https URL to one of the key's hosts"},
      {"not a url", "only an https URL to one of the key's hosts"},
      {"https://api.example.com:8443/v1", "only the standard https port"},
      {"https://api.example.com:0443/v1", "only the standard https port"},
      {"https://[::1]/", "an IP address is never a key's host"},
      {"https://127.0.0.1/", "an IP address is never a key's host"},
      {"https://2130706433/", "an IP address is never a key's host"},
      {"https://0x7f.0.0.1/", "an IP address is never a key's host"},
      {"https://bücher.example/x", ""},
      {"https://a.svc.example.net/", ""},
      {"https://svc.example.net/", "svc.example.net is not one of this key's hosts"},
      {"https://a.b.svc.example.net/", "a.b.svc.example.net is not one of this key's hosts"},
      {"https://" + longHost + "/", ""},  // filled below
      {"https://api.example.com/Admin", "this path is denied for the key"},
      {"https://api.example.com/x/../admin/users", "this path is denied for the key"},
      {"https://api.example.com/api/keys", "this path is denied for the key"},
      {"https://api.example.com/api/keys/1", ""},
  };
  for (const auto& c : cases) {
    auto r = checkHost(c.url, rec);
    std::string want = c.msg;
    if (c.url.find(longHost) != std::string::npos) {
      want = std::string(80, 'a') + "… is not one of this key's hosts";
    }
    if (want.empty()) {
      EXPECT_FALSE(r.has_value()) << c.url << ": " << r->Msg;
    } else {
      ASSERT_TRUE(r.has_value()) << c.url;
      EXPECT_EQ(r->Code, "host_not_allowed");
      EXPECT_EQ(r->Msg, want) << c.url;
    }
  }
}

TEST(VaultPathDeniedTest, PrefixesAndSinglePaths) {
  const struct {
    const char* path;
    std::vector<std::string> deny;
    bool denied;
  } cases[] = {
      {"/admin", {"/admin/*"}, true},
      {"/admin/", {"/admin/*"}, true},
      {"/adm2", {"/adm*"}, true},
      {"/anything", {"*"}, true},
      {"/api/keys/", {"/api/keys"}, true},
      {"/api/keys/1", {"/api/keys"}, false},
      {"//API//keys", {"api/keys/"}, true},
      {"/public", {"", "  "}, false},
      {"/x", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(vaultPathDenied(c.path, c.deny), c.denied) << c.path;
}

}  // namespace
}  // namespace rizodiv::vault
