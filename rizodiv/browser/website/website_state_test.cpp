// The website session's small records: the protection marker on disk, the
// pointer trail, receipts, voided preparations, the redaction of runner replies
// and the requested expiry.
#include "rizodiv/browser/website/website_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace rizodiv::browser::website {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WebsiteMarkerTest, RecordsEachTargetOnceAndFoldsTheOldForm) {
  base::TempDir dir;
  const std::string marker = websiteMarkerPath(dir.join("profile"));
  EXPECT_FALSE(websiteProtected(marker));
  ASSERT_TRUE(websiteMarkProtected(marker, "A"));
  ASSERT_TRUE(websiteMarkProtected(marker, "A"));
  ASSERT_TRUE(websiteMarkProtected(marker, "B"));
  EXPECT_EQ(Json::parse(slurp(marker)), (Json{{"target_ids", {"A", "B"}}}));
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.join("profile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(websiteProtected(marker));

  std::ofstream(marker, std::ios::trunc) << R"({"target_id": "A"})";
  ASSERT_TRUE(websiteMarkProtected(marker, "B"));
  EXPECT_EQ(Json::parse(slurp(marker)), (Json{{"target_ids", {"A", "B"}}}));
  EXPECT_EQ(*websiteMarkerTargets(marker), (std::vector<std::string>{"A", "B"}));
}

TEST(WebsiteMarkerTest, AnUnreadableMarkerIsLeftAloneAndStillGuards) {
  base::TempDir dir;
  const std::string marker = websiteMarkerPath(dir.path());
  for (const char* text : {"not json", "[1]", R"({"target_ids": "A"})", R"({"target_ids": [1]})"}) {
    std::ofstream(marker, std::ios::trunc) << text;
    auto marked = websiteMarkProtected(marker, "B");
    ASSERT_FALSE(marked) << text;
    EXPECT_EQ(marked.error().code(), "invalid_protection_marker") << text;
    EXPECT_EQ(slurp(marker), text);
    EXPECT_FALSE(websiteMarkerTargets(marker)) << text;
  }
  std::filesystem::remove(marker);
  std::filesystem::create_directory(marker);
  EXPECT_TRUE(websiteProtected(marker)) << "a folder in its place";
  std::ofstream(dir.join("file")) << "x";
  EXPECT_TRUE(websiteProtected(dir.join("file/") + kMarkerFile)) << "cannot be examined";
}

TEST(WebsitePointerTest, KeepsTheLastThirtyTwoValidPoints) {
  websiteState st;
  Json forty = Json::array();
  for (int i = 0; i < 40; i++) forty.push_back({{"x", i}, {"y", 1}, {"kind", "fill"}});
  st.recordPointer(forty);
  ASSERT_EQ(st.Pointer.size(), 32u);
  EXPECT_EQ(st.Pointer.back().X, 31);

  websiteState mixed;
  mixed.recordPointer(Json::parse(R"([
    {"x": 20000, "y": 0, "kind": "press"}, {"x": 20000.5, "y": 0, "kind": "fill"},
    {"x": -1, "y": 0, "kind": "fill"}, {"x": 1, "y": 1, "kind": "hover"},
    {"x": "1", "y": 1, "kind": "fill"}, 7])"));
  ASSERT_EQ(mixed.Pointer.size(), 1u);
  EXPECT_EQ(mixed.Pointer[0].X, 20000);

  websiteState rolling;
  Json thirty = Json::array();
  for (int i = 0; i < 30; i++) thirty.push_back({{"x", i}, {"y", 0}, {"kind", "fill"}});
  rolling.recordPointer(thirty);
  rolling.recordPointer(Json::array({{{"x", 1}, {"y", 1}, {"kind", "press"}},
                                     {{"x", 2}, {"y", 1}, {"kind", "press"}},
                                     {{"x", 3}, {"y", 1}, {"kind", "press"}},
                                     {{"x", 4}, {"y", 1}, {"kind", "press"}},
                                     {{"x", 5}, {"y", 1}, {"kind", "press"}}}));
  ASSERT_EQ(rolling.Pointer.size(), 32u);
  for (size_t i = 0; i < rolling.Pointer.size(); i++) EXPECT_EQ(rolling.Pointer[i].Seq, 4 + i);
  rolling.recordPointer("not a list");
  EXPECT_EQ(rolling.PointerSeq, 35);
}

TEST(WebsitePreparationTest, FailingVoidsOnlyUnclaimedOnesAndReceiptsSayWhy) {
  websiteState st;
  const auto now = base::Clock::real().now();
  for (const char* id : {"a", "b"}) {
    auto p = std::make_shared<websitePreparation>();
    p->ID = id;
    p->InteractionID = std::string("i-") + id;
    p->Expires = now + 1min;
    p->Key = *websiteNewKey();
    st.Preparations[id] = p;
  }
  EXPECT_TRUE(st.hasLivePreparation(now));
  auto done = websiteReceipt(*st.Preparations["a"], "unknown", "execution_uncertain");
  st.Preparations["a"]->Claimed = true;
  EXPECT_EQ(done["ok"], true);
  st.failPreparations("session_closed");
  EXPECT_FALSE(st.hasLivePreparation(now));
  EXPECT_EQ(*st.Preparations["a"]->Receipt, done);
  const Json& failed = *st.Preparations["b"]->Receipt;
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["code"], "session_closed");
  EXPECT_EQ(failed["interaction_id"], "i-b");
  EXPECT_EQ(failed["receipt_id"].get<std::string>().size(), 32u);
  EXPECT_FALSE(st.Preparations["b"]->Key);
  st.dropClaimedPreparations();
  EXPECT_TRUE(st.Preparations.empty());
}

TEST(WebsiteSanitizeTest, RedactsEverySecretVariantButIdsAndRebuildsLinks) {
  const std::vector<std::string> secrets = {"correct  horse", "pin"};
  EXPECT_EQ(websiteSecretVariants(secrets),
            (std::vector<std::string>{"correct  horse", "correct horse", "pin"}));
  const Json reply = Json::parse(R"({
    "ok": true,
    "observation": {
      "id": "pin", "revision": "pin-1",
      "fields": [{"id": "f-pin", "label": "Your correct horse here", "secret": true}],
      "tables": [{"rows": [["x correct  horse y", "pinpin"]]}],
      "links": [{"href": "https://user:pw@Example.test/a/correct%20horse/b?q=pin#pin"},
                {"href": "mailto:pin@x"}],
      "url": "not a url with pin",
      "count": 3
    }})");
  const Json clean = websiteSanitize(reply, secrets);
  const Json& obs = clean["observation"];
  EXPECT_EQ(obs["id"], "pin");
  EXPECT_EQ(obs["revision"], "pin-1");
  EXPECT_EQ(obs["fields"][0]["id"], "f-pin");
  EXPECT_EQ(obs["fields"][0]["label"], "Your [redacted] here");
  EXPECT_EQ(obs["tables"][0]["rows"][0], Json::array({"x [redacted] y", "[redacted][redacted]"}));
  EXPECT_EQ(obs["links"][0]["href"], "https://example.test/a/%5Bredacted%5D/b");
  EXPECT_EQ(obs["links"][1]["href"], "mailto:[redacted]@x");
  EXPECT_EQ(obs["url"], "not a url with [redacted]");
  EXPECT_EQ(obs["count"], 3);
}

TEST(WebsiteExpiryTest, AcceptsOnlyTheNextFiveMinutes) {
  const auto now = base::TimePoint(std::chrono::seconds(1'800'000'000));
  const int64_t ms = 1'800'000'000'000;
  struct Case {
    Json value;
    std::optional<int64_t> wantMs;
  } cases[] = {
      {ms + 200'000, ms + 200'000},
      {double(ms) + 1000.9, ms + 1000},
      {ms + 300'000, ms + 300'000},
      {ms + 301'000, std::nullopt},
      {ms, std::nullopt},
      {"2027-01-15T08:01:40.5+00:00", 1'800'000'100'500},
      {"2027-01-15T08:01:40", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = websiteExpiry(c.value, now);
    ASSERT_EQ(got.has_value(), c.wantMs.has_value()) << c.value.dump();
    if (got) {
      EXPECT_EQ(
          std::chrono::duration_cast<std::chrono::milliseconds>(got->time_since_epoch()).count(),
          *c.wantMs)
          << c.value.dump();
    } else {
      EXPECT_EQ(got.error().code(), "invalid_expiry");
    }
  }
}

}  // namespace
}  // namespace rizodiv::browser::website
