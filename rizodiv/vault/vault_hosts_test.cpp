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

TEST(CheckPlacementTest, PlaceholdersAndPlacesTheKeyWouldTake) {
  const struct {
    const char* scheme;
    std::map<std::string, std::string> headers;
    std::string url;
    std::string body;
    const char* msg;  // empty: passes
  } cases[] = {
      {"bearer", {}, "https://a.example.com/", "", ""},
      {"bearer", {{" authorization ", "x"}}, "https://a.example.com/", "",
       "the request already sets Authorization"},
      {"basic", {{"AUTHORIZATION", "x"}}, "https://a.example.com/", "",
       "the request already sets Authorization"},
      {"header:X-Api-Key", {{"x-api-key", "1"}}, "https://a.example.com/", "",
       "the request already sets X-Api-Key"},
      {"header:X-Api-Key", {{"X-Other", "1"}}, "https://a.example.com/", "", ""},
      {"query:api_key", {}, "https://a.example.com/?API_KEY=1", "", "the request already sets ?api_key"},
      {"query:api_key", {}, "https://a.example.com/?a;api%5Fkey=2", "",
       "the request already sets ?api_key"},
      {"query:api_key", {}, "https://a.example.com/?api_keys=1", "", ""},
      {"query:", {}, "https://a.example.com/", "", "the request already sets ?"},
      {"cookie:x", {}, "https://a.example.com/", "", "unknown scheme cookie:x"},
      {"bearer", {}, "https://a.example.com/", "{\"k\": \"${api_key}\"}",
       "the request carries a placeholder for the key"},
      {"bearer", {}, "https://a.example.com/", "x=%2524%257B%2520TOKEN%2520%257D",
       "the request carries a placeholder for the key"},
      {"bearer", {}, "https://a.example.com/", "&#36;&lbrace;Secret&rcub;",
       "the request carries a placeholder for the key"},
      {"bearer", {}, "https://a.example.com/?q={{ credentials }}", "",
       "the request carries a placeholder for the key"},
      {"bearer", {{"X-Note", "{{password}}"}}, "https://a.example.com/", "",
       "the request carries a placeholder for the key"},
      {"bearer", {}, "https://a.example.com/", "{{ keyring }}", ""},
  };
  for (const auto& c : cases) {
    vaultRecord rec;
    rec.Scheme = c.scheme;
    secretHTTPRequest req;
    req.url = c.url;
    req.body = c.body;
    req.headers = c.headers;
    auto r = checkPlacement(req, rec);
    if (*c.msg == 0) {
      EXPECT_FALSE(r.has_value()) << c.scheme << " " << c.url << " " << c.body << ": " << r->Msg;
    } else {
      ASSERT_TRUE(r.has_value()) << c.scheme << " " << c.url << " " << c.body;
      EXPECT_EQ(*r, (vaultRefusal{"placement_refused", c.msg}));
    }
  }
}

TEST(CheckNoKeyMaterialTest, AKeyAlreadyInTheRequestInAnyShapeIsRefused) {
  const std::string key = "sk-live-4f1c9e7a2b3d";
  vaultRecord rec;
  rec.Username = "bob";
  const struct {
    const char* name;
    std::string url;
    std::string body;
    std::map<std::string, std::string> headers;
    bool refused;
  } cases[] = {
      {"clean", "https://a.example.com/x", "{\"q\": 1}", {{"Accept", "*/*"}}, false},
      {"in the body", "https://a.example.com/x", "k=sk-live-4f1c9e7a2b3d", {}, true},
      {"base64 in a header", "https://a.example.com/x", "", {{"X-K", "c2stbGl2ZS00ZjFjOWU3YTJiM2Q="}}, true},
      {"basic pair", "https://a.example.com/x", "", {{"Authorization", "Basic Ym9iOnNrLWxpdmUtNGYxYzllN2EyYjNk"}}, true},
      {"url-encoded in the URL", "https://a.example.com/x?k=sk%2Dlive%2D4f1c9e7a2b3d", "", {}, true},
      {"upper case without dashes", "https://a.example.com/x", "SKLIVE4F1C9E7A2B3D", {}, true},
      {"spread with dots", "https://a.example.com/x", "s.k.l.i.v.e.4.f.1.c.9.e.7.a.2.b.3.d", {}, true},
      {"as HTML references", "https://a.example.com/x", "&#115;&#x6B;live4f1c9e7a2b3d", {}, true},
  };
  for (const auto& c : cases) {
    secretHTTPRequest req;
    req.url = c.url;
    req.body = c.body;
    req.headers = c.headers;
    auto r = checkNoKeyMaterial(key, req, rec);
    EXPECT_EQ(r.has_value(), c.refused) << c.name;
    if (r) {
      EXPECT_EQ(*r, (vaultRefusal{"placement_refused", "the request already carries the key"}));
    }
  }
}

}  // namespace
}  // namespace rizodiv::vault
