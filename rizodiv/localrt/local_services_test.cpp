#include "rizodiv/localrt/local_services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/account/account.h"
#include "rizodiv/app.h"
#include "testing/app_fixture.h"

namespace rizodiv::localrt {
namespace {

using namespace std::chrono_literals;

localServiceDecl decl(int port, std::string name = "", std::string source = "builtin") {
  localServiceDecl d;
  d.port = port;
  d.name = std::move(name);
  d.source = std::move(source);
  return d;
}

std::vector<int> portsOf(const std::vector<localServiceDecl>& decls) {
  std::vector<int> ports;
  for (const auto& d : decls) ports.push_back(d.port);
  return ports;
}

TEST(NormalizePortsTest, KeepsValidPortsOnceInAscendingOrder) {
  EXPECT_EQ(normalizePorts({8080, 0, 443, 65535, 65536, -1, 8080, 1}),
            (std::vector<int>{1, 443, 8080, 65535}));
  EXPECT_EQ(normalizePorts({}), std::vector<int>{});
}

TEST(ServiceTextTest, BlanksControlsTrimsAndCutsByCharacter) {
  EXPECT_EQ(serviceText("  line\none\x7f\t ", 64), "line one");
  EXPECT_EQ(serviceText("ăîșțâ-extra", 5), "ăîșțâ");
  EXPECT_EQ(serviceText("", 5), "");
}

TEST(NormalizeServiceDeclsTest, FirstDeclarationWinsAndInvalidPortsGo) {
  auto out = normalizeServiceDecls(
      {decl(9000, "first"), decl(0, "zero"), decl(70000, "big"), decl(9000, "second"), decl(80)});
  ASSERT_EQ(portsOf(out), (std::vector<int>{80, 9000}));
  EXPECT_EQ(out[1].name, "first");
}

TEST(NormalizeServiceDeclsTest, CleansTextsAndSources) {
  localServiceDecl d = decl(8080, "two\nlines", "App");
  d.label = std::string(100, 'l');
  d.hint = std::string(301, 'h');
  d.connectorSlug = std::string(97, 'c');
  d.appID = std::string(65, 'a');
  localServiceDecl app = decl(8081, "tool", "app");

  auto out = normalizeServiceDecls({d, app});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "two lines");
  EXPECT_EQ(out[0].label.size(), 80u);
  EXPECT_EQ(out[0].hint.size(), 300u);
  EXPECT_EQ(out[0].connectorSlug.size(), 96u);
  EXPECT_EQ(out[0].appID.size(), 64u);
  EXPECT_EQ(out[0].source, "builtin");
  EXPECT_EQ(out[1].source, "app");
}

TEST(NormalizeServiceDeclsTest, KeepsTheSixtyFourLowestPorts) {
  std::vector<localServiceDecl> many;
  for (int p = 1070; p > 1000; --p) many.push_back(decl(p));
  auto out = normalizeServiceDecls(many);
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out.front().port, 1001);
  EXPECT_EQ(out.back().port, 1064);
}

TEST(LocalServiceListTest, AbsentDiffersFromEmpty) {
  for (const auto& value : {nlohmann::json(), nlohmann::json::object(), nlohmann::json("x")}) {
    auto list = localServiceListFromJson(value);
    EXPECT_FALSE(list.present) << value.dump();
    EXPECT_EQ(list.decls(), std::nullopt) << value.dump();
  }
  auto empty = localServiceListFromJson(nlohmann::json::array());
  EXPECT_TRUE(empty.present);
  EXPECT_EQ(empty.decls(), std::vector<localServiceDecl>{});
}

TEST(LocalServiceListTest, SkipsElementsThatDoNotReadAndNormalises) {
  auto list = localServiceListFromJson(nlohmann::json::parse(R"([
    {"port": 8080, "name": "web", "label": "Web", "hint": "h", "connector_slug": "c",
     "source": "app", "app_id": "a1", "extra": true},
    {"port": "8081"},
    {"port": 8082.5},
    {"port": 8083, "name": 7},
    "not an object",
    {"port": 3000, "name": null},
    {"port": 99999999999}
  ])"));
  ASSERT_TRUE(list.present);
  auto decls = list.decls();
  ASSERT_TRUE(decls);
  ASSERT_EQ(portsOf(*decls), (std::vector<int>{3000, 8080}));
  const auto& web = (*decls)[1];
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.label, "Web");
  EXPECT_EQ(web.hint, "h");
  EXPECT_EQ(web.connectorSlug, "c");
  EXPECT_EQ(web.source, "app");
  EXPECT_EQ(web.appID, "a1");
  EXPECT_EQ((*decls)[0].source, "builtin");
}

class LocalServicesTest : public testing_peers::AppFixture {
 protected:
  bool remember(const std::optional<std::vector<localServiceDecl>>& decls) {
    std::lock_guard lock(app_->mu);
    return rememberLocalServicesLocked(*app_, decls);
  }
};

TEST_F(LocalServicesTest, RemembersOnlyRealChanges) {
  EXPECT_FALSE(remember(std::nullopt));
  EXPECT_FALSE(remember(std::vector<localServiceDecl>{}));
  EXPECT_TRUE(remember(std::vector<localServiceDecl>{decl(9000, "b"), decl(80, "a")}));
  EXPECT_EQ(portsOf(app_->localServices), (std::vector<int>{80, 9000}));
  // The same list in another order and spelling normalises to what is held.
  EXPECT_FALSE(remember(std::vector<localServiceDecl>{decl(80, " a "), decl(9000, "b")}));
  EXPECT_FALSE(remember(std::nullopt));
  EXPECT_EQ(app_->localServices.size(), 2u);
  EXPECT_TRUE(remember(std::vector<localServiceDecl>{}));
  EXPECT_TRUE(app_->localServices.empty());
}

TEST_F(LocalServicesTest, SnapshotMarksAllowedAndAppOwnedPorts) {
  localServiceDecl labelled = decl(3000, "name-3000");
  labelled.label = "Label 3000";
  labelled.hint = "hint";
  labelled.appID = "app-1";
  {
    std::lock_guard lock(app_->mu);
    app_->localServices = {decl(80, "web"), labelled, decl(9000, "owned", "app")};
    app_->localHTTPPorts = {80};
    app_->localHTTPOff = true;
    app_->portOwner = [](int port) { return port == 9000; };
    app_->server = "https://a.test";
    app_->token = "eyJhbGciOiJIUzI1NiJ9." + base::base64RawUrlEncode(R"({"sub":"u1"})") + ".s";
  }
  auto view = localServicesSnapshot(*app_);
  EXPECT_FALSE(view.enabled);
  EXPECT_EQ(view.account, (apps::accountIdentity{"https://a.test", "u1", ""}));
  ASSERT_EQ(view.rows.size(), 3u);
  EXPECT_TRUE(view.rows[0].allowed);
  EXPECT_FALSE(view.rows[0].installed);
  EXPECT_EQ(view.rows[1].label, "Label 3000");
  EXPECT_EQ(view.rows[1].hint, "hint");
  EXPECT_EQ(view.rows[1].app, "app-1");
  EXPECT_FALSE(view.rows[1].allowed);
  EXPECT_TRUE(view.rows[2].installed);
  EXPECT_TRUE(view.rows[2].allowed);
  EXPECT_EQ(view.rows[2].label, "owned");

  auto json = toJson(view);
  EXPECT_EQ(json["account"]["accountId"], "u1");
  EXPECT_EQ(json["rows"][2]["installed"], true);
}

TEST_F(LocalServicesTest, TheLocalRuntimeIsAbsentAndNotRunning) {
  auto view = app_->local->View();
  EXPECT_FALSE(view.installed);
  EXPECT_EQ(view.state, "absent");
  EXPECT_FALSE(localRunning(*app_));
  EXPECT_EQ(app_->protectedLocalOrigin, "");
}

TEST_F(LocalServicesTest, ForceOfflineIsStoredAndWakesThePortalWatch) {
  SetForceOffline(*app_, true);
  EXPECT_TRUE(app_->forceOffline);
  EXPECT_TRUE(app_->portal->wake.tryTake());
}

TEST_F(LocalServicesTest, FixedAnswersOfUnbuiltPaths) {
  auto signIn = LocalSignIn(*app_);
  EXPECT_EQ(
      toJson(signIn),
      (nlohmann::json{
          {"url", ""}, {"email", ""}, {"error", kLocalSignInUnavailable}, {"pending", false}}));
  auto reply = executeLocalHTTP(*app_, base::background(), {{"action", "local_http"}});
  EXPECT_TRUE(reply.contains("error"));
  EXPECT_FALSE(reply.contains("ok"));
}

class ControlTest : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& data) {
    std::ofstream(home_.join(name)) << data;
  }
  std::string controlError() {
    auto status = runtime_.control("POST", "/v1/session/revoke", nullptr, nullptr);
    return status ? "" : status.error().message();
  }

  base::TempDir home_;
  localNimbrook runtime_{"/nonexistent-runtime", home_.path(), kBundlePublicKeyHex};
};

TEST_F(ControlTest, NeedsAControlPortThenAToken) {
  const std::string noPort = "the Nimbrook Rizodiv local runtime has no control port yet";
  const std::string noToken = "the Nimbrook Rizodiv local runtime has no control token yet";
  EXPECT_EQ(controlError(), noPort);
  for (const char* ports : {"not json", R"({"pg": 5432})", R"({"control": 0})",
                            R"({"control": 70000})", R"({"control": "8080"})", "[1]"}) {
    write("ports.json", ports);
    EXPECT_EQ(controlError(), noPort) << ports;
  }
  write("ports.json", R"({"control": 47001, "pg": 5432})");
  EXPECT_EQ(controlError(), noToken);
  for (const char* secrets : {"{}", R"({"CONTROL_TOKEN": ""})", R"({"CONTROL_TOKEN": 5})"}) {
    write("secrets.json", secrets);
    EXPECT_EQ(controlError(), noToken) << secrets;
  }
  write("secrets.json", R"({"CONTROL_TOKEN": "t0k"})");
  auto err = controlError();
  EXPECT_NE(err, "");
  EXPECT_NE(err, noPort);
  EXPECT_NE(err, noToken);
}

TEST_F(ControlTest, DeviceTokenFailsAsTheControlCallDoes) {
  auto signIn = runtime_.deviceToken("https://a.test", "tok", "fp");
  ASSERT_FALSE(signIn);
  EXPECT_EQ(signIn.error().message(), "the Nimbrook Rizodiv local runtime has no control port yet");
}

}  // namespace
}  // namespace rizodiv::localrt
