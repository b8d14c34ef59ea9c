#include "rizodiv/cli/cli_services.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/app.h"
#include "testing/app_fixture.h"
#include "testing/fake_tokens.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;

using testing_peers::unsignedToken;

TEST(LocalCLIHelloTest, DropsOnlyTheCLICapabilities) {
  const struct {
    std::string hello;
    std::string want;
  } cases[] = {
      {R"({"type":"device.hello","capabilities":["fs","cli_agents","cli_connections","exec"]})",
       R"({"capabilities":["fs","exec"],"type":"device.hello"})"},
      {R"({"type":"device.hello"})", R"({"capabilities":[],"type":"device.hello"})"},
      {R"({"capabilities":"cli_agents"})", R"({"capabilities":[]})"},
      {R"({"capabilities":[1,{"a":"cli_agents"},"cli_agents"],"z":"<b>"})",
       R"({"capabilities":[1,{"a":"cli_agents"}],"z":"\u003cb\u003e"})"},
      {"not json", ""},
      {R"(["cli_agents"])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(localCLIHello(c.hello), c.want) << c.hello;
}

class CLIServicesTest : public testing_peers::AppFixture {
 protected:
  void setToken(const std::string& token) {
    std::lock_guard lock(app_->mu);
    app_->token = token;
  }
};

TEST_F(CLIServicesTest, CommandsWithoutALaneOwnerAreRefused) {
  initializeCLILane(*app_, nullptr, nullptr, "https://a.test/", "tok", nullptr);
  reconcileCLIConnectionsSoon(*app_, nullptr);
  EXPECT_EQ(executeCLIInScope(*app_, nullptr, {{"action", "cli_agent_status"}})["code"],
            "cli_not_authorized");
}

TEST_F(CLIServicesTest, PickerRefusalFollowsTheSignIn) {
  const struct {
    std::string token;
    std::string code;
  } cases[] = {
      {"", "unauthorized"},
      {unsignedToken(R"({"sub":"u1"})"), "use_account_token"},
      {unsignedToken(R"({"device":true,"scope":"device","jti":"j1","sub":"u1"})"), "disconnected"},
  };
  for (const auto& c : cases) {
    setToken(c.token);
    auto view = GetCLITerminals(*app_);
    EXPECT_EQ(view.errorCode, c.code) << c.token;
    EXPECT_EQ(view.error, kAuthorityEnded);
    EXPECT_EQ(view.generation, "");
    EXPECT_FALSE(view.connected);

    CLIConnectRequest req;
    req.generation = "1";
    EXPECT_EQ(ConnectCLITerminal(*app_, req).errorCode, c.code) << c.token;
  }
  {
    std::lock_guard lock(app_->mu);
    app_->grantsSignedOut = true;
  }
  EXPECT_EQ(GetCLITerminals(*app_).errorCode, "unauthorized");
}

TEST_F(CLIServicesTest, ConnectWithoutGenerationIsStale) {
  auto result = ConnectCLITerminal(*app_, CLIConnectRequest{});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(toJson(result), (nlohmann::json{{"ok", false},
                                            {"errorCode", "stale_session"},
                                            {"error", kAuthorityEnded},
                                            {"sessionId", ""},
                                            {"conversationId", ""}}));
}

TEST_F(CLIServicesTest, ChatTerminalViewsEndWithTheAuthorityError) {
  EXPECT_EQ(OpenChatTerminalView(*app_, {"scout", "c", "id", "gen", 80, 24}).error,
            kAuthorityEnded);
  EXPECT_EQ(ReadChatTerminalView(*app_, "s", "1", "v", 0, 80, 24).error, kAuthorityEnded);
  EXPECT_EQ(CloseChatTerminalView(*app_, "s", "1", "v"), kAuthorityEnded);
  EXPECT_EQ(WriteChatTerminalView(*app_, "s", "1", "v", base::base64Encode("ls\n")),
            kAuthorityEnded);
  EXPECT_EQ(WriteChatTerminalView(*app_, "s", "1", "v", std::string(12001, 'A')), kAuthorityEnded);
  EXPECT_EQ(WriteChatTerminalView(*app_, "s", "1", "v", "not base64!"),
            "illegal base64 data at input byte 3");
}

TEST(ChatTerminalViewResultTest, CarriesDataAsBase64AndOmitsAnEmptyError) {
  ChatTerminalViewResult page;
  page.viewId = "v1";
  page.data = "\x1b[0mhi";
  page.next = 7;
  auto j = toJson(page);
  EXPECT_EQ(j["data"], base::base64Encode("\x1b[0mhi"));
  EXPECT_EQ(j["next"], 7);
  EXPECT_FALSE(j.contains("error"));
  page.error = "boom";
  EXPECT_EQ(toJson(page)["error"], "boom");
}

class ShowCLITerminalAppTest : public testing_peers::AppFixture {};

// With no CLI lane there is no session of ours to show: the person is sent to
// their own terminal.
TEST_F(ShowCLITerminalAppTest, WithoutASessionPointsToTheNativeTerminal) {
  EXPECT_EQ(ShowCLITerminalApp(*app_, "ada", "conv"),
            "Open the native terminal application from your taskbar");
}

}  // namespace
}  // namespace rizodiv::cli
