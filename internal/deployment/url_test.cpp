#include "internal/deployment/url.h"

#include <gtest/gtest.h>

#include <string>

namespace deployment {
namespace {

TEST(ParseURLTest, SplitsTextIntoItsParts) {
  struct Case {
    std::string text;
    std::string scheme, opaque;
    bool hasUser;
    std::string hostname, port, path, rawPath, rawQuery;
    bool forceQuery, hasFragment;
  };
  const Case cases[] = {
      {"HTTPS://Example.com:8443/a/b?x=1#top", "https", "", false, "Example.com", "8443", "/a/b",
       "", "x=1", false, true},
      {"https://u:p@example.com", "https", "", true, "example.com", "", "", "", "", false, false},
      {"https://a@b@example.com/", "https", "", true, "example.com", "", "/", "", "", false, false},
      {"https://example.com/?", "https", "", false, "example.com", "", "/", "", "", true, false},
      {"https://example.com/??", "https", "", false, "example.com", "", "/", "", "?", false, false},
      {"https://[fe80::1%25eth0]:443/", "https", "", false, "fe80::1%eth0", "443", "/", "", "",
       false, false},
      {"https://%C3%A9.example/", "https", "", false, "\u00E9.example", "", "/", "", "", false,
       false},
      {"https://example.com/a%2Fb", "https", "", false, "example.com", "", "/a/b", "/a%2Fb", "",
       false, false},
      {"https://example.com/a b", "https", "", false, "example.com", "", "/a b", "/a b", "", false,
       false},
      {"https:example.com/x", "https", "example.com/x", false, "", "", "", "", "", false, false},
      {"https:///x", "https", "", false, "", "", "/x", "", "", false, false},
      {"//example.com/x", "", "", false, "example.com", "", "/x", "", "", false, false},
      {"example.com", "", "", false, "", "", "example.com", "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseURL(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->opaque, c.opaque);
    EXPECT_EQ(url->hasUser, c.hasUser);
    EXPECT_EQ(url->hostname, c.hostname);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->rawPath, c.rawPath);
    EXPECT_EQ(url->rawQuery, c.rawQuery);
    EXPECT_EQ(url->forceQuery, c.forceQuery);
    EXPECT_EQ(url->hasFragment, c.hasFragment);
  }
}

TEST(ParseURLTest, RefusesMalformedText) {
  const std::string cases[] = {
      "://example.com",              // missing scheme
      "https://exa\x01mple.com",     // control character
      "https://example.com\x7f",     // control character
      "https://example.com/%zz",     // bad escape in the path
      "https://example.com/%4",      // truncated escape
      "https://example.com#%zz",     // bad escape in the fragment
      "https://exa mple.com/",       // space in the host
      "https://exa%41mple.com/",     // escaped ASCII in the host
      "https://example.com:x/",      // port that is not a number
      "https://example.com:/",       // empty port
      "https://example.com:0/",      // port out of range
      "https://example.com:65536/",  // port out of range
      "https://[::1/",               // unclosed IPv6 literal
      "https://[example.com]/",      // bracketed text that is no IPv6 address
      "https://[::1]x/",             // junk after the literal
      "https://us er@example.com/",  // space in the user information
      "1http://x/",                  // no scheme: a colon in the first segment
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseURL(text).has_value());
  }
  EXPECT_TRUE(parseURL("a/b:c").has_value());
}

TEST(ParseURLTest, EscapedPathDiffersFromPathOnlyWhenThePathNeedsEscaping) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"https://x.example/a/b-c_d.e~f/", "/a/b-c_d.e~f/"},
      {"https://x.example/a:b@c$d&e+f,g;h=i/", "/a:b@c$d&e+f,g;h=i/"},
      // Kept as written: a valid spelling of the same path.
      {"https://x.example/it's(1)*!/", "/it's(1)*!/"},
      {"https://x.example/a%2Fb/", "/a%2Fb/"},
      {"https://x.example/%41/", "/%41/"},
      {"https://x.example/a b/", "/a%20b/"},
      {"https://x.example/\u00E9/", "/%C3%A9/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseURL(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->escapedPath(), c.escaped);
  }
}

TEST(CleanPathTest, ResolvesDotSegmentsAndDoubledSlashes) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"//abc//def//", "/abc/def"},
      {"/./abc/./", "/abc"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"abc/..", "."},
      {"abc/../..", ".."},
      {"/abc/..", "/"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"/a/b/../../c/", "/c"},
      {"../abc/../../def", "../../def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.want);
  }
}

}  // namespace
}  // namespace deployment
