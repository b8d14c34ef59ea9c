#include "rizodiv/lane_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine_id.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/build_info.h"
#include "rizodiv/cli/cli_services.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/vault/vault.h"
#include "testing/app_fixture.h"

namespace rizodiv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// --- Addresses ---

TEST(LaneProtocolURLTest, BuildsEachLaneAddress) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"cloud https", cloudLaneURL("https://nimbrook.example", "dt_abc"),
       "wss://nimbrook.example/ws/device?token=dt_abc"},
      {"cloud http with port", cloudLaneURL("http://127.0.0.1:8080", "dt_abc"),
       "ws://127.0.0.1:8080/ws/device?token=dt_abc"},
      // The service reads the cloud token as it stands.
      {"cloud token unescaped", cloudLaneURL("https://h", "a+b/c=d e"),
       "wss://h/ws/device?token=a+b/c=d e"},
      {"cloud other scheme kept", cloudLaneURL("wss://h", "t"), "wss://h/ws/device?token=t"},
      {"legacy agent", agentLaneURL("https://h", "sales-bot", "at_1"),
       "wss://h/ws/device/sales-bot?token=at_1"},
      {"legacy agent http", agentLaneURL("http://h", "a", "t"), "ws://h/ws/device/a?token=t"},
      {"local http", localLaneURL("http://127.0.0.1:7411", "lt_1"),
       "ws://127.0.0.1:7411/ws/device?token=lt_1"},
      {"local token query-escaped", localLaneURL("http://l", "a+b/c=d e&f~g_h.i-j"),
       "ws://l/ws/device?token=a%2Bb%2Fc%3Dd+e%26f~g_h.i-j"},
      {"local non-ascii escaped", localLaneURL("http://l", "\xc3\xa9"),
       "ws://l/ws/device?token=%C3%A9"},
      // Only "http://" becomes "ws://" on the local lane.
      {"local https over tls", localLaneURL("https://l", "t"), "wss://l/ws/device?token=t"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(LaneProtocolURLTest, RedactsTokenValues) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"quoted url at end of query",
       R"(Get "wss://h/ws/device?token=dt_secret": dial tcp: i/o timeout)",
       R"(Get "wss://h/ws/device?token=REDACTED": dial tcp: i/o timeout)"},
      {"middle of query", "wss://h/ws/device?token=dt_secret&x=1#f",
       "wss://h/ws/device?token=REDACTED&x=1#f"},
      {"end of text", "dial wss://h/ws/device/agent?token=dt_secret",
       "dial wss://h/ws/device/agent?token=REDACTED"},
      {"after another parameter", "ws://l/ws/device?a=1&token=x y",
       "ws://l/ws/device?a=1&token=REDACTED y"},
      {"absent", "websocket: bad handshake (HTTP 404)", "websocket: bad handshake (HTTP 404)"},
      {"empty value left empty", "ws://l/ws/device?token=&a=1", "ws://l/ws/device?token=&a=1"},
      {"percent-escaped value removed whole", "ws://l/ws/device?token=a%2Bb%2Fc%3D+d",
       "ws://l/ws/device?token=REDACTED"},
      {"escaped url inside another", "next=wss%3A%2F%2Fh%2Fws%2Fdevice%3Ftoken%3Ddt_secret%26x%3D1",
       "next=wss%3A%2F%2Fh%2Fws%2Fdevice%3Ftoken%3DREDACTED%26x%3D1"},
      {"escaped url lower-case hex", "u=h%2fws%2fdevice%3ftoken%3ddt_secret%23frag",
       "u=h%2fws%2fdevice%3ftoken%3dREDACTED%23frag"},
      {"any case", "wss://h/ws/device?TOKEN=dt_secret", "wss://h/ws/device?TOKEN=REDACTED"},
      {"names ending in token", "refresh_token=r1&access_token=a1",
       "refresh_token=REDACTED&access_token=REDACTED"},
      {"two urls", "a ?token=one b ?token=two", "a ?token=REDACTED b ?token=REDACTED"},
      {"value with punctuation kept whole", "?token=a(b),c;d:e!f", "?token=REDACTED"},
      {"stops at line end", "?token=abc\nnext line", "?token=REDACTED\nnext line"},
      {"key cut off at end", "wss://h/ws/device?tok", "wss://h/ws/device?tok"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactLaneURL(c.text), c.want) << c.name;
}

TEST(LaneProtocolURLTest, RedactedLaneURLsNeverShowTheToken) {
  const std::string token = "dt_9f(x),y;z:!*$@";
  const std::string urls[] = {
      cloudLaneURL("https://h", token),
      agentLaneURL("https://h", "agent", token),
      localLaneURL("http://l", token),
  };
  for (const auto& url : urls) {
    const std::string redacted = redactLaneURL("dial \"" + url + "\": refused");
    EXPECT_THAT(redacted, Not(HasSubstr("dt_9f"))) << url;
    EXPECT_THAT(redacted, HasSubstr("token=REDACTED\": refused")) << url;
  }
}

TEST(LaneProtocolURLTest, TheTokenAndItsPartsAreBlankedWhereverAnAnswerQuotesThem) {
  const std::string token = "eyJhbGciOi.eyJzdWIiOiJ1MSJ9.s1gn/atur+e=";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"bare", "bad token " + token + " here", "bad token REDACTED here"},
      {"each part", "hdr eyJhbGciOi claims eyJzdWIiOiJ1MSJ9 sig s1gn/atur+e=",
       "hdr REDACTED claims REDACTED sig REDACTED"},
      {"query-escaped part", "got s1gn%2Fatur%2Be%3D", "got REDACTED"},
      {"whole escaped token", "got eyJhbGciOi.eyJzdWIiOiJ1MSJ9.s1gn%2Fatur%2Be%3D", "got REDACTED"},
      {"still by its key", "?token=other", "?token=REDACTED"},
      {"short parts are no secret", "a.b", "a.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactTokenIn(c.text, token), c.want) << c.name;
  EXPECT_EQ(redactTokenIn("a.bc.def", "a.bc.def"), "REDACTED");
  EXPECT_EQ(redactTokenIn("quoted bc.def", "a.bc.def"), "quoted bc.def");
  EXPECT_EQ(redactTokenIn("text", ""), "text");
}

// --- Transport ---

TEST(LaneProtocolTransportTest, ConfiguredDurationOfZeroOrLessMeansDefault) {
  using std::chrono::seconds;
  EXPECT_EQ(laneDuration(seconds(0), kLanePingPeriod), seconds(30));
  EXPECT_EQ(laneDuration(seconds(-5), kLanePongWait), seconds(40));
  EXPECT_EQ(laneDuration(std::chrono::milliseconds(1), kLaneWriteWait),
            std::chrono::milliseconds(1));
}

// --- Close reasons ---

TEST(CloseReasonTest, TerminalCloseKeyByCodeAndReason) {
  struct Case {
    std::optional<CloseFrame> closed;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {CloseFrame{4001, "  TOKEN_REVOKED \t"}, "tunnel.token_revoked"},
      {CloseFrame{1000, "token_revoked"}, std::nullopt},
      {CloseFrame{4003, "something_else"}, std::nullopt},
      {CloseFrame{4003, ""}, std::nullopt},
      {CloseFrame{1008, "token expired"}, "tunnel.token_expired"},
      {CloseFrame{4001, "token_expired"}, "tunnel.token_expired"},
      {CloseFrame{4003, "invalid token"}, "tunnel.token_unknown"},
      {CloseFrame{4003, "Invalid_Token"}, "tunnel.token_unknown"},
      {CloseFrame{1008, "token_unknown"}, "tunnel.token_unknown"},
      {CloseFrame{4001, "token_bound_elsewhere"}, "tunnel.token_bound_elsewhere"},
      {CloseFrame{4003, "use_ws_device"}, "tunnel.use_ws_device"},
      {CloseFrame{1008, "fingerprint_required"}, "tunnel.fingerprint_required"},
      // Another instance took the connection: final, but not through the table.
      {CloseFrame{kCloseAnotherInstance, "token_revoked"}, std::nullopt},
      {CloseFrame{4002, "token_revoked"}, std::nullopt},
      // The reason must be the whole text, not contain it.
      {CloseFrame{4001, "token_revoked: by owner"}, std::nullopt},
      {CloseFrame{4001, "token revoked"}, std::nullopt},
      // Not a close frame at all (a network error).
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = c.closed ? std::to_string(c.closed->code) + " " + c.closed->reason
                                       : std::string("no close frame");
    EXPECT_EQ(terminalCloseKey(c.closed), c.want) << label;
  }
}

// --- Message types ---

TEST(LaneProtocolMessageTest, LooksUpIncomingTypesExactly) {
  ASSERT_TRUE(incomingMessage("ping").has_value());
  EXPECT_EQ(incomingMessage("ping")->lanes, IncomingLanes::kBoth);
  EXPECT_EQ(incomingMessage("vault.delete")->lanes, IncomingLanes::kCloudOnly);
  EXPECT_EQ(incomingMessage("sync.poke")->lanes, IncomingLanes::kCloudLoop);
  EXPECT_FALSE(incomingMessage("PING").has_value());
  EXPECT_FALSE(incomingMessage("").has_value());
  EXPECT_FALSE(incomingMessage("fs.result").has_value());
}

// --- The device hello ---

class HelloTest : public testing_peers::AppFixture {
 protected:
  static nlohmann::ordered_json parsed(const std::string& text) {
    return nlohmann::ordered_json::parse(text);
  }
  static std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
  }
  std::shared_ptr<permissions::grantPrompt> setPending(base::TimePoint expiresAt) {
    auto grants = app_->ensureGrants();
    auto prompt = std::make_shared<permissions::grantPrompt>();
    prompt->expiresAt = expiresAt;
    std::lock_guard lock(grants->mu);
    grants->pending = prompt;
    return prompt;
  }

  const std::vector<std::string> baseCapabilities_ = {
      "fs",
      "exec",
      "browser",
      "browser_tabs",
      "browser_mouse_target_v1",
      "rizodiv",
      "rizodiv_live_input",
      "egress",
      "chat_history",
      "cli_agents",
      "cli_connections",
      "website_interaction_v1",
      "pointer_glide_v1",
      "live_click_ordinal_v1",
      "website_viewer_v1",
      "website_recovery_v1",
      "local_http",
      "structured_patch_transaction_v1",
      "browser_offload_v1",
      "doc_extract_v1",
  };
};

TEST_F(HelloTest, CapabilitiesPerLaneAndVault) {
  std::vector<std::string> cloudOff = baseCapabilities_;
  cloudOff.insert(cloudOff.end(), {"live_poke_v1", "contact_share_v1"});
  std::vector<std::string> cloudOn = cloudOff;
  cloudOn.push_back("vault_v1");
  std::vector<std::string> local;
  for (const auto& name : baseCapabilities_) {
    if (name != "cli_agents" && name != "cli_connections") local.push_back(name);
  }

  const auto offHello = parsed(hello(*app_, true));
  EXPECT_EQ(offHello["capabilities"].get<std::vector<std::string>>(), cloudOff);
  EXPECT_EQ(offHello["capabilities"].size(), 22u);

  // The local lane's hello goes out through the CLI bridge's filter.
  const auto localHello = parsed(cli::localCLIHello(hello(*app_, false)));
  EXPECT_EQ(localHello["capabilities"].get<std::vector<std::string>>(), local);
  EXPECT_EQ(localHello["capabilities"].size(), 18u);

  {
    std::lock_guard lock(app_->mu);
    app_->vault = std::make_shared<vault::vault>(nullptr, nullptr, nullptr);
  }
  const auto onHello = parsed(hello(*app_, true));
  EXPECT_EQ(onHello["capabilities"].get<std::vector<std::string>>(), cloudOn);
  // A running vault is offered to the cloud only.
  EXPECT_EQ(parsed(hello(*app_, false))["capabilities"].get<std::vector<std::string>>(),
            baseCapabilities_);
}

TEST_F(HelloTest, KeysInOrderOnEachLane) {
  EXPECT_THAT(keys(parsed(hello(*app_, true))),
              ElementsAre("type", "folders", "hostname", "platform", "capabilities", "version",
                          "fingerprint", "security_protocol", "security_capabilities", "rizodiv",
                          "pending_approval"));
  EXPECT_THAT(keys(parsed(hello(*app_, false))),
              ElementsAre("type", "folders", "hostname", "platform", "capabilities", "version",
                          "fingerprint", "security_protocol", "security_capabilities", "rizodiv"));
}

TEST_F(HelloTest, CarriesIdentityAndSecurityFields) {
  const std::string text = hello(*app_, true);
  // Compact, and the empty folder list is an empty list rather than null.
  EXPECT_TRUE(text.starts_with(R"({"type":"device.hello","folders":[],"hostname":)")) << text;
  const auto h = parsed(text);
  EXPECT_EQ(h["hostname"], platform::hostName());
  EXPECT_EQ(h["platform"], "linux/amd64");
  EXPECT_EQ(h["version"], std::string(buildVersion()));
  EXPECT_EQ(h["fingerprint"], account::deviceFingerprint());
  EXPECT_TRUE(h["security_protocol"].is_number_integer());
  EXPECT_EQ(h["security_protocol"], 1);
  EXPECT_THAT(h["security_capabilities"].get<std::vector<std::string>>(),
              ElementsAre("shell_consent_v1", "resolved_path_containment_v1",
                          "privilege_request_policy_v1"));
  EXPECT_EQ(h["rizodiv"], nlohmann::ordered_json(app_->rizodiv->helloBlock()));
}

TEST_F(HelloTest, FoldersCopiedInOrderAndEscapedForPages) {
  {
    std::lock_guard lock(app_->mu);
    app_->folders = {"/home/u/zeta", "/home/u/a<b>&c"};
    app_->foldersSet = true;
  }
  const std::string text = hello(*app_, false);
  EXPECT_THAT(text, HasSubstr(R"("folders":["/home/u/zeta","/home/u/a\u003cb\u003e\u0026c"])"));
  EXPECT_THAT(parsed(text)["folders"].get<std::vector<std::string>>(),
              ElementsAre("/home/u/zeta", "/home/u/a<b>&c"));
}

TEST_F(HelloTest, OmitsDesktopBlockWithoutController) {
  app_->rizodiv.reset();
  EXPECT_FALSE(parsed(hello(*app_, true)).contains("rizodiv"));
}

TEST_F(HelloTest, PendingApprovalOnlyForPersistentPromptOnCloudLane) {
  EXPECT_TRUE(parsed(hello(*app_, true))["pending_approval"].is_null());

  auto expiring = setPending(clock_.now() + std::chrono::minutes(2));
  EXPECT_TRUE(parsed(hello(*app_, true))["pending_approval"].is_null());
  EXPECT_FALSE(expiring->remoteSent.load());

  auto persistent = setPending(base::TimePoint{});
  const auto local = parsed(hello(*app_, false));
  EXPECT_FALSE(local.contains("pending_approval"));
  EXPECT_FALSE(persistent->remoteSent.load()) << "the local lane does not send the prompt";

  const auto cloud = parsed(hello(*app_, true));
  ASSERT_TRUE(cloud["pending_approval"].is_object());
  EXPECT_EQ(cloud["pending_approval"]["type"], "device.approval_request");
  EXPECT_EQ(cloud["pending_approval"]["persistent"], true);
  EXPECT_TRUE(persistent->remoteSent.load());
}

TEST_F(HelloTest, CreatesPromptStateWhenMissing) {
  {
    std::lock_guard lock(app_->mu);
    app_->grants.reset();
  }
  EXPECT_TRUE(parsed(hello(*app_, true))["pending_approval"].is_null());
  std::lock_guard lock(app_->mu);
  EXPECT_NE(app_->grants, nullptr);
}

}  // namespace
}  // namespace rizodiv
