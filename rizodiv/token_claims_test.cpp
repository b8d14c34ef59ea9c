#include "rizodiv/token_claims.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "rizodiv/account/tokens.h"
#include "testing/fake_tokens.h"

namespace rizodiv {
namespace {

using testing_peers::unsignedToken;

TEST(TokenClaimsTest, DecodesEveryClaim) {
  auto c = decodeTokenClaims(unsignedToken(
      R"({"exp":1893456000,"agent_slug":"ada","device":true,"scope":"device","jti":"j1",)"
      R"("agent_hint":"bob","fp":"f00d","sub":"u1","company_id":"c9","extra":[1]})"));
  EXPECT_EQ(c.Exp, 1893456000);
  EXPECT_EQ(c.AgentSlug, "ada");
  EXPECT_TRUE(c.Device);
  EXPECT_EQ(c.Scope, "device");
  EXPECT_EQ(c.Jti, "j1");
  EXPECT_EQ(c.AgentHint, "bob");
  EXPECT_EQ(c.Fp, "f00d");
  EXPECT_EQ(c.Sub, "u1");
  EXPECT_EQ(c.CompanyID, "c9");
}

TEST(TokenClaimsTest, AnyProblemGivesTheZeroRecord) {
  const std::string cases[] = {
      "",
      "a.b",
      "a.b.c.d",
      "x." + base::base64UrlEncode(R"({"sub":"u12"})") + ".y",  // padded
      "x.!!!.y",
      unsignedToken("not json"),
      unsignedToken(R"(["sub"])"),
      unsignedToken(R"({"sub":"u1","exp":"soon"})"),  // wrong type: nothing half-filled
      unsignedToken(R"({"sub":"u1","exp":1.5})"),
      unsignedToken(R"({"sub":"u1","device":"yes"})"),
  };
  for (const auto& t : cases) EXPECT_EQ(decodeTokenClaims(t), tokenClaims{}) << t;
}

TEST(TokenKindTest, ClassifiesByClaims) {
  struct Case {
    std::string payload, kind;
  } cases[] = {
      {R"({"device":true,"scope":"device","jti":"j"})", "device"},
      {R"({"device":true,"scope":"device","jti":"","agent_slug":"ada"})", "legacy_agent"},
      {R"({"device":true,"scope":"agent","agent_slug":"ada"})", "legacy_agent"},
      {R"({"device":true,"scope":"device"})", "invalid"},
      {R"({"sub":"u1"})", "session"},
      {R"({"device":false,"sub":"u1"})", "session"},
      {R"({})", "invalid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account::tokenKind(unsignedToken(c.payload)), c.kind) << c.payload;
  EXPECT_EQ(account::tokenKind(""), "invalid");
  EXPECT_EQ(account::tokenKind("plain text"), "invalid");
}

}  // namespace
}  // namespace rizodiv
