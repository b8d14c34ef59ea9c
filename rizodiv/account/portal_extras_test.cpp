#include "rizodiv/account/portal_extras.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "testing/app_fixture.h"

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

}  // namespace
}  // namespace rizodiv::account
