#include "rizodiv/account/portal_extras.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "base/base64.h"
#include "base/testing/scoped_env.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/website_policy.h"
#include "testing/app_fixture.h"
#include "testing/recording_frontend.h"

namespace rizodiv::account {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PortalDownloadTest, SuggestedNamesBecomePlainFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\x\\..\\evil?.exe", "evil_.exe"},
      {"///", "download"},
      {"   ", "download"},
      {"..", "download"},
      {"a/b/report.pdf", "report.pdf"},
      {"dir\\", "dir"},
      {"C:", "download"},
      {"  na<me>:\"x|*\x01.txt ", "na_me___x___.txt"},
      {"r\xc2\x85sum\xc3\xa9.txt", "r_sum\xc3\xa9.txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(downloadFilename(in), want) << in;
}

// The refusal of a decode, "ok" when it succeeded.
std::string refusalOf(const base::Result<std::string>& r) { return r ? "ok" : r.error().message(); }

// A clicked notice is handed to the page once, and only while the click is fresh.
TEST(NoticeClickBoxTest, TakesTheClickedPathOnceWithinTwoMinutes) {
  using namespace std::chrono_literals;
  const auto at = std::chrono::system_clock::time_point(1'700'000'000s);
  const std::string path = "/app/agent/ada/chat?c=0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::tuple<std::chrono::seconds, std::string> cases[] = {
      {0s, path}, {120s, path}, {121s, ""}};
  for (const auto& [later, want] : cases) {
    noteNoticeClick(path, at);
    EXPECT_EQ(TakeNoticeTarget(at + later), want) << later.count();
    EXPECT_EQ(TakeNoticeTarget(at + later), "");  // the box is empty afterwards
  }
  EXPECT_EQ(TakeNoticeTarget(at), "");
}

TEST(PortalDownloadTest, DecodingHoldsTheLimitAndRefusesLooseBase64) {
  EXPECT_EQ(decodePortalDownload(base::base64Encode("hello"), 5).value(), "hello");
  EXPECT_EQ(decodePortalDownload("aGVs\nbG8=", 100).value(), "hello");
  EXPECT_EQ(refusalOf(decodePortalDownload(base::base64Encode("hello!"), 5)), "download exceeds 100 MB");
  EXPECT_EQ(refusalOf(decodePortalDownload(std::string(12, 'A'), 5)), "download exceeds 100 MB");
  for (const char* bad : {"aGVsbG8", "aGVsbG9=", "a$==", "aGVsbG9==="}) {
    EXPECT_EQ(refusalOf(decodePortalDownload(bad, 100)), "invalid download data") << bad;
  }
  const std::string full(kPortalDownloadMaxBytes, 'x');
  EXPECT_TRUE(decodePortalDownload(base::base64Encode(full), kPortalDownloadMaxBytes));
  EXPECT_EQ(refusalOf(decodePortalDownload(base::base64Encode(full + "x"), kPortalDownloadMaxBytes)),
            "download exceeds 100 MB");
}

class PortalExtrasTest : public testing_peers::AppFixture {};

TEST_F(PortalExtrasTest, ADownloadLandsOnlyWhereThePersonChoseAndLeavesNoTemporary) {
  const fs::path dir = fs::path(home) / "chosen";
  fs::create_directories(dir);
  std::ofstream(dir / "old.txt") << "previous";
  std::string offered;
  auto save = [&](const std::string& answer) {
    return savePortalDownload("..\\old.txt", base::base64Encode("new content"),
                              [&](const std::string& name) -> base::Result<std::string> {
                                offered = name;
                                return answer;
                              });
  };
  downloadResult cancelled = save("");
  EXPECT_FALSE(cancelled.saved);
  EXPECT_EQ(cancelled.error, "");
  EXPECT_EQ(offered, "old.txt");
  downloadResult saved = save((dir / "old.txt").string());
  EXPECT_TRUE(saved.saved) << saved.error;
  std::stringstream got;
  got << std::ifstream(dir / "old.txt").rdbuf();
  EXPECT_EQ(got.str(), "new content");
  downloadResult missing = save((dir / "gone" / "x.txt").string());
  EXPECT_FALSE(missing.saved);
  EXPECT_NE(missing.error, "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // Without a window there is no dialog, and nothing is written.
  downloadResult windowless = SaveDownload(*app_, "a.txt", base::base64Encode("x"));
  EXPECT_EQ(windowless.error, "no window to ask in");
  app_->downloadSaving = true;
  EXPECT_EQ(SaveDownload(*app_, "a.txt", base::base64Encode("x")).error, "another download is being saved");
}

// A window whose save dialog records what it offered and is cancelled.
class SaveDialogWindow : public testing_peers::RecordingFrontend {
 public:
  base::Result<std::string> saveFileDialog(const webhost::FileDialogOptions& options) override {
    offered.push_back(options);
    return std::string();
  }
  std::vector<webhost::FileDialogOptions> offered;
};

TEST_F(PortalExtrasTest, TheSaveDialogOpensInTheDesktopsDownloadFolder) {
  base::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  SaveDialogWindow window;
  app_->ctx = std::make_shared<webhost::RuntimeContext>(
      webhost::RuntimeContext{base::background(), &window});
  auto save = [&] {
    downloadResult r = SaveDownload(*app_, "r.pdf", base::base64Encode("x"));
    EXPECT_FALSE(r.saved);
    EXPECT_EQ(r.error, "");
    return window.offered.back().defaultDirectory;
  };
  // No download folder yet: the dialog's own default.
  EXPECT_EQ(save(), "");
  fs::create_directories(fs::path(home) / "Downloads");
  EXPECT_EQ(save(), home + "/Downloads");
  fs::create_directories(fs::path(home) / ".config");
  fs::create_directories(fs::path(home) / "Téléchargements");
  std::ofstream(fs::path(home) / ".config/user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  EXPECT_EQ(save(), home + "/Téléchargements");
  EXPECT_EQ(window.offered.back().defaultFilename, "r.pdf");
  app_->ctx.reset();
}

TEST_F(PortalExtrasTest, TaskNoticesShowOncePerIdAndPointOnlyAtWellFormedConversations) {
  std::vector<std::string> shown;
  auto notice = [&](const json& msg) {
    onTaskNoticeWith(*app_, msg, [&](const std::string& t, const std::string& b, const std::string& target) {
      shown.push_back(t + "|" + b + "|" + target);
    });
  };
  const std::string id = "0A1B2C3D-0000-4000-8000-00000000000F";
  notice({{"id", "n1"}, {"title", "Done"}, {"body", "Report ready"},
          {"open", {{"agent_slug", "writer"}, {"conversation_id", id}}}});
  notice({{"id", "n1"}, {"title", "Done"}, {"body", "again"}});
  notice({{"id", "n2"}, {"title", " "}, {"body", "\t"}});
  notice({{"title", "No id"}, {"open", {{"agent_slug", "Writer"}, {"conversation_id", id}}}});
  notice({{"title", "No id"}, {"open", {{"agent_slug", "writer"}, {"conversation_id", "nope"}}}});
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Done|Report ready|/app/agent/writer/chat?c=0a1b2c3d-0000-4000-8000-00000000000f",
                       "No id||", "No id||"}));
  // The 65th distinct id pushes the first out, so it shows again.
  shown.clear();
  for (int i = 2; i <= 65; ++i) notice({{"id", "n" + std::to_string(i)}, {"title", "t"}});
  notice({{"id", "n1"}, {"title", "t"}});
  notice({{"id", "n65"}, {"title", "t"}});
  EXPECT_EQ(shown.size(), 65u);
}

TEST(PortalSidebarTest, OnlyObjectsOfTrueAndFalseMembersAreKeptInSortedForm) {
  EXPECT_EQ(normalizePortalSidebarState(R"({"b": false, "a": true})"), R"({"a":true,"b":false})");
  EXPECT_EQ(normalizePortalSidebarState("{}"), "{}");
  for (const std::string& bad : std::vector<std::string>{R"({"a": 1})", R"({"": true})", "[]", "null", "{", R"({"a": "true"})",
                                "{\"" + std::string(257, 'k') + "\": true}"}) {
    EXPECT_FALSE(normalizePortalSidebarState(bad)) << bad;
  }
  std::string many = "{";
  for (int i = 0; i <= 2048; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":true";
  EXPECT_FALSE(normalizePortalSidebarState(many + "}"));
}

class PortalPrefsTest : public PortalExtrasTest {
 protected:
  void SetUp() override {
    PortalExtrasTest::SetUp();
    std::lock_guard lock(app_->mu);
    app_->server = "https://Cloud.Example:8443";
    auto policy = std::make_shared<WebsitePolicyView>();
    policy->allowed = true;
    policy->approvalStatus = "approved";
    policy->role = "full_access";
    policy->deviceID = "inst-1";
    app_->websitePolicy = policy;
    app_->websitePolicyChecked = clock_.now();
    app_->cloudWebLoginGeneration = 4;
    app_->cloudWeb = session("u1", {});
  }
  static std::shared_ptr<cloudWebSession> session(const std::string& user,
                                                  std::map<std::string, std::string> prefs) {
    auto s = std::make_shared<cloudWebSession>();
    s->token = "t";
    s->user = {{"id", user}};
    s->prefs = std::move(prefs);
    return s;
  }
  std::map<std::string, std::string> prefs() {
    std::lock_guard lock(app_->mu);
    return app_->cloudWeb->prefs;
  }
  const std::string origin = "https://cloud.example:8443";
};

TEST_F(PortalPrefsTest, OnlyTheCurrentUsersPortalStoresValidPreferencesAndSidebarState) {
  EXPECT_FALSE(SavePortalPrefs(*app_, origin, "u1", 4, {{"cookie_consent", "maybe"}}));
  EXPECT_FALSE(SavePortalPrefs(*app_, origin, "u1", 4, {{"cookie_consent", "accepted"}, {"other", "1"}}));
  EXPECT_EQ(prefs(), (std::map<std::string, std::string>{}));
  const std::map<std::string, std::string> both = {{"cookie_consent", "accepted"}, {"tutorial_v1_done", "1"}};
  for (const auto& [o, user, generation] : {std::tuple{std::string("https://other.example"), "u1", 4},
                                            std::tuple{origin, "u2", 4}, std::tuple{origin, "u1", 3},
                                            std::tuple{origin, "", 4}}) {
    EXPECT_FALSE(SavePortalPrefs(*app_, o, user, generation, both)) << o << user << generation;
  }
  EXPECT_TRUE(SavePortalPrefs(*app_, origin, "u1", 4, both));
  EXPECT_EQ(prefs(), both);

  EXPECT_TRUE(SavePortalSidebarState(*app_, origin, "u1", 4, R"({"b":false,"a":true})"));
  EXPECT_EQ(prefs().at("sidebar_teams_open"), R"({"a":true,"b":false})");
  const std::string server = deployment::Current().NormalizeServer("https://Cloud.Example:8443");
  EXPECT_EQ(loadPortalSidebarState(server, "u1"), R"({"a":true,"b":false})");
  EXPECT_FALSE(loadPortalSidebarState(server, "u2"));
  // The same value again is not written again.
  ASSERT_TRUE(fs::remove(portalSidebarPath()));
  EXPECT_TRUE(SavePortalSidebarState(*app_, origin, "u1", 4, R"({"a":true,"b":false})"));
  EXPECT_FALSE(fs::exists(portalSidebarPath()));
  EXPECT_FALSE(SavePortalSidebarState(*app_, origin, "u1", 4, R"({"a":1})"));
}

TEST_F(PortalPrefsTest, ANewSessionOfTheSameUserKeepsWhatItLacks) {
  auto old = session("u1", {{"cookie_consent", "accepted"}, {"nimbrook.ui.mode", "bogus"},
                            {"sidebar_teams_open", R"({"x":true})"}});
  auto fresh = session("u1", {{"cookie_consent", "declined"}, {"tutorial_v1_done", "1"}});
  auto kept = preservePortalPrefs(old, preservePortalSidebarState("https://cloud.example:8443", old, fresh));
  EXPECT_EQ(kept->prefs, (std::map<std::string, std::string>{{"cookie_consent", "declined"},
                                                             {"sidebar_teams_open", R"({"x":true})"},
                                                             {"tutorial_v1_done", "1"}}));
  EXPECT_EQ(fresh->prefs.size(), 2u);
  auto lacking = session("u1", {});
  EXPECT_EQ(preservePortalPrefs(old, lacking)->prefs.at("cookie_consent"), "accepted");
  auto other = session("u2", {});
  EXPECT_EQ(preservePortalPrefs(old, other), other);
  EXPECT_EQ(preservePortalSidebarState("https://cloud.example:8443", old, other), other);
}

}  // namespace
}  // namespace rizodiv::account
