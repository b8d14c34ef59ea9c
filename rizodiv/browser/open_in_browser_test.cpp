#include "rizodiv/browser/open_in_browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "platform/opener.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/browser/loopback_get_testing.h"
#include "rizodiv/browser/static_server.h"
#include "testing/app_fixture.h"
#include "testing/forwarding_page.h"
#include "testing/recorder_program.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

nlohmann::json byAgent(const std::string& slug) {
  return {{"kind", "agent"}, {"agent_slug", slug}, {"conversation_id", "c"}};
}

// The body of GET `url` on loopback.
std::string bodyOf(const std::string& url) {
  const size_t portAt = url.find(':', 7) + 1;
  return loopback_testing::loopbackGet(std::stoi(url.substr(portAt)), url.substr(url.find('/', portAt))).body;
}

class OpenInBrowserTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    savedQuestion_ = browserOpenQuestion();
    savedOpener_ = openInDefaultBrowser();
    browserOpenQuestion() = [this](const webhost::RuntimeContextPtr&, const std::string& title,
                                   const std::string& message, const std::string& first,
                                   const std::string& second,
                                   const std::string& third) -> base::Result<int> {
      asked.push_back({title, message, first, second, third});
      if (answers.empty()) return base::fail("no window to ask in");
      const int next = answers.front();
      answers.erase(answers.begin());
      if (next < 0) return base::fail("no window to ask in");
      return next;
    };
    opener_ = std::make_unique<testing_peers::RecorderProgram>(tools_.path(), "xdg-open");
    openInDefaultBrowser() = [this](const std::string& address) -> base::Status {
      auto ran = platform::Opener(opener_->path()).open(address);
      if (!ran) return base::fail(ran.error());
      return {};
    };
    shared_ = home + "/shared";
    fs::create_directories(shared_ + "/site");
    std::ofstream(shared_ + "/site/page.html") << "<p>shared page</p>";
    std::ofstream(shared_ + "/site/data.csv") << "a,b";
    std::ofstream(shared_ + "/site/.env") << "SECRET=1";
    shareFolders({shared_});
  }
  void TearDown() override {
    browserOpenQuestion() = savedQuestion_;
    openInDefaultBrowser() = savedOpener_;
    closeStaticServers();
  }
  nlohmann::json open(nlohmann::json cmd) {
    if (!cmd.contains("requester")) cmd["requester"] = {{"kind", "user"}};
    return openInBrowserConsented(*app_, cmd);
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (const auto& call : opener_->calls()) {
      out.push_back(call.empty() ? "" : testing_peers::forwardedAddress(call[0]));
    }
    return out;
  }

  struct Question {
    std::string title, message, first, second, third;
  };
  std::vector<Question> asked;
  std::vector<int> answers;
  std::string shared_;

 private:
  base::TempDir tools_;
  std::unique_ptr<testing_peers::RecorderProgram> opener_;
  browserOpenQuestionFn savedQuestion_;
  std::function<base::Status(const std::string&)> savedOpener_;
};

TEST_F(OpenInBrowserTest, ConsentPerAgentWithRefusalMemoryAndSlidingWindows) {
  auto link = [](const std::string& slug, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json cmd = {{"path", "https://example.com/x"}, {"requester", byAgent(slug)}};
    for (auto& [k, v] : extra.items()) cmd[k] = v;
    return cmd;
  };
  // The person's own command needs no question.
  EXPECT_EQ(open({{"path", "https://example.com/mine"}})["ok"], true);
  EXPECT_TRUE(asked.empty());

  // Refused: remembered for 30 s without asking again.
  answers = {0};
  auto denied = open(link("ada"));
  EXPECT_EQ(denied, (nlohmann::json{{"ok", false},
                                    {"error", "Opening a page in your browser was not allowed."},
                                    {"code", "browser_open_consent_denied"},
                                    {"prompted", true}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Open this in your browser?");
  EXPECT_EQ(asked[0].message,
            "ada wants to open a page from this site in your browser:\n\n    example.com\n\nThis "
            "is the browser you are signed in to. Only open it if you expect this.");
  EXPECT_EQ(asked[0].first, "Allow once");
  EXPECT_EQ(asked[0].second, "Allow this agent for 10 minutes");
  EXPECT_EQ(asked[0].third, "Deny");
  clock_.advance(29s);
  EXPECT_EQ(open(link("ada"))["prompted"], false);
  EXPECT_EQ(asked.size(), 1u);
  clock_.advance(2s);

  // A ten-minute window, sliding with use, never past half an hour.
  answers = {2};
  EXPECT_EQ(open(link("ada"))["ok"], true);
  EXPECT_EQ(asked.size(), 2u);
  clock_.advance(9min);
  EXPECT_EQ(open(link("ada"))["ok"], true);
  clock_.advance(9min);
  EXPECT_EQ(open(link("ada", {{"no_prompt", true}}))["ok"], true);
  clock_.advance(9min);
  EXPECT_EQ(open(link("ada"))["ok"], true);
  EXPECT_EQ(asked.size(), 2u);
  clock_.advance(4min);  // 31 minutes after the grant
  EXPECT_EQ(open(link("ada", {{"no_prompt", true}}))["code"], "grant_required_no_prompt");

  // Another agent has no window; a dialog that cannot be shown is a refusal.
  answers = {-1};
  auto noDialog = open(link("bob"));
  EXPECT_EQ(noDialog["code"], "browser_open_consent_denied");
  EXPECT_EQ(noDialog["prompted"], false);

  // Unused, a window closes ten minutes after its last use.
  answers = {2};
  EXPECT_EQ(open(link("cy"))["ok"], true);
  clock_.advance(1min);
  EXPECT_EQ(open(link("cy"))["ok"], true);
  clock_.advance(10min + 1s);
  EXPECT_EQ(open(link("cy", {{"no_prompt", true}}))["code"], "grant_required_no_prompt");

  // Denials are logged without the requester.
  bool logged = false;
  for (const auto& e : GetLogs(*app_)) {
    logged = logged || (e.Action == "open_in_browser" && e.Status == "denied" &&
                        e.Detail == "browser_open_consent_denied");
  }
  EXPECT_TRUE(logged);
}

TEST_F(OpenInBrowserTest, QuestionTextsFollowTheLanguageAndTheDestination) {
  {
    std::lock_guard lock(app_->mu);
    app_->language = "ro";
  }
  answers = {1, 1, 1};
  EXPECT_EQ(open({{"content", "<b>hi</b>"}, {"requester", byAgent("ada")}})["ok"], true);
  EXPECT_EQ(open({{"path", shared_ + "/site/page.html"}, {"requester", byAgent("ada")}})["ok"],
            true);
  EXPECT_EQ(open({{"path", "https://b\xc3\xbc\x63her.example/x"}, {"requester", {{"kind", "agent"}}}})["ok"],
            true);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "Deschizi aceasta în browserul tău?");
  EXPECT_EQ(asked[0].message,
            "ada vrea să deschidă în browserul tău o pagină HTML generată de ada.\n\nBrowserul tău "
            "este cel în care ești conectat. Deschide doar dacă te aștepți la asta.");
  EXPECT_TRUE(asked[1].message.starts_with(
      "ada vrea să deschidă în browserul tău fișierul:\n\n    page.html\n\n"))
      << asked[1].message;
  // The host with its ASCII form; the default label stays English.
  EXPECT_TRUE(asked[2].message.starts_with(
      "An agent vrea să deschidă în browserul tău o pagină de pe:\n\n    "
      "b\xc3\xbc\x63her.example (xn--bcher-kva.example)"))
      << asked[2].message;
}

TEST_F(OpenInBrowserTest, SchemeCheckComesBeforeAnyQuestion) {
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"file:///etc/passwd", "open_in_browser opens http(s) links only, not file: URLs."},
      {"JavaScript:alert(1)", "open_in_browser opens http(s) links only, not javascript: URLs."},
      {"https:///nohost", "open_in_browser: the URL has no host."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openInBrowserConsented(*app_, {{"path", c.path}, {"requester", byAgent("ada")}}),
              (nlohmann::json{{"ok", false}, {"error", c.error}}))
        << c.path;
  }
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(browserOpenSchemeError("C:/Users/x/a.html"), "");
  EXPECT_EQ(browserOpenSchemeError("not a url"), "");
}

TEST_F(OpenInBrowserTest, OpensLinksSharedFilesAndStagedContentThroughLoopback) {
  // A link goes to the browser as it is.
  EXPECT_EQ(open({{"path", " https://example.com/a "}}),
            (nlohmann::json{{"ok", true},
                            {"opened", "https://example.com/a"},
                            {"url", "https://example.com/a"},
                            {"path", "https://example.com/a"}}));

  // A shared file is served, never opened by path.
  auto file = open({{"path", shared_ + "/site/page.html"}, {"title", "Report"}});
  ASSERT_EQ(file["ok"], true) << file;
  EXPECT_EQ(file["path"], shared_ + "/site/page.html");
  EXPECT_EQ(file["expires_in_s"], 3600);
  const std::string address = file["url"];
  EXPECT_TRUE(address.starts_with("http://127.0.0.1:" + std::to_string(file["port"].get<int>()) + "/"));
  EXPECT_TRUE(address.ends_with("/page.html"));
  EXPECT_EQ(bodyOf(address), "<p>shared page</p>");
  // A folder opens its listing; the same folder's server is used again.
  auto folder = open({{"path", shared_ + "/site"}});
  ASSERT_EQ(folder["ok"], true) << folder;
  EXPECT_EQ(folder["port"], file["port"]);
  const std::string listing = bodyOf(folder["url"]);
  EXPECT_NE(listing.find("page.html"), std::string::npos);
  EXPECT_EQ(listing.find(".env"), std::string::npos);

  // Inline content is staged privately and served.
  auto html = open({{"content", "  <h1>made</h1>"}});
  ASSERT_EQ(html["ok"], true) << html;
  EXPECT_TRUE(html["url"].get<std::string>().ends_with("/index.html"));
  EXPECT_EQ(bodyOf(html["url"]), "  <h1>made</h1>");
  const std::string stagedDir = fs::path(html["path"].get<std::string>()).parent_path();
  struct stat st {};
  ASSERT_EQ(::stat(stagedDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(nimbrookServeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto text = open({{"content", "plain words"}});
  EXPECT_TRUE(text["url"].get<std::string>().ends_with("/index.txt")) << text;
  auto climbing = open({{"content", "x"}, {"filename", "../../escape.html"}});
  ASSERT_EQ(climbing["ok"], true) << climbing;
  EXPECT_EQ(fs::path(climbing["path"].get<std::string>()).filename(), "escape.html");
  EXPECT_TRUE(climbing["path"].get<std::string>().starts_with(nimbrookServeDir() + "/"));

  const std::string binary = base::base64Encode(std::string("\x00\x01\x02", 3));
  EXPECT_EQ(open({{"content_b64", binary}})["error"],
            "open_in_browser opens web content (html, images, pdf, text, audio, video). Serve "
            "other files with mode=server.");
  auto served = open({{"content_b64", binary}, {"mode", "SERVER"}});
  ASSERT_EQ(served["ok"], true) << served;
  EXPECT_TRUE(served["url"].get<std::string>().ends_with("/file.bin"));
  EXPECT_EQ(bodyOf(served["url"]), std::string("\x00\x01\x02", 3));

  const std::vector<std::string> want = {"https://example.com/a", address, folder["url"],
                                         html["url"], text["url"], climbing["url"], served["url"]};
  EXPECT_EQ(opened(), want);
}

TEST_F(OpenInBrowserTest, RefusesWhatItMayNotOpen) {
  const std::string cap = std::to_string(25);
  const struct {
    nlohmann::json cmd;
    std::string error;
  } cases[] = {
      {nlohmann::json::object(), "open_in_browser requires 'path' or 'content'/'content_b64'"},
      {{{"content", ""}}, "open_in_browser requires 'path' or 'content'/'content_b64'"},
      {{{"content", std::string(26214401, 'a')}},
       "open_in_browser stages at most 25 MB of content; write a file into a shared folder and "
       "open its path instead"},
      {{{"content_b64", std::string(34952540, 'A')}},
       "open_in_browser stages at most 25 MB of content; write a file into a shared folder and "
       "open its path instead"},
      {{{"content_b64", "!!!!"}}, "content_b64 not valid base64: illegal base64 data at input byte 0"},
      {{{"path", home + "/elsewhere.html"}},
       "Access denied: " + home + "/elsewhere.html is outside allowed folders"},
      {{{"path", shared_ + "/site/missing.html"}}, "Not found: " + shared_ + "/site/missing.html"},
      {{{"path", shared_ + "/site/data.csv"}},
       "open_in_browser opens web content (html, images, pdf, text, audio, video). Serve other "
       "files with mode=server."},
      {{{"path", shared_ + "/site"}, {"mode", "view"}},
       "open_in_browser opens web content (html, images, pdf, text, audio, video). Serve other "
       "files with mode=server."},
      {{{"content", "x"}, {"filename", "a#b.html"}},
       "Ambiguous local filename; use mode=server to serve this file safely."},
  };
  for (const auto& c : cases) {
    auto reply = open(c.cmd);
    EXPECT_EQ(reply.value("error", ""), c.error) << c.cmd.dump().substr(0, 200);
    EXPECT_FALSE(reply.contains("ok")) << c.cmd.dump().substr(0, 200);
  }
  // An encoded size that just fits passes the cap check.
  EXPECT_EQ(open({{"content_b64", std::string(34952534, 'A') + "=="}, {"mode", "server"}})
                .value("ok", false),
            true);

  auto shielded = open({{"path", shared_ + "/site/.env"}, {"mode", "server"}});
  EXPECT_EQ(shielded["error"], "Path is shielded by the local agent.");
  EXPECT_TRUE(shielded.contains("prompted")) << shielded;
  EXPECT_TRUE(opened().size() == 1u) << "only the just-fitting content was opened";
}

}  // namespace
}  // namespace rizodiv::browser
