#include "rizodiv/webhost/bridge.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace rizodiv::webhost {
namespace {

using Json = nlohmann::json;

Bindings testBindings() {
  Bindings b;
  b.bind("Edition", [](const Json&) -> base::Result<Json> { return "full"; });
  b.bind("Add", [](const Json& a) -> base::Result<Json> {
    return a.at(0).get<int>() + a.at(1).get<int>();
  });
  b.bind("Refuse", [](const Json&) -> base::Result<Json> { return base::fail("not now"); });
  b.bind("Throw", [](const Json&) -> base::Result<Json> { throw std::runtime_error("boom"); });
  // Texts agents wrote reach the page even when they are not UTF-8.
  b.bind("Raw", [](const Json&) -> base::Result<Json> { return Json{{"detail", "ok\xff!"}}; });
  return b;
}

TEST(BindingsTest, NamesAreTheFullPageNames) {
  EXPECT_EQ(testBindings().names(),
            (std::vector<std::string>{"main.App.Add", "main.App.Edition", "main.App.Raw",
                                      "main.App.Refuse", "main.App.Throw"}));
}

struct DispatchCase {
  const char* label;
  Json call;
  Json result;
  Json error;
};

TEST(BindingsTest, AnswersEveryCallWithItsCallbackId) {
  const DispatchCase cases[] = {
      {"result", {{"name", "main.App.Edition"}, {"args", Json::array()}}, "full", nullptr},
      {"arguments", {{"name", "main.App.Add"}, {"args", {2, 3}}}, 5, nullptr},
      {"no arguments", {{"name", "main.App.Edition"}}, "full", nullptr},
      {"bytes that are not UTF-8 replaced",
       {{"name", "main.App.Raw"}, {"args", Json::array()}},
       {{"detail", "ok\uFFFD!"}},
       nullptr},
      {"method error", {{"name", "main.App.Refuse"}, {"args", Json::array()}}, nullptr, "not now"},
      {"bad arguments", {{"name", "main.App.Add"}, {"args", {"x"}}}, nullptr, nullptr},
      {"exception",
       {{"name", "main.App.Throw"}, {"args", Json::array()}},
       nullptr,
       "main.App.Throw: boom"},
      {"unknown",
       {{"name", "main.App.Nope"}, {"args", Json::array()}},
       nullptr,
       "unknown method main.App.Nope"},
      {"args not a list",
       {{"name", "main.App.Edition"}, {"args", "x"}},
       nullptr,
       "main.App.Edition: the arguments are not a list"},
  };
  Bindings b = testBindings();
  for (const auto& c : cases) {
    Json call = c.call;
    call["callbackID"] = std::string("cb-") + c.label;
    auto answer = b.dispatch(call.dump());
    ASSERT_TRUE(answer.has_value()) << c.label;
    Json a = Json::parse(*answer);
    EXPECT_EQ(a["callbackid"], call["callbackID"]) << c.label;
    EXPECT_EQ(a["result"], c.result) << c.label;
    if (std::string(c.label) == "bad arguments") {
      EXPECT_TRUE(a["error"].is_string()) << c.label;  // the thrown type error's text
    } else {
      EXPECT_EQ(a["error"], c.error) << c.label;
    }
  }
}

TEST(BindingsTest, AMethodForTheTopDocumentRefusesFramesAndRunsNothingForThem) {
  Bindings b;
  int runs = 0;
  b.bindForTopDocument("Copy", [&](const Json&) -> base::Result<Json> {
    ++runs;
    return "copied";
  });
  b.bind("Edition", [](const Json&) -> base::Result<Json> { return "full"; });
  const std::string copy = R"({"name":"main.App.Copy","args":["x"],"callbackID":"c"})";
  const std::string edition = R"({"name":"main.App.Edition","args":[],"callbackID":"e"})";
  struct Case {
    Caller caller;
    const std::string& call;
    Json result;
    Json error;
  };
  const Case cases[] = {
      {Caller::TopDocument, copy, "copied", nullptr},
      {Caller::Frame, copy, nullptr, "main.App.Copy: only the window's own page may call this"},
      {Caller::Frame, edition, "full", nullptr},
  };
  for (const auto& c : cases) {
    auto answer = b.dispatch(c.call, c.caller);
    ASSERT_TRUE(answer.has_value()) << c.call;
    Json a = Json::parse(*answer);
    EXPECT_EQ(a["result"], c.result) << c.call;
    EXPECT_EQ(a["error"], c.error) << c.call;
  }
  EXPECT_EQ(runs, 1);
}

TEST(BindingsTest, AMessageThatIsNotACallGetsNoAnswer) {
  Bindings b = testBindings();
  for (const char* message : {"", "runtime:ready", "[]", R"({"name":"main.App.Edition"})",
                              R"({"callbackID":1,"name":"main.App.Edition"})"}) {
    EXPECT_FALSE(b.dispatch(message).has_value()) << message;
  }
}

}  // namespace
}  // namespace rizodiv::webhost
