#include "rizodiv/webhost/page_assets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace rizodiv::webhost {
namespace {

constexpr char kRoot[] = "testing/webhost/page/";
const std::vector<std::string> kNames = {"main.App.Edition", "main.App.Quick"};

TEST(ServeAssetTest, TheMainPageIsNotCachedAndCarriesTheRuntimeAheadOfItsScripts) {
  for (const char* path : {"/", "/index.html", "/?x=1", "/index.html#top"}) {
    AssetResponse r = serveAsset(kRoot, path, kNames);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.noCache) << path;
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    size_t bindings =
        r.body.find("window.__nimbrookBindings=[\"main.App.Edition\",\"main.App.Quick\"]");
    size_t runtime = r.body.find("window.runtime = {");
    size_t own = r.body.find("<script src=\"/js/page.js\">");
    ASSERT_NE(bindings, std::string::npos) << path;
    ASSERT_NE(runtime, std::string::npos) << path;
    ASSERT_NE(own, std::string::npos) << path;
    EXPECT_LT(bindings, runtime);
    EXPECT_LT(runtime, own);
  }
}

TEST(ServeAssetTest, OtherFilesAsStoredWithTheirTypeAndUnknownOnesAre404) {
  AssetResponse js = serveAsset(kRoot, "/js/page.js?v=2", kNames);
  EXPECT_EQ(js.status, 200);
  EXPECT_FALSE(js.noCache);
  EXPECT_EQ(js.contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body.find("__nimbrookBindings"), std::string::npos);
  EXPECT_NE(js.body.find("EventsOn('test:tick'"), std::string::npos);

  for (const char* path : {"/missing.css", "/js", "/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt",
                           "//etc/passwd", "/js/%00page.js"}) {
    EXPECT_EQ(serveAsset(kRoot, path, kNames).status, 404) << path;
  }
}

TEST(ContentTypeForTest, ChoosesByExtensionIgnoringCase) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/a.HTML", "text/html; charset=utf-8"},
               {"/css/app.css", "text/css; charset=utf-8"},
               {"/i18n/en.json", "application/json"},
               {"/img/logo.svg", "image/svg+xml"},
               {"/img/a.png", "image/png"},
               {"/font.woff2", "font/woff2"},
               {"/noext", "application/octet-stream"},
               {"/dir.png/file", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.path), c.type) << c.path;
}

TEST(PageScriptsTest, TextGoesInAsOneStringLiteralThatCannotEndTheScript) {
  std::string hostile = R"({"callbackid":"x","result":"</script><script>alert(1)</script>')\""})";
  std::string script = callResultScript(hostile);
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  const std::string head = "window.__nimbrook.callResult(";
  ASSERT_EQ(script.rfind(head, 0), 0u);
  std::string literal = script.substr(head.size(), script.size() - head.size() - 1);
  // A JSON string literal is a JS string literal; it reads back as the same text.
  EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), hostile);
}

TEST(PageScriptsTest, TheSignInScriptComparesAgainstTheStartOrigin) {
  std::string script = signInLinkScript(kStartOrigin);
  EXPECT_NE(script.find("var start = \"http://rizodiv.localhost\";"), std::string::npos);
  EXPECT_NE(script.find("'/api/auth/oauth/google'"), std::string::npos);
}

}  // namespace
}  // namespace rizodiv::webhost
