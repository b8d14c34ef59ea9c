#include "rizodiv/apps/manifest.h"
#include "rizodiv/build_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hash.h"
#include "base/time_format.h"

namespace rizodiv::apps {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

const std::string kSeed(32, '\x07');

system_clock::time_point at(const char* rfc3339) { return *base::parseRfc3339(rfc3339); }

const system_clock::time_point kNow = at("2026-03-01T10:00:00Z");

nlohmann::json goodPayload() {
  return {
      {"schema", 1},
      {"app", {{"id", "a1"}, {"company_id", "c7"}, {"slug", "notes"}, {"name", "Notes"}}},
      {"version", {{"id", "r9"}, {"semver", "1.2.0"}}},
      {"assigned_port", 30200},
      {"permissions", {{"llm", true}}},
      {"artifacts",
       {{{"platform", "linux/amd64"},
         {"path", "c7/a1/r9/notes"},
         {"sha256", std::string(64, 'a')},
         {"size", 1000}}}},
      {"published_at", "2026-02-28T10:00:00Z"},
      {"expires", "2026-06-01T10:00:00Z"},
  };
}

std::string envelope(const std::string& payload, const std::string& seed = kSeed) {
  return nlohmann::json{{"payload", base::base64Encode(payload)},
                        {"signature", base::base64Encode(base::ed25519Sign(seed, payload))}}
      .dump();
}

std::vector<std::string> keys() { return {base::ed25519PublicKey(kSeed)}; }

base::Result<appManifest> verify(const std::string& body, std::string_view company = "c7",
                                 std::string_view platform = "") {
  return verifyAppManifest(body, keys(), kNow, company, platform);
}

TEST(ManifestTest, AcceptsASignedManifestForThisCompanyAndPlatform) {
  auto m = verify(envelope(goodPayload().dump()));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->App.Slug, "notes");
  EXPECT_EQ(m->AssignedPort, 30200);
  EXPECT_EQ(m->Permissions, R"({"llm":true})");
  ASSERT_EQ(m->Artifacts.size(), 1u);
  EXPECT_EQ(m->Artifacts[0].Size, 1000);
  EXPECT_EQ(m->Expires, at("2026-06-01T10:00:00Z"));
}

TEST(ManifestTest, EveryChangedByteOfPayloadOrSignatureIsRefused) {
  const std::string payload = goodPayload().dump();
  const std::string sig = base::ed25519Sign(kSeed, payload);
  for (size_t i = 0; i < payload.size(); ++i) {
    std::string p = payload;
    p[i] ^= 0x01;
    const std::string body = nlohmann::json{{"payload", base::base64Encode(p)},
                                            {"signature", base::base64Encode(sig)}}
                                 .dump();
    auto m = verify(body);
    ASSERT_FALSE(m) << i;
    EXPECT_EQ(m.error().code(), "bad_signature") << i;
  }
  for (size_t i = 0; i < sig.size(); ++i) {
    std::string s = sig;
    s[i] ^= 0x80;
    const std::string body = nlohmann::json{{"payload", base::base64Encode(payload)},
                                            {"signature", base::base64Encode(s)}}
                                 .dump();
    auto m = verify(body);
    ASSERT_FALSE(m) << i;
    EXPECT_EQ(m.error().code(), "bad_signature") << i;
  }
}

TEST(ManifestTest, EnvelopeAndKeyRefusalsInOrder) {
  const std::string payload = goodPayload().dump();
  const std::string sig64 = base::base64Encode(base::ed25519Sign(kSeed, payload));
  std::string big = envelope(payload);
  big.insert(big.size() - 1, std::string(kMaxManifestBytes + 1 - big.size(), ' '));
  std::string exact = envelope(payload);
  exact.insert(exact.size() - 1, std::string(kMaxManifestBytes - exact.size(), ' '));
  ASSERT_TRUE(verify(exact));

  const struct {
    std::string body;
    std::vector<std::string> keys;
    const char* code;
    const char* msg;
  } cases[] = {
      {envelope(payload), {}, "no_key", nullptr},
      {big, keys(), "too_large", "The app manifest is larger than 64 KiB."},
      {"[1]", keys(), "bad_envelope", "The app manifest is not a signed envelope."},
      {"not json", keys(), "bad_envelope", "The app manifest is not a signed envelope."},
      {R"({"payload":"###","signature":")" + sig64 + "\"}", keys(), "bad_envelope",
       "The app manifest payload is not valid."},
      {R"({"payload":")" + base::base64Encode(payload) + R"(","signature":"%%"})", keys(),
       "bad_envelope", "The app manifest signature is not valid."},
      {envelope(payload, std::string(32, '\x08')), keys(), "bad_signature",
       "The app manifest is not signed by Nimbrook."},
      {R"({"payload":")" + base::base64Encode(payload) + R"(","signature":"AAAA"})", keys(),
       "bad_signature", "The app manifest is not signed by Nimbrook."},
      // A key of the wrong size is skipped; the next one verifies.
      {envelope(payload), {std::string(31, 'x'), base::ed25519PublicKey(kSeed)}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto m = verifyAppManifest(c.body, c.keys, kNow, "c7", "");
    if (c.code == nullptr) {
      EXPECT_TRUE(m) << m.error().message();
      continue;
    }
    ASSERT_FALSE(m) << c.code;
    EXPECT_EQ(m.error().code(), c.code);
    if (c.msg != nullptr) {
      EXPECT_EQ(m.error().message(), c.msg);
    }
  }
}

TEST(ManifestTest, FieldChecksRefuseWithTheirCodeAndSentence) {
  using edit = std::function<void(nlohmann::json&)>;
  const auto plus = [](system_clock::time_point t) { return base::formatRfc3339(t, true); };
  const struct {
    const char* name;
    edit change;
    const char* code;
    std::string msg;
  } cases[] = {
      {"schema", [](auto& p) { p["schema"] = 2; }, "unsupported_schema",
       "This app manifest has a format this version of Nimbrook Rizodiv does not know. Update "
       "Nimbrook Rizodiv."},
      {"schema type", [](auto& p) { p["schema"] = "1"; }, "bad_manifest", ""},
      {"id", [](auto& p) { p["app"]["id"] = "a/1"; }, "bad_manifest",
       "The app manifest has an invalid id."},
      {"slug", [](auto& p) { p["app"]["slug"] = "../x"; }, "bad_manifest",
       "The app manifest has an invalid app name."},
      {"name 81", [](auto& p) { p["app"]["name"] = std::string(80, 'n') + "\t"; }, "bad_manifest",
       "The app manifest has an invalid display name."},
      {"name format only", [](auto& p) { p["app"]["name"] = "\u200b\u202e"; }, "bad_manifest",
       "The app manifest has an invalid display name."},
      {"semver", [](auto& p) { p["version"]["semver"] = "-1"; }, "bad_manifest",
       "The app manifest has an invalid version."},
      {"port low", [](auto& p) { p["assigned_port"] = 30099; }, "bad_manifest",
       "The app manifest assigns a port outside the range apps use (30100-39999)."},
      {"port high", [](auto& p) { p["assigned_port"] = 40000; }, "bad_manifest",
       "The app manifest assigns a port outside the range apps use (30100-39999)."},
      {"port reserved", [](auto& p) { p["assigned_port"] = 31415; }, "bad_manifest",
       "Port 31415 is reserved for a builtin local service and cannot belong to an installed "
       "app."},
      {"no dates", [](auto& p) { p.erase("published_at"); }, "bad_manifest",
       "The app manifest has no dates."},
      {"null date", [](auto& p) { p["expires"] = nullptr; }, "bad_manifest",
       "The app manifest could not be read: a date is required"},
      {"zero date", [](auto& p) { p["published_at"] = 0; }, "bad_manifest",
       "The app manifest could not be read: not a date"},
      {"negative date", [](auto& p) { p["published_at"] = -5; }, "bad_manifest",
       "The app manifest could not be read: not a date"},
      {"empty date", [](auto& p) { p["published_at"] = ""; }, "bad_manifest",
       "The app manifest could not be read: not a date"},
      {"expired now", [&](auto& p) { p["expires"] = plus(kNow); }, "expired",
       "The app manifest has expired. Ask for the app to be published again."},
      {"published 25h ahead",
       [&](auto& p) {
         p["published_at"] = plus(kNow + hours(25));
         p["expires"] = plus(kNow + hours(48));
       },
       "bad_dates", "The app manifest has invalid dates."},
      {"published 23h ahead",
       [&](auto& p) {
         p["published_at"] = plus(kNow + hours(23));
         p["expires"] = plus(kNow + hours(48));
       },
       nullptr, ""},
      {"402 days",
       [&](auto& p) {
         p["published_at"] = plus(kNow - hours(24));
         p["expires"] = plus(kNow - hours(24) + seconds(34'732'800));
       },
       nullptr, ""},
      {"402 days and a second",
       [&](auto& p) {
         p["published_at"] = plus(kNow - hours(24));
         p["expires"] = plus(kNow - hours(24) + seconds(34'732'801));
       },
       "bad_dates", "The app manifest has invalid dates."},
      {"zoneless blank", [](auto& p) { p["published_at"] = " 2026-02-28 10:00:00.5 "; }, nullptr,
       ""},
      {"unix seconds", [](auto& p) { p["published_at"] = 1772272800.7; }, nullptr, ""},
      {"no artifacts", [](auto& p) { p["artifacts"] = nlohmann::json::array(); }, "bad_artifact",
       "The app manifest lists no usable builds."},
      {"repeated platform",
       [](auto& p) { p["artifacts"].push_back(p["artifacts"][0]); }, "bad_artifact",
       "The app manifest lists an invalid or repeated platform."},
      {"bad platform", [](auto& p) { p["artifacts"][0]["platform"] = "Linux/amd64"; },
       "bad_artifact", "The app manifest lists an invalid or repeated platform."},
      {"other version path", [](auto& p) { p["artifacts"][0]["path"] = "c7/a1/r8/notes"; },
       "bad_artifact", "A build in the app manifest points outside the version it belongs to."},
      {"checksum", [](auto& p) { p["artifacts"][0]["sha256"] = std::string(63, 'a'); },
       "bad_artifact", "A build in the app manifest has an invalid checksum."},
      {"upper-case checksum", [](auto& p) { p["artifacts"][0]["sha256"] = std::string(64, 'A'); },
       nullptr, ""},
      {"size", [](auto& p) { p["artifacts"][0]["size"] = (128 << 20) + 1; }, "bad_artifact",
       "A build in the app manifest has an invalid size."},
      {"other platform only", [](auto& p) {
         p["artifacts"][0]["platform"] = "windows/amd64";
         p["artifacts"][0]["path"] = "windows/amd64/notes.exe";
       },
       "no_platform", "This app has no build for this computer (linux/amd64)."},
  };
  for (const auto& c : cases) {
    nlohmann::json p = goodPayload();
    c.change(p);
    auto m = verify(envelope(p.dump()));
    if (c.code == nullptr) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().message();
      continue;
    }
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().code(), c.code) << c.name;
    if (!c.msg.empty()) {
      EXPECT_EQ(m.error().message(), c.msg) << c.name;
    }
  }
}

TEST(ManifestTest, CompanyMustMatchTheSignedInOne) {
  for (std::string_view company : {"c8", ""}) {
    auto m = verify(envelope(goodPayload().dump()), company);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code(), "company_mismatch");
  }
}

TEST(ManifestTest, ArtifactPathsStayInsideTheirVersion) {
  appManifest m;
  m.App.CompanyID = "c7";
  m.App.ID = "a1";
  m.Version.ID = "r9";
  const struct {
    const char* platform;
    std::string path;
    bool ok;
  } cases[] = {
      {"linux/amd64", "c7/a1/r9/app", true},
      {"linux/amd64", "linux/amd64/app", true},
      {"windows/amd64", "linux/amd64/app", false},
      {"linux/amd64", "c7/a1/r8/app", false},
      {"linux/amd64", "c7//a1/r9/x", false},
      {"linux/amd64", "/c7/a1/r9/x", false},
      {"linux/amd64", "c7/a1/r9/../x", false},
      {"linux/amd64", "c7/a1/r9/./x", false},
      {"linux/amd64", "c7\\a1\\r9\\x", false},
      {"linux/amd64", std::string("c7/a1/r9/x\0y", 12), false},
      {"linux/amd64", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(artifactPathUnderVersion(c.platform, c.path, "", 1, m), c.ok) << c.path;
  }
}

TEST(ManifestTest, CleanAppNameDropsFormatCharactersAndCuts) {
  EXPECT_EQ(cleanAppName("Note\ttaker\n\u202Eevil\u200B"), "Note taker evil");
  EXPECT_EQ(cleanAppName("  \xC2\x85Mail\u2028 "), "Mail");
  EXPECT_EQ(cleanAppName(std::string(90, 'x')), std::string(80, 'x'));
  EXPECT_EQ(cleanAppName("ăîșțâ"), "ăîșțâ");
}

TEST(ManifestTest, VersionOrder) {
  const struct {
    const char* a;
    const char* b;
    int order;
    bool ok;
  } cases[] = {
      {"V1.2.3", "1.2.3+build.7", 0, true},
      {"v1.2", "1.2.0.0", 0, true},
      {"V1.10", "1.9", 1, true},
      {"007", "7", 0, true},
      {"1.2.3-beta", "1.2.3", -1, true},
      {"1.2.3-alpha.2", "1.2.3-alpha.10", -1, true},
      {"1.2.3-2", "1.2.3-alpha", -1, true},
      {"1.2.3-alpha", "1.2.3-alpha.1", -1, true},
      {"1.2.3-beta", "1.2.3-alpha", 1, true},
      {"1.2.3.4.5.6.7.8", "1", 1, true},
      {"99999999999999999999999", "99999999999999999999998", 1, true},
      {"1.2.3.4.5.6.7.8.9", "1", 0, false},
      {"1..2", "1", 0, false},
      {"1.x", "1", 0, false},
      {"1.2-", "1", 0, false},
      {"1.2-a_b", "1", 0, false},
      {"", "1", 0, false},
      {"1", "", 0, false},
  };
  for (const auto& c : cases) {
    auto got = compareAppVersions(c.a, c.b);
    EXPECT_EQ(got.ok, c.ok) << c.a << " vs " << c.b;
    EXPECT_EQ(got.order, c.order) << c.a << " vs " << c.b;
    if (c.ok) {
      EXPECT_EQ(compareAppVersions(c.b, c.a).order, -c.order) << c.b << " vs " << c.a;
    }
  }
}

// A key whose private half can be derived from text in this repository (the old
// test key) must never be trusted by the build.
TEST(ManifestTest, NoKeyAnyoneCanDeriveIsTrusted) {
  const auto digest = base::sha256("rizodiv test app signing key");
  const std::string derivable =
      base::ed25519PublicKey(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  ASSERT_EQ(derivable.size(), 32u);
  for (const auto& key : trustedAppKeys()) EXPECT_NE(key, derivable);
}

TEST(ManifestTest, CompiledInKeyDecodesAndBadEntriesAreSkipped) {
  // The built-in list is the configured key, decoded; a build given none trusts none.
  if (appsPublicKey().empty()) {
    EXPECT_TRUE(trustedAppKeys().empty());
  } else {
    EXPECT_EQ(trustedAppKeys(), decodeAppKeys({appsPublicKey()}));
  }
  const std::string good = base::base64Encode(base::ed25519PublicKey(kSeed));
  auto decoded = decodeAppKeys({"not base64", base::base64Encode("short"), good});
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0], base::ed25519PublicKey(kSeed));
}

}  // namespace
}  // namespace rizodiv::apps
