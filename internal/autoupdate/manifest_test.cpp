#include "internal/autoupdate/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/testing/temp_dir.h"
#include "base/time_format.h"

namespace autoupdate {
namespace {

using std::chrono::system_clock;
using Json = nlohmann::ordered_json;

constexpr char kBase[] = "https://updates.example.com/rizodiv/";
const std::string kDigest(64, 'a');

// A release-signing key made for this run only.
struct SigningKey {
  std::string seed = *base::secureRandomBytes(32);
  std::string pub = base::ed25519PublicKey(seed);
};

system_clock::time_point at(const char* text) { return *base::parseRfc3339(text); }
const system_clock::time_point kNow = at("2026-06-01T12:00:00Z");

Json goodManifest() {
  return Json{{"schema", 1},
              {"version", "1.2.3"},
              {"published", "2026-05-30T12:00:00Z"},
              {"expires", "2026-07-01T12:00:00Z"},
              {"artifacts",
               {{"linux-amd64",
                 {{"url", std::string(kBase) + "1.2.3/nimbrook-rizodiv"},
                  {"sha256", kDigest},
                  {"size", 1000}}}}}};
}

std::string envelope(const SigningKey& key, const std::string& payload) {
  return Json{{"payload", base::base64Encode(payload)},
              {"signature", base::base64Encode(base::ed25519Sign(key.seed, payload))}}
      .dump();
}

std::string verifyError(const std::string& env, const std::string& pub,
                        system_clock::time_point now = kNow) {
  auto m = VerifyForBase(env, pub, now, kBase);
  return m ? "" : m.error().message();
}

TEST(UpdateManifestTest, AcceptsAGoodManifest) {
  SigningKey key;
  auto m = VerifyForBase(envelope(key, goodManifest().dump()), key.pub, kNow, kBase);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.2.3");
  ASSERT_EQ(m->artifacts.count(std::string(kArtifactKey)), 1u);
  EXPECT_EQ(m->artifacts.at(std::string(kArtifactKey)).size, 1000);
}

TEST(UpdateManifestTest, EnvelopeAndSignatureRefusals) {
  SigningKey key, other;
  std::string payload = goodManifest().dump();
  std::string good = envelope(key, payload);
  // Padding inside the object keeps the signature good and grows the envelope.
  auto sized = [&](size_t n) {
    return good.substr(0, good.size() - 1) + std::string(n - good.size(), ' ') + "}";
  };
  std::string sig = base::base64Encode(base::ed25519Sign(key.seed, payload));
  struct Case {
    const char* name;
    std::string env;
    std::string pub;
    std::string want;
  };
  const Case cases[] = {
      {"at the size limit", sized(65536), key.pub, ""},
      {"one byte over", sized(65537), key.pub, kInvalidManifest},
      {"not JSON", "{", key.pub, kInvalidManifest},
      {"an array", "[]", key.pub, kInvalidManifest},
      {"payload not text", Json{{"payload", 5}, {"signature", sig}}.dump(), key.pub,
       kInvalidManifest},
      {"payload not base64", Json{{"payload", "%%%"}, {"signature", sig}}.dump(), key.pub,
       kInvalidPayload},
      {"signature not base64",
       Json{{"payload", base::base64Encode(payload)}, {"signature", "***"}}.dump(), key.pub,
       kSignatureFailed},
      {"another key", good, other.pub, kSignatureFailed},
      {"31-byte key", good, key.pub.substr(0, 31), kSignatureFailed},
      {"33-byte key", good, key.pub + "x", kSignatureFailed},
      {"no key", good, "", kSignatureFailed},
      {"signature of other bytes",
       Json{{"payload", base::base64Encode(payload + " ")}, {"signature", sig}}.dump(), key.pub,
       kSignatureFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyError(c.env, c.pub), c.want) << c.name;
}

TEST(UpdateManifestTest, ManifestContentRefusals) {
  SigningKey key;
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string want;
  };
  auto artifact = [](Json& m) -> Json& { return m["artifacts"]["linux-amd64"]; };
  const Case cases[] = {
      {"schema 2", [](Json& m) { m["schema"] = 2; }, kUnsupportedManifest},
      {"schema as text", [](Json& m) { m["schema"] = "1"; }, kUnsupportedManifest},
      {"no schema", [](Json& m) { m.erase("schema"); }, kUnsupportedManifest},
      {"a date that is not a date", [](Json& m) { m["expires"] = "soon"; }, kUnsupportedManifest},
      {"size as a fraction", [&](Json& m) { artifact(m)["size"] = 1.5; }, kUnsupportedManifest},
      {"two-part version", [](Json& m) { m["version"] = "1.2"; }, kVersionForm},
      {"pre-release version", [](Json& m) { m["version"] = "1.2.3-rc1"; }, kInvalidVersion},
      {"published a day ahead", [](Json& m) { m["published"] = "2026-06-02T12:00:00Z"; }, ""},
      {"published a day and a second ahead",
       [](Json& m) {
         m["published"] = "2026-06-02T12:00:01Z";
         m["expires"] = "2026-07-01T12:00:00Z";
       },
       kBadDates},
      {"expires now", [](Json& m) { m["expires"] = "2026-06-01T12:00:00Z"; }, kBadDates},
      {"expires before published",
       [](Json& m) {
         m["published"] = "2026-06-01T13:00:00Z";
         m["expires"] = "2026-06-01T12:30:00Z";
       },
       kBadDates},
      {"no expiry", [](Json& m) { m.erase("expires"); }, kBadDates},
      {"a span of exactly 366 days",
       [](Json& m) {
         m["published"] = "2026-01-01T00:00:00Z";
         m["expires"] = "2027-01-02T00:00:00Z";
       },
       ""},
      {"a nanosecond more",
       [](Json& m) {
         m["published"] = "2026-01-01T00:00:00Z";
         m["expires"] = "2027-01-02T00:00:00.000000001Z";
       },
       kBadDates},
      {"artifact elsewhere",
       [&](Json& m) { artifact(m)["url"] = "https://evil.example.com/rizodiv/x"; }, kUntrustedURL},
      {"size 0", [&](Json& m) { artifact(m)["size"] = 0; }, kInvalidArtifact},
      {"size 512 MiB", [&](Json& m) { artifact(m)["size"] = 536870912; }, ""},
      {"size 512 MiB and a byte", [&](Json& m) { artifact(m)["size"] = 536870913; },
       kInvalidArtifact},
      {"short digest", [&](Json& m) { artifact(m)["sha256"] = std::string(62, 'a'); },
       kInvalidArtifact},
      {"digest not hexadecimal", [&](Json& m) { artifact(m)["sha256"] = std::string(64, 'g'); },
       kInvalidArtifact},
      {"upper-case digest", [&](Json& m) { artifact(m)["sha256"] = std::string(64, 'A'); }, ""},
  };
  for (const auto& c : cases) {
    Json m = goodManifest();
    c.change(m);
    EXPECT_EQ(verifyError(envelope(key, m.dump()), key.pub), c.want) << c.name;
  }
  EXPECT_EQ(verifyError(envelope(key, "not json"), key.pub), kUnsupportedManifest);
}

TEST(UpdateManifestTest, VersionRules) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"0.0.0", ""},
      {"1000000.0.0", ""},
      {"1.2.3", ""},
      {"1.2", kVersionForm},
      {"1.2.3.4", kVersionForm},
      {"", kVersionForm},
      {"1.02.3", kInvalidVersion},
      {"1..3", kInvalidVersion},
      {"1.2.3-rc1", kInvalidVersion},
      {"1000001.0.0", kInvalidVersion},
      {"+1.2.3", kInvalidVersion},
      {" 1.2.3", kInvalidVersion},
      {"99999999999999999999.0.0", kInvalidVersion},
  };
  for (const auto& c : cases) {
    auto v = Version(c.text);
    EXPECT_EQ(v ? "" : v.error().message(), c.want) << c.text;
  }
  auto v = Version("10.20.30");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10);
  EXPECT_EQ(v->minor, 20);
  EXPECT_EQ(v->patch, 30);
}

TEST(UpdateManifestTest, NewerComparesMajorThenMinorThenPatch) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.9", true},     {"2.0.0", "1.99.99", true}, {"1.2.4", "1.2.3", true},
      {"1.2.3", "1.2.3", false},     {"1.2.2", "1.2.3", false},  {"0.9.9", "1.0.0", false},
      {"1.2.3-rc1", "0.0.1", false}, {"9.9.9", "bad", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(UpdateManifestTest, TrustedURLStaysInTheBaseDirectoryOnItsHost) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://updates.example.com/rizodiv/1.2.3/app", true},
      {"https://updates.example.com/rizodiv/app", true},
      {"http://updates.example.com/rizodiv/app", false},
      {"https://updates.example.com:8443/rizodiv/app", false},
      {"https://Updates.example.com/rizodiv/app", false},
      {"https://user@updates.example.com/rizodiv/app", false},
      {"https://updates.example.com/rizodiv/./app", false},
      {"https://updates.example.com/rizodiv//app", false},
      {"https://updates.example.com/rizodiv/../app", false},
      {"https://updates.example.com/rizodiv/app/", false},
      {"https://updates.example.com/rizodiv/app?x=1", false},
      {"https://updates.example.com/rizodiv/app?", false},
      {"https://updates.example.com/rizodiv/app#f", false},
      {"https://updates.example.com/rizodiv/a%2Fb", false},
      {"https://updates.example.com/rizodiv/a\\b", false},
      {"https://updates.example.com/other/app", false},
      {"https://updates.example.com/rizodivx/app", false},
      {"https://evil.example.com/rizodiv/app", false},
  };
  for (const auto& c : cases) {
    auto r = trustedURL(c.url, kBase);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().message(), kUntrustedURL) << c.url;
    }
  }
  // A base that is not an https directory trusts nothing.
  for (const char* base : {"http://updates.example.com/rizodiv/", "https:///rizodiv/",
                           "https://updates.example.com"}) {
    EXPECT_FALSE(trustedURL("https://updates.example.com/rizodiv/app", base)) << base;
  }
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(UpdateManifestTest, CheckFileTakesOnlyTheExactArtifact) {
  base::TempDir dir;
  const std::string content = "the new program";
  Artifact artifact{"", base::hexLower(base::sha256(content)),
                    static_cast<int64_t>(content.size())};
  Artifact upper = artifact;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  writeFile(dir.join("good"), content);
  writeFile(dir.join("longer"), content + "x");
  writeFile(dir.join("other"), std::string(content.size(), 'z'));
  ASSERT_EQ(::mkdir(dir.join("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.join("good").c_str(), dir.join("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.join("pipe").c_str(), 0600), 0);

  struct Case {
    const char* name;
    const Artifact& artifact;
    std::string want;
  };
  const Case cases[] = {
      {"good", artifact, ""},
      {"good", upper, ""},
      {"longer", artifact, kSizeFailed},
      {"folder", artifact, kSizeFailed},
      {"link", artifact, kSizeFailed},
      {"pipe", artifact, kSizeFailed},
      {"other", artifact, kChecksumFailed},
  };
  for (const auto& c : cases) {
    auto r = CheckFile(dir.join(c.name), c.artifact);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.name;
  }
  auto missing = CheckFile(dir.join("missing"), artifact);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());
  // Nothing was changed on disk by any of it.
  struct stat st {};
  ASSERT_EQ(::lstat(dir.join("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(UpdateManifestTest, OpenArtifactRefusesALinkAndDoesNotLeakIntoChildren) {
  base::TempDir dir;
  writeFile(dir.join("file"), "x");
  ASSERT_EQ(::symlink(dir.join("file").c_str(), dir.join("link").c_str()), 0);
  EXPECT_FALSE(openArtifact(dir.join("link")));
  auto fd = openArtifact(dir.join("file"));
  ASSERT_TRUE(fd);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::write(fd->get(), "y", 1), -1);
}

}  // namespace
}  // namespace autoupdate
