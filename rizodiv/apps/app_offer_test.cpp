#include "rizodiv/apps/app_offer.h"

#include <gtest/gtest.h>

namespace rizodiv::apps {
namespace {

nlohmann::json goodOffer() {
  return {{"app_id", " a1 "},
          {"slug", "notes"},
          {"name", "Notes\u202E"},
          {"version", "1.2.0"},
          {"version_id", "r9"},
          {"port", "30200"},
          {"rollback", false},
          {"permissions", {{"llm", true}}},
          {"artifact", {{"url", "https://s.test/a"}, {"sha256", std::string(64, 'F')}, {"size", 10.0}}}};
}

TEST(AppOfferTest, ReadsTheOfferFields) {
  auto o = parseAppOffer(goodOffer());
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->AppID, "a1");
  EXPECT_EQ(o->Name, "Notes");
  EXPECT_EQ(o->Port, 30200);
  EXPECT_EQ(o->Permissions, R"({"llm":true})");
  EXPECT_EQ(o->Artifact.Size, 10);
}

TEST(AppOfferTest, RefusalsInReadingOrder) {
  using edit = std::function<void(nlohmann::json&)>;
  const struct {
    edit change;
    const char* error;
  } cases[] = {
      {[](auto& m) { m.erase("app_id"); }, "app_id is missing"},
      {[](auto& m) { m["app_id"] = 5; }, "app_id is not text"},
      {[](auto& m) { m["slug"] = "  "; }, "slug is missing"},
      {[](auto& m) { m["slug"] = std::string(65, 'a'); }, "slug is too long"},
      {[](auto& m) { m["name"] = std::string(401, 'n'); }, "name is too long"},
      {[](auto& m) { m["name"] = "\u200b"; }, "name is missing"},
      {[](auto& m) { m["version_id"] = nullptr; }, "version_id is missing"},
      {[](auto& m) { m["port"] = nullptr; }, "port is not a number"},
      {[](auto& m) { m["port"] = 30200.5; }, "port is not a number"},
      {[](auto& m) { m["rollback"] = "yes"; }, "rollback is not true or false"},
      {[](auto& m) { m["artifact"] = nullptr; }, "artifact is missing"},
      {[](auto& m) { m["artifact"].erase("url"); }, "artifact url is missing"},
      {[](auto& m) { m["artifact"]["platform"] = 1; }, "artifact platform is not text"},
      {[](auto& m) { m["artifact"]["size"] = -1; }, "artifact size is not valid"},
      {[](auto& m) { m["artifact"]["size"] = (128 << 20) + 1; }, "artifact size is not valid"},
      {[](auto& m) { m["app_id"] = "a/1"; }, "app_id is not valid"},
      {[](auto& m) { m["slug"] = "../etc"; }, "slug is not valid"},
      {[](auto& m) { m["version_id"] = "r 9"; }, "version_id is not valid"},
      {[](auto& m) { m["version"] = "-1"; }, "version is not valid"},
      {[](auto& m) { m["port"] = 40000; }, "port is outside the range apps use (30100-39999)"},
      {[](auto& m) { m["port"] = 31415; },
       "Port 31415 is reserved for a builtin local service and cannot belong to an installed app."},
      {[](auto& m) { m["artifact"]["sha256"] = "abc"; }, "artifact sha256 is not valid"},
  };
  for (const auto& c : cases) {
    auto m = goodOffer();
    c.change(m);
    auto o = parseAppOffer(m);
    ASSERT_FALSE(o) << c.error;
    EXPECT_EQ(o.error().message(), c.error);
  }
}

TEST(AppOfferTest, NumbersInTheirAcceptedForms) {
  EXPECT_EQ(offerNumber(7), 7);
  EXPECT_EQ(offerNumber(7.0), 7);
  EXPECT_EQ(offerNumber("7"), 7);
  EXPECT_EQ(offerNumber(7.5), std::nullopt);
  EXPECT_EQ(offerNumber("7x"), std::nullopt);
  EXPECT_EQ(offerNumber(""), std::nullopt);
  EXPECT_EQ(offerNumber(nullptr), std::nullopt);
  EXPECT_EQ(offerNumber(true), std::nullopt);
}

}  // namespace
}  // namespace rizodiv::apps
