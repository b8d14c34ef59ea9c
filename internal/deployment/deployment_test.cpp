#include "internal/deployment/deployment.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "internal/deployment/inputs.h"

extern char** environ;

namespace deployment {
namespace {

using ::testing::ElementsAre;

constexpr char kBaseDomainError[] =
    "BASE_DOMAIN must be a DNS hostname without scheme, port or path";
constexpr char kSiteURLError[] = "SITE_URL must be an HTTPS origin";
constexpr char kUpdateBaseURLError[] =
    "RIZODIV_UPDATE_BASE_URL must be an HTTPS URL with a canonical download directory";
constexpr char kServerAliasesError[] = "RIZODIV_SERVER_ALIASES must contain DNS hostnames";

// Resolves with a valid base domain and no aliases, varying one URL.
base::Result<Config> resolveSite(std::string_view site) {
  std::vector<std::string> aliases;
  return Resolve("example.com", site, "", aliases);
}

base::Result<Config> resolveUpdate(std::string_view update) {
  std::vector<std::string> aliases;
  return Resolve("example.com", "", update, aliases);
}

TEST(LoadDeploymentTest, EmbeddedDefaultsDeriveSiteAndUpdateURLsFromBaseDomain) {
  auto config = loadDeployment(kEmbeddedDefaults, "", "", "", "");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->BaseDomain, "nimbrook.ai");
  EXPECT_EQ(config->SiteURL, "https://nimbrook.ai");
  EXPECT_EQ(config->UpdateBaseURL, "https://nimbrook.ai/downloads/nimbrook-rizodiv/");
  EXPECT_THAT(config->ServerAliases, ElementsAre("app.nimbrook.ai", "www.nimbrook.ai"));
}

TEST(LoadDeploymentTest, BuildValuesOverrideDefaultsFieldByField) {
  struct Case {
    std::string name;
    std::string baseDomain, siteURL, updateBaseURL, aliases;
    Config want;
  };
  const Case cases[] = {
      {"base domain carries into derived values and alias templates",
       "example.org",
       "",
       "",
       "",
       {"example.org",
        "https://example.org",
        "https://example.org/downloads/nimbrook-rizodiv/",
        {"app.example.org", "www.example.org"}}},
      {"override is trimmed and lower-cased by resolving, not by loading",
       "  Example.ORG\t",
       "",
       "",
       "",
       {"example.org",
        "https://example.org",
        "https://example.org/downloads/nimbrook-rizodiv/",
        {"app.example.org", "www.example.org"}}},
      {"site URL override also moves the derived update URL",
       "",
       "https://portal.example.org:8443/",
       "",
       "",
       {"nimbrook.ai",
        "https://portal.example.org:8443",
        "https://portal.example.org:8443/downloads/nimbrook-rizodiv/",
        {"app.nimbrook.ai", "www.nimbrook.ai"}}},
      {"update URL override",
       "",
       "",
       "https://cdn.example.net/rizodiv//",
       "",
       {"nimbrook.ai",
        "https://nimbrook.ai",
        "https://cdn.example.net/rizodiv/",
        {"app.nimbrook.ai", "www.nimbrook.ai"}}},
      {"a dash means no aliases",
       "",
       "",
       "",
       "-",
       {"nimbrook.ai",
        "https://nimbrook.ai",
        "https://nimbrook.ai/downloads/nimbrook-rizodiv/",
        {}}},
      {"alias list is replaced, entries trimmed, lower-cased and expanded",
       "",
       "",
       "",
       "  Portal.Example.COM ,{base_domain}",
       {"nimbrook.ai",
        "https://nimbrook.ai",
        "https://nimbrook.ai/downloads/nimbrook-rizodiv/",
        {"portal.example.com", "nimbrook.ai"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config =
        loadDeployment(kEmbeddedDefaults, c.baseDomain, c.siteURL, c.updateBaseURL, c.aliases);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(*config, c.want);
  }
}

TEST(LoadDeploymentTest, BadBuildValueFailsWithRuleWrappedAsConfigurationError) {
  struct Case {
    std::string baseDomain, siteURL, updateBaseURL, aliases;
    std::string rule;
  };
  const Case cases[] = {
      {"nimbrook", "", "", "", kBaseDomainError},
      {"", "http://x", "", "", kSiteURLError},
      {"", "", "https://nimbrook.ai", "", kUpdateBaseURLError},
      // Every comma separates, so a trailing one leaves an empty entry.
      {"", "", "", "app.example.com,", kServerAliasesError},
      {"", "", "", "-,app.example.com", kServerAliasesError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto config =
        loadDeployment(kEmbeddedDefaults, c.baseDomain, c.siteURL, c.updateBaseURL, c.aliases);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "deployment configuration: " + c.rule);
    ASSERT_NE(config.error().cause(), nullptr);
    EXPECT_EQ(config.error().cause()->message(), c.rule);
  }
}

TEST(LoadDeploymentTest, RefusesDefaultsDocumentThatIsNotExactlyTheFourFields) {
  const std::string documents[] = {
      "",
      "{\"base_domain\": \"nimbrook.ai\",",
      "[]",
      R"({"base_domain": 7, "site_url": "", "update_base_url": "", "server_aliases": []})",
      R"({"base_domain": "a.com", "site_url": null, "update_base_url": "", "server_aliases": []})",
      R"({"base_domain": "a.com", "site_url": "", "update_base_url": "", "server_aliases": "x"})",
      R"({"base_domain": "a.com", "site_url": "", "update_base_url": "", "server_aliases": [1]})",
      R"({"base_domain": "a.com", "site_url": "", "update_base_url": ""})",
      R"({"base_domain": "a.com", "site_url": "", "update_base_url": "", "server_aliases": [],
          "site_ulr": "https://b.com"})",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    auto config = loadDeployment(document, "", "", "", "");
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().message(), ::testing::StartsWith("deployment defaults: "));
  }
}

TEST(ResolveTest, BaseDomainIsTrimmedLowerCasedAndMustBeAHostName) {
  struct Case {
    std::string input;
    std::optional<std::string> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {" \t Example.COM \n", "example.com"},
      {"\u00A0example.com\u3000", "example.com"},
      // KELVIN SIGN lower-cases to an ASCII "k".
      {"\u212Aey.example.com", "key.example.com"},
      {"", std::nullopt},
      {"example", std::nullopt},
      {"https://example.com", std::nullopt},
      {"example.com:443", std::nullopt},
      {"example.com/app", std::nullopt},
      {"ex ample.com", std::nullopt},
      {"\u00C9xample.com", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<std::string> aliases;
    auto config = Resolve(c.input, "", "", aliases);
    if (c.want) {
      ASSERT_TRUE(config.has_value()) << config.error().message();
      EXPECT_EQ(config->BaseDomain, *c.want);
      EXPECT_EQ(config->SiteURL, "https://" + *c.want);
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), kBaseDomainError);
    }
  }
}

TEST(ResolveTest, SiteURLMustBeAnHTTPSOrigin) {
  struct Case {
    std::string input;
    std::optional<std::string> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"https://portal.example.org", "https://portal.example.org"},
      {"https://portal.example.org///", "https://portal.example.org"},
      {"  https://portal.example.org/ \t", "https://portal.example.org"},
      // The scheme is compared once parsed; the text itself is kept as written.
      {"HTTPS://Portal.Example.org", "HTTPS://Portal.Example.org"},
      {"https://portal.example.org:8443", "https://portal.example.org:8443"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://localhost", "https://localhost"},
      {"https://portal.example.org/app", std::nullopt},
      {"https://portal.example.org/app/", std::nullopt},
      {"http://portal.example.org", std::nullopt},
      {"ftp://portal.example.org", std::nullopt},
      {"https://user@portal.example.org", std::nullopt},
      {"https://user:secret@portal.example.org", std::nullopt},
      {"https://@portal.example.org", std::nullopt},
      {"https://portal.example.org?x=1", std::nullopt},
      {"https://portal.example.org?", std::nullopt},
      {"https://portal.example.org/?", std::nullopt},
      {"https://portal.example.org#top", std::nullopt},
      {"https://portal.example.org#", std::nullopt},
      {"https://:8443", std::nullopt},
      {"https://", std::nullopt},
      {"https:portal.example.org", std::nullopt},
      {"portal.example.org", std::nullopt},
      {"https://portal.example.org:", std::nullopt},
      {"https://portal.example.org:99999", std::nullopt},
      {"https://portal.example.org:https", std::nullopt},
      {"https://portal example.org", std::nullopt},
      {"https://portal.example.org\n", "https://portal.example.org"},
      {"https://portal\t.example.org", std::nullopt},
      {"https://[::1", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto config = resolveSite(c.input);
    if (c.want) {
      ASSERT_TRUE(config.has_value()) << config.error().message();
      EXPECT_EQ(config->SiteURL, *c.want);
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), kSiteURLError);
    }
  }
}

TEST(ResolveTest, UpdateBaseURLMustBeACanonicalHTTPSDirectory) {
  struct Case {
    std::string input;
    std::optional<std::string> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"https://cdn.example.net/rizodiv", "https://cdn.example.net/rizodiv/"},
      {"https://cdn.example.net/rizodiv/", "https://cdn.example.net/rizodiv/"},
      {"https://cdn.example.net/rizodiv////", "https://cdn.example.net/rizodiv/"},
      {" https://cdn.example.net:8443/a/b-c/d_e.f~g/ ",
       "https://cdn.example.net:8443/a/b-c/d_e.f~g/"},
      {"https://cdn.example.net/a:b@c/", "https://cdn.example.net/a:b@c/"},
      {"https://cdn.example.net/it's(1)/", "https://cdn.example.net/it's(1)/"},
      {"https://cdn.example.net", std::nullopt},
      {"https://cdn.example.net/", std::nullopt},
      {"https://cdn.example.net/..", std::nullopt},
      {"https://cdn.example.net/a/../b", std::nullopt},
      {"https://cdn.example.net/a/./b", std::nullopt},
      {"https://cdn.example.net/a//b", std::nullopt},
      {"https://cdn.example.net/a/%2e%2e/b", std::nullopt},
      {"https://cdn.example.net/a%2Fb", std::nullopt},
      {"https://cdn.example.net/a%41", std::nullopt},
      {"https://cdn.example.net/a%zz", std::nullopt},
      {"https://cdn.example.net/a b", std::nullopt},
      {"https://cdn.example.net/\u00E9t\u00E9", std::nullopt},
      {"http://cdn.example.net/rizodiv", std::nullopt},
      {"https://user@cdn.example.net/rizodiv", std::nullopt},
      {"https://cdn.example.net/rizodiv?v=1", std::nullopt},
      {"https://cdn.example.net/rizodiv?", std::nullopt},
      {"https://cdn.example.net/rizodiv#x", std::nullopt},
      {"https:///rizodiv", std::nullopt},
      {"cdn.example.net/rizodiv", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto config = resolveUpdate(c.input);
    if (c.want) {
      ASSERT_TRUE(config.has_value()) << config.error().message();
      EXPECT_EQ(config->UpdateBaseURL, *c.want);
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), kUpdateBaseURLError);
    }
  }
}

TEST(ResolveTest, DerivedUpdateURLFollowsTheSiteURLAsWritten) {
  std::vector<std::string> aliases;
  auto config = Resolve("example.com", "HTTPS://Portal.Example.org:8443/", "", aliases);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->UpdateBaseURL, "HTTPS://Portal.Example.org:8443/downloads/nimbrook-rizodiv/");
}

TEST(ResolveTest, RewritesAliasesInPlace) {
  std::vector<std::string> aliases = {"  App.{base_domain} ", "{base_domain}",
                                      "MIRROR.example.net"};
  auto config = Resolve("Example.com", "", "", aliases);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_THAT(aliases, ElementsAre("app.example.com", "example.com", "mirror.example.net"));
  EXPECT_EQ(config->ServerAliases, aliases);
}

TEST(ResolveTest, RefusesAliasThatIsNotAHostName) {
  const std::string bad[] = {"",
                             "  ",
                             "portal",
                             "portal.{base_domain}.",
                             "1.2.3.4",
                             "-a.example.com",
                             "https://a.example.com",
                             "a.example.com:443"};
  for (const std::string& alias : bad) {
    SCOPED_TRACE(alias);
    std::vector<std::string> aliases = {"app.example.com", alias};
    auto config = Resolve("example.com", "", "", aliases);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), kServerAliasesError);
  }
}

TEST(ResolveTest, StopsAtTheFirstFailingRule) {
  std::vector<std::string> aliases = {"not a host"};
  auto config = Resolve("bad", "http://x", "http://y", aliases);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), kBaseDomainError);
  EXPECT_THAT(aliases, ElementsAre("not a host"));

  config = Resolve("example.com", "http://x", "http://y", aliases);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), kSiteURLError);

  config = Resolve("example.com", "", "http://y", aliases);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), kUpdateBaseURLError);
}

TEST(ValidDomainTest, AcceptsOnlyLowerCaseMultiLabelHostNames) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 labels of 63 bytes and 3 dots: 255 bytes; trimmed to exactly 253 and 254.
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  const std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a');
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"example.com", true},
      {"a.b", true},
      {"my-host.example-1.com", true},
      {"a--b.com", true},
      {"123.example.com", true},
      {label63 + ".com", true},
      {long253, true},
      {"example", false},
      {"", false},
      {".", false},
      {"1.2.3.4", false},
      {"::1", false},
      {"example..com", false},
      {".example.com", false},
      {"example.com.", false},
      {"-example.com", false},
      {"example-.com", false},
      {"example.-com", false},
      {"Example.com", false},
      {"example.COM", false},
      {"ex_ample.com", false},
      {"ex ample.com", false},
      {"\u00E9xample.com", false},
      {"example.com:443", false},
      {label64 + ".com", false},
      {long254, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validDomain(c.name), c.want);
  }
}

class NormalizeServerTest : public ::testing::Test {
 protected:
  static Config resolved(std::string_view siteURL) {
    std::vector<std::string> aliases = {"app.{base_domain}", "www.{base_domain}"};
    auto config = Resolve("nimbrook.ai", siteURL, "", aliases);
    EXPECT_TRUE(config.has_value());
    return config.value_or(Config{});
  }
};

TEST_F(NormalizeServerTest, MapsEverySpellingOfThisServerToTheSiteURL) {
  const Config derived = resolved("");
  const Config explicitSite = resolved("https://portal.example.org");
  struct Case {
    std::string server;
    std::string wantDerived;
    std::string wantExplicit;
  };
  const Case cases[] = {
      {"", "https://nimbrook.ai", "https://portal.example.org"},
      {"  \t ", "https://nimbrook.ai", "https://portal.example.org"},
      {"///", "https://nimbrook.ai", "https://portal.example.org"},
      {"nimbrook.ai", "https://nimbrook.ai", "https://portal.example.org"},
      {" NimBrook.AI// ", "https://nimbrook.ai", "https://portal.example.org"},
      {"app.nimbrook.ai", "https://nimbrook.ai", "https://portal.example.org"},
      {"https://APP.nimbrook.ai/", "https://nimbrook.ai", "https://portal.example.org"},
      {"HTTP://www.Nimbrook.ai///", "https://nimbrook.ai", "https://portal.example.org"},
      // Simple case folding: KELVIN SIGN matches "k", LONG S matches "s".
      {"https://app.nimbroo\u212A.ai", "https://nimbrook.ai", "https://portal.example.org"},
      {"http\u017F://app.nimbrook.ai", "https://nimbrook.ai", "https://portal.example.org"},
      // Only the bare base domain is matched, not an address built on it.
      {"https://nimbrook.ai", "https://nimbrook.ai", "https://nimbrook.ai"},
      {"https://Nimbrook.ai/", "https://Nimbrook.ai", "https://Nimbrook.ai"},
      {"http://nimbrook.ai", "http://nimbrook.ai", "http://nimbrook.ai"},
      {"https://portal.example.org/", "https://portal.example.org", "https://portal.example.org"},
      {" http://127.0.0.1:8080// ", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"app.nimbrook.ai:443", "app.nimbrook.ai:443", "app.nimbrook.ai:443"},
      {"ftp://app.nimbrook.ai", "ftp://app.nimbrook.ai", "ftp://app.nimbrook.ai"},
      {"api.nimbrook.ai", "api.nimbrook.ai", "api.nimbrook.ai"},
      {"nimbrook.a\u00EF", "nimbrook.a\u00EF", "nimbrook.a\u00EF"},
      {"\u212A", "\u212A", "\u212A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(derived.NormalizeServer(c.server), c.wantDerived);
    EXPECT_EQ(explicitSite.NormalizeServer(c.server), c.wantExplicit);
  }
}

TEST(CurrentTest, IsTheOneConfigurationLoadedFromTheBuildInputs) {
  const Config& current = Current();
  EXPECT_EQ(&current, &Current());
  auto expected = loadDeployment(kEmbeddedDefaults, kBuildValues.baseDomain, kBuildValues.siteURL,
                                 kBuildValues.updateBaseURL, kBuildValues.serverAliases);
  ASSERT_TRUE(expected.has_value()) << expected.error().message();
  EXPECT_EQ(current, *expected);
}

std::string readFile(const std::string& path) { return base::fileContents(path); }

TEST(EnsureDeploymentOrExitTest, BadBuildValueStopsTheProgramBeforeMain) {
  const base::TempDir dir;
  const std::string outPath = dir.join("deployment_probe_stdout");
  const std::string errPath = dir.join("deployment_probe_stderr");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char probe[] = DEPLOYMENT_BAD_VALUE_PROBE;
  char* argv[] = {probe, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, probe, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << "cannot start " << probe;

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(errPath), "deployment configuration: SITE_URL must be an HTTPS origin\n");
  EXPECT_EQ(readFile(outPath), "");
}

}  // namespace
}  // namespace deployment
