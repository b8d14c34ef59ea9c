// Sealed values against the card's own sealing (Node's WebCrypto): what opens,
// every way an envelope is refused, and what is left of a plaintext afterwards.
#include "rizodiv/browser/website/website_seal.h"

#include <gtest/gtest.h>

#include "rizodiv/browser/website/website_state.h"
#include "testing/website_card.h"

namespace rizodiv::browser::website {
namespace {

using Json = nlohmann::json;

TEST(WebsiteSealTest, RandomIdsAreFreshUrlSafeTexts) {
  auto a = websiteRandomID();
  auto b = websiteRandomID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& id : {*a, *b}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;
  }
}

TEST(WebsiteSealTest, DecodesMembersStrictlyWithinTheirSize) {
  EXPECT_EQ(*websiteDecode("AAEC", 3), std::string("\0\1\2", 3));
  EXPECT_FALSE(websiteDecode("AAE=", 3));               // padding
  EXPECT_FALSE(websiteDecode("AA+C", 3));               // outside the URL-safe alphabet
  EXPECT_FALSE(websiteDecode("AA\nEC", 3));             // a line break
  EXPECT_FALSE(websiteDecode("AAECAw", 3));             // four bytes
  EXPECT_FALSE(websiteDecode(std::string(7, 'A'), 3));  // longer than twice the maximum
}

class SealedEnvelopeTest : public testing::Test {
 protected:
  void SetUp() override {
    auto made = websiteNewKey();
    ASSERT_TRUE(made);
    key_ = std::move(*made);
    jwk_ = websitePublicJWK(key_);
  }
  sealTarget target() { return {&key_, "prep-1", "int-1", "act-1", &fields_}; }
  static Json record(Json values, std::string prepare = "prep-1", std::string interaction = "int-1",
                     std::string action = "act-1") {
    return {{"prepare_id", prepare},
            {"interaction_id", interaction},
            {"action_id", action},
            {"values", std::move(values)}};
  }
  Json request(const Json& rec, const std::string& aad = "prep-1") {
    return {{"jwk", jwk_}, {"aad", aad}, {"plaintext", rec.dump()}};
  }
  static websiteEnvelope envelope(const Json& e) { return *websiteReadEnvelope(e); }

  PrivateKey key_;
  Json jwk_;
  std::map<std::string, bool> fields_{{"user", false}, {"pass", true}};
};

TEST_F(SealedEnvelopeTest, PublicKeyIsTheJwkTheCardImports) {
  EXPECT_EQ(jwk_["kty"], "RSA");
  EXPECT_EQ(jwk_["alg"], "RSA-OAEP-256");
  EXPECT_EQ(jwk_["use"], "enc");
  EXPECT_EQ(jwk_["key_ops"], Json::array({"encrypt"}));
  EXPECT_EQ(jwk_["ext"], true);
  EXPECT_EQ(jwk_["n"].get<std::string>().size(), 342u);
  EXPECT_EQ(jwk_["e"], "AQAB");
  EXPECT_EQ(jwk_.size(), 7u);
}

TEST_F(SealedEnvelopeTest, OpensWhatTheCardSealedAndRefusesEveryFault) {
  const Json good = record({{"user", "ada"}, {"pass", "correct horse"}});
  struct Case {
    const char* name;
    Json request;
    bool opens;
  };
  std::vector<Case> cases = {
      {"sealed for this preparation", request(good), true},
      {"a number passes here", request(record({{"user", 5}, {"pass", "x"}})), true},
      {"a checkbox and a list", request(record({{"user", true}, {"pass", {"a", "b"}}})), true},
      {"sealed for another preparation", request(good, "prep-2"), false},
      {"record of another preparation", request(record(good["values"], "prep-2")), false},
      {"another interaction", request(record(good["values"], "prep-1", "int-2")), false},
      {"another action", request(record(good["values"], "prep-1", "int-1", "")), false},
      {"a field not prepared", request(record({{"user", "a"}, {"other", "b"}})), false},
      {"a null value", request(record({{"user", nullptr}})), false},
      {"an object value", request(record({{"user", Json::object()}})), false},
      {"no values",
       request(Json{{"prepare_id", "prep-1"}, {"interaction_id", "int-1"}, {"action_id", "act-1"}}),
       false},
      {"201 texts", request(record({{"user", Json(std::vector<std::string>(201, "x"))}})), false},
      {"not a record", {{"jwk", jwk_}, {"aad", "prep-1"}, {"plaintext", "[1]"}}, false},
  };
  Json requests = Json::array();
  for (const auto& c : cases) requests.push_back(c.request);
  Json odd = request(good);
  odd["iv_bytes"] = 16;
  requests.push_back(odd);
  Json shortKey = request(good);
  shortKey["key_bytes"] = 16;
  requests.push_back(shortKey);
  const Json sealed = testing_peers::sealWithCard(requests);
  ASSERT_EQ(sealed.size(), cases.size() + 2);

  for (size_t i = 0; i < cases.size(); i++) {
    auto opened = websiteDecrypt(target(), envelope(sealed[i]));
    EXPECT_EQ(opened.has_value(), cases[i].opens) << cases[i].name;
    if (!opened) {
      EXPECT_EQ(opened.error().message(), "invalid_envelope") << cases[i].name;
    }
  }
  EXPECT_FALSE(websiteDecrypt(target(), envelope(sealed[cases.size()]))) << "a 16-byte nonce";
  EXPECT_FALSE(websiteDecrypt(target(), envelope(sealed[cases.size() + 1])))
      << "a 16-byte content key";

  auto opened = websiteDecrypt(target(), envelope(sealed[0]));
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->Values["pass"], "\"correct horse\"");
  EXPECT_EQ((*opened)->Values["user"], "\"ada\"");

  // Members changed on the way.
  auto tampered = [&](const char* member, auto change) {
    Json e = sealed[0];
    std::string text = e[member];
    change(text);
    e[member] = text;
    return websiteDecrypt(target(), envelope(e)).has_value();
  };
  EXPECT_FALSE(tampered("ciphertext", [](std::string& t) { t[5] = t[5] == 'A' ? 'B' : 'A'; }));
  EXPECT_FALSE(tampered("wrapped_key", [](std::string& t) {
    t.pop_back();
    t.pop_back();
  }));
  EXPECT_FALSE(tampered("wrapped_key", [](std::string& t) { t += "=="; }));
  EXPECT_FALSE(tampered("algorithm", [](std::string& t) { t = "RSA-OAEP+A256GCM"; }));
  EXPECT_FALSE(websiteReadEnvelope(Json{{"algorithm", 1}}));
  EXPECT_FALSE(websiteReadEnvelope(Json::array()));

  // Once the preparation is claimed its key is gone, and so is every envelope.
  key_.reset();
  EXPECT_FALSE(websiteDecrypt(target(), envelope(sealed[0])));
}

}  // namespace
}  // namespace rizodiv::browser::website
