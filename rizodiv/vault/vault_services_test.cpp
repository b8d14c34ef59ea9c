#include "rizodiv/vault/vault_services.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/testing/temp_dir.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "testing/app_fixture.h"

namespace rizodiv::vault {
namespace {

using namespace std::chrono_literals;

TEST(VaultServerOriginTest, GivesSchemeHostAndExplicitPort) {
  const struct {
    std::string server;
    std::string want;
  } cases[] = {
      {"wss://Service.Example", "https://service.example:443"},
      {"ws://service.example/ws/device", "http://service.example:80"},
      {"http://Host:8080/", "http://host:8080"},
      {"HTTPS://service.example:8443/path?q=1", "https://service.example:8443"},
      {"https://[::1]:9000", "https://[::1]:9000"},
      {"https://[2001:DB8::1]", "https://[2001:db8::1]:443"},
      {"ftp://service.example", ""},
      {"file:///etc/passwd", ""},
      {"http://", ""},
      {"not a url at all", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vaultServerOrigin(c.server), c.want) << c.server;
}

TEST(VaultServerOriginTest, AnEmptyServerMeansTheCanonicalServer) {
  const std::string site = deployment::Current().SiteURL;
  EXPECT_EQ(vaultServerOrigin(""), vaultServerOrigin(site));
  EXPECT_TRUE(vaultServerOrigin(site).starts_with("https://"));
}

// The text sized ahead for a chunk is the same text the answer always had.
TEST(EncodeSecretHTTPAnswerTest, IsTheAnswerWithItsIdAsJson) {
  const std::string data(30000, 'Q');
  const struct {
    nlohmann::json answer;
    std::string id;
  } cases[] = {
      {{{"type", "secret.http.chunk"}, {"seq", 3}, {"data_b64", data}}, "c1"},
      {{{"type", "secret.http.chunk"}, {"seq", 0}, {"data_b64", ""}, {"status", 200}}, "c2"},
      {{{"type", "secret.http.end"}, {"seq", 9}}, std::string(2000, 'i') + "\"<&\u2028"},
      {{{"type", "secret.http.chunk"}, {"seq", 1}, {"data_b64", 7}}, "odd"},
  };
  for (const auto& c : cases) {
    nlohmann::json want = c.answer;
    want["id"] = c.id;
    auto got = encodeSecretHTTPAnswer(c.answer, c.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, base::dumpJson(want).value()) << c.id.substr(0, 10);
  }
}

// A stream's chunk written straight into its text is byte for byte the answer
// the JSON road gives for it.
TEST(EncodeSecretHTTPChunkTest, IsTheChunkAnswerAsJson) {
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
  const std::string piece = (everyByte + "Bearer [redacted]\n\"\\").substr(0, 200);
  const struct {
    int64_t seq;
    std::string data;
    std::string id;
  } cases[] = {
      {1, "", "c1"},
      {1, "a", "c1"},
      {2, "ab", "c1"},
      {3, "abc", "c1"},
      {4, "abcd", ""},
      {5, "abcde", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {6, everyByte, "c2"},
      {7, everyByte + "\xff", "c2"},
      {1999, std::string(16383, '\0') + piece, "c3"},
      {1234567890123, std::string(16384, 'x'), std::string(2000, 'i') + "\"<&\u2028\\\n"},
      {8, piece, "\xff\xfe not text"},
  };
  for (const auto& c : cases) {
    nlohmann::json answer = {
        {"type", "secret.http.chunk"}, {"seq", c.seq}, {"data_b64", base::base64Encode(c.data)}};
    auto want = encodeSecretHTTPAnswer(answer, c.id);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(encodeSecretHTTPChunk(c.seq, c.data, c.id), *want)
        << c.seq << " " << c.data.size() << " " << c.id.substr(0, 10);
  }
}

class SecretHTTPTest : public testing_peers::AppFixture {
 protected:
  // Runs one command and answers the one message it sent.
  nlohmann::json run(const nlohmann::json& cmd) {
    std::vector<std::string> sent;
    handleSecretHTTP(*app_, nullptr, cmd, [&](std::vector<std::string> messages, bool) {
      for (auto& m : messages) sent.push_back(std::move(m));
    });
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return nullptr;
    auto parsed = base::parseJsonObject(sent.front());
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : nullptr;
  }
};

TEST_F(SecretHTTPTest, RefusesACommandFromTheLocalLane) {
  nlohmann::json cmd = {{"id", "c1"},
                        {"action", "secret.http"},
                        {"requester", {{"kind", "agent"}, {"agent_slug", "scout"}}}};
  cmd[std::string(kLaneKey)] = "local";
  EXPECT_EQ(run(cmd), (nlohmann::json{{"type", "fs.result"},
                                      {"id", "c1"},
                                      {"ok", false},
                                      {"code", "lane_refused"},
                                      {"error", kMsgLaneRefused}}));
  auto logs = GetLogs(*app_);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Action, "secret.http");
  EXPECT_EQ(logs[0].Status, "lane_refused");
  EXPECT_EQ(logs[0].Agent, "scout");
}

TEST_F(SecretHTTPTest, AnswersNoKeysWithoutARunningVault) {
  EXPECT_EQ(currentVault(*app_), nullptr);
  auto answer = run({{"id", "c2"}, {"action", "secret.http"}});
  EXPECT_EQ(answer["code"], "vault_unavailable");
  EXPECT_EQ(answer["error"], "this computer holds no keys");
  EXPECT_EQ(answer["id"], "c2");
  auto logs = GetLogs(*app_);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Status, "vault_unavailable");
  EXPECT_EQ(logs[0].Detail, "");
}

TEST_F(SecretHTTPTest, ANullLaneMarkIsTheCloudLaneAndANonTextIdIsEmpty) {
  nlohmann::json cmd = {{"id", 42}};
  cmd[std::string(kLaneKey)] = nullptr;
  auto answer = run(cmd);
  EXPECT_EQ(answer["code"], "vault_unavailable");
  EXPECT_EQ(answer["id"], "");
}

TEST_F(SecretHTTPTest, WithoutASenderTheAnswerIsDroppedButLogged) {
  nlohmann::json local = {{"id", "c4"}, {"requester", {{"kind", "agent"}, {"agent_slug", "scout"}}}};
  local[std::string(kLaneKey)] = "local";
  handleSecretHTTP(*app_, nullptr, {{"id", "c3"}}, nullptr);
  handleSecretHTTP(*app_, nullptr, local, nullptr);
  auto logs = GetLogs(*app_);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Action, "secret.http");
  EXPECT_EQ(logs[0].Status, "vault_unavailable");
  EXPECT_EQ(logs[1].Status, "lane_refused");
  EXPECT_EQ(logs[1].Agent, "scout");
}

TEST_F(SecretHTTPTest, DeletionWithoutVaultWritesNothing) {
  onVaultDelete(*app_, {{"secret_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
  onVaultDelete(*app_, {{"secret_id", "NOT-A-UUID"}});
  onVaultDelete(*app_, {{"secret_id", 7}});
  EXPECT_TRUE(GetLogs(*app_).empty());
}

}  // namespace
}  // namespace rizodiv::vault
